// A large C-FIND through the listening instance with DCMTK's findscu: the
// responses stream from the open cursor, and a C-CANCEL-RQ ends the query
// with Cancel while the association goes on.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <regex>
#include <string>
#include <vector>

#include "ServiceTestSupport.h"
#include "dicom/network/DicomServer.h"
#include "host/Log.h"
#include "support/WaitUntil.h"
#include "support/db/QueryFixture.h"

namespace {

using controltest::TRun;
using servicetest::TServiceFixture;

constexpr int kStudies = 3000;

int Count(const std::string& text, const std::string& what) {
  int n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// The match counts of the log's "Cancelled by the node after N matches"
// lines, oldest first.
std::vector<int> CancelledAfter() {
  std::vector<std::string> lines;
  GlobalLog().GetAllLines(lines);
  std::vector<int> counts;
  const std::regex pattern("HandleFind - Cancelled by the node after ([0-9]+) matches");
  for (const std::string& line : lines) {
    std::smatch match;
    if (std::regex_search(line, match, pattern)) counts.push_back(std::stoi(match[1]));
  }
  return counts;
}

// One patient with kStudies studies.
class FindStreamingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    querytest::StoreManyStudies(fx_.DB(), fx_.Database().Path(), "MANY", "1.2.826.0.1.3680043.2.1125.88",
                                kStudies);
  }

  TServiceFixture fx_;
};

// findscu sends C-CANCEL-RQ as soon as it has the first response of the
// first query of its association (it cancels once). The server holds its
// rows after that first response until the cancel is on the connection, so
// the query ends with Cancel at the end of the next batch of responses,
// long before its last row, whatever the speed of either side; every match
// it counts reached the node, and the second query of the association is
// then answered whole.
TEST_F(FindStreamingTest, CancelEndsTheQueryAndTheAssociationGoesOn) {
  // Only the first query (message ID 1) is cancelled, so only it is held.
  std::atomic<bool> cancelArrived = false;
  fx_.Control().SetFirstFindResponseSent([&](TDicomThrd& sender) {
    if (sender.Message().MessageID() != 1) return;
    cancelArrived =
        testsupport::WaitUntil([&sender] { return sender.DataWaiting(); }, std::chrono::seconds(30));
  });
  TRun run = fx_.Tool("findscu",
                      "-v -S --repeat 2 --cancel 1 -k QueryRetrieveLevel=STUDY -k PatientID=MANY "
                      "-k StudyInstanceUID");
  fx_.Control().SetFirstFindResponseSent({});
  EXPECT_EQ(run.status, 0) << run.output.substr(0, 2000);
  const std::size_t second = run.output.find("Sending Find Request (MsgID 2)");
  ASSERT_NE(second, std::string::npos) << run.output.substr(0, 2000);
  const std::string first = run.output.substr(0, second);
  const std::string next = run.output.substr(second);
  EXPECT_EQ(Count(first, "Received Final Find Response (Cancel"), 1) << first.substr(0, 2000);
  // The server stopped at the first batch that ended after the cancel had
  // arrived, before its last row: the first response had left before the
  // last row was read. Each match it counted was sent, and no more.
  const std::vector<int> stopped = CancelledAfter();
  ASSERT_EQ(stopped.size(), 1u);
  EXPECT_GE(stopped.back(), 1);
  EXPECT_LT(stopped.back(), kStudies);
  // Held until the cancel was there, unless the server saw it already
  // right after writing the first response.
  EXPECT_TRUE(cancelArrived || stopped.back() == 1);
  EXPECT_EQ(Count(first, "(Pending)"), stopped.back());
  EXPECT_EQ(Count(next, "Received Final Find Response (Success)"), 1);
  EXPECT_EQ(Count(next, "(Pending)"), kStudies);
}

}  // namespace

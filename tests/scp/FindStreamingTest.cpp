// A large C-FIND through the listening instance with DCMTK's findscu: the
// responses stream from the open cursor, and a C-CANCEL-RQ ends the query
// with Cancel while the association goes on.
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "ServiceTestSupport.h"
#include "host/Log.h"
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
// first query of its association (it cancels once). The server reads its
// rows meanwhile; the cancel ends the query within a batch with Cancel,
// long before its last row, and the second query of the association is
// then answered whole.
TEST_F(FindStreamingTest, CancelEndsTheQueryAndTheAssociationGoesOn) {
  TRun run = fx_.Tool("findscu",
                      "-v -S --repeat 2 --cancel 1 -k QueryRetrieveLevel=STUDY -k PatientID=MANY "
                      "-k StudyInstanceUID");
  EXPECT_EQ(run.status, 0) << run.output.substr(0, 2000);
  const std::size_t second = run.output.find("Sending Find Request (MsgID 2)");
  ASSERT_NE(second, std::string::npos) << run.output.substr(0, 2000);
  const std::string first = run.output.substr(0, second);
  const std::string next = run.output.substr(second);
  EXPECT_EQ(Count(first, "Received Final Find Response (Cancel"), 1) << first.substr(0, 2000);
  // Responses already on their way when the cancel arrived still come,
  // but far fewer than the matches.
  EXPECT_GE(Count(first, "(Pending)"), 1);
  EXPECT_LT(Count(first, "(Pending)"), kStudies);
  EXPECT_EQ(Count(next, "Received Final Find Response (Success)"), 1);
  EXPECT_EQ(Count(next, "(Pending)"), kStudies);
  // The server read no further than the batch during which the cancel
  // came: the first response had left before the last row was read.
  const std::vector<int> stopped = CancelledAfter();
  ASSERT_EQ(stopped.size(), 1u);
  EXPECT_LT(stopped.back(), kStudies);
}

}  // namespace

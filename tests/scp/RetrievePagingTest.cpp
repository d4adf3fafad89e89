// Retrieves larger than one page of the file list, and C-FIND answers cut
// at the row limit. The limit is lowered so that a few objects span
// several pages.
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "ServiceTestSupport.h"
#include "support/db/StoreFixtures.h"

namespace {

using controltest::Shell;
using controltest::TRun;
using servicetest::TServiceFixture;

constexpr const char* kStudy = "1.2.826.0.1.3680043.2.1125.91.1";
constexpr int kObjects = 7;
constexpr int kPageSize = 3;  // two full pages and a short one

int Count(const std::string& text, const std::string& what) {
  int n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// The values of a counter in the responses the tool printed, in order.
std::vector<int> Counters(const std::string& out, const std::string& name) {
  const std::regex pattern(name + " Suboperations +: ([0-9]+)");
  std::vector<int> values;
  for (auto it = std::sregex_iterator(out.begin(), out.end(), pattern); it != std::sregex_iterator(); ++it) {
    values.push_back(std::stoi((*it)[1]));
  }
  return values;
}

// Seven objects of one study in two series, stored through the instance;
// the series have no dates, so only the instance row orders the pages.
class RetrievePagingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::vector<storetest::TObjectSpec> objects(kObjects);
    std::vector<std::string> files;
    const std::string input = fx_.Dir() + "input/";
    Shell("mkdir -p " + input);
    for (int i = 0; i < kObjects; ++i) {
      objects[i].file = "p" + std::to_string(i) + ".dcm";
      objects[i].series = std::string(kStudy) + "." + std::to_string(1 + i % 2);
      objects[i].sop = objects[i].series + "." + std::to_string(i + 1);
      objects[i].study = kStudy;
      files.push_back(input + objects[i].file);
    }
    storetest::WriteObjects(input, objects);
    ASSERT_EQ(fx_.StoreSCU("SCU", "ARCHIVE", "", files).status, 0);
    fx_.Control().SetQueryRetrieveRowLimit(kPageSize);
  }

  // Distinct objects in a folder (the tools name each file by its SOP
  // instance UID, so a file sent twice is counted once).
  int DistinctFiles(const std::string& folder) {
    return std::stoi(Shell("ls " + folder + " | grep -c " + std::string(kStudy)).output);
  }

  TServiceFixture fx_;
};

TEST_F(RetrievePagingTest, EveryFileOfAManyPageRetrieveIsSent) {
  struct TCase {
    std::string name;
    std::string tool;
    std::string threads;  // extuser.maxsendthreads of the node
  };
  const std::vector<TCase> cases = {
      {"C-GET", "getscu", "1"},
      {"C-MOVE, one association", "movescu", "1"},
      {"C-MOVE, parallel associations", "movescu", "3"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.name);
    fx_.SetNodeOption("maxsendthreads", c.threads);
    const std::string folder = fx_.Dir() + "out" + std::to_string(&c - cases.data()) + "/";
    Shell("mkdir -p " + folder);
    std::string out;
    if (c.tool == "getscu") {
      out = fx_.Tool("getscu",
                     "-d -S -od " + folder + " -k QueryRetrieveLevel=STUDY -k StudyInstanceUID=" + kStudy)
                .output;
    } else {
      // Parallel associations each need a process of their own. A
      // destination of its own per case, registered once it listens.
      const std::string title = "DEST" + std::to_string(&c - cases.data());
      int port = 0;
      auto scp = testsupport::StartListeningPeer(
          port,
          [&](int p) { return "storescp --fork -od " + folder + " -aet " + title + " " + std::to_string(p); },
          folder + "storescp.log");
      ASSERT_TRUE(scp) << testsupport::ReadFile(folder + "storescp.log");
      ASSERT_TRUE(fx_.AddDestination(title, port));
      out = fx_.Tool("movescu", "-d -S -aem " + title +
                                    " -k QueryRetrieveLevel=STUDY -k StudyInstanceUID=" + std::string(kStudy))
                .output;
    }
    EXPECT_EQ(DistinctFiles(folder), kObjects) << out;
    const std::vector<int> completed = Counters(out, "Completed");
    const std::vector<int> remaining = Counters(out, "Remaining");
    ASSERT_FALSE(completed.empty()) << out;
    EXPECT_EQ(completed.back(), kObjects) << out;
    EXPECT_EQ(Counters(out, "Failed").back(), 0) << out;
    // The first response already announces every file, not one page.
    if (c.threads == "1") {
      ASSERT_FALSE(remaining.empty()) << out;
      EXPECT_EQ(remaining.front(), kObjects - 1) << out;
    }
  }
}

TEST_F(RetrievePagingTest, AFindAnswerCutAtTheLimitIsLogged) {
  struct TCase {
    std::string name;
    std::string keys;
    int pending;
    bool cut;
  };
  // In this order: the log keeps the warning once it was written.
  const std::vector<TCase> cases = {
      {"as many matches as the limit",
       std::string("-k QueryRetrieveLevel=IMAGE -k StudyInstanceUID=") + kStudy +
           " -k SeriesInstanceUID=" + kStudy + ".2 -k SOPInstanceUID",
       3, false},
      {"more matches than the limit",
       std::string("-k QueryRetrieveLevel=IMAGE -k StudyInstanceUID=") + kStudy +
           " -k SeriesInstanceUID=" + kStudy + ".1 -k SOPInstanceUID",
       kPageSize, true},
  };
  const std::string warning = "[DicomControl] HandleFind - The answer was cut to the first 3 matches.";
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.name);
    const TRun run = fx_.Tool("findscu", "-v -S " + c.keys);
    EXPECT_EQ(run.status, 0) << run.output;
    EXPECT_EQ(Count(run.output, "(Pending)"), c.pending) << run.output;
    EXPECT_NE(run.output.find("(Success)"), std::string::npos) << run.output;
    EXPECT_EQ(TServiceFixture::Logged(warning), c.cut);
  }
}

}  // namespace

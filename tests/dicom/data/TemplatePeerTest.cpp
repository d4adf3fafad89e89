// Every template written as a bare explicit VR little endian dataset is read
// by DCMTK's dcmdump without complaint, element for element. Skipped when
// dcmdump is not installed.
#include <gtest/gtest.h>

#include <regex>
#include <sstream>
#include <string>

#include "DatasetTestSupport.h"
#include "PeerTools.h"
#include "TemplateCatalogue.h"
#include "support/RequireTool.h"
#include "support/TempDir.h"

namespace {

using peertools::Quote;
using peertools::Shell;

TEST(TemplatePeerTest, DcmdumpReadsEveryTemplateElementForElement) {
  if (!peertools::HaveTools("dcmdump")) VR_TOOL_MISSING("dcmdump is not installed");
  testsupport::TTempDir dir;
  // An element line of the listing; item and delimiter lines (group FFFE)
  // are left out of the count.
  const std::regex elementLine(R"(^\s*\(([0-9a-f]{4}),[0-9a-f]{4}\) )");
  for (const auto& c : templatetest::Catalogue()) {
    SCOPED_TRACE(c.name);
    const auto dataset = c.create();
    // The field-list templates keep their top level in declaration order; a
    // stream needs tag order, so they are written from a sorted copy.
    TDicomDataset ordered;
    for (int i = 0; i < dataset->GetCount(); ++i) ordered.AddElement(dataset->GetElement(i).Clone());
    ASSERT_EQ(ordered.GetCount(), c.topCount);
    const std::string file = dir.Path() + c.name + ".dcm";
    testsupport::WriteFile(file, dstest::Write(ordered, TExplicitVRLittleEndian));

    const peertools::TRun dump = Shell("dcmdump -f -te " + Quote(file));
    ASSERT_EQ(dump.status, 0) << dump.output;
    std::istringstream lines(dump.output);
    std::string line;
    int elements = 0;
    while (std::getline(lines, line)) {
      EXPECT_FALSE(line.rfind("E:", 0) == 0 || line.rfind("W:", 0) == 0) << line;
      std::smatch match;
      if (std::regex_search(line, match, elementLine) && match[1] != "fffe") ++elements;
    }
    EXPECT_EQ(elements, c.totalCount) << dump.output;
  }
}

}  // namespace

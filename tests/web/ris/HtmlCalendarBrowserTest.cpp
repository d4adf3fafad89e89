// A week calendar with the white layout's style sheet in headless Chromium:
// the hour rows take room and two overlapping appointments stand side by
// side. Set VR_CALENDAR_SCREENSHOT to a file name to keep the screenshot.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "RisTestSupport.h"
#include "support/NodePeers.h"
#include "support/RequireTool.h"
#include "support/Shell.h"
#include "support/TempDir.h"
#include "web/ris/HtmlCalendar.h"

namespace {

namespace fs = std::filesystem;

// The fields are read in this order from one BOX record of the node script's output.
struct TBox {
  std::string name;
  int left = 0, top = 0, width = 0, height = 0;
};

// Reads word by word, so any other output around the BOX records is passed over. A name must hold
// no blank: ">>" would stop inside it and the numbers after it would fail to parse.
std::vector<TBox> Boxes(const std::string& output) {
  std::vector<TBox> boxes;
  std::istringstream lines(output);
  std::string word;
  while (lines >> word) {
    if (word != "BOX") continue;
    TBox box;
    lines >> box.name >> box.left >> box.top >> box.width >> box.height;
    boxes.push_back(box);
  }
  return boxes;
}

// Duration is a fraction of a day: 60 minutes become 60 / 1440, about 0.0417.
std::unique_ptr<TMWLAppointment> Step(double start, double minutes, const std::string& name) {
  auto step = std::make_unique<TMWLAppointment>();
  step->Start = start;
  step->Duration = minutes / 1440.0;
  step->PatientName = name;
  step->AETitle = "CT1";
  step->Modality = "CT";
  step->URL = "edit";
  return step;
}

TEST(HtmlCalendarBrowserTest, ChromiumShowsHourRowsAndOverlappingBoxesSideBySide) {
  if (!fs::exists("/usr/bin/chromium"))
    VR_TOOL_MISSING("chromium is not installed (scripts/setup installs it)");
  ASSERT_TRUE(testsupport::EnsureNodePeers());

  THtmlCalendar calendar;
  // A Wednesday, so its week holds both Tuesday the 5th and Thursday the 7th used below.
  calendar.SetDate(ristest::Day(2024, 3, 6));
  calendar.TimeRange.SetStartHour(9);
  // Both ends count: 9 to 16 gives the 8 hour rows checked below.
  calendar.TimeRange.SetEndHour(16);
  calendar.AddAppointmentURL = "addappointment";
  // Doe runs from 10:00 to 11:00 and Roe from 10:30 to 11:15, so they share half an hour and need
  // two columns.
  calendar.Appointments.Add(Step(ristest::At(2024, 3, 5, 10, 0), 60, "Doe"));
  calendar.Appointments.Add(Step(ristest::At(2024, 3, 5, 10, 30), 45, "Roe"));
  calendar.Appointments.Add(Step(ristest::At(2024, 3, 7, 13, 0), 30, "Poe"));

  testsupport::TTempDir dir;
  const fs::path css = fs::path(VR_TEST_SOURCE_DIR) / "../../../data/web/layouts/white/calendar.css";
  // The page links the style sheet by its bare name, so the copy has to lie beside the page.
  fs::copy_file(css, fs::path(dir.Path()) / "calendar.css");
  const std::string page = dir.Path() + "/calendar.html";
  testsupport::WriteFile(page,
                         "<!DOCTYPE html>\r<html><head><meta charset=\"utf-8\">"
                         "<link rel=\"stylesheet\" href=\"calendar.css\"></head>\r<body>\r" +
                             calendar.GetHtml() + "</body></html>\r");
  const std::string screenshot = dir.Path() + "/calendar.png";
  // A hanging browser is ended after 120 seconds; timeout then returns a status other than 0 and
  // the assertion below prints the output.
  const testsupport::TRun run =
      testsupport::Shell("cd " + testsupport::NodePeersDir() + " && timeout 120 node browser-calendar.js " +
                         page + " " + screenshot);
  ASSERT_EQ(run.status, 0) << run.output;
  ASSERT_TRUE(fs::exists(screenshot)) << run.output;
  if (const char* keep = std::getenv("VR_CALENDAR_SCREENSHOT")) {
    // Without overwrite_existing a second run with the same file name would throw.
    fs::copy_file(screenshot, keep, fs::copy_options::overwrite_existing);
  }

  // The line end in the search text keeps a count such as 80 from matching.
  EXPECT_NE(run.output.find("HOURROWS 8\n"), std::string::npos) << run.output;
  const std::vector<TBox> boxes = Boxes(run.output);
  // An assertion rather than an expectation, since boxes[0] to boxes[2] are read below.
  ASSERT_EQ(boxes.size(), 3U) << run.output;
  const TBox& doe = boxes[0];
  const TBox& roe = boxes[1];
  ASSERT_EQ(doe.name, "Doe");
  ASSERT_EQ(roe.name, "Roe");
  EXPECT_GT(doe.height, 20) << run.output;
  EXPECT_GT(doe.width, 20) << run.output;
  // Side by side: Roe starts right of Doe and the two overlap in time.
  EXPECT_GE(roe.left, doe.left + doe.width - 1) << run.output;
  // Roe's 10:30 lies halfway down Doe's hour, so its top edge must fall between Doe's top and
  // bottom.
  EXPECT_LT(roe.top, doe.top + doe.height) << run.output;
  EXPECT_GT(roe.top, doe.top) << run.output;
  // Poe's column, two days later, lies further right.
  EXPECT_GT(boxes[2].left, roe.left + roe.width) << run.output;
}

}  // namespace

// The worklist calendar of the real server: steps entered through the
// complete worklist item page are shown in their slots in headless
// Chromium, the station and physician boxes filter them, and slots are
// booked from the calendar; DCMTK's findscu reads the booked steps back
// as modality CT1.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "archive/DatasetDBMap.h"
#include "db/DBInterface.h"
#include "db/RepDataset.h"
#include "db/RowItems.h"
#include "dicom/data/DataElements.h"
#include "dicom/data/DicomRegistries.h"
#include "dicom/data/TagUtils.h"
#include "platform/SqlDateTime.h"
#include "support/NodePeers.h"
#include "support/Shell.h"
#include "support/process/InstanceProcess.h"

namespace {

using testsupport::Shell;
using testsupport::TRun;
using TAnswer = servertest::TWebAnswer;

/// A day serial in the session's default date format.
std::string DateText(std::int64_t day) {
  int year = 0, month = 0, dayOfMonth = 0;
  platform::DaysToCivil(day, year, month, dayOfMonth);
  char text[32];
  std::snprintf(text, sizeof text, "%02d/%02d/%04d", month, dayOfMonth, year);
  return text;
}

/// Minutes after midnight as "hh:nn".
std::string TimeText(int minutes) {
  char text[32];
  std::snprintf(text, sizeof text, "%02d:%02d", minutes / 60, minutes % 60);
  return text;
}

/// The server with the web user clerk (reading and writing the RIS), the
/// stations CT1 and MR1, the physicians House^Greg and Wilson^James and
/// the patients Doe^Jane, Roe^Tom and Poe^Ann (the one booked in the
/// browser).
class RisCalendarProcess : public servertest::TWebInstanceProcess {
 protected:
  void SetUp() override {
    MakeWebFolder();
    WriteWebConfig();
    {
      auto db = NewDatabase();
      const std::string clerk =
          servertest::AddWebUser(*db, "clerk", {"web_access", "ris_readfrom", "ris_writeto"});
      for (const auto& [aeTitle, modality] :
           {std::pair<std::string, std::string>{"CT1", "CT"}, {"MR1", "MR"}}) {
        TUserDetails station = servertest::ModalityNode(aeTitle);
        station.LoginName = aeTitle;
        station.RealName = aeTitle + " Room";
        station.Modality = modality;
        ASSERT_TRUE(db->AddUser(station, {}, {}));
      }
      for (const auto& [login, name] :
           {std::pair<std::string, std::string>{"house", "House^Greg"}, {"wilson", "Wilson^James"}}) {
        TUserDetails physician;
        physician.LoginName = login;
        physician.RealName = name;
        physician.UserType = "CommonUser";
        physician.UseInRIS = true;
        physician.Status = 1;
        ASSERT_TRUE(db->AddUser(physician, {}, {}));
      }
      ASSERT_TRUE(db->AddUserSetting(clerk, "rispat", "searchfields.1", "00100010"));
      CreateDicomRegistries();
      jane_ = AddPatient(*db, "Doe^Jane", "P1");
      tom_ = AddPatient(*db, "Roe^Tom", "P2");
      AddPatient(*db, "Poe^Ann", "P3");
      db->SetConnected(false);
    }
    Start();
    ASSERT_EQ(SignIn("clerk"), "303");
  }

  /// A patient row with its dataset, as the patient page stores it;
  /// answers its server patient ID.
  static std::string AddPatient(TDBInterface& db, const std::string& name, const std::string& id) {
    TDicomDataset patient;
    FindOrAdd(patient, 0x00100010)->AddString(name);
    FindOrAdd(patient, 0x00100020)->AddString(id);
    TPatientsDatasetDBMap map(db);
    EXPECT_TRUE(map.FillFromDataset(patient));
    archive::detail::SetDatasetBlob(map.Row(), patient);
    EXPECT_TRUE(db.InsertDataset("PATIENTS", map.Row()));
    return map.Row().GetItem(0).GetAsString();
  }

  std::string jane_;
  std::string tom_;
};

/// A step entered through the complete worklist item page: its patient,
/// station, modality, physician (form-encoded), day (from the Monday of the
/// shown week) and start and end in minutes after midnight.
struct TStep {
  std::string Patient;
  std::string Station;
  std::string Modality;
  std::string Physician;
  int Day;
  int Start;
  int End;
};

/// The browser's "BOX <label> <rest>" lines by label.
std::map<std::string, std::set<std::string>> Boxes(const std::string& output) {
  std::map<std::string, std::set<std::string>> boxes;
  const std::regex line("(?:^|\n)BOX ([a-z0-9]+) ([^\n]*)");
  for (auto it = std::sregex_iterator(output.begin(), output.end(), line); it != std::sregex_iterator(); ++it)
    boxes[(*it)[1].str()].insert((*it)[2].str());
  return boxes;
}

/// The dumps of findscu's response files, one per response.
std::vector<std::string> Responses(const std::string& output) {
  std::vector<std::string> responses;
  const std::string mark = "# Dicom-File-Format";
  for (std::size_t at = output.find(mark); at != std::string::npos;) {
    const std::size_t next = output.find(mark, at + 1);
    responses.push_back(output.substr(at, next == std::string::npos ? std::string::npos : next - at));
    at = next;
  }
  return responses;
}

/// The value of the element `tag` ("0040,0002") in a response's dump.
std::string Value(const std::string& dump, const std::string& tag) {
  std::smatch found;
  if (!std::regex_search(dump, found,
                         std::regex("\\(" + tag + "\\) [A-Z]{2} \\[([^\\]\n]*)\\]", std::regex::icase)))
    return "<none>";
  return found[1].str();
}

TEST_F(RisCalendarProcess, StepsShowFilterAndBookInTheBrowser) {
  {
    // The visit calendar's patient search, where a clicked slot leads, is
    // a whole page with its menu for a writer.
    const TAnswer search = Get("clerk", "/ris/visitcal/query?date=47611&time=1430");
    EXPECT_EQ(search.code, 200) << search.body;
    EXPECT_TRUE(search.Has("Select Or Add New Patient.")) << search.body;
    EXPECT_TRUE(search.Has("href=\"/ris/visitcal/add?date=47611&amp;time=1430")) << search.body;
  }
  if (!std::filesystem::exists("/usr/bin/chromium")) GTEST_SKIP() << "no chromium";
  ASSERT_TRUE(testsupport::EnsureNodePeers());
  // A fixed week, Monday 6 May 2030, shown from its Wednesday: its month
  // view begins on Monday 29 April and ends on Sunday 2 June, whatever day
  // the test runs. The slots are booked on the Tuesday.
  const std::int64_t monday = platform::CivilToDays(2030, 5, 6);
  const std::string shown = std::to_string(monday + 2);
  const std::string booked = std::to_string(monday + 1);
  const std::int64_t today = static_cast<std::int64_t>(platform::NowLocalDayCount());
  const TStep steps[] = {
      {jane_, "CT1", "CT", "House%5EGreg", 0, 600, 630},   {tom_, "MR1", "MR", "Wilson%5EJames", 3, 840, 880},
      {tom_, "CT1", "CT", "Wilson%5EJames", 5, 680, 720},  {jane_, "CT1", "CT", "House%5EGreg", -7, 540, 570},
      {tom_, "MR1", "MR", "Wilson%5EJames", 27, 900, 930}, {jane_, "CT1", "CT", "House%5EGreg", 28, 540, 570},
  };
  const std::string token =
      servertest::PageToken(Get("clerk", "/ris/imgserreq/addfullmwl?SERVERPATID=" + jane_).body);
  ASSERT_FALSE(token.empty());
  for (const TStep& step : steps) {
    const std::string day = DateText(monday + step.Day);
    const TAnswer saved =
        Post("clerk", "/ris/imgserreq/insertcompletemwl",
             "SERVERPATID=" + step.Patient + "&00402004=" + DateText(today) +
                 "&00321060=Chest&00400100_00400001=" + step.Station + "&00400100_00080060=" + step.Modality +
                 "&00400100_00400002=" + day + "&00400100_00400003=" + TimeText(step.Start) +
                 "&00400100_00400004=" + day + "&00400100_00400005=" + TimeText(step.End) +
                 "&00400100_00400006=" + step.Physician + "&00400100_00400007=Thorax&token=" + token);
    ASSERT_EQ(saved.code, 303) << saved.body;
  }
  // The week's boxes as the browser reports them: day, start, end, patient.
  auto box = [&](int n) {
    const TStep& step = steps[n];
    return std::to_string(monday + step.Day) + " " + std::to_string(step.Start) + " " +
           std::to_string(step.End) + (step.Patient == jane_ ? " Jane Doe" : " Tom Roe");
  };

  const TRun run =
      Shell("cd " + testsupport::NodePeersDir() + " && timeout 240 node browser-ris-calendar.js " + base_ +
            " clerk pw-clerk " + shown + " " + booked + " Poe");
  ASSERT_EQ(run.status, 0) << run.output;
  EXPECT_NE(run.output.find("\nDIALOGS 0\n"), std::string::npos) << run.output;
  std::map<std::string, std::set<std::string>> boxes = Boxes(run.output);
  auto has = [&](const std::string& line) {
    return run.output.find("\n" + line + "\n") != std::string::npos;
  };
  {
    SCOPED_TRACE("the week, the month and the filters");
    EXPECT_EQ(boxes["week"], (std::set<std::string>{box(0), box(1), box(2)})) << run.output;
    std::set<std::string> days;
    for (const std::string& line : boxes["month"]) days.insert(line.substr(0, line.find(' ')));
    EXPECT_EQ(days, (std::set<std::string>{"4/29", "5/6", "5/9", "5/11", "6/2"})) << run.output;
    EXPECT_EQ(boxes["month"].size(), 5u);
    EXPECT_EQ(boxes["station"], (std::set<std::string>{box(0), box(2)})) << run.output;
    EXPECT_EQ(boxes["both"], (std::set<std::string>{box(2)})) << run.output;
    EXPECT_EQ(boxes["physician"], (std::set<std::string>{box(1), box(2)})) << run.output;
    EXPECT_EQ(boxes["none"], (std::set<std::string>{box(0), box(2)})) << run.output;
  }
  const std::string back = "/ris/mwlcal/?calrange=week&caldate=" + shown + "&physician=all&modality=CT1";
  {
    SCOPED_TRACE("a complete worklist item in the 09:30 slot");
    EXPECT_TRUE(has("book1CHOICE Add appointment for Ann Poe")) << run.output;
    // The step takes the slot and the default 15 minutes; the request is
    // issued today, not on the slot's day.
    EXPECT_TRUE(has("book1FIELD 00402004 " + DateText(today)) ||
                has("book1FIELD 00402004 " + DateText(today + 1)))
        << run.output;
    const std::string day = DateText(monday + 1);
    for (const std::string& field : std::vector<std::string>{
             "00400100_00400001 CT1", "00400100_00400010 CT1 Room", "00400100_00080060 CT",
             "00400100_00400002 " + day, "00400100_00400003 09:30:00", "00400100_00400004 " + day,
             "00400100_00400005 09:45:00"})
      EXPECT_TRUE(has("book1FIELD " + field)) << field << "\n" << run.output;
    EXPECT_TRUE(has("book1ERROR <none>")) << run.output;
    // Saving returns to the calendar as it was left.
    EXPECT_TRUE(has("VIEW book1 " + back)) << run.output;
    EXPECT_EQ(boxes["book1"], (std::set<std::string>{box(0), box(2), booked + " 570 585 Ann Poe"}))
        << run.output;
  }
  {
    SCOPED_TRACE("a step under the requested procedure in the 11:00 slot");
    EXPECT_FALSE(has("book2FIELD 00402004")) << run.output;
    EXPECT_TRUE(has("book2FIELD 00400100_00400003 11:00:00")) << run.output;
    EXPECT_TRUE(has("book2ERROR <none>")) << run.output;
    EXPECT_TRUE(has("VIEW book2 " + back)) << run.output;
    EXPECT_EQ(boxes["book2"], (std::set<std::string>{box(0), box(2), booked + " 570 585 Ann Poe",
                                                     booked + " 660 675 Ann Poe"}))
        << run.output;
  }

  // The modality reads both booked steps, under one procedure of one
  // request.
  const std::string folder = dir_.Path() + "found";
  std::filesystem::create_directories(folder);
  const TRun found = Shell(
      "cd " + folder +
      " && findscu -v -X -W -aet CT1 -aec ARCHIVE -k \"(0040,0100)[0].(0040,0001)=CT1\" -k "
      "0010,0020 -k 0008,0050 -k 0040,1001 -k \"(0040,0100)[0].(0040,0002)\" -k "
      "\"(0040,0100)[0].(0040,0003)\" "
      "127.0.0.1 " +
      std::to_string(dicomPort_) + " 2>&1; for f in rsp*.dcm; do [ -f \"$f\" ] && dcmdump +L \"$f\"; done");
  std::vector<std::string> ann;
  for (const std::string& response : Responses(found.output)) {
    EXPECT_EQ(Value(response, "0040,0001"), "CT1") << response;
    if (Value(response, "0010,0020") == "P3") ann.push_back(response);
  }
  EXPECT_EQ(Responses(found.output).size(), 6u) << found.output;
  ASSERT_EQ(ann.size(), 2u) << found.output;
  std::set<std::string> starts;
  for (const std::string& response : ann)
    starts.insert(Value(response, "0040,0002") + " " + Value(response, "0040,0003"));
  EXPECT_EQ(starts, (std::set<std::string>{"20300507 093000", "20300507 110000"})) << found.output;
  EXPECT_EQ(Value(ann[0], "0040,1001"), Value(ann[1], "0040,1001"));
  EXPECT_EQ(Value(ann[0], "0008,0050"), Value(ann[1], "0008,0050"));
  EXPECT_NE(Value(ann[0], "0040,1001"), "<none>");
}

}  // namespace

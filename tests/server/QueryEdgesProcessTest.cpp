// Queries of the real server at their edges: QIDO-RS with curl and C-FIND
// with DCMTK's findscu over the same studies (written with pydicom, stored
// with storescu) and the same date and time keys get the same studies; a
// date QIDO-RS cannot read is refused with 400; findscu reads an answer in
// a character set without an order warning; a key longer than its column
// finds its study.
#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <string>
#include <vector>

#include "db/DBInterface.h"
#include "support/RequireTool.h"
#include "support/Shell.h"
#include "support/TempDir.h"
#include "support/process/InstanceProcess.h"

namespace {

using servertest::TWebAnswer;
using testsupport::Shell;
using testsupport::TRun;

constexpr const char* kModalityRole = "CD013EE6C0516B687FA0A414E3799F7DA8AD4A33";
constexpr const char* kRoot = "1.2.826.0.1.3680043.2.1125.94.";

// Writes one CT object per study into the folder named first: study n is
// kRoot + n, its date and time as listed (none where empty), its
// description the 1,024 characters of LONG for study 1; all in ISO_IR 192,
// the patient of study 15 with letters outside ASCII.
constexpr const char* kWriter = R"PY(
import sys
import pydicom
from pydicom.dataset import Dataset, FileMetaDataset
from pydicom.uid import ExplicitVRLittleEndian

pydicom.config.settings.writing_validation_mode = pydicom.config.IGNORE
ROOT = '1.2.826.0.1.3680043.2.1125.94.'
CT = '1.2.840.10008.5.1.4.1.1.2'
LONG = ''.join('Head%d_' % i for i in range(400))[:1024]
STUDIES = [('1', '18990101', '120000'), ('2', '19700101', '000000'), ('3', '20231231', '235959.999'),
           ('4', '20240101', '000000'), ('5', '20240101', '235959.999'), ('6', '20240102', '000100'),
           ('7', '20240102', '235900'), ('8', '21001231', '120000'), ('9', '20240101', ''),
           ('10', '', ''), ('11', '', '230000'), ('12', '20240103', '000000'),
           ('13', '20991231', '235959'), ('14', '20000229', '120000'), ('15', '20240101', '120000')]
for n, date, time in STUDIES:
    meta = FileMetaDataset()
    meta.MediaStorageSOPClassUID = CT
    meta.MediaStorageSOPInstanceUID = ROOT + n + '.1.1'
    meta.TransferSyntaxUID = ExplicitVRLittleEndian
    ds = Dataset()
    ds.file_meta = meta
    ds.SpecificCharacterSet = 'ISO_IR 192'
    ds.SOPClassUID = CT
    ds.SOPInstanceUID = ROOT + n + '.1.1'
    ds.StudyInstanceUID = ROOT + n
    ds.SeriesInstanceUID = ROOT + n + '.1'
    ds.Modality = 'CT'
    ds.PatientName = 'Müller^Jörg' if n == '15' else 'EDGE^' + n
    ds.PatientID = 'QE' + n
    ds.AccessionNumber = 'QE' + n
    ds.StudyDescription = LONG if n == '1' else 'Edge ' + n
    if date:
        ds.StudyDate = date
    if time:
        ds.StudyTime = time
    ds.Rows = 2
    ds.Columns = 2
    ds.SamplesPerPixel = 1
    ds.PhotometricInterpretation = 'MONOCHROME2'
    ds.BitsAllocated = 16
    ds.BitsStored = 16
    ds.HighBit = 15
    ds.PixelRepresentation = 0
    ds.PixelData = bytes(8)
    ds.is_little_endian = True
    ds.is_implicit_VR = False
    ds.save_as(sys.argv[1] + '/' + n + '.dcm', write_like_original=False)
)PY";

class QueryEdgesProcess : public servertest::TWebInstanceProcess {
 protected:
  void SetUp() override {
    if (Shell("which storescu findscu curl").status != 0) VR_TOOL_MISSING("DCMTK or curl is missing");
    WriteWebConfig("");
    {
      auto db = NewDatabase();
      AddModality(*db);
      // The modality also queries.
      auto rights = db->OpenSQL("select id from rights where name = 'pacs_fullread'", {}, 1);
      ASSERT_TRUE(rights && rights->GetCount() == 1);
      auto right = db->NewDataset("relrolesrights");
      right->FindItem("roleid")->SetAsString(kModalityRole);
      right->FindItem("rightid")->SetAsString(rights->GetItem(0).GetItem(0).GetAsString());
      ASSERT_TRUE(db->InsertDataset("relrolesrights", *right));
      servertest::AddWebUser(*db, "u", {"web_access", "pacs_fullread"});
      db->SetConnected(false);
    }
    Start();
    const std::string folder = dir_.Path() + "in";
    testsupport::WriteFile(dir_.Path() + "write.py", kWriter);
    const TRun written = Shell("mkdir -p " + folder + " && /usr/bin/python3 -B " + dir_.Path() + "write.py " +
                               folder + " 2>&1");
    ASSERT_EQ(written.status, 0) << written.output;
    // The description of study 1, as the writer makes it.
    for (int i = 0; long_.size() < 1024; ++i) long_ += "Head" + std::to_string(i) + "_";
    long_.resize(1024);
    std::vector<std::string> files;
    for (int n = 1; n <= 15; ++n) files.push_back(folder + "/" + std::to_string(n) + ".dcm");
    const TRun store = servertest::StoreSCU(dicomPort_, "-aet MOD -aec ARCHIVE", files);
    ASSERT_EQ(servertest::ReportedStored({store}).size(), files.size()) << store.output;
    ASSERT_TRUE(RestLogin("u"));
  }

  // findscu's STUDY query with the keys (each a -k argument, quoted);
  // answers its output, logs included.
  TRun Find(const std::vector<std::string>& keys) {
    std::string command = "timeout 60 findscu -v -S -aet MOD -aec ARCHIVE -k QueryRetrieveLevel=STUDY";
    for (const std::string& key : keys) command += " -k '" + key + "'";
    return Shell(command + " 127.0.0.1 " + std::to_string(dicomPort_) + " 2>&1");
  }

  // The study numbers (after kRoot) C-FIND answers for the keys.
  std::set<std::string> CFind(std::vector<std::string> keys) {
    keys.push_back("StudyInstanceUID");
    const TRun run = Find(keys);
    EXPECT_EQ(run.status, 0) << run.output;
    EXPECT_NE(run.output.find("Final Find Response (Success)"), std::string::npos) << run.output;
    std::set<std::string> studies;
    // An odd-length UID shows its padding byte before the "]".
    static const std::regex uid(R"(\(0020,000d\) UI \[([0-9.]+)[^\]]?\])");
    for (auto it = std::sregex_iterator(run.output.begin(), run.output.end(), uid);
         it != std::sregex_iterator(); ++it)
      studies.insert((*it)[1].str().substr(std::string(kRoot).size()));
    return studies;
  }

  // The study numbers QIDO-RS answers for the query.
  std::set<std::string> Qido(const std::string& query) {
    const TWebAnswer answer = RestGet("u", "json/pacs/rs/studies?" + query);
    EXPECT_EQ(answer.code, 200) << answer.body;
    std::set<std::string> studies;
    static const std::regex uid(
        R"re("0020000D"\s*:\s*\{\s*"vr"\s*:\s*"UI"\s*,\s*"Value"\s*:\s*\[\s*"([0-9.]+)")re");
    for (auto it = std::sregex_iterator(answer.body.begin(), answer.body.end(), uid);
         it != std::sregex_iterator(); ++it)
      studies.insert((*it)[1].str().substr(std::string(kRoot).size()));
    return studies;
  }

  std::string long_;  ///< the description of study 1
};

TEST_F(QueryEdgesProcess, QidoAndCFindMatchAlikeAndAnswersAreReadable) {
  using TStudies = std::set<std::string>;
  struct TCase {
    const char* date;  // nullptr: no key
    const char* time;
    const TStudies* expected;  // nullptr: as C-FIND answers
  };
  const TStudies single = {"4", "5", "9", "15"};
  const TStudies closed = {"4", "5", "6", "7", "9", "15"};
  const TStudies until = {"1", "2", "3", "4", "5", "9", "14", "15"};
  const TStudies from = {"4", "5", "6", "7", "8", "9", "12", "13", "15"};
  const TStudies none;
  const TCase cases[] = {
      {"20240101", nullptr, &single},          {"20240101-20240102", nullptr, &closed},
      {"-20240101", nullptr, &until},          {"20240101-", nullptr, &from},
      {nullptr, "230000-235959", nullptr},     {nullptr, "-000100", nullptr},
      {nullptr, "120000-", nullptr},           {"20240101-20240102", "235900-000100", &none},
      {"20240101-", "000000-120000", nullptr},
  };
  for (const TCase& c : cases) {
    const std::string date = c.date != nullptr ? c.date : "";
    const std::string time = c.time != nullptr ? c.time : "";
    SCOPED_TRACE(date + " " + time);
    std::vector<std::string> keys;
    std::string query;
    if (c.date != nullptr) {
      keys.push_back("StudyDate=" + date);
      query += "StudyDate=" + date;
    }
    if (c.time != nullptr) {
      keys.push_back("StudyTime=" + time);
      query += std::string(query.empty() ? "" : "&") + "StudyTime=" + time;
    }
    const TStudies found = CFind(keys);
    if (c.expected != nullptr) {
      EXPECT_EQ(found, *c.expected);
    }
    EXPECT_EQ(Qido(query), found);
  }
  {
    SCOPED_TRACE("a time key by its tag");
    EXPECT_EQ(Qido("00080030=230000-235959"), CFind({"StudyTime=230000-235959"}));
  }
  {
    SCOPED_TRACE("keys QIDO-RS cannot read");
    for (const char* query : {"StudyDate=2024-01-01", "StudyTime=noon"}) {
      const TWebAnswer answer = RestGet("u", std::string("json/pacs/rs/studies?") + query);
      EXPECT_EQ(answer.code, 400) << query << "\n" << answer.body;
      const std::string name = std::string(query).substr(0, std::string(query).find('='));
      EXPECT_NE(answer.body.find(name), std::string::npos) << answer.body;
    }
  }
  {
    SCOPED_TRACE("an answer in a character set");
    const TRun run = Find({"PatientID=QE15", "PatientName", "StudyInstanceUID"});
    EXPECT_EQ(run.status, 0) << run.output;
    // The keys name no character set: the answer is in Latin-1 and says so.
    EXPECT_NE(run.output.find("(0008,0005) CS [ISO_IR 100]"), std::string::npos) << run.output;
    EXPECT_EQ(run.output.find("ascending tag order"), std::string::npos) << run.output;
  }
  {
    SCOPED_TRACE("keys longer than their column");
    EXPECT_EQ(CFind({"StudyDescription=" + long_}), TStudies{"1"});
    EXPECT_EQ(CFind({"StudyDescription=" + long_.substr(0, 100) + "*"}), TStudies{"1"});
    EXPECT_EQ(CFind({"StudyDescription=" + long_.substr(0, 64)}), TStudies{"1"});
    EXPECT_EQ(CFind({"AccessionNumber=QE1" + long_}), TStudies{});
  }
}

}  // namespace

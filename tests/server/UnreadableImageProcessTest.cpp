// Objects the server stores but cannot draw (Samples per Pixel 0, 2 and 5,
// three samples called MONOCHROME2), written with pydicom, stored with
// storescu and asked of every reader of pictures with curl:
// each answers a failure with a warning on the log, and the server goes on
// answering (a drawable object of the same study is drawn at the end).
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "db/DBInterface.h"
#include "support/RequireTool.h"
#include "support/Shell.h"
#include "support/db/DBInterfaceFixture.h"
#include "support/process/InstanceProcess.h"

namespace {

using servertest::TWebAnswer;
using testsupport::Shell;
using testsupport::TRun;

const std::string kStudy = "1.2.826.0.1.3680043.2.1125.77.61.1";

struct TObject {
  std::string name;
  std::string series;
  std::string sop;
};

/// The server with the preview builder on (short quiet waits), the
/// fixtures stored, and one user with full read and the built-in viewer,
/// signed in to the pages and to REST.
class UnreadableImageProcess : public servertest::TWebInstanceProcess {
 protected:
  void SetUp() override {
    if (Shell("which storescu curl").status != 0) VR_TOOL_MISSING("DCMTK or curl is missing");
    WriteWebConfig(" LoginLayout=\"layouts/white/\"", " Preview=\"true\"",
                   "<Tuning PreviewQuietTime=\"300\" PreviewQuietPause=\"100\"/>");
    {
      auto db = NewDatabase();
      AddModality(*db);
      const std::string id = servertest::AddWebUser(*db, "reader", {"web_access", "pacs_fullread"});
      EXPECT_TRUE(db->AddUserSetting(id, "pacsaccept", "terms", "true"));
      EXPECT_TRUE(db->AddUserSetting(id, "viewer", "viewer", "WebGL"));
      db->SetConnected(false);
    }
    Start();
    const std::vector<std::string> files =
        WriteFixtures(dir_.Path() + "in", "unreadable", "unreadable_fixtures.py");
    ASSERT_EQ(files.size(), 5u);
    // The script's UIDs: series <study>.<n>, object <series>.1, in file order.
    const char* names[] = {"samples0", "samples2", "samples5", "grey3", "drawable"};
    for (int n = 1; n <= 5; ++n) {
      const std::string series = kStudy + "." + std::to_string(n);
      objects_.push_back({names[n - 1], series, series + ".1"});
    }
    TRun store = servertest::StoreSCU(dicomPort_, "-aet MOD -aec ARCHIVE", files);
    ASSERT_EQ(servertest::ReportedStored({store}).size(), 5u) << store.output;
    ASSERT_EQ(SignIn("reader"), "303");
    ASSERT_TRUE(RestLogin("reader"));
  }

  std::string LogTail() const {
    const std::string log = Log();
    return log.substr(log.size() > 4000 ? log.size() - 4000 : 0);
  }

  std::vector<TObject> objects_;  // the unreadable ones, then "drawable"
};

TEST_F(UnreadableImageProcess, EveryReaderAnswersAFailureAndTheServerGoesOn) {
  // What each unreadable object answers where it differs: the model
  // refuses Samples per Pixel 0, 2 and 5 when it reads the attributes (the
  // cache's readers then fail whole); three samples called grey are read,
  // but their frame cannot be drawn (the raw frame is still handed out).
  struct TExpect {
    int frame;                // WADO-RS frame
    int picture;              // WADO-URI JPEG and PNG
    const char* frameLine;    // the WADO-RS warning, nullptr: none
    const char* pictureLine;  // the WADO-URI warning
  };
  const TExpect refused{500, 404, "[DICOMweb] Frame failed. Message: Unsupported BitsAllocated",
                        "[WADO] Failed to load dataset. URL: "};
  const TExpect undrawable{200, 406, nullptr, "cannot be drawn: Unsupported Bits Allocated"};
  const TObject& drawable = objects_.back();
  std::map<std::string, std::size_t> lines;
  for (std::size_t i = 0; i + 1 < objects_.size(); ++i) {
    const TObject& o = objects_[i];
    const TExpect& e = o.name == "grey3" ? undrawable : refused;
    SCOPED_TRACE(o.name);
    const std::string instance = "studies/" + kStudy + "/series/" + o.series + "/instances/" + o.sop;
    const std::string wado = "/pacs/wado?objectUID=" + o.sop;
    struct TCase {
      const char* reader;
      bool rest;  // below /rest/ in the REST session, else a page
      std::string path;
      int code;
    };
    const TCase cases[] = {
        // The first request to the decoded-image cache ended the process
        // before, for every object here.
        {"WADO-RS frame", true, "json/pacs/rs/" + instance + "/frames/1", e.frame},
        {"WADO-URI JPEG", false, wado, e.picture},
        {"WADO-URI PNG", false, wado + "&contentType=image/png", e.picture},
        {"viewer picture", false, wado + "&contentType=image/jpeg&frameNumber=1&rows=300&columns=400",
         e.picture},
        {"WADO-RS rendered", true, "json/pacs/rs/" + instance + "/rendered", 500},
        {"WADO-RS thumbnail", true, "json/pacs/rs/" + instance + "/thumbnail", 404},
    };
    for (const TCase& c : cases) {
      SCOPED_TRACE(c.reader);
      const TWebAnswer answer = c.rest ? RestGet("reader", c.path) : Get("reader", c.path);
      EXPECT_EQ(answer.code, c.code) << LogTail();
    }
    // One warning a failed request, saying why.
    if (e.frameLine != nullptr) {
      EXPECT_TRUE(WaitForLog(e.frameLine, ++lines[e.frameLine])) << LogTail();
    }
    lines[e.pictureLine] += 3;
    EXPECT_TRUE(WaitForLog(e.pictureLine, lines[e.pictureLine])) << LogTail();

    // The viewer: its series list draws nothing of these, its previews are
    // empty, and so is its fallback for a picture.
    const TWebAnswer series = Get("reader", "/pacs/viewer/ajaxgetseries?seruid=" + o.series);
    EXPECT_EQ(series.code, 200);
    EXPECT_TRUE(series.Has("id=\"" + o.series + "\"")) << series.body;
    for (const std::string& preview : {"/pacs/viewer/ajaxgetserpreview?instuid=" + o.sop,
                                       "/pacs/viewer/ajaxgetserpreview?seruid=" + o.series}) {
      SCOPED_TRACE(preview);
      const TWebAnswer answer = Get("reader", preview);
      EXPECT_FALSE(answer.HasHeader("image/jpeg")) << answer.headers;
      EXPECT_TRUE(answer.body.empty()) << answer.body.size();
    }

    // Handed out as stored: the file itself is no picture to draw.
    const TWebAnswer dicom = Get("reader", wado + "&contentType=application/dicom");
    EXPECT_EQ(dicom.code, 200);
    EXPECT_EQ(dicom.body.find("DICM"), 128u) << dicom.body.size();

    // The preview builder gave up on the series with a warning.
    EXPECT_TRUE(WaitForLog("[DBPreviewCreator] Failed to build dicom preview. SeriesUID: " + o.series))
        << LogTail();
  }

  // Still the same process, drawing what it can.
  EXPECT_EQ(starts_, 1u);
  const TWebAnswer jpeg = Get("reader", "/pacs/wado?objectUID=" + drawable.sop);
  EXPECT_EQ(jpeg.code, 200) << LogTail();
  EXPECT_TRUE(jpeg.HasHeader("image/jpeg")) << jpeg.headers;
  const TWebAnswer frame = RestGet("reader", "json/pacs/rs/studies/" + kStudy + "/series/" + drawable.series +
                                                 "/instances/" + drawable.sop + "/frames/1");
  EXPECT_EQ(frame.code, 200) << LogTail();
  EXPECT_TRUE(Get("reader", "/pacs/viewer/ajaxgetseries?seruid=" + drawable.series).Has("framecount=\"1\""));
}

}  // namespace

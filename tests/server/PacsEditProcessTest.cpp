// Deleting, moving and editing through the PACS pages of the real server:
// objects written with pydicom and stored with storescu, administrators
// signed in with curl cookie jars following the pages' own links, the
// archive checked with findscu, dcmdump, xxd and (stopped) isql-fb.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "PacsEditProcess.h"
#include "store/ArchivePath.h"
#include "support/RequireTool.h"

namespace {

using namespace pacsedit;

// The blocks run in order against one server and one database, and each starts from what the ones
// before it left behind. Deleted() therefore counts up over the whole test: 1 after the delete, 4
// after the move, 7 after the study edit. A block added or reordered shifts these numbers and the
// series that later blocks expect.
TEST_F(PacsEditProcess, DeleteMoveAndEditThroughThePagesLinks) {
  {
    SCOPED_TRACE("delete the last series of a study");
    // The backurl value decodes to "queryshortcut=1". It has to survive the confirmation page and
    // come back as the query of the final redirect.
    TAnswer ask = Get("admin", "/pacs/askdelete?seruid=1.5.3.1&backurl=queryshortcut%3D1");
    ASSERT_EQ(ask.code, 200);
    EXPECT_NE(ask.body.find("Should the series <b>1.5.3.1</b> been deleted?"), std::string::npos) << ask.body;
    // LinkTo puts the command into a regular expression, so the question mark is escaped.
    // Unescaped, it would make the "e" before it optional and the link would not match.
    const std::string yes = LinkTo(ask.body, "realdelete\\?seruid");
    ASSERT_NE(yes.find("token="), std::string::npos) << yes;
    // Without the token, or with another session's, nothing happens.
    const std::string bare = std::regex_replace(yes, std::regex("&token=[0-9A-F]+"), "");
    EXPECT_EQ(Get("admin", bare).code, 403);
    // The token of admin2 comes from the same question about the same series, so the session is
    // the only difference from the link of admin.
    const std::string other =
        LinkTo(Get("admin2", "/pacs/askdelete?seruid=1.5.3.1").body, "realdelete\\?seruid");
    // The token is the tail of the link, so the cut from "&token=" to the end can be appended to
    // the bare link as it is.
    const std::string foreign = bare + other.substr(other.find("&token="));
    EXPECT_EQ(Get("admin", foreign).code, 403);
    // The 403 answers alone would not show that the series survived, so the archive and the DELETE
    // folder are checked as well.
    EXPECT_EQ(FindSeries("1.5.3"), std::vector<std::string>{"1.5.3.1"}) << lastFind_;
    EXPECT_EQ(Deleted(), 0u);

    TAnswer done = Follow("admin", yes);
    EXPECT_EQ(done.code, 303);
    // rfind with position 0 is a prefix test; the message after it is compared decoded on the next
    // line.
    EXPECT_EQ(done.redirect.rfind(base_ + "/pacs?queryshortcut=1&message=", 0), 0u) << done.redirect;
    EXPECT_EQ(MessageOf(done.redirect), "Series \"1.5.3.1\" successfully deleted.");
    EXPECT_EQ(FindSeries("1.5.3"), std::vector<std::string>{});
    EXPECT_EQ(Deleted(), 1u);
    // The redirect is absolute while Get takes a path, so the base is cut off. The page shows the
    // message with its quotes escaped.
    TAnswer shown = Get("admin", done.redirect.substr(base_.size()));
    EXPECT_NE(shown.body.find("Series &quot;1.5.3.1&quot; successfully deleted."), std::string::npos);
  }
  {
    SCOPED_TRACE("askdelete with study and series asks about the study");
    // This only asks and never follows the link, because study 1.5.2 is the destination of the
    // move further down.
    TAnswer ask = Get("admin", "/pacs/askdelete?studuid=1.5.2&seruid=1.5.2.2");
    EXPECT_NE(ask.body.find("Should the study <b>1.5.2</b> and all included series been deleted?"),
              std::string::npos);
    const std::string yes = LinkTo(ask.body, "realdelete\\?studuid");
    EXPECT_NE(yes.find("studuid=1.5.2&"), std::string::npos) << yes;
    EXPECT_EQ(yes.find("seruid"), std::string::npos) << yes;
  }
  {
    SCOPED_TRACE("access rules");
    const std::string token = LinkTo(Get("roe", "/pacs/askdelete?seruid=1.5.2.2").body, "realdelete");
    const std::string t = token.substr(token.find("&token="));
    for (const std::string& path :
         {"/pacs/realdelete?studuid=1.5.1" + t, "/pacs/realmove?studuid=1.5.1&destserverpatid=x" + t,
          "/pacs/realeditstudy?studuid=1.5.1&00081030=Hidden" + t}) {
      TAnswer r = Get("roe", path);
      EXPECT_EQ(r.code, 303) << path;
      EXPECT_EQ(MessageOf(r.redirect).rfind("Failed to ", 0), 0u) << r.redirect;
    }
    // Both series are still there, and the one deleted file is that of the first block.
    EXPECT_EQ(FindSeries("1.5.1"), (std::vector<std::string>{"1.5.1.1", "1.5.1.2"})) << lastFind_;
    EXPECT_EQ(Deleted(), 1u);
  }
  {
    SCOPED_TRACE("move a series into another patient's study");
    TAnswer search = Get("admin", "/pacs/searchmovedestination?seruid=1.5.1.2&00100010.fn:1=ROE");
    ASSERT_EQ(search.code, 200);
    // The pattern runs over the raw page, where "&" is still "&amp;". [^"]* spans the parameters
    // in between but cannot leave the href, so the patient and the study come from one link.
    const std::string assign = LinkTo(search.body, "askmove\\?destserverpatis=[^\"]*deststuduid=1\\.5\\.2");
    ASSERT_FALSE(assign.empty()) << search.body;
    TAnswer ask = Follow("admin", assign);
    EXPECT_NE(ask.body.find("Should the series <b>1.5.1.2</b> been moved?"), std::string::npos) << ask.body;
    TAnswer done = Follow("admin", LinkTo(ask.body, "realmove"));
    EXPECT_EQ(done.code, 303);
    EXPECT_EQ(MessageOf(done.redirect), "Series \"1.5.1.2\" successfully moved.");
    // Study 1.5.2 had two series and gains the moved one; its new UID is not known in advance.
    const std::vector<std::string> series = FindSeries("1.5.2");
    EXPECT_EQ(series.size(), 3u);
    EXPECT_EQ(FindSeries("1.5.1"), std::vector<std::string>{"1.5.1.1"});
    // The copies carry the destination patient and study, one new series
    // UID and new SOP instance UIDs.
    const std::vector<std::string> copies = FilesShowing("(0010,0020) LO [PY]");
    // Four objects of ROE^JANE were stored at the start and three arrive with the move.
    // FilesShowing leaves out the DELETE folder, so the replaced originals do not count.
    ASSERT_EQ(copies.size(), 7u);
    std::string moved;
    // The moved series is the one that is neither of the two fixture series of this study.
    for (const std::string& uid : series)
      if (uid != "1.5.2.1" && uid != "1.5.2.2") moved = uid;
    int inMoved = 0;
    for (const std::string& file : copies) {
      const std::string dump = Shell("dcmdump '" + file + "'").output;
      if (dump.find("[" + moved + "]") == std::string::npos) continue;
      ++inMoved;
      EXPECT_NE(dump.find("(0010,0010) PN [ROE^JANE]"), std::string::npos);
      EXPECT_NE(dump.find("(0020,000d) UI [1.5.2]"), std::string::npos);
      // The trailing dot aims at the old object UIDs, such as 1.5.1.2.1.
      EXPECT_EQ(dump.find("[1.5.1.2."), std::string::npos) << "new SOP instance UIDs";
    }
    EXPECT_EQ(inMoved, 3);
    // One file from the first block plus the three originals of the moved series.
    EXPECT_EQ(Deleted(), 4u);
  }
  {
    SCOPED_TRACE("edit a study description");
    TAnswer form = Get("admin", "/pacs/showeditstudy?studuid=1.5.1");
    EXPECT_NE(form.body.find("name=\"00081030\""), std::string::npos) << form.body;
    // The old description, date and time travel along as parameters and are quoted in the success
    // message. K%C3%B6pfe is "Köpfe" in UTF-8.
    TAnswer ask = Get("admin",
                      "/pacs/askeditstudy?studuid=1.5.1&oldstudydesc=Head&oldstudydate=02.01.2024"
                      "&oldstudytime=10:15:00&00081030=K%C3%B6pfe");
    const std::string yes = LinkTo(ask.body, "realeditstudy");
    ASSERT_FALSE(yes.empty()) << ask.body;
    TAnswer done = Follow("admin", yes);
    EXPECT_EQ(done.code, 303);
    EXPECT_EQ(MessageOf(done.redirect), "Study \"Head\" from \"02.01.2024 10:15:00\" successfully edited.");
    EXPECT_EQ(Deleted(), 7u) << "the replaced copy of the remaining series' three files";
    // The closing bracket limits the match to the series UID; the object UIDs go on with a further
    // dot and number.
    const std::vector<std::string> edited = FilesShowing("[1.5.1.1]");
    ASSERT_EQ(edited.size(), 3u);
    if (Shell("command -v xxd").status != 0) VR_TOOL_MISSING("xxd is not installed");
    for (const std::string& file : edited) {
      // These files were stored with ISO_IR 100, where "ö" is the single byte f6, so "Köpfe" is 4b
      // f6 70 66 65. In UTF-8 it would be c3 b6. xxd breaks its output into lines, and tr joins
      // them so that a break cannot split the match.
      EXPECT_NE(Shell("xxd -p '" + file + "' | tr -d '\\n'").output.find("4bf6706665"), std::string::npos)
          << "Latin-1 \"K\xC3\xB6pfe\" in " << file;
      // An edit keeps the SOP instance UIDs, unlike the move above, which assigns new ones.
      EXPECT_NE(Shell("dcmdump '" + file + "'").output.find("(0008,0018) UI [1.5.1.1."), std::string::npos);
    }
    // A date the format refuses changes nothing, and the answer names it.
    TAnswer bad = Follow("admin", yes + "&00080020=31.02.2024");
    EXPECT_EQ(bad.code, 303);
    EXPECT_NE(MessageOf(bad.redirect).find("\"Study Date\" does not have the form"), std::string::npos)
        << bad.redirect;
    EXPECT_EQ(Deleted(), 7u);
  }
  if (fs::exists("/usr/bin/chromium")) {
    SCOPED_TRACE("chromium");
    ASSERT_TRUE(testsupport::EnsureNodePeers());
    // The destpatname parameter decodes to an img tag with an onerror script. The page has to show
    // it as plain text: no image, no dialog, and the tag readable in the output. Only the question
    // page is opened, so nothing is moved.
    const TRun run =
        Shell("cd " + testsupport::NodePeersDir() + " && timeout 120 node browser-pacs-move.js " + base_ +
              " admin pw-admin '/pacs/askmove?seruid=1.5.2.2&destserverpatis=x&destpatname=%3Cimg%20src%3Dx"
              "%20onerror%3Dalert(1)%3E'");
    EXPECT_EQ(run.status, 0) << run.output;
    EXPECT_NE(run.output.find("IMAGES 0"), std::string::npos) << run.output;
    EXPECT_NE(run.output.find("DIALOGS 0"), std::string::npos) << run.output;
    EXPECT_NE(run.output.find("<img src=x onerror=alert(1)>"), std::string::npos) << run.output;
  }
  {
    SCOPED_TRACE("rows and access log");
    // The database is read with the server stopped, so Stop has to come before Sql.
    Stop();
    // Each count carries a letter as its label, so the loop below can look for it anywhere in the
    // output.
    const std::string out =
        Sql("select 'S=' || count(*) from study where dcm20000d = '1.5.3';\n"
            "select 'R=' || count(*) from dicomseries where dcm20000d = '1.5.3';\n"
            "select 'I=' || count(*) from dicominstan where dcm20000e = '1.5.3.1';\n"
            "select 'D=' || count(*) from accesslist where dcm20000e = '1.5.3.1' and accesstype = 2;\n"
            "select 'P=' || count(*) from dicomseries where dcm20000d = '1.5.2';\n"
            "select 'Q=' || count(*) from dicominstan i join dicomseries se on se.dcm20000e = i.dcm20000e "
            "where se.dcm20000d = '1.5.2';\n"
            "select 'E=' || dcm081030 from study where dcm20000d = '1.5.1';\n");
    // The emptied study 1.5.3 has lost its own row too, and its deletion left one access log
    // entry. Study 1.5.2 has 3 series and 3 + 1 + 3 = 7 objects. The description is read back as
    // UTF-8, although the files hold it in Latin-1.
    for (const char* line : {"S=0", "R=0", "I=0", "D=1", "P=3", "Q=7", "E=K\xC3\xB6pfe"})
      EXPECT_NE(out.find(line), std::string::npos) << line << "\n" << out;
  }
}

// An edit that rewrites stored files reaches every answer read from them at
// once, also those served from decoded images kept in memory: DICOMweb
// metadata and a rendered frame with its corner texts, asked before a series edit and a patient edit on the
// PACS pages.
TEST_F(PacsEditProcess, EditsReachTheAnswersOfImagesReadBefore) {
  // Doe^Jane (REST-2): study ROOT.8.2, series ROOT.8.2.1 "REST series" of
  // one 256 x 256 CT.
  StoreFolder("rest", 15);
  const std::string root = "1.2.826.0.1.3680043.2.1125.77.8.2";
  ASSERT_TRUE(RestLogin("admin"));
  const std::string metadata = "json/pacs/rs/studies/" + root + "/metadata";
  // SetUp configured the patient's name and the series description as corner texts for admin, so
  // either edit must change the picture.
  const std::string frame = "/pacs/wado?requestType=WADO&studyUID=" + root + "&seriesUID=" + root +
                            ".1&objectUID=" + root +
                            ".1.1&contentType=image/jpeg&annotation=patient&rows=256&columns=256";
  const auto count = [](const std::string& text, const std::string& part) {
    std::size_t n = 0;
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
  };
  const TAnswer before = RestGet("admin", metadata);
  ASSERT_EQ(before.code, 200) << before.body;
  EXPECT_EQ(count(before.body, "\"REST series\""), 1u) << before.body;
  const TAnswer firstFrame = Get("admin", frame);
  ASSERT_EQ(firstFrame.code, 200) << firstFrame.body;
  // This is the baseline for the comparisons below: if two renderings of unchanged data could
  // differ, a differing frame would prove nothing about an edit.
  EXPECT_EQ(Get("admin", frame).body, firstFrame.body) << "a frame renders alike when nothing changed";

  {
    SCOPED_TRACE("series edit");
    TAnswer ask = Get("admin", "/pacs/askeditseries?seruid=" + root + ".1&0008103E=Coronal");
    const std::string yes = LinkTo(ask.body, "realeditseries");
    ASSERT_FALSE(yes.empty()) << ask.body;
    TAnswer done = Follow("admin", yes);
    ASSERT_EQ(done.code, 303);
    EXPECT_NE(MessageOf(done.redirect).find("successfully edited"), std::string::npos) << done.redirect;
    // Asked right after the redirect and without waiting, so the new value must be in place by the
    // time the edit is answered.
    const TAnswer after = RestGet("admin", metadata);
    EXPECT_EQ(count(after.body, "\"Coronal\""), 1u) << after.body;
    EXPECT_EQ(count(after.body, "\"REST series\""), 0u) << after.body;
  }
  const TAnswer seriesFrame = Get("admin", frame);
  ASSERT_EQ(seriesFrame.code, 200);
  EXPECT_NE(seriesFrame.body, firstFrame.body) << "the frame's corner text shows the new description";

  {
    SCOPED_TRACE("patient edit");
    // The given name keeps DOE^JOHN out of the result, since LinkTo takes the first edit link on
    // the page.
    TAnswer search = Get("admin", "/pacs?00100010.fn:1=DOE&00100010.gn:1=JANE");
    const std::string edit = LinkTo(search.body, "pacspat/edit\\?SERVERPATID");
    ASSERT_FALSE(edit.empty()) << search.body;
    // The forms post their hidden fields: the edit form's to "confirm" with
    // the new name, the confirmation's to "update".
    const std::regex hidden("<input name=\"([^\"]*)\" type=\"hidden\" value=\"([^\"]*)\"");
    // Builds a form body from the hidden inputs of a page. Values are turned back from "&amp;"
    // before they are URL-encoded; otherwise the entity itself would be posted. The pattern
    // expects the attributes in the order name, type, value.
    const auto hiddenOf = [&hidden](const std::string& body) {
      std::string fields;
      for (auto it = std::sregex_iterator(body.begin(), body.end(), hidden); it != std::sregex_iterator();
           ++it)
        fields +=
            (fields.empty() ? "" : "&") + (*it)[1].str() + "=" + EncodeURLElement(Unescape((*it)[2].str()));
      return fields;
    };
    TAnswer ask = Post(
        "admin", "/pacs/pacspat/confirm",
        hiddenOf(Follow("admin", edit).body) + "&00100010.fn:1=DOEDIT&00100010.gn:1=JANE&00100020=REST-2");
    ASSERT_EQ(ask.code, 200) << ask.body;
    // The confirmation page carries the new name in its own hidden fields, so the update posts
    // nothing besides them.
    const std::string form = hiddenOf(ask.body);
    TAnswer saved = Post("admin", "/pacs/pacspat/update", form);
    ASSERT_EQ(saved.code, 303) << saved.body.substr(saved.body.find("<div class=\"content"), 3000);
    const TAnswer after = RestGet("admin", metadata);
    EXPECT_EQ(count(after.body, "DOEDIT^JANE"), 1u) << after.body;
    EXPECT_EQ(count(after.body, "Doe^Jane"), 0u) << after.body;
  }
  // Compared with the frame taken after the series edit, not with the first one, so the difference
  // has to come from the patient edit.
  EXPECT_NE(Get("admin", frame).body, seriesFrame.body) << "the frame's corner text shows the new name";
}

}  // namespace

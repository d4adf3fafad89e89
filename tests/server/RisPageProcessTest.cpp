// The RIS entry page of the real server: users signed in through the login
// page with curl cookie jars, with and without the right to read the RIS.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "db/DBInterface.h"
#include "support/process/InstanceProcess.h"

namespace {

using TAnswer = servertest::TWebAnswer;

/// The server with a web instance and two users signed in:
///   reader  web_access, ris_readfrom
///   none    web_access only
class RisPageProcess : public servertest::TWebInstanceProcess {
 protected:
  void SetUp() override {
    MakeWebFolder();
    WriteWebConfig();
    {
      auto db = NewDatabase();
      users_["reader"] = servertest::AddWebUser(*db, "reader", {"web_access", "ris_readfrom"});
      users_["none"] = servertest::AddWebUser(*db, "none", {"web_access"});
      db->SetConnected(false);
    }
    {
      const testsupport::TRun added = Sql("insert into patients (id, dcm100010, dcm100020) values ('" +
                                          patient_ + "', 'Doe^Jane', 'P1');\n");
      ASSERT_EQ(added.status, 0) << added.output;
    }
    Start();
    for (const char* user : {"reader", "none"}) ASSERT_EQ(SignIn(user), "303") << user;
  }

  std::map<std::string, std::string> users_;
  std::string patient_ = "00000000000000000000000000000000000000E1";
};

TEST_F(RisPageProcess, OverviewUnknownCommandsAndTheRight) {
  for (const char* path : {"/ris", "/ris/main"}) {
    SCOPED_TRACE(path);
    const TAnswer page = Get("reader", path);
    EXPECT_EQ(page.code, 200) << page.body;
    EXPECT_TRUE(page.Has("RIS Overview.")) << page.body;
    // The reader has chosen no search fields: a new database's defaults
    // give the patient search its name, ID and birth date.
    EXPECT_FALSE(page.Has("This search has no search fields.")) << page.body;
    EXPECT_TRUE(page.Has("action=\"/ris/rispat/query\"")) << page.body;
    for (const char* field : {"name=\"00100010.fn:1\"", "name=\"00100020\"", "name=\"00100030\""})
      EXPECT_TRUE(page.Has(field)) << field << page.body;
    EXPECT_TRUE(page.Has("title=\"Radiology Information System\">RIS</a>"));
  }

  const TAnswer other = Get("reader", "/ris/other");
  EXPECT_EQ(other.code, 404) << other.body;
  EXPECT_TRUE(other.Has("Function not found: other")) << other.body;
  // The rest of the path is escaped into the status page.
  const TAnswer hostile = Get("reader", "/ris/%3Cb%3Ex");
  EXPECT_EQ(hostile.code, 404);
  EXPECT_FALSE(hostile.Has("<b>x")) << hostile.body;

  // Without the right: no menu entry, and no page below /ris answers.
  const TAnswer withEntry = Get("reader", "/help");
  EXPECT_TRUE(withEntry.Has("title=\"Radiology Information System\">RIS</a>")) << withEntry.body;
  const TAnswer withoutEntry = Get("none", "/help");
  EXPECT_EQ(withoutEntry.code, 200);
  EXPECT_FALSE(withoutEntry.Has("Radiology Information System")) << withoutEntry.body;
  for (const char* path : {"/ris", "/ris/main", "/ris/rispat", "/ris/rispat/query", "/ris/mpps"}) {
    SCOPED_TRACE(path);
    const TAnswer refused = Get("none", path);
    EXPECT_EQ(refused.code, 404) << refused.body;
    EXPECT_TRUE(refused.Has("<h1>404 Not Found</h1>")) << refused.body;
    EXPECT_FALSE(refused.Has("RIS Overview."));
  }
}

TEST_F(RisPageProcess, CalendarAppointmentAndMPPSPagesAnswerByRight) {
  struct TCase {
    const char* Path;
    const char* Shows;
  };
  const TCase cases[] = {
      {"/ris/mwlcal/?calrange=month", "class=\"calendartools\""},
      {"/ris/visitcal/?physician=all", "class=\"calendartools\""},
      {"/ris/mpps/", "mpps found"},
      {"/ris/physappo/details?00100020=P1", "add?00100020=P1"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Path);
    const TAnswer page = Get("reader", c.Path);
    EXPECT_EQ(page.code, 200) << page.body;
    EXPECT_TRUE(page.Has(c.Shows)) << page.body;
    EXPECT_EQ(Get("none", c.Path).code, 404);
  }
  // A calendar day that is no number answers the page's exception.
  const TAnswer bad = Get("reader", "/ris/mwlcal/?caldate=abc");
  EXPECT_NE(bad.code, 200);
  EXPECT_FALSE(bad.Has("class=\"calendartools\""));
  // Each of the ten pages answers a reading command to the reader, and the
  // same address answers nothing without the right.
  const std::string patient = "SERVERPATID=" + patient_;
  for (const std::string& path : std::vector<std::string>{
           "/ris/rispat/details?" + patient, "/ris/visit/details?" + patient,
           "/ris/servepis/details?" + patient, "/ris/imgserreq/details?" + patient,
           "/ris/reqpro/details?" + patient, "/ris/schproste/details?" + patient,
           "/ris/physappo/details?00100020=P1", "/ris/mwlcal/", "/ris/visitcal/", "/ris/mpps/"}) {
    SCOPED_TRACE(path);
    const TAnswer read = Get("reader", path);
    EXPECT_EQ(read.code, 200) << read.body;
    const TAnswer refused = Get("none", path);
    EXPECT_EQ(refused.code, 404) << refused.body;
    EXPECT_TRUE(refused.Has("<h1>404 Not Found</h1>")) << refused.body;
  }
}

}  // namespace

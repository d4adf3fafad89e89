// The page families the server registers: each parent finds its children in
// their order and each child answers at its path segment, and the children
// that join only for a right or a setting join exactly then.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "RegisteredPages.h"
#include "session/SessionInfo.h"
#include "web/framework/HtmlObject.h"
#include "web/framework/PageFamilies.h"

namespace {

using TChildren = std::vector<std::pair<std::string, std::string>>;  // class, path segment

// The two tests ask the page registry in different ways. FamilyNames() lists all the classes
// registered for a family, while FamilyChildren(), used here, is given a parent and leaves out
// those whose right or setting its session lacks.
class PageFamiliesTest : public TRegisteredPagesTest {
 protected:
  // The children a parent with `session` makes, as class and segment.
  static TChildren ChildrenFor(const std::string& family, TSessionInfo* session) {
    // The session is set before the registry is asked, because it decides which children join; a
    // null session is passed on as it is. The result holds only strings, so it remains valid after
    // the parent is gone.
    TDualMenuHtmlObject parent(nullptr);
    parent.SetSession(session);
    TChildren children;
    for (const std::string& name : PageClassRegistry().FamilyChildren(family, parent))
      children.emplace_back(name, PageClassRegistry().Create(name, &parent)->Name);
    return children;
  }
};

// No session plays a part here, so conditional children are listed too: the PACS family shows six
// classes, of which a single session below gets four or five.
TEST_F(PageFamiliesTest, EachParentFindsItsChildrenInOrderAtTheirPaths) {
  // The vectors are compared as a whole, so class name, path segment and position all count. A
  // page that is added, moved or given another segment needs its row changed here, letter for
  // letter.
  const struct {
    const char* family;
    TChildren children;
  } cases[] = {
      {kSessionPages,
       {{"TAdminHtmlObject", "admin"},
        {"TPacsHtmlObject", "pacs"},
        {"TRISHtmlObject", "ris"},
        {"TPatientManageHTMLObject", "patientmanage"},
        {"TPatientAccessHTMLObject", "patientaccess"},
        {"TAccountHtmlObject", "account"},
        {"THelpHtmlObject", "help"}}},
      {kAccountPages, {{"TUserAccountHtmlObject", "user"}, {"TWebSettingsHtmlObject", "websettings"}}},
      {kAdminPages,
       {{"TSettingsAdminHtmlObject", "settings"},
        {"TUserAdminHtmlObject", "users"},
        {"TGroupsAdminHtmlObject", "groups"},
        {"TRoleAdminHtmlObject", "roles"},
        {"TPacsAccessRulesAdminHtmlObject", "pacsaccess"},
        {"TRoutingAdminHtmlObject", "routing"},
        {"TWorklistAdminHtmlObject", "worklist"},
        {"TAccessLogHtmlObject", "accesslog"},
        {"TToolsHtmlObject", "tools"},
        {"TDefaultWebSettingsHtmlObject", "defaultwebsettings"},
        {"TStatisticsHtmlObject", "statistics"}}},
      // Both viewers answer "viewer"; the session's setting picks one.
      {kPacsPages,
       {{"TPacsViewerHtmlObject", "viewer"},
        {"TPacsViewerOHIFHtmlObject", "viewer"},
        {"TPatientHtmlObject", "pacspat"},
        {"TWadoHtmlObject", "wado"},
        {"TRadExpoMonitorHtmlObject", "rem"},
        {"TAccessLogHtmlObject", "accesslog"}}},
      {kRisPages,
       {{"TRISPatientHtmlObject", "rispat"},
        {"TRISVisitHtmlObject", "visit"},
        {"TRISServieEpisodeHtmlObject", "servepis"},
        {"TRISImgServRequestHtmlObject", "imgserreq"},
        {"TRISRequestedProcedureHtmlObject", "reqpro"},
        {"TRISScheduledProcedureStepHtmlObject", "schproste"},
        {"TRISPhysicianAppointHtmlObject", "physappo"},
        {"TRISMWLCalHtmlObject", "mwlcal"},
        {"TRISVisitCalHtmlObject", "visitcal"},
        {"TRISMPPSHtmlObject", "mpps"}}},
      {kToolPages,
       {{"TLanguageEditHtmlObject", "langedit"},
        {"TStorageManagerHtmlObject", "storage"},
        {"TCertificatesManagerHtmlObject", "ceritficates"},
        {"TDBEditHtmlObject", "dbedit"},
        {"TFixAbnormalPatIDHtmlObject", "fixabnormalpatid"},
        {"TContextGroupsHtmlObject", "contextgroups"},
        {"TMergeDublicatedPatientsHtmlObject", "mergedublicatedpatients"},
        {"TTestFuzzySearchHtmlObject", "testfuzzy"},
        {"TRemoveOldDataHtmlObject", "olddataremover"},
        {"TShowTransferSyntayesHtmlObject", "showtransfersyntaxes"},
        {"TTestMaxFileHandlesHtmlObject", "showtestmaxfiles"},
        {"TEditWorklistMappingRuleHtmlObject", "worklistmappingrule"}}},
  };
  // This parent has no session and serves only to create the pages, whose Name gives the path
  // segment.
  TDualMenuHtmlObject root(nullptr);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.family);
    TChildren joined;
    for (const std::string& name : PageClassRegistry().FamilyNames(c.family)) {
      // The check stands before Create(), so a name that is in a family but has no registered
      // class ends the test with that name in the message.
      ASSERT_TRUE(PageClassRegistry().Contains(name)) << name;
      joined.emplace_back(name, PageClassRegistry().Create(name, &root)->Name);
    }
    EXPECT_EQ(joined, c.children);
  }
}

// Each row gives a session its rights and viewer setting and lists exactly the children that must
// join, in order. A child too many fails as surely as a missing one.
TEST_F(PageFamiliesTest, ConditionalChildrenJoinForTheirRightOrSetting) {
  // The first two rows differ in both conditions: "WebGL" brings the built-in viewer and "OHIF"
  // the other, never both, and the access log joins only in the row with web_accesslog. The
  // account rows do the same for single rights, and web_access alone brings no child.
  const struct {
    const char* name;
    const char* family;
    std::vector<std::string> rights;
    std::string viewer;  ///< "viewer.viewer" of the session
    TChildren children;
  } cases[] = {
      {"built-in viewer",
       kPacsPages,
       {"pacs_fullread"},
       "WebGL",
       {{"TPacsViewerHtmlObject", "viewer"},
        {"TPatientHtmlObject", "pacspat"},
        {"TWadoHtmlObject", "wado"},
        {"TRadExpoMonitorHtmlObject", "rem"}}},
      {"OHIF viewer and the access log",
       kPacsPages,
       {"pacs_fullread", "web_accesslog"},
       "OHIF",
       {{"TPacsViewerOHIFHtmlObject", "viewer"},
        {"TPatientHtmlObject", "pacspat"},
        {"TWadoHtmlObject", "wado"},
        {"TRadExpoMonitorHtmlObject", "rem"},
        {"TAccessLogHtmlObject", "accesslog"}}},
      {"own account only", kAccountPages, {"web_changeuserdata"}, "", {{"TUserAccountHtmlObject", "user"}}},
      {"web settings only",
       kAccountPages,
       {"web_overridedefaults"},
       "",
       {{"TWebSettingsHtmlObject", "websettings"}}},
      {"no right", kAccountPages, {"web_access"}, "", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh session for each row keeps the rights and settings of one case from reaching the
    // next.
    TSessionInfo session;
    session.Rights = c.rights;
    // The setting is written in every row, so the account rows, which do not depend on the viewer,
    // carry it with an empty value.
    session.Settings.SetValue("viewer.viewer", c.viewer);
    EXPECT_EQ(ChildrenFor(c.family, &session), c.children);
  }
  // Without a session, no child that needs a right joins.
  EXPECT_EQ(ChildrenFor(kAccountPages, nullptr), TChildren{});
}

}  // namespace

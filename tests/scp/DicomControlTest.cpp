#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <future>
#include <map>

#include "ControlFixture.h"
#include "db/DBInterface.h"
#include "dicom/data/DicomIdentifiers.h"
#include "host/Log.h"
#include "net/TCPServer.h"
#include "platform/Stream.h"
#include "session/SessionInfo.h"
#include "support/WaitUntil.h"
#include "support/db/StalledUnit.h"

namespace {

using controltest::kHL7Role;
using controltest::kModalityRole;
using controltest::TControlFixture;
using controltest::TRun;

// Looks only for the rejection text, so an association that was accepted but whose objects were
// refused still counts as accepted. Tests that care about the transfer check the exit status or
// the output as well.
bool Accepted(const TRun& run) { return run.output.find("Association Rejected") == std::string::npos; }

class DicomControlTest : public ::testing::Test {
 protected:
  TControlFixture f_;
  // The instance UID is a fixed root with the name appended, so File("21") gives an instance
  // ending in 55.3.21. Names must therefore be digits, and two calls with the same name describe
  // the same instance. Files share one series unless another is passed.
  std::string File(const std::string& name, const std::string& series = "1.2.826.0.1.3680043.2.1125.55.2") {
    return controltest::MakeCTFile(f_.Dir(), name, "1.2.826.0.1.3680043.2.1125.55.3." + name, series);
  }
  // std::stoi throws on text that does not start with a number, so the query has to yield a
  // numeric first value, as count(*) does.
  int Count(const std::string& sql) { return std::stoi(f_.Database().QueryValue(sql)); }
};

TEST_F(DicomControlTest, AssociationDecisions) {
  f_.AddNode("MOD", "127.0.0.1");
  // The third argument is the node's status: 2 is pending and 0 is disabled. Both nodes have the
  // right title and address, so only the status can be the cause of their refusal.
  f_.AddNode("PEND", "127.0.0.1", 2);
  f_.AddNode("DIS", "127.0.0.1", 0);
  f_.AddNode("ELSEWHERE", "10.1.2.3");
  f_.AddLoginNode("u", "p", kModalityRole);
  f_.Start();
  const std::string file = File("1");

  struct TCase {
    const char* name;
    const char* calling;
    const char* called;
    const char* args;
    const char* rejection;  // nullptr: accepted
  };
  // Pending, disabled and misplaced nodes get the same answer as an unknown one, so the caller
  // cannot tell them apart. MOD is a known node, yet it is refused when it sends a user name
  // without a password: once a user identity is offered, title and address no longer suffice. In
  // the other direction, a valid login is accepted under any title.
  const TCase cases[] = {
      {"known node", "MOD", "ARCHIVE", "", nullptr},
      {"second AE title", "MOD", "ARCHIVE2", "", nullptr},
      {"called title in another case", "MOD", "archive", "", "Called AE Title Not Recognized"},
      {"unknown node", "NOBODY", "ARCHIVE", "", "Calling AE Title Not Recognized"},
      {"pending node", "PEND", "ARCHIVE", "", "Calling AE Title Not Recognized"},
      {"disabled node", "DIS", "ARCHIVE", "", "Calling AE Title Not Recognized"},
      {"known title from another address", "ELSEWHERE", "ARCHIVE", "", "Calling AE Title Not Recognized"},
      {"user and password, any title", "ANYTHING", "ARCHIVE", "-usr u -pwd p", nullptr},
      {"wrong password", "ANYTHING", "ARCHIVE", "-usr u -pwd wrong", "No Reason"},
      {"user name only", "MOD", "ARCHIVE", "-usr u", "No Reason"},
      {"companion on this machine", "NuboCompanion", "ARCHIVE", "-usr x -pwd NuboCompanion", nullptr},
      {"companion word wrong", "NuboCompanion", "ARCHIVE", "-usr x -pwd other", "No Reason"},
  };
  // The cases share one running server and one file, so the accepted ones send the same instance
  // repeatedly. For that reason only the association is judged here and not the exit status of the
  // run.
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.name);
    TRun run = f_.StoreSCU(c.calling, c.called, c.args, {file});
    if (!c.rejection) {
      EXPECT_TRUE(Accepted(run)) << run.output;
    } else {
      EXPECT_FALSE(Accepted(run)) << run.output;
      EXPECT_NE(run.output.find(c.rejection), std::string::npos) << run.output;
    }
  }
  EXPECT_TRUE(
      TControlFixture::Logged("[DicomControl] Connect: Wrong AETtile. The AETitle of the Server is ARCHIVE "
                              "or ARCHIVE2, but archive was "
                              "called."));
  EXPECT_TRUE(
      TControlFixture::Logged("[DicomControl] Connect: Wrong or not supported authetification type: None"));
  EXPECT_TRUE(TControlFixture::Logged("[DicomControl] Connect: No vaild account found for user: u"));
  // Nothing was registered: the control does not add pending nodes.
  EXPECT_EQ(Count("select count(*) from users where aetitle = 'NOBODY'"), 0);
}

// Nodes and sessions are not rows the committer writes: an association is
// decided without waiting for the rows of objects another node stored. A
// read that waits at the barrier gives up after readWait and logs it.
TEST_F(DicomControlTest, AssociationsDoNotWaitForRowsAtTheCommitter) {
  f_.AddNode("MOD", "127.0.0.1");
  f_.Control().SetAutoAddUsers(true);
  f_.Start();
  TDBInterface& db = f_.DB();
  TDeferredCommitSettings settings;
  settings.gather = std::chrono::milliseconds(0);
  // Kept short so that a read that did stop at the barrier would give up, and log it, while the
  // tool is still running.
  settings.readWait = std::chrono::milliseconds(200);
  db.StartDeferredCommits(settings);
  // The unit holds a future of this promise and stays pending until the value is set. That keeps
  // the committer occupied for both associations below.
  std::promise<void> gate;
  std::unique_ptr<TDeferredUnit> unit =
      std::make_unique<dbitest::TStalledUnit>(db, TReadKeys(), gate.get_future().share());
  // Asserted because without a pending unit there would be nothing to wait for, and the checks
  // below would pass without proving anything.
  ASSERT_TRUE(db.DeferCommit(unit));

  const TRun known =
      controltest::Shell("echoscu -aet MOD -aec ARCHIVE 127.0.0.1 " + std::to_string(f_.Port()));
  EXPECT_EQ(known.status, 0) << known.output;
  // An unknown node is refused and registered as pending, also at once.
  const TRun unknown =
      controltest::Shell("echoscu -aet STRANGER -aec ARCHIVE 127.0.0.1 " + std::to_string(f_.Port()));
  EXPECT_NE(unknown.status, 0);
  // Still one unit: both associations were decided while it was held, not after it had gone
  // through.
  EXPECT_EQ(db.PendingUnits(), 1u);
  EXPECT_TRUE(f_.Database().Log().Matching("A read went on without the rows").empty());

  // Opened only after the checks above. The unit can then finish, and the committer is stopped
  // once nothing is pending.
  gate.set_value();
  EXPECT_TRUE(testsupport::WaitUntil([&] { return db.PendingUnits() == 0; }));
  EXPECT_EQ(db.StopDeferredCommits(std::chrono::milliseconds(5000)), 0u);
  EXPECT_EQ(Count("select count(*) from users where aetitle = 'STRANGER' and status = 2"), 1);
}

TEST_F(DicomControlTest, UnknownNodesAreRegisteredOnceAsPending) {
  f_.Control().SetAutoAddUsers(true);
  f_.Start();
  const std::string file = File("2");
  // Registering does not let the node in. The attempt that adds the row is refused, and so is the
  // next one, since status 2 is not an accepted status.
  EXPECT_FALSE(Accepted(f_.StoreSCU("NEWMOD", "ARCHIVE", "", {file})));
  EXPECT_EQ(
      Count("select count(*) from users where aetitle = 'NEWMOD' and ipaddress = '127.0.0.1' and status = 2 "
            "and roleid = '" +
            std::string(kModalityRole) + "' and usertype = 'DICOMModality'"),
      1);
  EXPECT_TRUE(TControlFixture::Logged("[DicomControl] Added NEWMOD, 127.0.0.1 as pending user"));
  // The second attempt finds the row of the first and takes the other branch: the count stays at 1
  // and a different line is logged.
  EXPECT_FALSE(Accepted(f_.StoreSCU("NEWMOD", "ARCHIVE", "", {file})));
  EXPECT_EQ(Count("select count(*) from users where aetitle = 'NEWMOD'"), 1);
  EXPECT_TRUE(TControlFixture::Logged("[DicomControl] Pending user already exists!"));
  // Also a wrong called title registers the caller.
  EXPECT_FALSE(Accepted(f_.StoreSCU("OTHERMOD", "WRONG", "", {file})));
  EXPECT_EQ(Count("select count(*) from users where aetitle = 'OTHERMOD'"), 1);
}

TEST_F(DicomControlTest, PendingNodesAreAddedOncePerTitleAndAtABoundedRate) {
  f_.AddNode("KNOWN", "10.1.2.3");
  f_.Control().SetAutoAddUsers(true);
  f_.Start();
  // An echo is enough here, as only the association decision matters and no object has to be built
  // for each title.
  auto echo = [&](const std::string& calling) {
    return controltest::Shell("echoscu -aet " + calling + " -aec ARCHIVE 127.0.0.1 " +
                              std::to_string(f_.Port()));
  };
  // A title already known from another address is not added again.
  EXPECT_NE(echo("KNOWN").status, 0);
  EXPECT_EQ(Count("select count(*) from users where aetitle = 'KNOWN'"), 1);
  // A burst of made-up titles adds no more than the minute's allowance.
  const int burst = TDicomControl::kPendingNodesPerMinute + 5;
  for (int i = 0; i < burst; ++i) EXPECT_NE(echo("BURST" + std::to_string(i)).status, 0);
  EXPECT_EQ(Count("select count(*) from users where aetitle like 'BURST%' and status = 2"),
            TDicomControl::kPendingNodesPerMinute);
  std::vector<std::string> lines;
  GlobalLog().GetNonDebugLines(lines);
  // Five titles go over the limit but one line is expected, so a flood of unknown callers does not
  // flood the log as well.
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [](const std::string& line) {
                            return line.find("unknown nodes were added as pending users within a minute") !=
                                   std::string::npos;
                          }),
            1);
}

TEST_F(DicomControlTest, StoringNeedsTheWriteRightAndIsRecorded) {
  // AddNode returns the id of the new user row, which is what the access log stores as userid.
  const std::string writer = f_.AddNode("MOD", "127.0.0.1");
  f_.AddNode("READER", "127.0.0.1", 1, kHL7Role);
  f_.Start();

  // READER is a valid node whose role lacks the right to store. The association is accepted and
  // the refusal comes as the status of the store, so the right is checked later than title and
  // address.
  TRun refused = f_.StoreSCU("READER", "ARCHIVE", "", {File("11"), File("12")});
  EXPECT_TRUE(Accepted(refused));
  EXPECT_NE(refused.output.find("Refused: OutOfResources"), std::string::npos) << refused.output;
  EXPECT_TRUE(TControlFixture::Logged("[DicomControl] Storage - Missing user right."));
  EXPECT_EQ(Count("select count(*) from dicominstan"), 0);

  // Files 21 and 22 share the default series and 23 has its own, so three instances give two rows
  // in the access log.
  TRun stored = f_.StoreSCU("MOD", "ARCHIVE", "",
                            {File("21"), File("22"), File("23", "1.2.826.0.1.3680043.2.1125.55.9")});
  EXPECT_EQ(stored.status, 0) << stored.output;
  EXPECT_EQ(Count("select count(*) from dicominstan"), 3);
  // One row per series within the access log's five minutes.
  EXPECT_EQ(Count("select count(*) from accesslist where module = 'dicom' and submodule = 'store' and "
                  "accesstype = 1 and userid = '" +
                  writer + "'"),
            2);
}

TEST_F(DicomControlTest, StoredFilesCarryTheDigestOfTheirBytes) {
  // Images of many PDUs, whose digest is begun while they arrive, and a
  // small one that arrives in one.
  f_.AddNode("MOD", "127.0.0.1");
  f_.Start();
  std::vector<std::string> files;
  for (int i = 0; i < 4; ++i) {
    // The last argument is the edge length of the image: 512 * 512 * 2 bytes make 524288 bytes of
    // pixels, the same figure as kPixels below.
    files.push_back(controltest::MakeCTFile(f_.Dir(), "big" + std::to_string(i),
                                            "1.2.826.0.1.3680043.2.1125.55.4." + std::to_string(i),
                                            "1.2.826.0.1.3680043.2.1125.55.2", 512));
  }
  // Added last so that files[0] to files[3] stay the big images, which the loop over the stored
  // files relies on to pair them with their UIDs.
  files.push_back(File("31"));
  TRun stored = f_.StoreSCU("MOD", "ARCHIVE", "", files);
  ASSERT_EQ(stored.status, 0) << stored.output;

  std::map<std::string, std::string> digests;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(f_.Storage())) {
    if (!entry.is_regular_file()) continue;
    TFileStream file(entry.path().string(), TFileMode::OpenRead);
    const std::string name = entry.path().filename().string();
    // Keyed by the bare file name, because that is what the filename column holds and what the
    // rows are looked up by.
    digests[name] = GetStreamSHA256(file);
    const std::string stored = testsupport::ReadFile(entry.path().string());
    // Finds the sent file by the UID in the stored name. The small file matches no i, so only its
    // digest is checked.
    for (int i = 0; i < 4; ++i) {
      if (name != "1.2.826.0.1.3680043.2.1125.55.4." + std::to_string(i) + ".dcm") continue;
      // The image was written as it arrived: the stored file ends with the
      // sent file's pixels.
      const std::string sent = testsupport::ReadFile(files[i]);
      constexpr std::size_t kPixels = 512 * 512 * 2;
      // Checked first because the sizes are unsigned: for a shorter file the subtraction below
      // would wrap round and substr would throw.
      ASSERT_GE(stored.size(), kPixels);
      EXPECT_EQ(stored.substr(stored.size() - kPixels), sent.substr(sent.size() - kPixels)) << name;
    }
  }
  const auto rows = f_.Database().Query("select filename, filehash, filesize from dicominstan");
  ASSERT_EQ(rows.size(), files.size());
  for (const auto& row : rows) {
    // Asserted before the lookup, since operator[] on a map would quietly insert an empty digest
    // for a name that is not there.
    ASSERT_EQ(digests.count(row[0]), 1u) << row[0];
    EXPECT_EQ(row[1], digests[row[0]]) << row[0];
  }
}

TEST_F(DicomControlTest, NodeTransferSyntaxNarrowsItsAssociationsOnly) {
  f_.AddNode("EXPLICIT", "127.0.0.1", 1, kModalityRole, "1.2.840.10008.1.2.1");
  f_.AddNode("MOD", "127.0.0.1");
  f_.Start();
  const std::string file = File("3");
  // The node is limited to Explicit VR Little Endian, while -xi makes the tool propose implicit VR
  // only. The two have no syntax in common, so no presentation context is left to send the file
  // on.
  TRun implicitOnly = f_.StoreSCU("EXPLICIT", "ARCHIVE", "-xi", {file});
  EXPECT_NE(implicitOnly.status, 0);
  EXPECT_NE(implicitOnly.output.find("No Acceptable Presentation Contexts"), std::string::npos)
      << implicitOnly.output;
  TRun full = f_.StoreSCU("EXPLICIT", "ARCHIVE", "", {file});
  EXPECT_EQ(full.status, 0) << full.output;
  // After the release the next association has the whole list again.
  TRun other = f_.StoreSCU("MOD", "ARCHIVE", "-xi", {File("4")});
  EXPECT_EQ(other.status, 0) << other.output;
}

TEST_F(DicomControlTest, SettingsAreRefusedWhileRunningAndStartNeedsTheDatabase) {
  f_.Start();
  // The refusals below apply only to a running server; if Start had failed, the setters would be
  // tested in the wrong state.
  ASSERT_TRUE(f_.Control().Running());
  struct TCase {
    const char* name;
    std::function<void()> change;
    const char* message;
  };
  const TCase cases[] = {
      {"port", [&] { f_.Control().SetPort("1"); }, "Unable to set port. Server is running!"},
      {"bind", [&] { f_.Control().SetBindAddress("0.0.0.0"); },
       "Unable to bind to interface. Server is running!"},
      {"title", [&] { f_.Control().SetAETitle("X"); }, "Unable to set AETitle. Server is running!"},
      {"second title", [&] { f_.Control().SetAETitle2("Y"); }, "Unable to set AETitle. Server is running!"},
      {"certificate", [&] { f_.Control().SetCertificateFile("c.pem"); },
       "Unable to set certificate file. Server is running!"},
      {"key", [&] { f_.Control().SetPrivateKeyFile("k.pem"); },
       "Unable to set private key file. Server is running!"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      c.change();
      // Reached only when the setter returned normally. It records the failure without throwing,
      // so the remaining cases still run.
      ADD_FAILURE() << "no exception";
    } catch (const EServerException& e) {
      // Compares the text; EXPECT_EQ on two char pointers would compare addresses.
      EXPECT_STREQ(e.what(), c.message);
    }
  }
  f_.Control().SetAETitle("ARCHIVE");  // unchanged: accepted while running

  TDicomControl idle;
  idle.SetBindAddress("127.0.0.1");
  // Port 0 leaves the choice of a free port to the system, so a port already in use cannot be the
  // reason why Start fails.
  idle.SetPort("0");
  EXPECT_FALSE(idle.Start());  // no database
  EXPECT_FALSE(idle.Running());
}

// --- Sessions -----------------------------------------------------------

class NewSessionCacheTest : public ::testing::Test {
 protected:
  TControlFixture f_;
  // The clock the cache reads through its callback. Adding 1.0 is enough to take a session past
  // its lifetime.
  double now_ = 46000.0;
  // Declared after now_ because the callback reads it: members are built in this order and
  // destroyed in reverse, so the clock outlives the cache.
  TNewSessionCache cache_{[this] { return now_; }};
};

TEST_F(NewSessionCacheTest, RightsRulesAndSettingsComeFromRoleAndRows) {
  const std::string node = f_.AddNode("MOD", "127.0.0.1", 1, kModalityRole, "1.2.840.10008.1.2.1");
  ASSERT_TRUE(f_.DB().AddUserSetting("", "viewer", "zoom", "2"));
  ASSERT_TRUE(f_.DB().AddUserSetting("", "extuser", "issuerofpatid", "DEFAULT"));
  // Competes with the row above, which belongs to no user. The node's own value wins, while
  // viewer.zoom, set only as a general row, still comes through.
  ASSERT_TRUE(f_.DB().AddUserSetting(node, "extuser", "issuerofpatid", "OWN"));
  auto rule = f_.DB().NewDataset("PACSACCESSRULES");
  rule->FindItem("name")->SetAsString("ct");
  rule->FindItem("rule")->SetAsString("se.dcm080060 = 'CT'");
  ASSERT_TRUE(f_.DB().InsertDataset("PACSACCESSRULES", *rule));
  auto relation = f_.DB().NewDataset("RELROLESPACSACCESSRULES");
  relation->FindItem("roleid")->SetAsString(kModalityRole);
  // The rule reaches the session by way of the role: this row ties the role to the rule's id,
  // which is the first item of the rule's row.
  relation->FindItem("pacsaccessruleid")->SetAsString(rule->GetItem(0).GetAsString());
  ASSERT_TRUE(f_.DB().InsertDataset("RELROLESPACSACCESSRULES", *relation));

  TSessionInfo* s = cache_.GetSessionForUser(node, "127.0.0.1", f_.DB());
  ASSERT_NE(s, nullptr);
  // Rights are asked for in upper case here and in lower case further down for the same role, so
  // the comparison must ignore case.
  EXPECT_TRUE(s->HasRight("PACS_WRITETO"));
  EXPECT_TRUE(s->HasRight("ris_readfrom"));
  EXPECT_FALSE(s->HasRight("admin_isadmin"));
  EXPECT_EQ(s->AETitle, "MOD");
  EXPECT_EQ(s->IPAddress, "127.0.0.1");
  EXPECT_EQ(s->UserType, utDICOMModality);
  EXPECT_EQ(s->PacsAccessRules, std::vector<std::string>{"se.dcm080060 = 'CT'"});
  EXPECT_EQ(s->Settings.GetValue("extuser.issuerofpatid"), "OWN");
  // No setting row was added for this one; the value is the transfer syntax given to AddNode.
  EXPECT_EQ(s->Settings.GetValue("extuser.prefsendtransfersyntax"), "1.2.840.10008.1.2.1");
  EXPECT_EQ(s->Settings.GetValue("viewer.zoom"), "2");
  std::vector<std::string> lines;
  // The prefix ends in the middle of a key, so this is a plain text match and not one by whole
  // name parts.
  s->Settings.CopyByPrefix("viewer.zo", lines);
  EXPECT_EQ(lines, std::vector<std::string>{"viewer.zoom=2"});
  cache_.ReleaseSession(s, f_.DB());
  EXPECT_EQ(s, nullptr);

  // An administrator holds every right but storing.
  TUserDetails admin;
  admin.LoginName = "admin";
  admin.Password = "pw";
  admin.UserType = "CommonUser";
  ASSERT_TRUE(f_.DB().AddUser(admin, {}, {}));
  TSessionInfo* a = cache_.GetSessionForUser(
      f_.Database().QueryValue("select id from users where loginname = 'admin'"), "", f_.DB());
  ASSERT_NE(a, nullptr);
  EXPECT_TRUE(a->HasRight("admin_isadmin"));
  EXPECT_TRUE(a->HasRight("ris_delete"));
  EXPECT_FALSE(a->HasRight("pacs_writeto"));
  cache_.ReleaseSession(a, f_.DB());
  EXPECT_EQ(cache_.GetSessionForUser("0000000000000000000000000000000000000000", "", f_.DB()), nullptr);
}

TEST_F(NewSessionCacheTest, OneSessionPerPartyCountedWhileHeld) {
  const std::string node = f_.AddNode("MOD", "127.0.0.1");
  TSessionInfo* first = cache_.GetSessionForUser(node, "127.0.0.1", f_.DB());
  TSessionInfo* second = cache_.GetSessionForUser(node, "127.0.0.1", f_.DB());
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first, second);
  EXPECT_EQ(first->UseCount, 2);
  // ReleaseSession sets the pointer it is given to null, so a copy is needed to look at the
  // session afterwards. Reading it is valid because first still holds the session.
  TSessionInfo* keep = first;
  cache_.ReleaseSession(second, f_.DB());
  EXPECT_EQ(keep->UseCount, 1);

  // Expired while held: the holder keeps it, the next caller gets a new one.
  now_ += 1.0;
  TSessionInfo* fresh = cache_.GetSessionForUser(node, "127.0.0.1", f_.DB());
  ASSERT_NE(fresh, nullptr);
  EXPECT_NE(fresh, keep);
  EXPECT_TRUE(keep->HasRight("pacs_writeto"));
  // The last holder of the expired session lets go and the cache drops it, leaving only fresh.
  // keep must not be used from here on.
  cache_.ReleaseSession(first, f_.DB());
  EXPECT_EQ(cache_.GetSessionCount(), 1u);

  // A reload asked for while held happens when the last holder lets go.
  ASSERT_TRUE(f_.DB().AddUserSetting(node, "extuser", "forcecharacterset", "ISO_IR 100"));
  cache_.ReloadUserSession(node);
  // Still the old value: a session in use does not change under its holder.
  EXPECT_EQ(fresh->Settings.GetValue("extuser.forcecharacterset"), "");
  TSessionInfo* held = fresh;
  // This release brings the count to zero and triggers the reload. The session stays in the cache,
  // which is why held can still be read.
  cache_.ReleaseSession(fresh, f_.DB());
  EXPECT_EQ(held->Settings.GetValue("extuser.forcecharacterset"), "ISO_IR 100");

  // Unheld and expired: closed at the next request.
  now_ += 1.0;
  TSessionInfo* again = cache_.GetSessionForUser(node, "127.0.0.1", f_.DB());
  EXPECT_EQ(again->UseCount, 1);
  cache_.ReleaseSession(again, f_.DB());
  // A released session stays cached until it expires. The count would be 2 if the expired one had
  // not been closed.
  EXPECT_EQ(cache_.GetSessionCount(), 1u);
}

}  // namespace

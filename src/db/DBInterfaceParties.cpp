// Parties (USERS rows), their logins, notification kinds and settings.
#include <algorithm>

#include "db/DBInterface.h"
#include "db/DicomServerDB.h"
#include "db/RowItems.h"
#include "platform/IDGenerator.h"

using archive::detail::Column;
using archive::detail::FlagText;

namespace {

// The module under which AddNodeOptions files a party's options in USERSETTINGS. UpdateUser
// selects by the same value when it clears the old options, so rows stored under another module
// survive an update.
constexpr std::string_view kNodeOptionsModule = "extuser";
constexpr size_t kSaltLength = 16;

// Takes the first 16 characters of a fresh ID; a shorter ID would be used whole, since substr
// stops at the end of the string.
std::string NewSalt() { return GlobalIDGenerator().NewID().substr(0, kSaltLength); }

}  // namespace

// Works in two queries: the first fetches the salt stored for the login name, the second looks for
// a row whose hash matches. On success id holds the party's ID, on failure it is empty.
bool TDBInterface::CheckLogin(const std::string& loginName, const std::string& password, std::string& id,
                              TDicomAuthenticationType authType) {
  id.clear();
  // A node registered automatically has neither; once activated it must
  // still not open a web or REST session with two empty fields.
  if (loginName.empty() || password.empty()) return false;
  // An unknown login name needs no exit of its own: the second query binds the same name and finds
  // no row either.
  const std::string salt = FirstID("select salt from users where loginname = :loginname", {loginName});
  std::string sql = "select id from users where loginname = :loginname and passwd = :passwd and status = 1";
  // datNone means no restriction on the authentication type; any other value must equal the
  // party's dicomauthtype. Only the enum's number is joined to the text, while the name and the
  // hash are bound.
  if (authType != datNone) sql += " and dicomauthtype = " + std::to_string(static_cast<int>(authType));
  // The salt goes before the password, in the same order as in AddUser and UpdateUser. Changing
  // the order in one place would make the stored hashes unmatchable.
  id = FirstID(sql, {loginName, SHA1Hex(salt + password)});
  return !id.empty();
}

// Both the AE title and the address must match one row, which must also have status 1 and
// dicomauthtype 0. An empty argument is refused before the query, so it can't match a party stored
// with blank fields.
bool TDBInterface::FindDicomUser(const std::string& aeTitle, const std::string& ipAddress, std::string& id) {
  id.clear();
  if (aeTitle.empty() || ipAddress.empty()) return false;
  id = FirstID(
      "select id from users where aetitle = :aetitle and ipaddress = :ipaddress and dicomauthtype = 0 and "
      "status = 1",
      {aeTitle, ipAddress});
  return !id.empty();
}

bool TDBInterface::FindHL7User(const std::string& sendApplication, const std::string& sendFacility,
                               const std::string& ipAddress, std::string& id) {
  id.clear();
  // The facility decides which query runs, and there is no fallback: a message naming a facility
  // is not matched to a party stored without one. A message without a facility matches only
  // parties that have none either.
  if (!sendFacility.empty()) {
    id = FirstID(
        "select id from users where ipaddress = :ipaddress and hl7sendapplication = :hl7sendapplication and "
        "hl7sendfacility = :hl7sendfacility and status = 1",
        {ipAddress, sendApplication, sendFacility});
  } else {
    // Both forms of "no facility" are tested because in SQL a comparison with '' is not true for
    // NULL.
    id = FirstID(
        "select id from users where ipaddress = :ipaddress and hl7sendapplication = :hl7sendapplication and "
        "((hl7sendfacility = '') or (hl7sendfacility is null)) and status = 1",
        {ipAddress, sendApplication});
  }
  return !id.empty();
}

// Matches on the AE title alone. Unlike FindDicomUser it looks at neither address, status nor
// authentication type, so the row may belong to a party that is not active.
std::unique_ptr<TRepDataset> TDBInterface::GetUserByAETitle(const std::string& aeTitle) const {
  return TCommonDBInterface::LocalDB().SelectFirstByField("users", "aetitle", aeTitle);
}

// Shared by AddUser and UpdateUser. Every column here is overwritten, also with empty values, so
// an update needs the complete details and not just the changed ones. Login name, password hash
// and salt are left to the callers, because an update may have to keep the old password.
void TDBInterface::FillUser(TRepDataset& row, const TUserDetails& user) const {
  Column(row, "realname").SetAsString(user.RealName);
  Column(row, "address").SetAsString(user.Address);
  Column(row, "telephonenumbers").SetAsString(user.TelephoneNumbers);
  Column(row, "email").SetAsString(user.Email);
  Column(row, "aetitle").SetAsString(user.AETitle);
  Column(row, "ipaddress").SetAsString(user.IPAddress);
  Column(row, "ipport").SetAsString(user.IPPort);
  Column(row, "usetls").SetAsString(FlagText(user.UseTLS));
  Column(row, "dicomauthtype").SetAsInteger(user.DicomAuthType);
  Column(row, "modality").SetAsString(user.Modality);
  Column(row, "usertype").SetAsString(user.UserType);
  Column(row, "hl7sendapplication").SetAsString(user.HL7SendApplication);
  Column(row, "hl7sendfacility").SetAsString(user.HL7SendFacility);
  Column(row, "status").SetAsInteger(user.Status);
  Column(row, "useinris").SetAsString(FlagText(user.UseInRIS));
  Column(row, "roleid").SetAsString(user.RoleID);
}

void TDBInterface::AddNotification(TRepDataset& row, const std::string& userId, const std::string& iheId) {
  // Cleared, the row gets a new ID from the front.
  row.ClearValues();
  Column(row, "userid").SetAsString(userId);
  Column(row, "iheid").SetAsString(iheId);
  (void)InsertDataset("USERNOTIFY", row);
}

// Only options that are set get a row: a false flag or an empty text is stored as no row at all.
// Nothing is removed here, so an option switched off would stay on unless the caller deletes the
// old rows first, as UpdateUser does.
void TDBInterface::AddNodeOptions(const std::string& userId, const TUserDetails& user,
                                  const std::vector<std::string>& mwlEmptySent) {
  const std::string module(kNodeOptionsModule);
  // A failed option leaves the party as it is; AddUserSetting logs it.
  auto flag = [&](const std::string& name, bool set) {
    if (set) (void)AddUserSetting(userId, module, name, "t");
  };
  auto text = [&](const std::string& name, const std::string& value) {
    if (!value.empty()) (void)AddUserSetting(userId, module, name, value);
  };
  // One row per attribute, with the attribute in the setting's name: an entry "X" becomes
  // "mwlemptysent.X" with the value "t".
  for (const std::string& attribute : mwlEmptySent) flag("mwlemptysent." + attribute, true);
  flag("pacsstoreoverride", user.PacsStoreOverride);
  flag("mwlreplacedate", user.MwlReplaceDate);
  flag("mwladdstudyuid", user.MwlAddStudyUID);
  flag("sendstoragecommitonsame", user.SendStorageCommitOnSame);
  text("forcecharacterset", user.ForceCharacterSet);
  text("prefsendtransfersyntax", user.PrefSendTransferSyntax);
  text("issuerofpatid", user.IssuerOfPatID);
  flag("usecallingaetinmwl", user.UseCallingAETInMWL);
}

// The USERS row goes first because notifications and options refer to its ID. Once that row is
// stored the result is true, even if a notification or option could not be written.
bool TDBInterface::AddUser(const TUserDetails& user, const std::vector<std::string>& notifications,
                           const std::vector<std::string>& mwlEmptySent, std::string* newId) {
  const std::string salt = NewSalt();
  std::unique_ptr<TRepDataset> row = EmptyRow("USERS", "Unable to find database table USERS");
  if (!row) return false;
  Column(*row, "loginname").SetAsString(user.LoginName);
  Column(*row, "passwd").SetAsString(SHA1Hex(salt + user.Password));
  Column(*row, "salt").SetAsString(salt);
  FillUser(*row, user);
  if (!InsertDataset("USERS", *row)) return false;
  // Read only after the insert, since the new row's ID is not set by this method.
  const std::string userId = row->GetItem(0).GetAsString();
  if (newId != nullptr) *newId = userId;

  if (!notifications.empty()) {
    if (std::unique_ptr<TRepDataset> notify =
            EmptyRow("USERNOTIFY", "Unable to find database table USERNOTIFY")) {
      for (const std::string& iheId : notifications) AddNotification(*notify, userId, iheId);
    }
  }
  AddNodeOptions(userId, user, mwlEmptySent);
  return true;
}

// The notifications list is changed: after a successful update it holds only the kinds that were
// not stored before. As in AddUser, the result speaks for the USERS row and not for the
// notifications and options written after it.
bool TDBInterface::UpdateUser(const std::string& id, const TUserDetails& user,
                              std::vector<std::string>& notifications,
                              const std::vector<std::string>& mwlEmptySent) {
  std::unique_ptr<TRepDataset> row = TCommonDBInterface::LocalDB().GetDatasetByID("users", id);
  if (!row) {
    Log(etError, "Unable to find database table USERS");
    return false;
  }
  Column(*row, "id").SetAsString(id);
  Column(*row, "loginname").SetAsString(user.LoginName);
  // An empty password means "keep the present one". Hash and salt are replaced together, because
  // CheckLogin can only verify a hash with the salt it was made with.
  if (!user.Password.empty()) {
    const std::string salt = NewSalt();
    Column(*row, "passwd").SetAsString(SHA1Hex(salt + user.Password));
    Column(*row, "salt").SetAsString(salt);
  }
  FillUser(*row, user);
  // Leaving here keeps the stored notifications and options, and the caller's list, as they were.
  if (!UpdateDataset("USERS", *row)) return false;

  // Kinds the party keeps are taken off the caller's list, kinds it lost
  // are deleted, and what is left on the list is new.
  std::vector<std::string> lost;
  std::unique_ptr<TBaseDataList> current =
      TCommonDBInterface::LocalDB().SelectWhere("usernotify", {"userid"}, {id}, kMaxRows, {});
  for (int i = 0; i < current->GetCount(); ++i) {
    const TBaseDataset& notify = current->GetItem(i);
    // With A and B stored and B and C requested, A goes to the lost list, B is erased from the
    // request, and C remains to be added. Each match uses up one entry, so a second stored row of
    // a kind requested once is deleted.
    auto kept = std::find(notifications.begin(), notifications.end(), Column(notify, "iheid").GetAsString());
    if (kept == notifications.end()) {
      lost.push_back(notify.GetItem(0).GetAsString());
    } else {
      notifications.erase(kept);
    }
  }
  for (const std::string& notifyId : lost) (void)DeleteDataset("USERNOTIFY", notifyId);
  if (!notifications.empty()) {
    if (std::unique_ptr<TRepDataset> notify =
            EmptyRow("USERNOTIFY", "Unable to find database table USERNOTIFY")) {
      for (const std::string& iheId : notifications) AddNotification(*notify, id, iheId);
    }
  }

  // Options are not compared like the notifications: all rows of this module are deleted and the
  // set ones written anew. The deletion has to come before AddNodeOptions, or it would remove the
  // new rows too.
  std::unique_ptr<TBaseDataList> options = TCommonDBInterface::LocalDB().SelectWhere(
      "usersettings", {"userid", "module"}, {id, std::string(kNodeOptionsModule)}, kMaxRows, {});
  for (int i = 0; i < options->GetCount(); ++i) {
    (void)DeleteDataset("USERSETTINGS", options->GetItem(i).GetItem(0).GetAsString());
  }
  AddNodeOptions(id, user, mwlEmptySent);
  return true;
}

// ------------------------------------------------------------- user settings

std::unique_ptr<TBaseDataList> TDBInterface::GetUserSettings(const std::string& userId) const {
  // An empty user ID selects the settings that belong to no party. They need their own statement,
  // as "userid = :userid" is never true for NULL.
  if (userId.empty()) {
    return TCommonDBInterface::LocalDB().OpenSQL(
        "select module, name, setting from usersettings where userid is null order by name", {}, kMaxRows);
  }
  return TCommonDBInterface::LocalDB().OpenSQL(
      "select module, name, setting from usersettings where userid = :userid order by name", {userId},
      kMaxRows);
}

// Turns user, module and name into the row's ID for UpdateUserSetting and DeleteUserSetting, which
// both take an empty result as "no such setting". An empty userId looks among the rows without a
// user, as in GetUserSettings.
std::string TDBInterface::FindUserSettingID(const std::string& userId, const std::string& module,
                                            const std::string& name) const {
  if (userId.empty()) {
    return FirstID("select ID from usersettings where module = :module and name = :name and userid is null",
                   {module, name});
  }
  return FirstID("select ID from usersettings where module = :module and name = :name and userid = :userid",
                 {module, name, userId});
}

// Does not look for an existing setting of the same name; to change one, use UpdateUserSetting.
bool TDBInterface::AddUserSetting(const std::string& userId, const std::string& module,
                                  const std::string& name, const std::string& value) {
  std::unique_ptr<TRepDataset> row = EmptyRow("USERSETTINGS", "Unable to find database table USERSETTINGS");
  if (!row) return false;
  // Left unset for an empty ID rather than set to '', because the lookups search such rows with
  // "userid is null".
  if (!userId.empty()) Column(*row, "userid").SetAsString(userId);
  Column(*row, "module").SetAsString(module);
  Column(*row, "name").SetAsString(name);
  Column(*row, "setting").SetAsString(value);
  const bool written = InsertDataset("USERSETTINGS", *row);
  if (!written) {
    Log(etError, "DB add setting failed. User id: " + userId + ", Mudule: " + module + ", Name: " + name +
                     ", Value: " + value);
  }
  return written;
}

bool TDBInterface::UpdateUserSetting(const std::string& userId, const std::string& module,
                                     const std::string& name, const std::string& value) {
  // A setting without a row is not created; asking the front to update a
  // row that does not exist would only retry and log in vain.
  const std::string id = FindUserSettingID(userId, module, name);
  if (id.empty()) return false;
  std::unique_ptr<TRepDataset> row = EmptyRow("USERSETTINGS", "Unable to find database table USERSETTINGS");
  if (!row) return false;
  // The row starts out empty instead of being read from the database, so it needs the ID found
  // above to address the stored setting, and its other columns are filled in again below.
  row->GetItem(0).SetAsString(id);
  if (!userId.empty()) Column(*row, "userid").SetAsString(userId);
  Column(*row, "module").SetAsString(module);
  Column(*row, "name").SetAsString(name);
  Column(*row, "setting").SetAsString(value);
  return UpdateDataset("USERSETTINGS", *row);
}

// False means either that there was no such setting or that its deletion failed; the result does
// not tell them apart.
bool TDBInterface::DeleteUserSetting(const std::string& userId, const std::string& module,
                                     const std::string& name) {
  const std::string id = FindUserSettingID(userId, module, name);
  if (id.empty()) return false;
  return DeleteDataset("USERSETTINGS", id);
}

/*
 * Lays down which tables each REST module offers and which rights guard them. A registry row holds
 * the table name, the operations allowed on it, its id field and its required fields. The module
 * constructors point Registry at their table list and name the rights, and the shared base class
 * and the module's own commands work from these members.
 */
#include "rest/RESTModulePages.h"

namespace {

using Op = TTableRESTInfo;
constexpr std::uint8_t kRead = Op::opRead;
constexpr std::uint8_t kAll = Op::kAll;

}  // namespace

const TTableRESTRegistry& PacsRESTRegistry() {
  // The pages keep the address of this object, so it has to be static: it is built on the first
  // call and stays until the program ends.
  static const TTableRESTRegistry registry = {
      {"patients", kRead, "id", {"dcm100010", "dcm100020"}},
      {"study", kRead, "dcm20000D", {"SERVERPATID"}},
      {"dicomseries", kRead, "dcm20000E", {}},
      {"dicominstan", kRead, "dcm080018", {}},
  };
  return registry;
}

const TTableRESTRegistry& RisRESTRegistry() {
  // The id and required fields here are also looked up in posted datasets, where an underscore
  // separates a sequence from its member, as in "dcm400100_400009". SERVERPATID among the required
  // fields makes an insert without a known patient fail.
  static const TTableRESTRegistry registry = {
      {"patients", Op::opRead | Op::opInsert | Op::opUpdate, "id", {"dcm100010", "dcm100020"}},
      {"imagservrequ", kAll, "dcm080050", {"SERVERPATID", "dcm402004"}},
      {"mpps", kAll, "dcm080018", {"dcm400252"}},
      {"requesproced", kAll, "dcm401001", {"dcm080050", "dcm20000d"}},
      {"scheprocstep", kAll, "dcm400100_400009", {"dcm401001", "dcm400100_400001", "dcm400100_400002"}},
      {"serviceprsod", kAll, "dcm380060", {"SERVERPATID"}},
      {"visit", kAll, "dcm380010", {"SERVERPATID"}},
      {"gpsps", kAll, "dcm080018", {}},
      {"gppps", kAll, "dcm080018", {}},
  };
  return registry;
}

const TTableRESTRegistry& HangProtRESTRegistry() {
  static const TTableRESTRegistry registry = {
      {"hanginprotoc", Op::opRead | Op::opDelete, "dcm080018", {}},
  };
  return registry;
}

const TTableRESTRegistry& AdminRESTRegistry() {
  // Rows of "accesslist" cannot be deleted through these routes, unlike those of the other tables
  // here.
  static const TTableRESTRegistry registry = {
      {"accesslist", Op::opRead | Op::opInsert | Op::opUpdate, "id", {"userid", "module", "submodule"}},
      {"pacsaccessrules", kAll, "id", {"name", "rule"}},
      {"relrolespacsaccessrules", kAll, "id", {"roleid", "pacsaccessruleid"}},
      {"relrolesrights", kAll, "id", {"roleid", "rightsid"}},
      {"rights", kAll, "id", {"name", "module"}},
      {"roles", kAll, "id", {"name"}},
      {"users", kAll, "id", {"roleid"}},
      {"usergroups", kAll, "id", {"name"}},
      {"relusersgroups", kAll, "id", {"groupid", "userid"}},
      {"usersettings", kAll, "id", {"module", "name", "setting"}},
      {"userdata", kAll, "id", {"datatype", "module", "name", "data"}},
      {"usernotify", kAll, "id", {"userid", "iheid"}},
      {"routing", kAll, "id", {"name", "receiver"}},
      {"worklistrule", kAll, "id", {"name"}},
      {"contextgroup", kAll, "id", {"groupid", "groupname"}},
      {"contextgroupitem", kAll, "id", {"groupid", "codingschemedesignator", "codevalue", "codemeaning"}},
      {"contextgroupmap", kAll, "id", {"groupid", "tag"}},
  };
  return registry;
}

const TTableRESTRegistry& SettingsRESTRegistry() {
  // The same two tables allow every operation in the admin registry. Here they are read only, and
  // so need no required fields.
  static const TTableRESTRegistry registry = {
      {"usersettings", kRead, "id", {}},
      {"userdata", kRead, "id", {}},
  };
  return registry;
}

TPacsRESTHtmlObject::TPacsRESTHtmlObject() {
  Name = "pacs";
  Registry = &PacsRESTRegistry();
  ReadRight = "pacs_fullread";
  WriteRight = "pacs_writeto";
  PacsTables = true;
}

TRisRESTHtmlObject::TRisRESTHtmlObject() {
  Name = "ris";
  Registry = &RisRESTRegistry();
  // GetDicom asks for this right itself before it looks for the row.
  ReadRight = "ris_readfrom";
  WriteRight = "ris_writeto";
  DeleteRight = "ris_delete";
}

THangProtRESTHtmlObject::THangProtRESTHtmlObject() {
  Name = "hangprot";
  Registry = &HangProtRESTRegistry();
  ReadRight = "pacs_readhangprot";
  WriteRight = "pacs_writehangprot";
}

TAdminRESTHtmlObject::TAdminRESTHtmlObject() {
  Name = "admin";
  Registry = &AdminRESTRegistry();
  ReadRight = "admin_isadmin";
  WriteRight = "admin_isadmin";
  DeleteRight = "admin_isadmin";
}

#include "support/FirebirdDatabase.h"

#include <ibase.h>

#include <stdexcept>

#include "support/Shell.h"

namespace testsupport {
namespace {

std::string StatusText(const ISC_STATUS* status) {
  std::string text;
  char buf[512];
  const ISC_STATUS* p = status;
  while (fb_interpret(buf, sizeof(buf), &p)) {
    if (!text.empty()) text += "; ";
    text += buf;
  }
  return text;
}

void Check(const ISC_STATUS* status, const char* what) {
  if (status[0] == 1 && status[1] != 0) {
    throw std::runtime_error(std::string(what) + ": " + StatusText(status));
  }
}

// Firebird's embedded engine finds the database by file name; user SYSDBA
// without a password is trusted by the embedded provider.
std::string Dpb() {
  std::string dpb;
  dpb += static_cast<char>(isc_dpb_version1);
  const std::string user = "SYSDBA";
  dpb += static_cast<char>(isc_dpb_user_name);
  dpb += static_cast<char>(user.size());
  dpb += user;
  return dpb;
}

}  // namespace

TFirebirdDatabase::TFirebirdDatabase(const std::string& name) : path_(dir_.Path() + name) {
  ISC_STATUS_ARRAY status{};
  isc_db_handle db = 0;
  isc_tr_handle tr = 0;
  std::string sql =
      "CREATE DATABASE '" + path_ + "' USER 'SYSDBA' PAGE_SIZE 16384 DEFAULT CHARACTER SET UTF8";
  isc_dsql_execute_immediate(status, &db, &tr, 0, sql.c_str(), SQL_DIALECT_V6, nullptr);
  Check(status, "CREATE DATABASE");
  isc_detach_database(status, &db);
  Check(status, "detach");
  // A test database lives as long as its test: waiting for the disk at every
  // commit would only slow the suite. The server's own databases keep forced
  // writes, and tests/server checks them.
  SetForcedWrites(path_, false);
}

TFirebirdDatabase::~TFirebirdDatabase() = default;

void SetForcedWrites(const std::string& path, bool on) {
  // The flag lives in the database header, so copies of the file keep it.
  ISC_STATUS_ARRAY status{};
  isc_db_handle db = 0;
  std::string dpb = Dpb();
  dpb += static_cast<char>(isc_dpb_force_write);
  dpb += static_cast<char>(1);
  dpb += static_cast<char>(on ? 1 : 0);
  isc_attach_database(status, 0, path.c_str(), &db, static_cast<short>(dpb.size()), dpb.data());
  Check(status, "attach to set forced writes");
  isc_detach_database(status, &db);
  Check(status, "detach");
}

void TFirebirdDatabase::Execute(const std::string& sql) const {
  ISC_STATUS_ARRAY status{};
  isc_db_handle db = 0;
  isc_tr_handle tr = 0;
  std::string dpb = Dpb();
  isc_attach_database(status, 0, path_.c_str(), &db, static_cast<short>(dpb.size()), dpb.data());
  Check(status, "attach");
  isc_start_transaction(status, &tr, 1, &db, 0, nullptr);
  if (status[0] == 1 && status[1]) {
    std::string msg = StatusText(status);
    isc_detach_database(status, &db);
    throw std::runtime_error("start transaction: " + msg);
  }
  isc_dsql_execute_immediate(status, &db, &tr, 0, sql.c_str(), SQL_DIALECT_V6, nullptr);
  if (status[0] == 1 && status[1]) {
    std::string msg = StatusText(status);
    ISC_STATUS_ARRAY ignored{};
    isc_rollback_transaction(ignored, &tr);
    isc_detach_database(ignored, &db);
    throw std::runtime_error(sql + ": " + msg);
  }
  isc_commit_transaction(status, &tr);
  std::string commitError = (status[0] == 1 && status[1]) ? StatusText(status) : "";
  ISC_STATUS_ARRAY ignored{};
  isc_detach_database(ignored, &db);
  if (!commitError.empty()) throw std::runtime_error("commit: " + commitError);
}

std::string RunIsql(const std::string& database, const std::string& script) {
  TTempDir dir;
  const std::string input = dir.Path() + "input.sql";
  WriteFile(input, script);
  return Shell("isql-fb -q -ch UTF8 -user SYSDBA '" + database + "' -i '" + input + "'").output;
}

}  // namespace testsupport

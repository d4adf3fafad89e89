/*
 * Brings an older database up to schema version 22 by running schema and data statements step by
 * step. Update compares the version given at construction with each step and runs the later ones
 * in ascending order; each step ends with its number stored in SYS_DB_VERSION. ExecSQL, ExecScript
 * and ExecChain report a failure by a false result and a log line instead of an exception, and
 * most steps carry on after it. They share one connection pair and its transaction, so each call
 * must end the transaction before the next one starts it.
 */
#include "db/DatabaseUpdater.h"

#include <vector>

#include "db/DBConnectionQueue.h"
#include "db/detail/Schema.h"
#include "db/detail/SeedRows.h"
#include "db/detail/SqlScript.h"
#include "host/Log.h"

using namespace archive::detail;

namespace {

// A column that the version-2 upgrade re-creates as case- and
// accent-insensitive Unicode text, with the indices it drops and creates.
struct TUpdateInfoRec {
  const char* Table;
  const char* Column;
  int Length;
  const char* IndexCreated;
  const char* IndexDropped[2];
};

// Every entry is handled on its own by WidenColumns. The DICOMSERIES entry drops and creates an
// index of the same name, which works only because the drop comes first.
constexpr TUpdateInfoRec kWidenedColumns[] = {
    {"DICOMSERIES", "DCM080060", 20, "IDX_DICOMSERIES5", {"IDX_DICOMSERIES5", ""}},
    {"MPPS", "DCM100010", 68, "MPPS_DCM100010", {"MPPS_DCM100010_CI", "MPPS_DCM100010_CS"}},
    {"PATIENTS", "DCM100010", 68, "PATIENTS_DCM100010", {"PATIENTS_DCM100010_CI", "PATIENTS_DCM100010_CS"}},
    {"PATIENTS", "DCM101001", 253, "PATIENTS_DCM101001", {"PATIENTS_DCM101001_CI", "PATIENTS_DCM101001_CS"}},
    {"PATIENTS", "DCM101005", 68, "PATIENTS_DCM101005", {"PATIENTS_DCM101005_CI", "PATIENTS_DCM101005_CS"}},
    {"PATIENTS", "DCM101060", 68, "PATIENTS_DCM101060", {"PATIENTS_DCM101060_CI", "PATIENTS_DCM101060_CS"}},
    {"PATIENTS", "DCM102297", 68, "PATIENTS_DCM102297", {"PATIENTS_DCM102297_CI", "PATIENTS_DCM102297_CS"}},
    {"REQUESPROCED",
     "DCM401010",
     253,
     "REQUESPROCED_DCM401010",
     {"REQUESPROCED_DCM401010_CI", "REQUESPROCED_DCM401010_CS"}},
    {"STUDY", "DCM080090", 68, "STUDY_DCM080090", {"STUDY_DCM080090_CI", "STUDY_DCM080090_CS"}},
    {"STUDY", "DCM081048", 253, "STUDY_DCM081048", {"STUDY_DCM081048_CI", "STUDY_DCM081048_CS"}},
    {"VISIT", "DCM080090", 68, "VISIT_DCM080090", {"VISIT_DCM080090_CI", "VISIT_DCM080090_CS"}},
};

// The three leading columns of every replicated table.
constexpr const char* kRowHead = "ID VARCHAR(40) NOT NULL, HASH VARCHAR(40), LASTUPDATE TIMESTAMP, ";

// The tail goes inside the parentheses after the primary key, so it must begin with a comma. For
// table T and columns "A INTEGER" the statement ends in "LASTUPDATE TIMESTAMP, A INTEGER, PRIMARY
// KEY (ID));".
std::string CreateTable(const std::string& table, const std::string& columns, const std::string& tail = "") {
  return "CREATE TABLE " + table + " (" + kRowHead + columns + ", PRIMARY KEY (ID)" + tail + ");";
}

}  // namespace

TDatabaseUpdater::TDatabaseUpdater(TDBConnectionPair& pair, int version) : pair_(pair), version_(version) {}

// Without a log handler failures pass silently, and only the false result of the calling method
// tells of them.
void TDatabaseUpdater::LogFailure(const std::string& text, const std::string& error) {
  if (onLog_) onLog_(etInfo, "[LocalDatabase] Failed to run sql statment: " + text + " Message: " + error);
}

// Runs one statement in a transaction of its own. The commit matters for the order of steps: a
// column or table made by one call exists for the next call, which may index, fill or rename it.
bool TDatabaseUpdater::ExecSQL(const std::string& statement) {
  TSqlTransaction& transaction = pair_.Transaction();
  try {
    transaction.Start();
    pair_.Connection().ExecuteImmediate(transaction, StripTerminator(statement));
    transaction.Commit();
    pair_.SetState(1);
    return true;
  } catch (const std::exception& e) {
    // Ends the transaction so that the next statement can start it again.
    transaction.RollbackQuietly();
    LogFailure(statement, e.what());
    return false;
  }
}

// Runs all statements of a script in one transaction, so a failure undoes the whole script.
// ExecChain differs in this: there the statements before the failing one stay committed.
bool TDatabaseUpdater::ExecScript(const std::string& script) {
  TSqlTransaction& transaction = pair_.Transaction();
  try {
    std::vector<std::string> statements = SplitSqlScript(script);
    transaction.Start();
    for (const std::string& statement : statements)
      pair_.Connection().ExecuteImmediate(transaction, statement);
    transaction.Commit();
    pair_.SetState(1);
    return true;
  } catch (const std::exception& e) {
    transaction.RollbackQuietly();
    LogFailure(script, e.what());
    return false;
  }
}

// Updates the existing row and never inserts one, so it has an effect only once Step2 or an
// earlier set-up has created SYS_DB_VERSION with its row.
bool TDatabaseUpdater::SetVersion(int version) {
  return ExecSQL("update SYS_DB_VERSION r set r.DBVERSION = " + std::to_string(version));
}

// Stops at the first failure, so it suits statements that depend on earlier ones, such as a CREATE
// TABLE followed by its indices and rows.
bool TDatabaseUpdater::ExecChain(const std::vector<std::string>& statements) {
  for (const std::string& statement : statements) {
    if (!ExecSQL(statement)) return false;
  }
  return true;
}

// The conditions are separate and all test the starting version, so a database at version 20 runs
// the steps for 21 and 22 and skips the rest. The order must stay ascending, because later steps
// alter tables and columns that earlier ones create.
void TDatabaseUpdater::Update() {
  if (version_ < 2) Step2();
  if (version_ < 3) {
    // Step4 carries the same statement at the end of a chain, so a database that starts at version
    // 3 skips this one and meets it there.
    ExecSQL("ALTER TABLE ROUTING ALTER ENHANCED TYPE Varchar(12);");
    SetVersion(3);
  }
  if (version_ < 4) Step4();
  if (version_ < 5) {
    ExecSQL("ALTER TABLE PATIENTS ADD dcm201200 Integer default 0;");
    ExecSQL("ALTER TABLE PATIENTS ADD dcm201202 Integer default 0;");
    SetVersion(5);
  }
  if (version_ < 6) Step6();
  if (version_ < 7) Step7();
  if (version_ < 8) {
    ExecSQL("ALTER TABLE ROUTINGSTATUS ADD instancecount Integer;");
    // Step4 created PATIENTINVITATION together with its indices 1 to 3.
    ExecSQL("CREATE INDEX IDX_PATIENTINVITATION4 ON PATIENTINVITATION (SERVERPATID);");
    SetVersion(8);
  }
  if (version_ < 9) Step9();
  if (version_ < 10) {
    // Step7 runs the scripts of the same function with false. A database that starts below 7 gets
    // both sets, in that order; one at 7, 8 or 9 gets only this one.
    for (const std::string& script : CountingTriggerScripts(true)) ExecScript(script);
    SetVersion(10);
  }
  if (version_ < 11) {
    ExecScript("ALTER TABLE WORKLISTRULE ADD modalitytype Varchar(12);");
    SetVersion(11);
  }
  if (version_ < 12) Step12();
  if (version_ < 13) {
    ExecSQL("ALTER TABLE users ADD status integer");
    // The users already present have no value in the new column until this update, which must
    // therefore follow the committed ALTER.
    ExecSQL("update users set status=1");
    SetVersion(13);
  }
  if (version_ < 14) {
    ExecSQL("ALTER TABLE REQUESPROCED ALTER DCM080050 TYPE Varchar(68);");
    ExecSQL("ALTER TABLE IMAGSERVREQU ALTER DCM080050 TYPE Varchar(68);");
    SetVersion(14);
  }
  if (version_ < 15) {
    ExecSQL("ALTER TABLE WORKLISTINPUTDATA ADD HL7Dataset Blob;");
    SetVersion(15);
  }
  if (version_ < 16) {
    ExecSQL(CreateTable("RadiationExposure",
                        "DCM20000D varchar(68), LASTUPDATEOFSTUDY Timestamp, DCM181030 Varchar(68), "
                        "DoseProduct Double precision"));
    // The database folds unquoted names to upper case, so this is the table created just above as
    // RadiationExposure.
    ExecSQL("CREATE DESCENDING INDEX IDX_RADIATIONEXPOSURE1 ON RADIATIONEXPOSURE (LASTUPDATE);");
    SetVersion(16);
  }
  if (version_ < 17) {
    ExecSQL("ALTER TABLE WORKLISTRULE ADD IncomingDataType Varchar(1);");
    ExecSQL("ALTER TABLE WORKLISTRULE ADD UserID Varchar(40);");
    SetVersion(17);
  }
  if (version_ < 18) {
    ExecSQL("ALTER TABLE ROUTING ADD FromBegin Varchar(1);");
    ExecSQL("ALTER TABLE ROUTING ADD StoreCommit Varchar(1);");
    SetVersion(18);
  }
  if (version_ < 19) {
    ExecSQL("ALTER TABLE USERS ADD UseTLS Varchar(1);");
    SetVersion(19);
  }
  if (version_ < 20) {
    // Step12 adds this column as a 32-bit Integer, which ends at 2147483647, just under 2 GiB;
    // BIGINT holds larger files.
    ExecSQL("ALTER TABLE DICOMINSTAN ALTER COLUMN filesize TYPE BIGINT;");
    ExecSQL("ALTER TABLE DICOMINSTAN ADD filehash Varchar(64);");
    // Has to come after the steps for 2, 6 and 16, since it changes or indexes tables that they
    // create.
    RepairUpgradedSchema();
    SetVersion(20);
  }
  if (version_ < 21) Step21();
  if (version_ < 22) {
    // Study searches in patient-name order walk this index to their page
    // instead of sorting every study.
    ExecSQL("CREATE INDEX IDX_PATIENTS4 ON PATIENTS (DCM100010, ID);");
    SetVersion(22);
  }
}

// Replaces each column by way of a temporary one. For PATIENTS.DCM100010 it adds NEW_DCM100010,
// copies the values, drops the two old indices and the old column, renames the new column to
// DCM100010 and creates the index PATIENTS_DCM100010. If the copy fails, the entry is skipped and
// the old column stays in use with its indices.
void TDatabaseUpdater::WidenColumns() {
  for (const TUpdateInfoRec& rec : kWidenedColumns) {
    const std::string table = rec.Table;
    const std::string column = rec.Column;
    ExecSQL("ALTER TABLE " + table + " ADD NEW_" + column + " Varchar(" + std::to_string(rec.Length) +
            ") CHARACTER SET UTF8 COLLATE UNICODE_CI_AI;");
    // The old column and its indices go only once its values are copied.
    if (!ExecSQL("update " + table + " set NEW_" + column + " = " + column + ";")) continue;
    // The indices go before the column, because the database refuses to drop a column that an
    // index still uses.
    for (const char* index : rec.IndexDropped) {
      if (*index != '\0') ExecSQL(std::string("DROP INDEX ") + index + ";");
    }
    ExecSQL("ALTER TABLE " + table + " DROP " + column + ";");
    ExecSQL("ALTER TABLE " + table + " alter NEW_" + column + " to " + column + ";");
    // Comes after the rename, as the index is created on the final column name.
    ExecSQL(std::string("CREATE INDEX ") + rec.IndexCreated + " ON " + table + " (" + column + ");");
  }
}

// Each group of statements is its own chain, so a failure in the shortcuts, for example, does not
// keep the settings or the version table from being made.
void TDatabaseUpdater::Step2() {
  WidenColumns();

  // The CREATE TABLE is put in front of the inserts. If it fails, perhaps because the table is
  // already there, the chain stops and no rows are added.
  std::vector<std::string> shortcuts = SeedInserts(SeedShortcuts());
  shortcuts.insert(
      shortcuts.begin(),
      CreateTable("PACSQUERYSHORTCUTS",
                  "NAME VARCHAR(32), DESCRIPTION VARCHAR(127), ORDERBY VARCHAR(16), RULE VARCHAR(255)"));
  ExecChain(shortcuts);

  // The deletes come first and the seed rows after them; the other way round, the deletes could
  // remove rows just inserted.
  std::vector<std::string> settings = SeedUserSettingDeletes();
  for (std::string& insert : SeedInserts(SeedUserSettings())) settings.push_back(std::move(insert));
  ExecChain(settings);

  ExecSQL("ALTER TABLE ROUTING ADD retryminutes Integer");
  ExecSQL(CreateTable("ROUTINGSTATUS",
                      "ROUTEID VARCHAR(40), LASTSERIESUID VARCHAR(68), LASTSERIESDATE TIMESTAMP, "
                      "LASTSERIESSTATUS CHAR(1)"));

  // The insert already records version 2, so this step needs no SetVersion. The later steps update
  // the row made here.
  ExecChain({"CREATE TABLE SYS_DB_VERSION (DBVERSION INTEGER NOT NULL, PRIMARY KEY (DBVERSION));",
             "INSERT INTO SYS_DB_VERSION (DBVERSION) VALUES ('2');"});

  ExecChain(SeedInserts(SeedRightsVersion2()));

  // The unique constraint gets no name here, so the database chooses one, which
  // RepairUpgradedSchema has to look up before it can widen MODULE.
  ExecChain({CreateTable("USERDATA",
                         "USERID VARCHAR(40), DATATYPE VARCHAR(16), MODULE VARCHAR(12), NAME VARCHAR(96), "
                         "DESCRIPTION VARCHAR(64), DATA BLOB SUB_TYPE 0",
                         ", UNIQUE (USERID, MODULE, NAME)"),
             "CREATE DESCENDING INDEX IDX_USERDATA1 ON USERDATA (LASTUPDATE);",
             "CREATE INDEX IDX_USERDATA2 ON USERDATA (USERID);"});
}

void TDatabaseUpdater::Step4() {
  // LASTUPDATE gets two indices because an index of this database is read in one direction only:
  // one serves ascending order, the other descending.
  ExecChain({CreateTable("PATIENTINVITATION",
                         "SERVERPATID VARCHAR(40), USERID VARCHAR(40), PHYSICIANID VARCHAR(40), "
                         "STATUS VARCHAR(16), PASSWORDCHANGED VARCHAR(1)"),
             "CREATE INDEX IDX_PATIENTINVITATION1 ON PATIENTINVITATION (LASTUPDATE);",
             "CREATE DESCENDING INDEX IDX_PATIENTINVITATION2 ON PATIENTINVITATION (LASTUPDATE);",
             "CREATE INDEX IDX_PATIENTINVITATION3 ON PATIENTINVITATION (USERID);"});
  ExecChain(SeedInserts(SeedRightsVersion4()));
  ExecSQL("CREATE INDEX IDX_USERS5 ON USERS (USERTYPE);");
  ExecChain({"CREATE DESCENDING INDEX IDX_ROUTINGSTATUS2 ON ROUTINGSTATUS (LASTUPDATE);",
             "ALTER TABLE ROUTING ALTER ENHANCED TYPE Varchar(12);"});
  SetVersion(4);
}

// The statements run singly and their results are not checked, so one that fails, such as an index
// that exists already, does not hold back the others. Each table still comes before its indices.
void TDatabaseUpdater::Step6() {
  ExecSQL("ALTER TABLE IMAGSERVREQU ADD JobID Varchar(40);");
  ExecSQL("CREATE INDEX IDX_IMAGSERVREQU4 ON IMAGSERVREQU (JobID);");
  ExecSQL(
      CreateTable("WorklistInputData",
                  "CREATORID VARCHAR(40), DICOMHL7ID Varchar(68), DataType VARCHAR(16), Status Varchar(1), "
                  "dicomdataset BLOB SUB_TYPE 0"));
  ExecSQL("CREATE DESCENDING INDEX IDX_WorklistInputData1 ON WorklistInputData (LASTUPDATE);");
  ExecSQL("CREATE INDEX IDX_WorklistInputData2 ON WorklistInputData (CREATORID);");
  ExecSQL("CREATE INDEX IDX_WORKLISTINPUTDATA3 ON WORKLISTINPUTDATA (DICOMHL7ID);");
  ExecSQL(CreateTable("UserGROUPS", "NAME VARCHAR(32), DESCRIPTION VARCHAR(127)"));
  ExecSQL("CREATE INDEX IDX_USERGROUPS1 ON USERGROUPS (NAME);");
  ExecSQL(CreateTable("RELUsersGROUPS", "GROUPID VARCHAR(40), USERID VARCHAR(40)"));
  ExecSQL("CREATE INDEX IDX_RELUSERSGROUPS1 ON RELUSERSGROUPS (GROUPID);");
  ExecSQL(
      CreateTable("WorklistRule",
                  "NAME VARCHAR(32), DESCRIPTION VARCHAR(127), MappingType Varchar(1), STATUS VARCHAR(1), "
                  "MODALITYID VARCHAR(40), GROUPID VARCHAR(40), RULE VARCHAR(255)"));
  // The date column created here is renamed to LASTWORKLISTDATE by RepairUpgradedSchema in the
  // step for version 20.
  ExecSQL(
      CreateTable("WorklistStatus",
                  "WorklistRuleID VARCHAR(40), WorklistDataID VARCHAR(40), LastWORKLISTRULEIDDATE timestamp, "
                  "WorklistDataStatus Varchar(1)"));
  ExecSQL("CREATE DESCENDING INDEX IDX_WorklistStatus1 ON WorklistStatus (LASTUPDATE);");
  ExecSQL("CREATE INDEX IDX_WWorklistStatus2 ON WorklistStatus (WorklistRuleID);");
  ExecSQL("CREATE INDEX IDX_WORKLISTSTATUS3 ON WORKLISTSTATUS (WORKLISTDATAID);");
  SetVersion(6);
}

// The two columns are committed before the scripts run, so the scripts may refer to them.
void TDatabaseUpdater::Step7() {
  ExecSQL("ALTER TABLE STUDY ADD DCM201208 Integer default 0;");
  ExecSQL("ALTER TABLE STUDY ADD DCM201206 Integer default 0;");
  for (const std::string& script : CountingTriggerScripts(false)) ExecScript(script);
  SetVersion(7);
}

void TDatabaseUpdater::Step9() {
  ExecSQL("ALTER TABLE FILESTORPATH ADD storagetype Varchar(8);");
  ExecSQL("ALTER TABLE FILESTORPATH ADD name Varchar(32);");
  // Marks every path first; the next statement then overrides the one with the highest pathid.
  // With paths 0001, 0002 and 0003, all become 'readonly' and then 0003 becomes 'prim'. In the
  // reverse order no path would stay 'prim'.
  ExecSQL("UPDATE FILESTORPATH SET STORAGETYPE = 'readonly', NAME = 'OldStorage'");
  ExecSQL("UPDATE FILESTORPATH SET STORAGETYPE = 'prim', NAME = 'Default' order by pathid desc rows 1");
  ExecSQL("ALTER TABLE DICOMSERIES ADD PathID Varchar(4);");
  // SQL counts characters from 1, so this takes characters 9 to 12 of urlpath: "abcdefgh0003/x"
  // gives "0003". The column must exist by now, and its index is built afterwards over the filled
  // values.
  ExecSQL("UPDATE DICOMSERIES SET pathid = substring(urlpath from 9 for 4);");
  ExecSQL("CREATE INDEX IDX_DICOMSERIESPATHID ON DICOMSERIES (PATHID);");
  SetVersion(9);
}

void TDatabaseUpdater::Step12() {
  ExecSQL(CreateTable(
      "StatisticPacs",
      "DataDate TIMESTAMP, AETITLE Varchar(32), PatCount INTEGER DEFAULT 0, "
      "StudyCount INTEGER DEFAULT 0, SeriesCount INTEGER DEFAULT 0, InstanceCount INTEGER DEFAULT 0, "
      "FileSize BIGINT DEFAULT 0"));
  ExecSQL("  ALTER TABLE DICOMINSTAN ADD FileSize Integer Default 0;");
  ExecSQL("CREATE DESCENDING INDEX IDX_STATISTICPACS1 ON StatisticPacs (LASTUPDATE);");
  ExecSQL("CREATE INDEX IDX_STATISTICPACS2 ON StatisticPacs (AETITLE);");
  // Together with the ascending index below, this covers DataDate in both sort directions.
  ExecSQL("CREATE DESCENDING INDEX IDX_STATISTICPACS3 ON StatisticPacs (DataDate);");
  ExecSQL("CREATE INDEX IDX_STATISTICPACS4 ON STATISTICPACS (DATADATE);");
  SetVersion(12);
}

// Returns -1 when the query fails, so that a caller can tell a failure from a true count of 0. The
// shared query is closed on both paths before the transaction ends, which leaves it ready for its
// next user.
std::int64_t TDatabaseUpdater::ReadCount(const std::string& sql) {
  TSqlTransaction& transaction = pair_.Transaction();
  TSqlQuery& query = pair_.Query();
  try {
    query.SetSQL(sql);
    transaction.Start();
    query.Open();
    const std::int64_t count = query.Eof() ? 0 : query.Field(0).AsInt64();
    query.Close();
    transaction.Commit();
    return count;
  } catch (const std::exception& e) {
    query.Close();
    transaction.RollbackQuietly();
    LogFailure(sql, e.what());
    return -1;
  }
}

void TDatabaseUpdater::Step21() {
  // The default search fields of the RIS patient search, which a new
  // database has: a site that has default rows of its own for that search
  // (switched-off slots included) keeps them as they are.
  const std::int64_t own = ReadCount(
      "select count(*) from USERSETTINGS where USERID is null and lower(MODULE) = 'rispat' and "
      "lower(NAME) starting with 'searchfields.'");
  // Only a count of exactly 0 adds the rows. A failed count gives -1 and adds nothing, so rows a
  // site may have are not doubled. The version is raised in each case.
  if (own == 0) ExecChain(SeedInserts(SeedRISSearchFields()));
  SetVersion(21);
}

// Brings tables made by the earlier steps in line with what fresh databases have: a wider
// USERDATA.MODULE, extra worklist columns, a renamed date column and further indices. The order
// matters only for USERDATA, where the constraint must be gone before the column is retyped.
void TDatabaseUpdater::RepairUpgradedSchema() {
  // Template module keys such as "newpatdataemail" need more than the 12
  // characters the version-2 upgrade gave USERDATA.MODULE. The database
  // refuses to retype a column inside a unique constraint, so the
  // constraint (named by the database) goes first and comes back after.
  std::string constraint;
  TSqlTransaction& transaction = pair_.Transaction();
  try {
    TSqlQuery& query = pair_.Query();
    query.SetSQL(
        "select rdb$constraint_name from rdb$relation_constraints "
        "where rdb$relation_name = 'USERDATA' and rdb$constraint_type = 'UNIQUE'");
    transaction.Start();
    query.Open();
    // No row means that USERDATA has no unique constraint; the name then stays empty and the drop
    // below is skipped.
    if (!query.Eof()) constraint = query.Field(0).AsString();
    query.Close();
    transaction.Commit();
  } catch (const std::exception& e) {
    transaction.RollbackQuietly();
    LogFailure("select rdb$constraint_name from rdb$relation_constraints", e.what());
  }
  while (!constraint.empty() && constraint.back() == ' ') constraint.pop_back();
  // Inside a quoted SQL name a double quote is written twice, so A"B becomes A""B. Quoting also
  // keeps the case of the name exactly as the catalogue holds it.
  std::string quoted;
  for (char c : constraint) quoted += c == '"' ? std::string("\"\"") : std::string(1, c);
  // Stays true when there was nothing to drop, so the named constraint is still added. It turns
  // false only when the drop fails; the old constraint then remains and no second one is created
  // beside it.
  bool dropped = true;
  if (!constraint.empty()) dropped = ExecSQL("ALTER TABLE USERDATA DROP CONSTRAINT \"" + quoted + "\";");
  ExecSQL("ALTER TABLE USERDATA ALTER MODULE TYPE VARCHAR(32);");
  if (dropped) ExecSQL("ALTER TABLE USERDATA ADD CONSTRAINT UQ_USERDATA UNIQUE (USERID, MODULE, NAME);");

  // Columns the worklist broker uses that the version-6 upgrade did not
  // create, and the date column it created under another name.
  ExecSQL("ALTER TABLE WORKLISTINPUTDATA ADD MESSAGETYPE VARCHAR(16);");
  // Uses the same length and collation as the DCM100010 columns that WidenColumns re-creates, so
  // both compare text without regard to case or accents.
  ExecSQL(
      "ALTER TABLE WORKLISTINPUTDATA ADD DCM100010 VARCHAR(68) CHARACTER SET UTF8 COLLATE UNICODE_CI_AI;");
  ExecSQL("ALTER TABLE WORKLISTSTATUS ALTER LASTWORKLISTRULEIDDATE TO LASTWORKLISTDATE;");

  // Look-up indices that fresh databases have on tables the upgrades made.
  ExecSQL("CREATE INDEX IDX_ROUTINGSTATUS1 ON ROUTINGSTATUS (ROUTEID);");
  // Step6 indexed only GROUPID of this table; this one serves the look-up from a user to its
  // groups.
  ExecSQL("CREATE INDEX IDX_RELUSERSGROUPS2 ON RELUSERSGROUPS (USERID);");
  ExecSQL("CREATE INDEX IDX_RADIATIONEXPOSURE2 ON RADIATIONEXPOSURE (DCM20000D);");
}

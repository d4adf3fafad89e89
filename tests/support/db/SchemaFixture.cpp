/*
 * Runs SQL on Firebird database files for schema tests, and turns a schema into lines of text that
 * can be compared. The helpers take a file path and work on connections of their own, opened and
 * closed within the call, so they see what others have committed and leave nothing open behind
 * them. CreateVersion1Database runs the old schema script and then adds seed rows in a second
 * transaction. DescribeSchema reads the system tables through Query. TLogLines collects log events
 * under a lock, and TSchemaFile gives a test its own copy of the template database.
 */
#include "support/db/SchemaFixture.h"

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <map>
#include <stdexcept>

#include "db/detail/SeedRows.h"
#include "db/detail/SqlScript.h"
#include "platform/SqlConnection.h"
#include "platform/Text.h"
#include "support/Shell.h"
#include "support/db/DBInterfaceFixture.h"

namespace schematest {
namespace {

// The base schema of the first version: what the current schema holds
// without the tables, columns and indices the upgrades to version 2 and on
// add, with the re-created name columns at their old width and with their
// old indices.
const char* const kVersion1Script = R"sql(CREATE TABLE SYS_LOCAL_STORAGE (
  NAME               VARCHAR(64) NOT NULL,
  LASTUPDATE         TIMESTAMP,
  DATAVALID          VARCHAR(1),
  DATA               BLOB SUB_TYPE 0,
  CONSTRAINT PK_SYS_LOCAL_STORAGE PRIMARY KEY (NAME)
);
CREATE TABLE SYS_REP_DELETE (
  ID                 VARCHAR(40) NOT NULL,
  HASH               VARCHAR(40),
  LASTUPDATE         TIMESTAMP,
  DELTABLE           VARCHAR(63),
  DELID              VARCHAR(40),
  CONSTRAINT PK_SYS_REP_DELETE PRIMARY KEY (ID)
);
CREATE INDEX IDX_SYS_REP_DELETE1 ON SYS_REP_DELETE (DELTABLE, DELID);
CREATE INDEX IDX_SYS_REP_DELETE2 ON SYS_REP_DELETE (LASTUPDATE);
CREATE TABLE USERS (
  ID                 VARCHAR(40) NOT NULL,
  HASH               VARCHAR(40),
  LASTUPDATE         TIMESTAMP,
  LOGINNAME          VARCHAR(64),
  PASSWD             VARCHAR(40),
  SALT               VARCHAR(16),
  REALNAME           VARCHAR(200),
  ADDRESS            VARCHAR(255),
  TELEPHONENUMBERS   VARCHAR(64),
  EMAIL              VARCHAR(128),
  AETITLE            VARCHAR(16),
  IPADDRESS          VARCHAR(64),
  IPPORT             VARCHAR(10),
  DICOMAUTHTYPE      INTEGER,
  MODALITY           VARCHAR(16),
  USERTYPE           VARCHAR(16),
  HL7SENDAPPLICATION VARCHAR(227),
  HL7SENDFACILITY    VARCHAR(227),
  USEINRIS           VARCHAR(1),
  ROLEID             VARCHAR(40),
  CONSTRAINT PK_USERS PRIMARY KEY (ID)
);
CREATE INDEX IDX_USERS1 ON USERS (LOGINNAME);
CREATE INDEX IDX_USERS2 ON USERS (AETITLE);
CREATE INDEX IDX_USERS3 ON USERS (IPADDRESS);
CREATE INDEX IDX_USERS4 ON USERS (ROLEID);
CREATE DESCENDING INDEX IDX_USERS6 ON USERS (LASTUPDATE);
CREATE TABLE ROLES (
  ID                 VARCHAR(40) NOT NULL,
  HASH               VARCHAR(40),
  LASTUPDATE         TIMESTAMP,
  NAME               VARCHAR(64),
  DESCRIPTION        VARCHAR(255),
  CONSTRAINT PK_ROLES PRIMARY KEY (ID)
);
CREATE INDEX IDX_ROLES1 ON ROLES (NAME);
CREATE TABLE RIGHTS (
  ID                 VARCHAR(40) NOT NULL,
  HASH               VARCHAR(40),
  LASTUPDATE         TIMESTAMP,
  NAME               VARCHAR(32),
  MODULE             VARCHAR(12),
  DISPLAYNAME        VARCHAR(64),
  DESCRIPTION        VARCHAR(255),
  CONSTRAINT PK_RIGHTS PRIMARY KEY (ID)
);
CREATE INDEX IDX_RIGHTS1 ON RIGHTS (NAME);
CREATE TABLE RELROLESRIGHTS (
  ID                 VARCHAR(40) NOT NULL,
  HASH               VARCHAR(40),
  LASTUPDATE         TIMESTAMP,
  ROLEID             VARCHAR(40),
  RIGHTID            VARCHAR(40),
  CONSTRAINT PK_RELROLESRIGHTS PRIMARY KEY (ID)
);
CREATE INDEX IDX_RELROLESRIGHTS1 ON RELROLESRIGHTS (ROLEID);
CREATE INDEX IDX_RELROLESRIGHTS2 ON RELROLESRIGHTS (RIGHTID);
CREATE TABLE PACSACCESSRULES (
  ID                 VARCHAR(40) NOT NULL,
  HASH               VARCHAR(40),
  LASTUPDATE         TIMESTAMP,
  NAME               VARCHAR(64),
  DESCRIPTION        VARCHAR(255),
  RULE               VARCHAR(1024),
  CONSTRAINT PK_PACSACCESSRULES PRIMARY KEY (ID)
);
CREATE TABLE RELROLESPACSACCESSRULES (
  ID                 VARCHAR(40) NOT NULL,
  HASH               VARCHAR(40),
  LASTUPDATE         TIMESTAMP,
  ROLEID             VARCHAR(40),
  PACSACCESSRULEID   VARCHAR(40),
  CONSTRAINT PK_RELROLESPACSACCESSRULES PRIMARY KEY (ID)
);
CREATE INDEX IDX_RELROLESPACSACCESSRULES1 ON RELROLESPACSACCESSRULES (ROLEID);
CREATE INDEX IDX_RELROLESPACSACCESSRULES2 ON RELROLESPACSACCESSRULES (PACSACCESSRULEID);
CREATE TABLE USERNOTIFY (
  ID                 VARCHAR(40) NOT NULL,
  HASH               VARCHAR(40),
  LASTUPDATE         TIMESTAMP,
  USERID             VARCHAR(40),
  IHEID              VARCHAR(16),
  CONSTRAINT PK_USERNOTIFY PRIMARY KEY (ID)
);
CREATE INDEX IDX_USERNOTIFY1 ON USERNOTIFY (USERID);
CREATE DESCENDING INDEX IDX_USERNOTIFY2 ON USERNOTIFY (LASTUPDATE);
CREATE TABLE USERSETTINGS (
  ID                 VARCHAR(40) NOT NULL,
  HASH               VARCHAR(40),
  LASTUPDATE         TIMESTAMP,
  USERID             VARCHAR(40),
  MODULE             VARCHAR(32),
  NAME               VARCHAR(128),
  SETTING            VARCHAR(1024),
  CONSTRAINT PK_USERSETTINGS PRIMARY KEY (ID)
);
CREATE INDEX IDX_USERSETTINGS1 ON USERSETTINGS (USERID);
CREATE INDEX IDX_USERSETTINGS2 ON USERSETTINGS (MODULE, NAME);
CREATE TABLE SESSIONS (
  ID                 VARCHAR(40) NOT NULL,
  HASH               VARCHAR(40),
  LASTUPDATE         TIMESTAMP,
  IPADDRESS          VARCHAR(64),
  USERID             VARCHAR(40),
  LOGINTIME          TIMESTAMP,
  LASTACTIVITYTIME   TIMESTAMP,
  VALID              VARCHAR(1),
  CONSTRAINT PK_SESSIONS PRIMARY KEY (ID)
);
CREATE INDEX IDX_SESSIONS1 ON SESSIONS (USERID);
CREATE INDEX IDX_SESSIONS2 ON SESSIONS (LASTUPDATE);
CREATE TABLE PATIENTS (
  ID                 VARCHAR(40) NOT NULL,
  HASH               VARCHAR(40),
  LASTUPDATE         TIMESTAMP,
  DICOMDATASET       BLOB SUB_TYPE 0,
  DCM100020          VARCHAR(68),
  DCM100021          VARCHAR(68),
  DCM100030          TIMESTAMP,
  DCM100032          TIMESTAMP,
  DCM100040          VARCHAR(16),
  DCM101040          VARCHAR(64),
  DCM102154          VARCHAR(64),
  DCM101010          VARCHAR(4),
  DCM101020          DOUBLE PRECISION,
  DCM101030          DOUBLE PRECISION,
  DCM201204          INTEGER DEFAULT 0,
  DCM100010          VARCHAR(64),
  DCM101001          VARCHAR(64),
  DCM101005          VARCHAR(64),
  DCM101060          VARCHAR(64),
  DCM102297          VARCHAR(64),
  CONSTRAINT PK_PATIENTS PRIMARY KEY (ID)
);
CREATE INDEX IDX_PATIENTS1 ON PATIENTS (DCM100020);
CREATE INDEX IDX_PATIENTS2 ON PATIENTS (DCM100030);
CREATE INDEX IDX_PATIENTS3 ON PATIENTS (LASTUPDATE);
CREATE TABLE PATIENTIDMAP (
  ID                 VARCHAR(40) NOT NULL,
  HASH               VARCHAR(40),
  LASTUPDATE         TIMESTAMP,
  SERVERPATID        VARCHAR(40),
  DICOMHL7PATIENTID  VARCHAR(68),
  DICOMHL7ISSUER     VARCHAR(68),
  CONSTRAINT PK_PATIENTIDMAP PRIMARY KEY (ID)
);
CREATE INDEX IDX_PATIENTIDMAP1 ON PATIENTIDMAP (SERVERPATID);
CREATE INDEX IDX_PATIENTIDMAP2 ON PATIENTIDMAP (DICOMHL7PATIENTID, DICOMHL7ISSUER);
CREATE TABLE STUDY (
  ID                 VARCHAR(40) NOT NULL,
  HASH               VARCHAR(40),
  LASTUPDATE         TIMESTAMP,
  SERVERPATID        VARCHAR(40),
  DCM20000D          VARCHAR(64),
  DCM080020          TIMESTAMP,
  DCM080030          TIMESTAMP,
  DCM200010          VARCHAR(16),
  DCM080050          VARCHAR(68),
  DCM081030          VARCHAR(64),
  DCM1021B0          VARCHAR(1024),
  DCM080090          VARCHAR(64),
  DCM081048          VARCHAR(64),
  CONSTRAINT PK_STUDY PRIMARY KEY (ID)
);
CREATE INDEX IDX_STUDY1 ON STUDY (SERVERPATID);
CREATE INDEX IDX_STUDY2 ON STUDY (DCM20000D);
CREATE INDEX IDX_STUDY3 ON STUDY (DCM080020);
CREATE INDEX IDX_STUDY4 ON STUDY (LASTUPDATE);
CREATE INDEX IDX_STUDY5 ON STUDY (DCM080050);
CREATE TABLE DICOMSERIES (
  ID                 VARCHAR(40) NOT NULL,
  HASH               VARCHAR(40),
  LASTUPDATE         TIMESTAMP,
  URLPATH            VARCHAR(255),
  PREVIEW            VARCHAR(128),
  AETITLE            VARCHAR(16),
  DCM20000D          VARCHAR(64),
  DCM20000E          VARCHAR(64),
  DCM080021          TIMESTAMP,
  DCM080031          TIMESTAMP,
  DCM08103E          VARCHAR(64),
  DCM181030          VARCHAR(64),
  DCM180015          VARCHAR(16),
  DCM185100          VARCHAR(16),
  DCM080080          VARCHAR(64),
  DCM200011          INTEGER,
  DCM081050          VARCHAR(68) CHARACTER SET UTF8 COLLATE UNICODE_CI_AI,
  DCM081010          VARCHAR(16),
  DCM400244          TIMESTAMP,
  DCM400245          TIMESTAMP,
  DCM201209          INTEGER DEFAULT 0,
  DCM080060          VARCHAR(16),
  CONSTRAINT PK_DICOMSERIES PRIMARY KEY (ID)
);
CREATE INDEX IDX_DICOMSERIES1 ON DICOMSERIES (DCM20000E);
CREATE INDEX IDX_DICOMSERIES2 ON DICOMSERIES (DCM20000D);
CREATE INDEX IDX_DICOMSERIES3 ON DICOMSERIES (LASTUPDATE);
CREATE INDEX IDX_DICOMSERIES4 ON DICOMSERIES (DCM080021);
CREATE INDEX IDX_DICOMSERIES5 ON DICOMSERIES (DCM080060);
CREATE TABLE DICOMINSTAN (
  ID                 VARCHAR(40) NOT NULL,
  HASH               VARCHAR(40),
  LASTUPDATE         TIMESTAMP,
  FILENAME           VARCHAR(128),
  DCM20000E          VARCHAR(64),
  DCM080018          VARCHAR(64),
  DCM080016          VARCHAR(64),
  DCM200013          INTEGER,
  DCM280010          INTEGER,
  DCM280011          INTEGER,
  DCM280100          INTEGER,
  DCM280008          INTEGER,
  CONSTRAINT PK_DICOMINSTAN PRIMARY KEY (ID)
);
CREATE INDEX IDX_DICOMINSTAN1 ON DICOMINSTAN (DCM20000E);
CREATE INDEX IDX_DICOMINSTAN2 ON DICOMINSTAN (DCM080018);
CREATE INDEX IDX_DICOMINSTAN3 ON DICOMINSTAN (LASTUPDATE);
CREATE TABLE FILESTORPATH (
  ID                 VARCHAR(40) NOT NULL,
  HASH               VARCHAR(40),
  LASTUPDATE         TIMESTAMP,
  PATHID             VARCHAR(8),
  PATH               VARCHAR(1024),
  CONSTRAINT PK_FILESTORPATH PRIMARY KEY (ID)
);
CREATE INDEX IDX_FILESTORPATH1 ON FILESTORPATH (PATHID);
CREATE TABLE VISIT (
  ID                 VARCHAR(40) NOT NULL,
  HASH               VARCHAR(40),
  LASTUPDATE         TIMESTAMP,
  SERVERPATID        VARCHAR(40),
  DICOMDATASET       BLOB SUB_TYPE 0,
  DCM380010          VARCHAR(64),
  DCM380020          TIMESTAMP,
  DCM380021          TIMESTAMP,
  DCM380030          TIMESTAMP,
  DCM380032          TIMESTAMP,
  DCM081080          VARCHAR(64),
  DCM080090          VARCHAR(64),
  CONSTRAINT PK_VISIT PRIMARY KEY (ID)
);
CREATE INDEX IDX_VISIT1 ON VISIT (SERVERPATID);
CREATE INDEX IDX_VISIT2 ON VISIT (DCM380010);
CREATE INDEX IDX_VISIT3 ON VISIT (DCM380020);
CREATE TABLE SERVICEPISOD (
  ID                 VARCHAR(40) NOT NULL,
  HASH               VARCHAR(40),
  LASTUPDATE         TIMESTAMP,
  SERVERPATID        VARCHAR(40),
  DICOMDATASET       BLOB SUB_TYPE 0,
  DCM380060          VARCHAR(64),
  DCM380062          VARCHAR(64),
  CONSTRAINT PK_SERVICEPISOD PRIMARY KEY (ID)
);
CREATE INDEX IDX_SERVICEPISOD1 ON SERVICEPISOD (SERVERPATID);
CREATE INDEX IDX_SERVICEPISOD2 ON SERVICEPISOD (DCM380060);
CREATE TABLE IMAGSERVREQU (
  ID                 VARCHAR(40) NOT NULL,
  HASH               VARCHAR(40),
  LASTUPDATE         TIMESTAMP,
  SERVERPATID        VARCHAR(40),
  DCM080050          VARCHAR(64),
  DICOMDATASET       BLOB SUB_TYPE 0,
  DCM380060          VARCHAR(64),
  DCM402004          TIMESTAMP,
  DCM402005          TIMESTAMP,
  DCM402016          VARCHAR(64),
  DCM402017          VARCHAR(64),
  INPUTDATAID        VARCHAR(40),
  WORKLISTRULEID     VARCHAR(40),
  CONSTRAINT PK_IMAGSERVREQU PRIMARY KEY (ID)
);
CREATE INDEX IDX_IMAGSERVREQU1 ON IMAGSERVREQU (SERVERPATID);
CREATE INDEX IDX_IMAGSERVREQU2 ON IMAGSERVREQU (DCM080050);
CREATE INDEX IDX_IMAGSERVREQU3 ON IMAGSERVREQU (DCM402016);
CREATE INDEX IDX_IMAGSERVREQU5 ON IMAGSERVREQU (INPUTDATAID);
CREATE TABLE REQUESPROCED (
  ID                 VARCHAR(40) NOT NULL,
  HASH               VARCHAR(40),
  LASTUPDATE         TIMESTAMP,
  DICOMDATASET       BLOB SUB_TYPE 0,
  DCM401001          VARCHAR(64),
  DCM080050          VARCHAR(64),
  DCM380010          VARCHAR(64),
  DCM20000D          VARCHAR(64),
  DCM080020          TIMESTAMP,
  DCM080030          TIMESTAMP,
  DCM321060          VARCHAR(64),
  DCM401010          VARCHAR(64),
  CONSTRAINT PK_REQUESPROCED PRIMARY KEY (ID)
);
CREATE INDEX IDX_REQUESPROCED1 ON REQUESPROCED (DCM401001);
CREATE INDEX IDX_REQUESPROCED2 ON REQUESPROCED (DCM080050);
CREATE INDEX IDX_REQUESPROCED3 ON REQUESPROCED (DCM20000D);
CREATE TABLE SCHEPROCSTEP (
  ID                 VARCHAR(40) NOT NULL,
  HASH               VARCHAR(40),
  LASTUPDATE         TIMESTAMP,
  DICOMDATASET       BLOB SUB_TYPE 0,
  DCM401001          VARCHAR(64),
  DCM400100_400009   VARCHAR(64),
  DCM400100_400001   VARCHAR(16),
  DCM400100_400002   TIMESTAMP,
  DCM400100_400003   TIMESTAMP,
  DCM400100_400004   TIMESTAMP,
  DCM400100_400005   TIMESTAMP,
  DCM400100_400006   VARCHAR(68) CHARACTER SET UTF8 COLLATE UNICODE_CI_AI,
  DCM400100_400007   VARCHAR(64),
  DCM400100_080060   VARCHAR(16),
  DCM400100_400010   VARCHAR(16),
  DCM400100_400020   VARCHAR(16),
  CONSTRAINT PK_SCHEPROCSTEP PRIMARY KEY (ID)
);
CREATE INDEX IDX_SCHEPROCSTEP1 ON SCHEPROCSTEP (DCM401001);
CREATE INDEX IDX_SCHEPROCSTEP2 ON SCHEPROCSTEP (DCM400100_400009);
CREATE INDEX IDX_SCHEPROCSTEP3 ON SCHEPROCSTEP (DCM400100_400002);
CREATE INDEX IDX_SCHEPROCSTEP4 ON SCHEPROCSTEP (DCM400100_400001);
CREATE TABLE MPPS (
  ID                 VARCHAR(40) NOT NULL,
  HASH               VARCHAR(40),
  LASTUPDATE         TIMESTAMP,
  SERVERPATID        VARCHAR(40),
  DICOMDATASET       BLOB SUB_TYPE 0,
  DCM080018          VARCHAR(64),
  DCM400252          VARCHAR(16),
  DCM400270_20000D   VARCHAR(64),
  DCM400270_400009   VARCHAR(64),
  DCM400241          VARCHAR(16),
  DCM400244          TIMESTAMP,
  DCM400245          TIMESTAMP,
  DCM100010          VARCHAR(64),
  CONSTRAINT PK_MPPS PRIMARY KEY (ID)
);
CREATE INDEX IDX_MPPS1 ON MPPS (DCM080018);
CREATE INDEX IDX_MPPS2 ON MPPS (DCM400270_20000D);
CREATE INDEX IDX_MPPS3 ON MPPS (DCM400270_400009);
CREATE INDEX IDX_MPPS4 ON MPPS (SERVERPATID);
CREATE INDEX IDX_MPPS5 ON MPPS (DCM400244);
CREATE TABLE GPSPS (
  ID                 VARCHAR(40) NOT NULL,
  HASH               VARCHAR(40),
  LASTUPDATE         TIMESTAMP,
  SERVERPATID        VARCHAR(40),
  DICOMDATASET       BLOB SUB_TYPE 0,
  DCM080018          VARCHAR(64),
  DCM404001          VARCHAR(16),
  CONSTRAINT PK_GPSPS PRIMARY KEY (ID)
);
CREATE INDEX IDX_GPSPS1 ON GPSPS (DCM080018);
CREATE INDEX IDX_GPSPS2 ON GPSPS (SERVERPATID);
CREATE TABLE GPPPS (
  ID                 VARCHAR(40) NOT NULL,
  HASH               VARCHAR(40),
  LASTUPDATE         TIMESTAMP,
  SERVERPATID        VARCHAR(40),
  DICOMDATASET       BLOB SUB_TYPE 0,
  DCM080018          VARCHAR(64),
  DCM404002          VARCHAR(16),
  CONSTRAINT PK_GPPPS PRIMARY KEY (ID)
);
CREATE INDEX IDX_GPPPS1 ON GPPPS (DCM080018);
CREATE INDEX IDX_GPPPS2 ON GPPPS (SERVERPATID);
CREATE TABLE HANGINPROTOC (
  ID                 VARCHAR(40) NOT NULL,
  HASH               VARCHAR(40),
  LASTUPDATE         TIMESTAMP,
  DICOMDATASET       BLOB SUB_TYPE 0,
  DCM080018          VARCHAR(64),
  DCM080016          VARCHAR(64),
  DCM720002          VARCHAR(16),
  DCM720006          VARCHAR(16),
  DCM720008          VARCHAR(64),
  CONSTRAINT PK_HANGINPROTOC PRIMARY KEY (ID)
);
CREATE UNIQUE INDEX IDX_HANGINPROTOC1 ON HANGINPROTOC (DCM080018);
CREATE TABLE PHYSICAPPOIN (
  ID                 VARCHAR(40) NOT NULL,
  HASH               VARCHAR(40),
  LASTUPDATE         TIMESTAMP,
  APPOINTID          VARCHAR(16),
  DCM100020          VARCHAR(68),
  APPOINTSTARTDATE   DATE,
  APPOINTSTARTTIME   TIME,
  APPOINTSTOPDATE    DATE,
  APPOINTSTOPTIME    TIME,
  APPOINTDESCRIPTION VARCHAR(255),
  CONSTRAINT PK_PHYSICAPPOIN PRIMARY KEY (ID)
);
CREATE INDEX IDX_PHYSICAPPOIN1 ON PHYSICAPPOIN (DCM100020);
CREATE INDEX IDX_PHYSICAPPOIN2 ON PHYSICAPPOIN (APPOINTID);
CREATE TABLE ROUTING (
  ID                 VARCHAR(40) NOT NULL,
  HASH               VARCHAR(40),
  LASTUPDATE         TIMESTAMP,
  NAME               VARCHAR(64),
  DESCRIPTION        VARCHAR(255),
  RECEIVER           VARCHAR(40),
  STATUS             VARCHAR(1),
  ENHANCED           VARCHAR(8),
  RULE               VARCHAR(1024),
  CONSTRAINT PK_ROUTING PRIMARY KEY (ID)
);
CREATE DESCENDING INDEX IDX_ROUTING1 ON ROUTING (LASTUPDATE);
CREATE TABLE ACCESSLIST (
  ID                 VARCHAR(40) NOT NULL,
  HASH               VARCHAR(40),
  LASTUPDATE         TIMESTAMP,
  USERID             VARCHAR(40),
  USERIPADR          VARCHAR(64),
  SERVERPATID        VARCHAR(40),
  DCM20000E          VARCHAR(64),
  ACCESSDATE         TIMESTAMP,
  MODULE             VARCHAR(32),
  SUBMODULE          VARCHAR(32),
  ACCESSTYPE         INTEGER,
  CONSTRAINT PK_ACCESSLIST PRIMARY KEY (ID)
);
CREATE DESCENDING INDEX IDX_ACCESSLIST1 ON ACCESSLIST (ACCESSDATE);
CREATE INDEX IDX_ACCESSLIST2 ON ACCESSLIST (USERID);
CREATE INDEX IDX_ACCESSLIST3 ON ACCESSLIST (SERVERPATID);
CREATE INDEX IDX_ACCESSLIST4 ON ACCESSLIST (LASTUPDATE);
CREATE TABLE CONTEXTGROUP (
  ID                 VARCHAR(40) NOT NULL,
  HASH               VARCHAR(40),
  LASTUPDATE         TIMESTAMP,
  GROUPID            INTEGER,
  GROUPNAME          VARCHAR(128),
  CONSTRAINT PK_CONTEXTGROUP PRIMARY KEY (ID)
);
CREATE INDEX IDX_CONTEXTGROUP1 ON CONTEXTGROUP (GROUPID);
CREATE TABLE CONTEXTGROUPITEM (
  ID                     VARCHAR(40) NOT NULL,
  HASH                   VARCHAR(40),
  LASTUPDATE             TIMESTAMP,
  GROUPID                INTEGER,
  CODINGSCHEMEDESIGNATOR VARCHAR(16),
  CODINGSCHEMEVERSION    VARCHAR(16),
  CODEVALUE              VARCHAR(64),
  CODEMEANING            VARCHAR(64),
  EQUIVALENTVALUE        VARCHAR(64),
  TRADENAME              VARCHAR(64),
  CONSTRAINT PK_CONTEXTGROUPITEM PRIMARY KEY (ID)
);
CREATE INDEX IDX_CONTEXTGROUPITEM1 ON CONTEXTGROUPITEM (GROUPID);
CREATE TABLE CONTEXTGROUPMAP (
  ID                 VARCHAR(40) NOT NULL,
  HASH               VARCHAR(40),
  LASTUPDATE         TIMESTAMP,
  GROUPID            INTEGER,
  TAG                VARCHAR(8),
  TAGNAME            VARCHAR(128),
  CONSTRAINT PK_CONTEXTGROUPMAP PRIMARY KEY (ID)
);
CREATE INDEX IDX_CONTEXTGROUPMAP1 ON CONTEXTGROUPMAP (TAG);
CREATE INDEX IDX_CONTEXTGROUPMAP2 ON CONTEXTGROUPMAP (GROUPID);
CREATE INDEX MPPS_DCM100010_CI ON MPPS (DCM100010);
CREATE INDEX MPPS_DCM100010_CS ON MPPS (DCM100010);
CREATE INDEX PATIENTS_DCM100010_CI ON PATIENTS (DCM100010);
CREATE INDEX PATIENTS_DCM100010_CS ON PATIENTS (DCM100010);
CREATE INDEX PATIENTS_DCM101001_CI ON PATIENTS (DCM101001);
CREATE INDEX PATIENTS_DCM101001_CS ON PATIENTS (DCM101001);
CREATE INDEX PATIENTS_DCM101005_CI ON PATIENTS (DCM101005);
CREATE INDEX PATIENTS_DCM101005_CS ON PATIENTS (DCM101005);
CREATE INDEX PATIENTS_DCM101060_CI ON PATIENTS (DCM101060);
CREATE INDEX PATIENTS_DCM101060_CS ON PATIENTS (DCM101060);
CREATE INDEX PATIENTS_DCM102297_CI ON PATIENTS (DCM102297);
CREATE INDEX PATIENTS_DCM102297_CS ON PATIENTS (DCM102297);
CREATE INDEX REQUESPROCED_DCM401010_CI ON REQUESPROCED (DCM401010);
CREATE INDEX REQUESPROCED_DCM401010_CS ON REQUESPROCED (DCM401010);
CREATE INDEX STUDY_DCM080090_CI ON STUDY (DCM080090);
CREATE INDEX STUDY_DCM080090_CS ON STUDY (DCM080090);
CREATE INDEX STUDY_DCM081048_CI ON STUDY (DCM081048);
CREATE INDEX STUDY_DCM081048_CS ON STUDY (DCM081048);
CREATE INDEX VISIT_DCM080090_CI ON VISIT (DCM080090);
CREATE INDEX VISIT_DCM080090_CS ON VISIT (DCM080090);
SET TERM ^ ;
CREATE PROCEDURE MAINTENANCE_SELECTIVITY
AS
  DECLARE VARIABLE IDXNAME VARCHAR(63);
BEGIN
  FOR SELECT TRIM(RDB$INDEX_NAME) FROM RDB$INDICES
      WHERE COALESCE(RDB$SYSTEM_FLAG, 0) = 0
      INTO :IDXNAME
  DO
    EXECUTE STATEMENT 'SET STATISTICS INDEX "' || REPLACE(:IDXNAME, '"', '""') || '"';
END^
SET TERM ; ^)sql";

// An open connection paired with one transaction, for the length of a single helper call. The
// constructor attaches to the database but starts no transaction: each helper calls Start itself
// and commits when its work is done.
struct TConnection {
  explicit TConnection(const std::string& path) : transaction(connection) {
    // Path and user have to be in place before Open, which attaches with them.
    connection.SetDatabaseName(path);
    connection.SetUserName("SYSDBA");
    connection.Open();
    connection.SetDefaultTransaction(&transaction);
  }
  // Closing here also covers a helper that is left by an exception, such as a failing statement.
  // If Open throws in the constructor, this destructor does not run and just the two members are
  // destroyed.
  ~TConnection() { connection.Close(); }
  // Must stay declared ahead of the transaction, which is constructed with a reference to it.
  // Members are destroyed in reverse order, so the connection also outlives the transaction.
  TSqlConnection connection;
  TSqlTransaction transaction;
};

using platform::LowerAscii;

// Reduces each run of white space to one blank and drops it at both ends, so that SQL sources that
// differ just in layout compare equal. For example, "  default\n   0 " becomes "default 0". Blanks
// inside quoted literals are reduced as well.
std::string Squeeze(const std::string& text) {
  std::string out;
  bool blank = false;
  for (char c : text) {
    // The cast is needed because std::isspace is undefined for negative values, which bytes of
    // UTF-8 text have where char is signed.
    if (std::isspace(static_cast<unsigned char>(c))) {
      blank = true;
      continue;
    }
    // A blank is written only once a further character follows, which drops trailing white space;
    // the test for an empty result drops leading white space.
    if (blank && !out.empty()) out += ' ';
    blank = false;
    out += c;
  }
  return out;
}

}  // namespace

// Runs the statements in order in one transaction. If one throws, the commit is not reached and
// the statements after it don't run. Firebird makes a new table usable for data once its creation
// is committed, so creating a table and inserting into it belong in two separate calls.
void RunStatements(const std::string& path, const std::vector<std::string>& statements) {
  TConnection c(path);
  c.transaction.Start();
  for (const std::string& statement : statements) {
    // The closing terminator is part of script syntax and not of the SQL that the engine accepts,
    // so it is taken off first.
    c.connection.ExecuteImmediate(c.transaction, archive::detail::StripTerminator(statement));
  }
  // Commits once for the whole list, after the last statement.
  c.transaction.Commit();
}

// Splits the script and runs all of its statements in one transaction. The splitter has to honour
// SET TERM: kVersion1Script switches the terminator to "^" around its procedure, whose body
// contains ";" of its own and would be cut apart by a plain split at ";".
void RunScript(const std::string& path, const std::string& script) {
  RunStatements(path, archive::detail::SplitSqlScript(script));
}

// Reads the whole result into memory as text, one inner vector for each row with the values in the
// order of the select list. Callers address columns by position, so a changed select list needs
// its indices changed with it.
std::vector<std::vector<std::string>> Query(const std::string& path, const std::string& sql) {
  TConnection c(path);
  std::vector<std::vector<std::string>> rows;
  TSqlQuery query(c.connection, c.transaction);
  query.SetSQL(sql);
  c.transaction.Start();
  // Open stands on the first row, if there is one. With no rows Eof holds at once and the answer
  // is an empty vector.
  for (query.Open(); !query.Eof(); query.Next()) {
    std::vector<std::string> row;
    for (int i = 0; i < query.FieldCount(); ++i) {
      // NULL gets a marker of its own, so that a test can tell it from an empty string.
      row.push_back(query.Field(i).IsNull() ? "<null>" : query.Field(i).AsString());
    }
    rows.push_back(std::move(row));
  }
  // The cursor is closed while its transaction is still active, and the commit follows.
  query.Close();
  c.transaction.Commit();
  return rows;
}

std::string QueryValue(const std::string& path, const std::string& sql) {
  auto rows = Query(path, sql);
  // The test for no rows has to come first, since rows[0] doesn't exist in that case.
  return rows.empty() || rows[0].empty() ? "<none>" : rows[0][0];
}

// Answers the access plan the optimiser chose for the statement, so that a test can check which
// index is used. The query is not opened here, so no rows are fetched.
std::string Plan(const std::string& path, const std::string& sql) {
  TConnection c(path);
  TSqlQuery query(c.connection, c.transaction);
  query.SetSQL(sql);
  // Firebird prepares a statement within a transaction, so one is started even though no data is
  // read.
  c.transaction.Start();
  std::string plan = query.Plan();
  c.transaction.Commit();
  return plan;
}

// Expects a database without these tables, as a plain CREATE TABLE fails on a table that is
// already there. The result is a starting point for upgrade tests: the old schema, the seeded
// rights and roles, and a few rows of data that an upgrade has to carry over.
void CreateVersion1Database(const std::string& path) {
  RunScript(path, kVersion1Script);
  // The inserts are gathered here and run after the script has been committed, because the new
  // tables can't take rows within the transaction that creates them.
  std::vector<std::string> rows;
  using namespace archive::detail;
  // Pointers are used because an initializer list can't hold references, and listing the groups by
  // value would copy them. Rights and roles come before the rows that link them; the script
  // declares no foreign keys, so the database itself does not demand this order.
  for (const TSeedGroup* group : {&SeedBaseRights(), &SeedRoles(), &SeedRoleRights()}) {
    for (const std::string& insert : SeedInserts(*group)) rows.push_back(insert);
  }
  // The name holds a character outside ASCII, written as its two UTF-8 bytes, in one of the name
  // columns that have both a _CI and a _CS index. The hex escape ends at "l", which is no hex
  // digit. Columns not listed stay NULL, except DCM201204, which takes its default of 0.
  rows.push_back(
      "INSERT INTO PATIENTS (ID, DCM100020, DCM100010) VALUES ('P1', 'PID1', 'M\xC3\xBCller^Hans')");
  rows.push_back("INSERT INTO FILESTORPATH (ID, PATHID, PATH) VALUES ('F1', '0001', '/old')");
  rows.push_back("INSERT INTO FILESTORPATH (ID, PATHID, PATH) VALUES ('F2', '0002', '/new')");
  rows.push_back("INSERT INTO USERS (ID, LOGINNAME) VALUES ('U1', 'someone')");
  // The seed rows and the sample rows share one transaction, so either all of them are stored or
  // none.
  RunStatements(path, rows);
}

// Describes columns, triggers, indices and key constraints, in that order. Each part is sorted by
// name in its query, so the lines of two databases can be compared one by one. The names are
// trimmed because the system tables pad them with blanks. Procedures, foreign keys and check
// constraints get no lines of their own, so a difference in these has to be tested in another way.
std::vector<std::string> DescribeSchema(const std::string& path) {
  std::vector<std::string> lines;
  // Columns in their order; positions may have gaps after dropped columns,
  // so the rank within the table is compared, not the stored number.
  auto columns =
      Query(path,
            "select trim(rf.rdb$relation_name), trim(rf.rdb$field_name), f.rdb$field_type, "
            "coalesce(f.rdb$field_sub_type, 0), f.rdb$field_length, coalesce(f.rdb$character_length, 0), "
            "coalesce(f.rdb$character_set_id, -1), coalesce(rf.rdb$collation_id, f.rdb$collation_id, 0), "
            "coalesce(rf.rdb$null_flag, f.rdb$null_flag, 0), "
            "coalesce(cast(rf.rdb$default_source as varchar(200)), "
            "cast(f.rdb$default_source as varchar(200)), '') "
            "from rdb$relation_fields rf join rdb$fields f on f.rdb$field_name = rf.rdb$field_source "
            "join rdb$relations r on r.rdb$relation_name = rf.rdb$relation_name "
            "where coalesce(r.rdb$system_flag, 0) = 0 "
            "order by rf.rdb$relation_name, rf.rdb$field_position");
  // Starts empty, which matches no table name, so the first column read gets rank 0.
  std::string table;
  int rank = 0;
  for (const auto& c : columns) {
    // Relies on the query's order by table and position. Stored positions 0, 1, 3 within a table
    // become ranks 0, 1, 2, and the count starts again at 0 when the table name changes.
    rank = c[0] == table ? rank + 1 : 0;
    table = c[0];
    // The two lengths are bytes and characters: DCM081050, a VARCHAR(68) in UTF8 with four bytes
    // for each character, gives "len=272/68". A type without a character set shows "cs=-1". The
    // default is squeezed and put in lower case, so "DEFAULT 0" and "default  0" count as equal.
    lines.push_back("column " + c[0] + " #" + std::to_string(rank) + " " + c[1] + " type=" + c[2] + "/" +
                    c[3] + " len=" + c[4] + "/" + c[5] + " cs=" + c[6] + " coll=" + c[7] +
                    " notnull=" + c[8] + " default=" + LowerAscii(Squeeze(c[9])));
  }
  // The filter on the system flag leaves out the triggers that belong to the database itself.
  auto triggers = Query(path,
                        "select trim(rdb$trigger_name), trim(rdb$relation_name), rdb$trigger_type, "
                        "rdb$trigger_sequence, coalesce(rdb$trigger_inactive, 0), rdb$trigger_source "
                        "from rdb$triggers where coalesce(rdb$system_flag, 0) = 0 order by rdb$trigger_name");
  for (const auto& t : triggers) {
    // Unlike column defaults, the source keeps its case, so a trigger that differs just in upper
    // and lower case shows as different. A trigger on the database as a whole belongs to no table
    // and reads "on <null>".
    lines.push_back("trigger " + t[0] + " on " + t[1] + " type=" + t[2] + " pos=" + t[3] +
                    " inactive=" + t[4] + " source=" + Squeeze(t[5]));
  }
  // Indices that back no constraint; constraint indices are named by the
  // database on upgraded tables.
  std::map<std::string, std::string> segments;
  // Gathers the columns of each index in key order, for both the index and the constraint lines
  // below. System indices are in the map too, which does no harm, as it is used for look-ups by
  // name. IDX_PATIENTIDMAP2, for example, maps to "DICOMHL7PATIENTID,DICOMHL7ISSUER".
  for (const auto& s : Query(path,
                             "select trim(rdb$index_name), trim(rdb$field_name) from rdb$index_segments "
                             "order by rdb$index_name, rdb$field_position")) {
    // The first segment of an index creates an empty entry, which is why the comma is put in only
    // when something is there already.
    std::string& list = segments[s[0]];
    list += (list.empty() ? "" : ",") + s[1];
  }
  // Unique flag and index type may be NULL in the system tables; both are read as 0, so an index
  // with the flag unset equals one where it is stored as 0.
  auto indices =
      Query(path,
            "select trim(i.rdb$index_name), trim(i.rdb$relation_name), coalesce(i.rdb$unique_flag, 0), "
            "coalesce(i.rdb$index_type, 0) "
            "from rdb$indices i where coalesce(i.rdb$system_flag, 0) = 0 and not exists "
            "(select 1 from rdb$relation_constraints rc where rc.rdb$index_name = i.rdb$index_name) "
            "order by i.rdb$index_name");
  for (const auto& i : indices) {
    // The version 1 index IDX_USERS6, for example, gives "index IDX_USERS6 on USERS unique=0
    // desc=1 (LASTUPDATE)". An index on an expression has no segments and shows "()", so the
    // expression itself is not compared.
    lines.push_back("index " + i[0] + " on " + i[1] + " unique=" + i[2] + " desc=" + i[3] + " (" +
                    segments[i[0]] + ")");
  }
  // Constraints by kind and columns.
  auto constraints =
      Query(path,
            "select trim(rc.rdb$relation_name), trim(rc.rdb$constraint_type), "
            "trim(rc.rdb$index_name) "
            "from rdb$relation_constraints rc where rc.rdb$constraint_type in ('PRIMARY KEY', 'UNIQUE') "
            "order by rc.rdb$relation_name, rc.rdb$constraint_type");
  for (const auto& k : constraints) {
    // The names of the constraint and of its index are left out, as they may differ between a
    // fresh and an upgraded database. The index name serves just to find the columns: the key of
    // USERS gives "constraint USERS PRIMARY KEY (ID)".
    lines.push_back("constraint " + k[0] + " " + k[1] + " (" + segments[k[2]] + ")");
  }
  return lines;
}

// Answers a callback that appends to this object. It captures `this`, so the TLogLines must
// outlive whatever keeps the event and must not be moved or copied away from under it.
TLocalDBLogEvent TLogLines::Event() {
  return [this](int level, const std::string& text) {
    // Events may arrive on another thread than the one that reads the lines; all three methods
    // take the same lock.
    std::scoped_lock lock(lock_);
    lines_.emplace_back(level, text);
  };
}

// Answers a copy made under the lock, so the caller can walk through it while further events come
// in.
std::vector<std::pair<int, std::string>> TLogLines::Lines() const {
  std::scoped_lock lock(lock_);
  return lines_;
}

// Finds the lines that contain `text`, case-sensitive and oldest first, and drops their levels. An
// empty `text` matches every line. The matches are copies, so they stay valid after the lock is
// released.
std::vector<std::string> TLogLines::Matching(std::string_view text) const {
  std::scoped_lock lock(lock_);
  std::vector<std::string> found;
  for (const auto& [level, line] : lines_) {
    if (line.find(text) != std::string::npos) found.push_back(line);
  }
  return found;
}

// Path and name are joined without a separator, so the directory's path has to end with one.
// `dir_` must be declared before `path_` in the class, since members are initialised in the order
// of their declaration and the path is built from the directory.
TSchemaFile::TSchemaFile(const std::string& name) : path_(dir_.Path() + name) {
  // Copying the finished template spares each test from running the schema script. copy_file
  // throws if the target exists, so an older file is not reused by mistake.
  std::filesystem::copy_file(dbitest::SchemaTemplate(), path_);
  // With forced writes off, Firebird leaves it to the operating system when pages reach the disk,
  // which makes commits faster. A crash could then damage the file, which is acceptable for a
  // test's copy. The setting is stored in the database file, so it is made after the copy and
  // leaves the template as it was.
  testsupport::SetForcedWrites(path_, false);
}

}  // namespace schematest

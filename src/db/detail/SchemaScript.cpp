/*
 * Holds the SQL that turns an empty Firebird database into the schema of the archive and hands it
 * out in three forms: the whole table script, the table names read back from that script, and one
 * script per counting trigger. Because the names come from the script text, a table added there
 * shows up in the list without a second edit. The triggers are rows of a constant array, and the
 * same body is wrapped either for creation or for redefinition. The tables must exist before the
 * triggers that refer to them. The table script inserts no rows, so SYS_DB_VERSION is still empty
 * after it.
 */
#include <string_view>

#include "db/detail/Schema.h"

namespace archive::detail {
namespace {

// The schema as the server ships it. Kept as plain SQL so that it also runs
// unchanged in isql.
const char* const kCreationDdl =
    R"sql(/* ======================================================================
   Schema of the server database at version 22 (Firebird 3, dialect 3),
   for an empty database created with PAGE_SIZE 16384 and DEFAULT
   CHARACTER SET UTF8. The counting triggers and the seed rows follow it.

   - Every replicated table starts with ID VARCHAR(40) NOT NULL (primary
     key), HASH VARCHAR(40), LASTUPDATE TIMESTAMP, in that order.
   - Column order matters: the row image and its hash follow it, "select *"
     reads map columns by position, and peers compare the table structure.
     Columns added or re-created by the upgrades come after the others, in
     the order the upgrades give them, so that upgraded databases end equal.
   - Flags are VARCHAR(1) ("t"/"f"), never BOOLEAN.
   - DICOM DA/TM/DT columns are TIMESTAMP (TM on day 1899-12-30); IS, US,
     UL, SS, SL are INTEGER; DS, FL, FD are DOUBLE PRECISION.
   - Person names and Modality use COLLATE UNICODE_CI_AI.
   - No generators: the server makes every ID.
   ====================================================================== */

/* ---------------------------------------------------------------------
 1. System tables
 --------------------------------------------------------------------- */

/* The schema version; one row. Not replicated. */
CREATE TABLE SYS_DB_VERSION (
  DBVERSION          INTEGER NOT NULL,
  CONSTRAINT PK_SYS_DB_VERSION PRIMARY KEY (DBVERSION)
);

/* Data of this server only, not replicated: the saved table hash trees
   (binary streams, hence a binary blob). */
CREATE TABLE SYS_LOCAL_STORAGE (
  NAME               VARCHAR(64) NOT NULL,
  LASTUPDATE         TIMESTAMP,
  DATAVALID          VARCHAR(1),                    /* "t" / "f" */
  DATA               BLOB SUB_TYPE 0,
  CONSTRAINT PK_SYS_LOCAL_STORAGE PRIMARY KEY (NAME)
);

/* Tombstones: one row per deleted row, replicated, kept 365 days. Readers
   rely on the column order ID, HASH, LASTUPDATE, DELTABLE, DELID. */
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

/* ---------------------------------------------------------------------
 2. Parties, roles, rights, groups, settings, sessions
 --------------------------------------------------------------------- */

/* Parties: web users, physicians, DICOM nodes, HL7 partners, printers,
   burners and portal patients. */
CREATE TABLE USERS (
  ID                 VARCHAR(40) NOT NULL,
  HASH               VARCHAR(40),
  LASTUPDATE         TIMESTAMP,
  LOGINNAME          VARCHAR(64),
  PASSWD             VARCHAR(40),                   /* SHA1Hex(salt+password) */
  SALT               VARCHAR(16),
  REALNAME           VARCHAR(200),                  /* PN with groups */
  ADDRESS            VARCHAR(255),
  TELEPHONENUMBERS   VARCHAR(64),
  EMAIL              VARCHAR(128),
  AETITLE            VARCHAR(16),
  IPADDRESS          VARCHAR(64),
  IPPORT             VARCHAR(10),                   /* port as text */
  DICOMAUTHTYPE      INTEGER,                       /* TDicomAuthenticationType 0..5 */
  MODALITY           VARCHAR(16),
  USERTYPE           VARCHAR(16),                   /* TUserType text */
  HL7SENDAPPLICATION VARCHAR(227),                  /* HL7 HD */
  HL7SENDFACILITY    VARCHAR(227),                  /* HL7 HD */
  USEINRIS           VARCHAR(1),                    /* "t" / "f" */
  ROLEID             VARCHAR(40),
  STATUS             INTEGER,                       /* version-13 upgrade: 0 disabled, 1 active, 2 pending */
  USETLS             VARCHAR(1),                    /* version-19 upgrade: "t" / "f" */
  CONSTRAINT PK_USERS PRIMARY KEY (ID)
);
CREATE INDEX IDX_USERS1 ON USERS (LOGINNAME);
CREATE INDEX IDX_USERS2 ON USERS (AETITLE);
CREATE INDEX IDX_USERS3 ON USERS (IPADDRESS);
CREATE INDEX IDX_USERS4 ON USERS (ROLEID);
CREATE INDEX IDX_USERS5 ON USERS (USERTYPE);         /* version-4 upgrade */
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

/* The fixed catalogue of rights. */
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

/* Named row filters of the archive query: RULE is an SQL condition over
   the aliases p, st, se and i. */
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

/* Groups of modalities used by worklist rules. */
CREATE TABLE USERGROUPS (
  ID                 VARCHAR(40) NOT NULL,
  HASH               VARCHAR(40),
  LASTUPDATE         TIMESTAMP,
  NAME               VARCHAR(32),
  DESCRIPTION        VARCHAR(127),
  CONSTRAINT PK_USERGROUPS PRIMARY KEY (ID)
);
CREATE INDEX IDX_USERGROUPS1 ON USERGROUPS (NAME);   /* version-6 upgrade */

/* Group membership. */
CREATE TABLE RELUSERSGROUPS (
  ID                 VARCHAR(40) NOT NULL,
  HASH               VARCHAR(40),
  LASTUPDATE         TIMESTAMP,
  GROUPID            VARCHAR(40),
  USERID             VARCHAR(40),
  CONSTRAINT PK_RELUSERSGROUPS PRIMARY KEY (ID)
);
CREATE INDEX IDX_RELUSERSGROUPS1 ON RELUSERSGROUPS (GROUPID);  /* version-6 upgrade */
CREATE INDEX IDX_RELUSERSGROUPS2 ON RELUSERSGROUPS (USERID);


CREATE TABLE USERNOTIFY (
  ID                 VARCHAR(40) NOT NULL,
  HASH               VARCHAR(40),
  LASTUPDATE         TIMESTAMP,
  USERID             VARCHAR(40),
  IHEID              VARCHAR(16),                   /* "RAD-49", "PrivateHL7-1" ... */
  CONSTRAINT PK_USERNOTIFY PRIMARY KEY (ID)
);
CREATE INDEX IDX_USERNOTIFY1 ON USERNOTIFY (USERID);
CREATE DESCENDING INDEX IDX_USERNOTIFY2 ON USERNOTIFY (LASTUPDATE);

/* Settings per party; USERID NULL for the defaults. Readers rely on the
   column order USERID, MODULE, NAME, SETTING after the first three. */
CREATE TABLE USERSETTINGS (
  ID                 VARCHAR(40) NOT NULL,
  HASH               VARCHAR(40),
  LASTUPDATE         TIMESTAMP,
  USERID             VARCHAR(40),                   /* NULL = default row */
  MODULE             VARCHAR(32),
  NAME               VARCHAR(128),                  /* display-field keys reach ~70 chars */
  SETTING            VARCHAR(1024),
  CONSTRAINT PK_USERSETTINGS PRIMARY KEY (ID)
);
CREATE INDEX IDX_USERSETTINGS1 ON USERSETTINGS (USERID);
CREATE INDEX IDX_USERSETTINGS2 ON USERSETTINGS (MODULE, NAME);

/* Documents per party or for everyone: e-mail templates and the worklist
   mapping rule. */
CREATE TABLE USERDATA (
  ID                 VARCHAR(40) NOT NULL,
  HASH               VARCHAR(40),
  LASTUPDATE         TIMESTAMP,
  USERID             VARCHAR(40),
  DATATYPE           VARCHAR(16),
  MODULE             VARCHAR(32),                   /* 32: template keys such as "newpatdataemail" exceed 12 */
  NAME               VARCHAR(96),
  DESCRIPTION        VARCHAR(64),
  DATA               BLOB SUB_TYPE 0,
  CONSTRAINT PK_USERDATA PRIMARY KEY (ID),           
  CONSTRAINT UQ_USERDATA UNIQUE (USERID, MODULE, NAME) 
);
CREATE DESCENDING INDEX IDX_USERDATA1 ON USERDATA (LASTUPDATE); /* version-2 upgrade */
CREATE INDEX IDX_USERDATA2 ON USERDATA (USERID);                /* version-2 upgrade */

/* Web and REST sessions. Column 4 holds the client address and is read
   by position. */
CREATE TABLE SESSIONS (
  ID                 VARCHAR(40) NOT NULL,
  HASH               VARCHAR(40),
  LASTUPDATE         TIMESTAMP,
  IPADDRESS          VARCHAR(64),                   
  USERID             VARCHAR(40),
  LOGINTIME          TIMESTAMP,
  LASTACTIVITYTIME   TIMESTAMP,
  VALID              VARCHAR(1),                    /* "T" / "F" */
  CONSTRAINT PK_SESSIONS PRIMARY KEY (ID)
);
CREATE INDEX IDX_SESSIONS1 ON SESSIONS (USERID);
CREATE INDEX IDX_SESSIONS2 ON SESSIONS (LASTUPDATE);

/* ---------------------------------------------------------------------
 3. PACS archive
 --------------------------------------------------------------------- */

/* One row per patient; ID is the server patient ID. Name columns widened
   by the version-2 upgrade and the counts of the version-5 upgrade come
   last, as on upgraded databases. */
CREATE TABLE PATIENTS (
  ID                 VARCHAR(40) NOT NULL,
  HASH               VARCHAR(40),
  LASTUPDATE         TIMESTAMP,
  DICOMDATASET       BLOB SUB_TYPE 0,               /* patient-level dataset, Expl. VR LE, UTF-8 */
  DCM100020          VARCHAR(68),                   /* Patient ID (LO; 68 as PATIENTIDMAP) */
  DCM100021          VARCHAR(68),                   /* Issuer of Patient ID */
  DCM100030          TIMESTAMP,                     /* Patient's Birth Date */
  DCM100032          TIMESTAMP,                     /* Patient's Birth Time */
  DCM100040          VARCHAR(16),                   /* Patient's Sex */
  DCM101040          VARCHAR(64),                   /* Patient's Address */
  DCM102154          VARCHAR(64),                   /* Patient's Telephone Numbers (multi) */
  DCM101010          VARCHAR(4),                    /* Patient's Age */
  DCM101020          DOUBLE PRECISION,              /* Patient's Size */
  DCM101030          DOUBLE PRECISION,              /* Patient's Weight */
  DCM201204          INTEGER DEFAULT 0,             /* Number of Patient Related Instances */
  DCM100010          VARCHAR(68)  CHARACTER SET UTF8 COLLATE UNICODE_CI_AI, /* Patient's Name, version-2 upgrade */
  DCM101001          VARCHAR(253) CHARACTER SET UTF8 COLLATE UNICODE_CI_AI, /* Other Patient Names, version-2 upgrade */
  DCM101005          VARCHAR(68)  CHARACTER SET UTF8 COLLATE UNICODE_CI_AI, /* Patient's Birth Name, version-2 upgrade */
  DCM101060          VARCHAR(68)  CHARACTER SET UTF8 COLLATE UNICODE_CI_AI, /* Mother's Birth Name, version-2 upgrade */
  DCM102297          VARCHAR(68)  CHARACTER SET UTF8 COLLATE UNICODE_CI_AI, /* Responsible Person, version-2 upgrade */
  DCM201200          INTEGER DEFAULT 0,             /* Number of Patient Related Studies, version-5 upgrade */
  DCM201202          INTEGER DEFAULT 0,             /* Number of Patient Related Series, version-5 upgrade */
  CONSTRAINT PK_PATIENTS PRIMARY KEY (ID)
);
CREATE INDEX PATIENTS_DCM100010 ON PATIENTS (DCM100010);   /* version-2 upgrade */
CREATE INDEX PATIENTS_DCM101001 ON PATIENTS (DCM101001);   /* version-2 upgrade */
CREATE INDEX PATIENTS_DCM101005 ON PATIENTS (DCM101005);   /* version-2 upgrade */
CREATE INDEX PATIENTS_DCM101060 ON PATIENTS (DCM101060);   /* version-2 upgrade */
CREATE INDEX PATIENTS_DCM102297 ON PATIENTS (DCM102297);   /* version-2 upgrade */
CREATE INDEX IDX_PATIENTS1 ON PATIENTS (DCM100020);
CREATE INDEX IDX_PATIENTS2 ON PATIENTS (DCM100030);
CREATE INDEX IDX_PATIENTS3 ON PATIENTS (LASTUPDATE);
CREATE INDEX IDX_PATIENTS4 ON PATIENTS (DCM100010, ID);   /* version-22 upgrade: study pages by patient name */


CREATE TABLE PATIENTIDMAP (
  ID                 VARCHAR(40) NOT NULL,
  HASH               VARCHAR(40),
  LASTUPDATE         TIMESTAMP,
  SERVERPATID        VARCHAR(40),
  DICOMHL7PATIENTID  VARCHAR(68),                   /* 68: REST length check */
  DICOMHL7ISSUER     VARCHAR(68),                   /* NULL when no issuer */
  CONSTRAINT PK_PATIENTIDMAP PRIMARY KEY (ID)
);
CREATE INDEX IDX_PATIENTIDMAP1 ON PATIENTIDMAP (SERVERPATID);
CREATE INDEX IDX_PATIENTIDMAP2 ON PATIENTIDMAP (DICOMHL7PATIENTID, DICOMHL7ISSUER);

/* One row per study; columns widened by the version-2 upgrade and the
   counts of the version-7 upgrade come last, as on upgraded databases. */
CREATE TABLE STUDY (
  ID                 VARCHAR(40) NOT NULL,
  HASH               VARCHAR(40),
  LASTUPDATE         TIMESTAMP,
  SERVERPATID        VARCHAR(40),
  DCM20000D          VARCHAR(64),                   /* Study Instance UID */
  DCM080020          TIMESTAMP,                     /* Study Date */
  DCM080030          TIMESTAMP,                     /* Study Time */
  DCM200010          VARCHAR(16),                   /* Study ID */
  DCM080050          VARCHAR(68),                   /* Accession Number (68 as RIS, version-14 upgrade) */
  DCM081030          VARCHAR(64),                   /* Study Description */
  DCM1021B0          VARCHAR(1024),                 /* Additional Patient History */
  DCM080090          VARCHAR(68)  CHARACTER SET UTF8 COLLATE UNICODE_CI_AI, /* Referring Physician, version-2 upgrade */
  DCM081048          VARCHAR(253) CHARACTER SET UTF8 COLLATE UNICODE_CI_AI, /* Physician(s) of Record, version-2 upgrade */
  DCM201208          INTEGER DEFAULT 0,             /* Number of Study Related Instances, version-7 upgrade */
  DCM201206          INTEGER DEFAULT 0,             /* Number of Study Related Series, version-7 upgrade */
  CONSTRAINT PK_STUDY PRIMARY KEY (ID)
);
CREATE INDEX STUDY_DCM080090 ON STUDY (DCM080090);   /* version-2 upgrade */
CREATE INDEX STUDY_DCM081048 ON STUDY (DCM081048);   /* version-2 upgrade */
CREATE INDEX IDX_STUDY1 ON STUDY (SERVERPATID);
CREATE INDEX IDX_STUDY2 ON STUDY (DCM20000D);
CREATE INDEX IDX_STUDY3 ON STUDY (DCM080020);
CREATE INDEX IDX_STUDY4 ON STUDY (LASTUPDATE);
CREATE INDEX IDX_STUDY5 ON STUDY (DCM080050);

/* One row per series; DCM080060 was re-created by the version-2 upgrade,
   PATHID added by the version-9 upgrade. */
CREATE TABLE DICOMSERIES (
  ID                 VARCHAR(40) NOT NULL,
  HASH               VARCHAR(40),
  LASTUPDATE         TIMESTAMP,
  URLPATH            VARCHAR(255),                  /* file-store URL of the series folder, ends "\" */
  PREVIEW            VARCHAR(128),                  /* preview file name, "IMAGE", "SR", media type */
  AETITLE            VARCHAR(16),                   /* calling AE title of the first object */
  DCM20000D          VARCHAR(64),                   /* Study Instance UID */
  DCM20000E          VARCHAR(64),                   /* Series Instance UID */
  DCM080021          TIMESTAMP,                     /* Series Date */
  DCM080031          TIMESTAMP,                     /* Series Time */
  DCM08103E          VARCHAR(64),                   /* Series Description */
  DCM181030          VARCHAR(64),                   /* Protocol Name */
  DCM180015          VARCHAR(16),                   /* Body Part Examined */
  DCM185100          VARCHAR(16),                   /* Patient Position */
  DCM080080          VARCHAR(64),                   /* Institution Name */
  DCM200011          INTEGER,                       /* Series Number */
  DCM081050          VARCHAR(68) CHARACTER SET UTF8 COLLATE UNICODE_CI_AI, /* Performing Physician */
  DCM081010          VARCHAR(16),                   /* Station Name */
  DCM400244          TIMESTAMP,                     /* PPS Start Date */
  DCM400245          TIMESTAMP,                     /* PPS Start Time */
  DCM201209          INTEGER DEFAULT 0,             /* Number of Series Related Instances */
  DCM080060          VARCHAR(20) CHARACTER SET UTF8 COLLATE UNICODE_CI_AI, /* Modality, version-2 upgrade */
  PATHID             VARCHAR(4),                    /* version-9 upgrade: storage path ID, chars 9-12 of URLPATH */
  CONSTRAINT PK_DICOMSERIES PRIMARY KEY (ID)
);
CREATE INDEX IDX_DICOMSERIES1 ON DICOMSERIES (DCM20000E);
CREATE INDEX IDX_DICOMSERIES2 ON DICOMSERIES (DCM20000D);
CREATE INDEX IDX_DICOMSERIES3 ON DICOMSERIES (LASTUPDATE);
CREATE INDEX IDX_DICOMSERIES4 ON DICOMSERIES (DCM080021);
CREATE INDEX IDX_DICOMSERIES5 ON DICOMSERIES (DCM080060);   /* version-2 upgrade */
CREATE INDEX IDX_DICOMSERIESPATHID ON DICOMSERIES (PATHID); /* version-9 upgrade */

/* One row per stored instance; FILENAME must stay column 4 (read by
   position). */
CREATE TABLE DICOMINSTAN (
  ID                 VARCHAR(40) NOT NULL,
  HASH               VARCHAR(40),
  LASTUPDATE         TIMESTAMP,
  FILENAME           VARCHAR(128),                  /* SOP Instance UID + ".dcm" */
  DCM20000E          VARCHAR(64),                   /* Series Instance UID */
  DCM080018          VARCHAR(64),                   /* SOP Instance UID */
  DCM080016          VARCHAR(64),                   /* SOP Class UID */
  DCM200013          INTEGER,                       /* Instance Number */
  DCM280010          INTEGER,                       /* Rows */
  DCM280011          INTEGER,                       /* Columns */
  DCM280100          INTEGER,                       /* Bits Allocated */
  DCM280008          INTEGER,                       /* Number of Frames */
  FILESIZE           BIGINT DEFAULT 0,              /* version-12 upgrade (INTEGER), version-20 upgrade (BIGINT) */
  FILEHASH           VARCHAR(64),                   /* version-20 upgrade: SHA-256 hex of the stored file */
  CONSTRAINT PK_DICOMINSTAN PRIMARY KEY (ID)
);
CREATE INDEX IDX_DICOMINSTAN1 ON DICOMINSTAN (DCM20000E);
CREATE INDEX IDX_DICOMINSTAN2 ON DICOMINSTAN (DCM080018);
CREATE INDEX IDX_DICOMINSTAN3 ON DICOMINSTAN (LASTUPDATE);

/* Storage locations; STORAGETYPE and NAME added by the version-9 upgrade. */
CREATE TABLE FILESTORPATH (
  ID                 VARCHAR(40) NOT NULL,
  HASH               VARCHAR(40),
  LASTUPDATE         TIMESTAMP,
  PATHID             VARCHAR(8),                    /* "0001"...; URLs need exactly 4 chars */
  PATH               VARCHAR(1024),                 /* folder */
  STORAGETYPE        VARCHAR(8),                    /* version-9 upgrade: "", "off", "readonly", "prim", "second" */
  NAME               VARCHAR(32),                   /* version-9 upgrade */
  CONSTRAINT PK_FILESTORPATH PRIMARY KEY (ID)
);
CREATE INDEX IDX_FILESTORPATH1 ON FILESTORPATH (PATHID);

/* ---------------------------------------------------------------------
 4. RIS, procedure-step and hanging-protocol tables: the DICOM object in
    DICOMDATASET, searchable attributes in DCM columns
 --------------------------------------------------------------------- */

/* Visits; SERVERPATID must stay column 4 (copied by position). */
CREATE TABLE VISIT (
  ID                 VARCHAR(40) NOT NULL,
  HASH               VARCHAR(40),
  LASTUPDATE         TIMESTAMP,
  SERVERPATID        VARCHAR(40),
  DICOMDATASET       BLOB SUB_TYPE 0,
  DCM380010          VARCHAR(64),                   /* Admission ID */
  DCM380020          TIMESTAMP,                     /* Admitting Date */
  DCM380021          TIMESTAMP,                     /* Admitting Time */
  DCM380030          TIMESTAMP,                     /* Discharge Date */
  DCM380032          TIMESTAMP,                     /* Discharge Time */
  DCM081080          VARCHAR(64),                   /* Admitting Diagnoses Description */
  DCM080090          VARCHAR(68) CHARACTER SET UTF8 COLLATE UNICODE_CI_AI, /* Referring Physician, version-2 upgrade */
  CONSTRAINT PK_VISIT PRIMARY KEY (ID)
);
CREATE INDEX VISIT_DCM080090 ON VISIT (DCM080090);   /* version-2 upgrade */
CREATE INDEX IDX_VISIT1 ON VISIT (SERVERPATID);
CREATE INDEX IDX_VISIT2 ON VISIT (DCM380010);
CREATE INDEX IDX_VISIT3 ON VISIT (DCM380020);


CREATE TABLE SERVICEPISOD (
  ID                 VARCHAR(40) NOT NULL,
  HASH               VARCHAR(40),
  LASTUPDATE         TIMESTAMP,
  SERVERPATID        VARCHAR(40),
  DICOMDATASET       BLOB SUB_TYPE 0,
  DCM380060          VARCHAR(64),                   /* Service Episode ID */
  DCM380062          VARCHAR(64),                   /* Service Episode Description */
  CONSTRAINT PK_SERVICEPISOD PRIMARY KEY (ID)
);
CREATE INDEX IDX_SERVICEPISOD1 ON SERVICEPISOD (SERVERPATID);
CREATE INDEX IDX_SERVICEPISOD2 ON SERVICEPISOD (DCM380060);

/* Imaging service requests; SERVERPATID must stay column 4 and the
   accession number column 5 (read by position). INPUTDATAID and
   WORKLISTRULEID link a request to the broker input and rule that made it. */
CREATE TABLE IMAGSERVREQU (
  ID                 VARCHAR(40) NOT NULL,
  HASH               VARCHAR(40),
  LASTUPDATE         TIMESTAMP,
  SERVERPATID        VARCHAR(40),
  DCM080050          VARCHAR(68),                   /* Accession Number, version-14 upgrade */
  DICOMDATASET       BLOB SUB_TYPE 0,
  DCM380060          VARCHAR(64),                   /* Service Episode ID */
  DCM402004          TIMESTAMP,                     /* Issue Date of ISR */
  DCM402005          TIMESTAMP,                     /* Issue Time of ISR */
  DCM402016          VARCHAR(64),                   /* Placer Order Number / ISR */
  DCM402017          VARCHAR(64),                   /* Filler Order Number / ISR */
  INPUTDATAID        VARCHAR(40),                   /* WORKLISTINPUTDATA.ID */
  WORKLISTRULEID     VARCHAR(40),                   /* WORKLISTRULE.ID */
  JOBID              VARCHAR(40),                   /* version-6 upgrade */
  CONSTRAINT PK_IMAGSERVREQU PRIMARY KEY (ID)
);
CREATE INDEX IDX_IMAGSERVREQU1 ON IMAGSERVREQU (SERVERPATID);
CREATE INDEX IDX_IMAGSERVREQU2 ON IMAGSERVREQU (DCM080050);
CREATE INDEX IDX_IMAGSERVREQU3 ON IMAGSERVREQU (DCM402016);
CREATE INDEX IDX_IMAGSERVREQU4 ON IMAGSERVREQU (JOBID);          /* version-6 upgrade */
CREATE INDEX IDX_IMAGSERVREQU5 ON IMAGSERVREQU (INPUTDATAID);

/* Requested procedures; DCM080050 widened by the version-14 upgrade,
   DCM401010 re-created by the version-2 upgrade. */
CREATE TABLE REQUESPROCED (
  ID                 VARCHAR(40) NOT NULL,
  HASH               VARCHAR(40),
  LASTUPDATE         TIMESTAMP,
  DICOMDATASET       BLOB SUB_TYPE 0,
  DCM401001          VARCHAR(64),                   /* Requested Procedure ID (SH; 64 generous) */
  DCM080050          VARCHAR(68),                   /* Accession Number, version-14 upgrade */
  DCM380010          VARCHAR(64),                   /* Admission ID */
  DCM20000D          VARCHAR(64),                   /* Study Instance UID */
  DCM080020          TIMESTAMP,                     /* Study Date */
  DCM080030          TIMESTAMP,                     /* Study Time */
  DCM321060          VARCHAR(64),                   /* Requested Procedure Description */
  DCM401010          VARCHAR(253) CHARACTER SET UTF8 COLLATE UNICODE_CI_AI, /* Names of Intended Recipients, version-2 upgrade */
  CONSTRAINT PK_REQUESPROCED PRIMARY KEY (ID)
);
CREATE INDEX REQUESPROCED_DCM401010 ON REQUESPROCED (DCM401010);  /* version-2 upgrade */
CREATE INDEX IDX_REQUESPROCED1 ON REQUESPROCED (DCM401001);
CREATE INDEX IDX_REQUESPROCED2 ON REQUESPROCED (DCM080050);
CREATE INDEX IDX_REQUESPROCED3 ON REQUESPROCED (DCM20000D);


CREATE TABLE SCHEPROCSTEP (
  ID                 VARCHAR(40) NOT NULL,
  HASH               VARCHAR(40),
  LASTUPDATE         TIMESTAMP,
  DICOMDATASET       BLOB SUB_TYPE 0,
  DCM401001          VARCHAR(64),                   /* Requested Procedure ID */
  DCM400100_400009   VARCHAR(64),                   /* Scheduled Procedure Step ID */
  DCM400100_400001   VARCHAR(16),                   /* Scheduled Station AE Title */
  DCM400100_400002   TIMESTAMP,                     /* SPS Start Date */
  DCM400100_400003   TIMESTAMP,                     /* SPS Start Time */
  DCM400100_400004   TIMESTAMP,                     /* SPS End Date */
  DCM400100_400005   TIMESTAMP,                     /* SPS End Time */
  DCM400100_400006   VARCHAR(68) CHARACTER SET UTF8 COLLATE UNICODE_CI_AI, /* Scheduled Performing Physician */
  DCM400100_400007   VARCHAR(64),                   /* SPS Description */
  DCM400100_080060   VARCHAR(16),                   /* Modality */
  DCM400100_400010   VARCHAR(16),                   /* Scheduled Station Name */
  DCM400100_400020   VARCHAR(16),                   /* SPS Status */
  CONSTRAINT PK_SCHEPROCSTEP PRIMARY KEY (ID)
);
CREATE INDEX IDX_SCHEPROCSTEP1 ON SCHEPROCSTEP (DCM401001);
CREATE INDEX IDX_SCHEPROCSTEP2 ON SCHEPROCSTEP (DCM400100_400009);
CREATE INDEX IDX_SCHEPROCSTEP3 ON SCHEPROCSTEP (DCM400100_400002);
CREATE INDEX IDX_SCHEPROCSTEP4 ON SCHEPROCSTEP (DCM400100_400001);

/* Modality performed procedure steps; DCM100010 re-created by the
   version-2 upgrade. */
CREATE TABLE MPPS (
  ID                 VARCHAR(40) NOT NULL,
  HASH               VARCHAR(40),
  LASTUPDATE         TIMESTAMP,
  SERVERPATID        VARCHAR(40),
  DICOMDATASET       BLOB SUB_TYPE 0,
  DCM080018          VARCHAR(64),                   /* SOP Instance UID */
  DCM400252          VARCHAR(16),                   /* PPS Status */
  DCM400270_20000D   VARCHAR(64),                   /* Study Instance UID in Scheduled Step Attributes */
  DCM400270_400009   VARCHAR(64),                   /* SPS ID in Scheduled Step Attributes */
  DCM400241          VARCHAR(16),                   /* Performed Station AE Title */
  DCM400244          TIMESTAMP,                     /* PPS Start Date */
  DCM400245          TIMESTAMP,                     /* PPS Start Time */
  DCM100010          VARCHAR(68) CHARACTER SET UTF8 COLLATE UNICODE_CI_AI, /* Patient's Name, version-2 upgrade */
  CONSTRAINT PK_MPPS PRIMARY KEY (ID)
);
CREATE INDEX MPPS_DCM100010 ON MPPS (DCM100010);          /* version-2 upgrade */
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
  DCM080018          VARCHAR(64),                   /* SOP Instance UID */
  DCM404001          VARCHAR(16),                   /* GP-SPS Status */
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
  DCM080018          VARCHAR(64),                   /* SOP Instance UID */
  DCM404002          VARCHAR(16),                   /* GP-PPS Status */
  CONSTRAINT PK_GPPPS PRIMARY KEY (ID)
);
CREATE INDEX IDX_GPPPS1 ON GPPPS (DCM080018);
CREATE INDEX IDX_GPPPS2 ON GPPPS (SERVERPATID);


CREATE TABLE HANGINPROTOC (
  ID                 VARCHAR(40) NOT NULL,
  HASH               VARCHAR(40),
  LASTUPDATE         TIMESTAMP,
  DICOMDATASET       BLOB SUB_TYPE 0,
  DCM080018          VARCHAR(64),                   /* SOP Instance UID */
  DCM080016          VARCHAR(64),                   /* SOP Class UID */
  DCM720002          VARCHAR(16),                   /* Hanging Protocol Name */
  DCM720006          VARCHAR(16),                   /* Hanging Protocol Level */
  DCM720008          VARCHAR(64),                   /* Hanging Protocol Creator */
  CONSTRAINT PK_HANGINPROTOC PRIMARY KEY (ID)
);
CREATE UNIQUE INDEX IDX_HANGINPROTOC1 ON HANGINPROTOC (DCM080018);  /* a second store of one SOP instance must fail */

/* General appointments: plain rows without a dataset. */
CREATE TABLE PHYSICAPPOIN (
  ID                 VARCHAR(40) NOT NULL,
  HASH               VARCHAR(40),
  LASTUPDATE         TIMESTAMP,
  APPOINTID          VARCHAR(16),                   /* NewShortUniqueID */
  DCM100020          VARCHAR(68),                   /* Patient ID */
  APPOINTSTARTDATE   DATE,
  APPOINTSTARTTIME   TIME,
  APPOINTSTOPDATE    DATE,
  APPOINTSTOPTIME    TIME,
  APPOINTDESCRIPTION VARCHAR(255),
  CONSTRAINT PK_PHYSICAPPOIN PRIMARY KEY (ID)
);
CREATE INDEX IDX_PHYSICAPPOIN1 ON PHYSICAPPOIN (DCM100020);
CREATE INDEX IDX_PHYSICAPPOIN2 ON PHYSICAPPOIN (APPOINTID);

/* ---------------------------------------------------------------------
 5. Worklist broker
 --------------------------------------------------------------------- */

/* Incoming orders before the worklist broker maps them; HL7DATASET added
   by the version-15 upgrade. MESSAGETYPE and DCM100010 are added to
   upgraded databases at the end of the upgrade. */
CREATE TABLE WORKLISTINPUTDATA (
  ID                 VARCHAR(40) NOT NULL,
  HASH               VARCHAR(40),
  LASTUPDATE         TIMESTAMP,
  CREATORID          VARCHAR(40),
  DICOMHL7ID         VARCHAR(68),                   /* Placer Order Number */
  DATATYPE           VARCHAR(16),                   /* "dicom" */
  STATUS             VARCHAR(1),                    /* "n" */
  DICOMDATASET       BLOB SUB_TYPE 0,
  HL7DATASET         BLOB SUB_TYPE 0,               /* version-15 upgrade: HL7 message text */
  MESSAGETYPE        VARCHAR(16),                   /* "add", "addorupdate", "delete" */
  DCM100010          VARCHAR(68) CHARACTER SET UTF8 COLLATE UNICODE_CI_AI, /* Patient's Name */
  CONSTRAINT PK_WORKLISTINPUTDATA PRIMARY KEY (ID)
);
CREATE DESCENDING INDEX IDX_WORKLISTINPUTDATA1 ON WORKLISTINPUTDATA (LASTUPDATE);  /* version-6 upgrade */
CREATE INDEX IDX_WORKLISTINPUTDATA2 ON WORKLISTINPUTDATA (CREATORID);             /* version-6 upgrade */
CREATE INDEX IDX_WORKLISTINPUTDATA3 ON WORKLISTINPUTDATA (DICOMHL7ID);            /* version-6 upgrade */

/* Worklist broker rules. */
CREATE TABLE WORKLISTRULE (
  ID                 VARCHAR(40) NOT NULL,
  HASH               VARCHAR(40),
  LASTUPDATE         TIMESTAMP,
  NAME               VARCHAR(32),
  DESCRIPTION        VARCHAR(127),
  MAPPINGTYPE        VARCHAR(1),                    /* "d" direct, "r" rule */
  STATUS             VARCHAR(1),                    /* "t" running, "f" stopped */
  MODALITYID         VARCHAR(40),
  GROUPID            VARCHAR(40),
  RULE               VARCHAR(255),
  MODALITYTYPE       VARCHAR(12),                   /* version-11 upgrade */
  INCOMINGDATATYPE   VARCHAR(1),                    /* version-17 upgrade */
  USERID             VARCHAR(40),                   /* version-17 upgrade */
  CONSTRAINT PK_WORKLISTRULE PRIMARY KEY (ID)
);

/* One row per (rule, input row). The version-6 upgrade named the date
   column LASTWORKLISTRULEIDDATE; upgraded databases rename it at the end
   of the upgrade. */
CREATE TABLE WORKLISTSTATUS (
  ID                 VARCHAR(40) NOT NULL,
  HASH               VARCHAR(40),
  LASTUPDATE         TIMESTAMP,
  WORKLISTRULEID     VARCHAR(40),
  WORKLISTDATAID     VARCHAR(40),
  LASTWORKLISTDATE   TIMESTAMP,
  WORKLISTDATASTATUS VARCHAR(1),                    /* "s","r","f","n","d" */
  CONSTRAINT PK_WORKLISTSTATUS PRIMARY KEY (ID)
);
CREATE DESCENDING INDEX IDX_WORKLISTSTATUS1 ON WORKLISTSTATUS (LASTUPDATE);  /* version-6 upgrade */
CREATE INDEX IDX_WWORKLISTSTATUS2 ON WORKLISTSTATUS (WORKLISTRULEID);        /* version-6 upgrade */
CREATE INDEX IDX_WORKLISTSTATUS3 ON WORKLISTSTATUS (WORKLISTDATAID);         /* version-6 upgrade */

/* ---------------------------------------------------------------------
 6. Auto routing
 --------------------------------------------------------------------- */

/* Auto-routing rules. */
CREATE TABLE ROUTING (
  ID                 VARCHAR(40) NOT NULL,
  HASH               VARCHAR(40),
  LASTUPDATE         TIMESTAMP,
  NAME               VARCHAR(64),
  DESCRIPTION        VARCHAR(255),
  RECEIVER           VARCHAR(40),                   /* USERS.ID */
  STATUS             VARCHAR(1),                    /* "t" running, "f" stopped */
  ENHANCED           VARCHAR(12),                   /* version-3/4 upgrades: "", "all", "prior" or a tag */
  RULE               VARCHAR(1024),                 /* TRoutingRule text */
  RETRYMINUTES       INTEGER,                       /* version-2 upgrade */
  FROMBEGIN          VARCHAR(1),                    /* version-18 upgrade */
  STORECOMMIT        VARCHAR(1),                    /* version-18 upgrade */
  CONSTRAINT PK_ROUTING PRIMARY KEY (ID)
);
CREATE DESCENDING INDEX IDX_ROUTING1 ON ROUTING (LASTUPDATE);

/* One row per series a routing job handled. */
CREATE TABLE ROUTINGSTATUS (
  ID                 VARCHAR(40) NOT NULL,
  HASH               VARCHAR(40),
  LASTUPDATE         TIMESTAMP,
  ROUTEID            VARCHAR(40),
  LASTSERIESUID      VARCHAR(68),
  LASTSERIESDATE     TIMESTAMP,
  LASTSERIESSTATUS   CHAR(1),                       /* "s","r","f","n","d" */
  INSTANCECOUNT      INTEGER,                       /* version-8 upgrade */
  CONSTRAINT PK_ROUTINGSTATUS PRIMARY KEY (ID)
);
CREATE INDEX IDX_ROUTINGSTATUS1 ON ROUTINGSTATUS (ROUTEID);
CREATE DESCENDING INDEX IDX_ROUTINGSTATUS2 ON ROUTINGSTATUS (LASTUPDATE);      /* version-4 upgrade */

/* ---------------------------------------------------------------------
 7. Access log, statistics, dose
 --------------------------------------------------------------------- */

/* Access log; columns 4 to 11 are filled by position, in this order. */
CREATE TABLE ACCESSLIST (
  ID                 VARCHAR(40) NOT NULL,
  HASH               VARCHAR(40),
  LASTUPDATE         TIMESTAMP,
  USERID             VARCHAR(40),
  USERIPADR          VARCHAR(64),
  SERVERPATID        VARCHAR(40),
  DCM20000E          VARCHAR(64),                   /* Series Instance UID (or object UID) */
  ACCESSDATE         TIMESTAMP,
  MODULE             VARCHAR(32),                   /* "dicom","pacs","ris","rest","hl7",... */
  SUBMODULE          VARCHAR(32),                   /* "store","find","main",... */
  ACCESSTYPE         INTEGER,                       /* 1 create, 2 delete, 3 read, 4 write */
  CONSTRAINT PK_ACCESSLIST PRIMARY KEY (ID)
);
CREATE DESCENDING INDEX IDX_ACCESSLIST1 ON ACCESSLIST (ACCESSDATE);
CREATE INDEX IDX_ACCESSLIST2 ON ACCESSLIST (USERID);
CREATE INDEX IDX_ACCESSLIST3 ON ACCESSLIST (SERVERPATID);
CREATE INDEX IDX_ACCESSLIST4 ON ACCESSLIST (LASTUPDATE);

/* Counts per study date and AE title. */
CREATE TABLE STATISTICPACS (
  ID                 VARCHAR(40) NOT NULL,
  HASH               VARCHAR(40),
  LASTUPDATE         TIMESTAMP,
  DATADATE           TIMESTAMP,
  AETITLE            VARCHAR(32),
  PATCOUNT           INTEGER DEFAULT 0,
  STUDYCOUNT         INTEGER DEFAULT 0,
  SERIESCOUNT        INTEGER DEFAULT 0,
  INSTANCECOUNT      INTEGER DEFAULT 0,
  FILESIZE           BIGINT DEFAULT 0,
  CONSTRAINT PK_STATISTICPACS PRIMARY KEY (ID)
);
CREATE DESCENDING INDEX IDX_STATISTICPACS1 ON STATISTICPACS (LASTUPDATE);  /* version-12 upgrade */
CREATE INDEX IDX_STATISTICPACS2 ON STATISTICPACS (AETITLE);                /* version-12 upgrade */
CREATE DESCENDING INDEX IDX_STATISTICPACS3 ON STATISTICPACS (DATADATE);    /* version-12 upgrade */
CREATE INDEX IDX_STATISTICPACS4 ON STATISTICPACS (DATADATE);               /* version-12 upgrade */

/* Dose per DX/CR study. */
CREATE TABLE RADIATIONEXPOSURE (
  ID                 VARCHAR(40) NOT NULL,
  HASH               VARCHAR(40),
  LASTUPDATE         TIMESTAMP,
  DCM20000D          VARCHAR(68),
  LASTUPDATEOFSTUDY  TIMESTAMP,
  DCM181030          VARCHAR(68),
  DOSEPRODUCT        DOUBLE PRECISION,
  CONSTRAINT PK_RADIATIONEXPOSURE PRIMARY KEY (ID)
);
CREATE DESCENDING INDEX IDX_RADIATIONEXPOSURE1 ON RADIATIONEXPOSURE (LASTUPDATE);  /* version-16 upgrade */
CREATE INDEX IDX_RADIATIONEXPOSURE2 ON RADIATIONEXPOSURE (DCM20000D);

/* ---------------------------------------------------------------------
 8. Saved queries, context groups, patient portal
 --------------------------------------------------------------------- */

/* Saved PACS queries. */
CREATE TABLE PACSQUERYSHORTCUTS (
  ID                 VARCHAR(40) NOT NULL,
  HASH               VARCHAR(40),
  LASTUPDATE         TIMESTAMP,
  NAME               VARCHAR(32),
  DESCRIPTION        VARCHAR(127),
  ORDERBY            VARCHAR(16),
  RULE               VARCHAR(255),
  CONSTRAINT PK_PACSQUERYSHORTCUTS PRIMARY KEY (ID)
);

/* Coded values for select boxes; items and maps refer to the group by
   GROUPID. */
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
  TAG                VARCHAR(8),                    /* 8 upper-case hex digits */
  TAGNAME            VARCHAR(128),
  CONSTRAINT PK_CONTEXTGROUPMAP PRIMARY KEY (ID)
);
CREATE INDEX IDX_CONTEXTGROUPMAP1 ON CONTEXTGROUPMAP (TAG);
CREATE INDEX IDX_CONTEXTGROUPMAP2 ON CONTEXTGROUPMAP (GROUPID);

/* Patient portal invitations. */
CREATE TABLE PATIENTINVITATION (
  ID                 VARCHAR(40) NOT NULL,
  HASH               VARCHAR(40),
  LASTUPDATE         TIMESTAMP,
  SERVERPATID        VARCHAR(40),
  USERID             VARCHAR(40),
  PHYSICIANID        VARCHAR(40),
  STATUS             VARCHAR(16),                   /* "Created","Invited","LockedIn","UploadedData" */
  PASSWORDCHANGED    VARCHAR(1),
  CONSTRAINT PK_PATIENTINVITATION PRIMARY KEY (ID)
);
CREATE INDEX IDX_PATIENTINVITATION1 ON PATIENTINVITATION (LASTUPDATE);            /* version-4 upgrade */
CREATE DESCENDING INDEX IDX_PATIENTINVITATION2 ON PATIENTINVITATION (LASTUPDATE); /* version-4 upgrade */
CREATE INDEX IDX_PATIENTINVITATION3 ON PATIENTINVITATION (USERID);                /* version-4 upgrade */
CREATE INDEX IDX_PATIENTINVITATION4 ON PATIENTINVITATION (SERVERPATID);           /* version-8 upgrade */

/* ---------------------------------------------------------------------
 9. Maintenance procedure: recomputes the selectivity of every user index
    (called when the series indices report none).
 --------------------------------------------------------------------- */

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

SET TERM ; ^
)sql";

// The parts of one counting trigger, which CountingTriggerScripts joins into a full statement.
// Each trigger moves the counters of the rows above the one written: an instance changes its
// series, study and patient, a series its study and patient, a study its patient. Storing one
// instance in a series whose counter is NULL sets DCM201209 to 0 + 1 = 1 and adds 1 to DCM201208
// of the study and DCM201204 of the patient. TDeferredCounts::Flush repeats the same look-ups and
// columns for deferred inserts, so a change to an insert trigger has to be made there too.
struct TCountingTrigger {
  // Written into the script without quotes, so Firebird stores it in upper case: IncInstanceCount
  // becomes INCINSTANCECOUNT. kDeferringTriggersQuery looks for the three insert triggers under
  // those upper-case names; if one is renamed here alone, the query no longer reaches three. ALTER
  // TRIGGER also finds the trigger of an existing database by this name, so a new name would have
  // nothing to alter there.
  const char* Name;
  // Used for CREATE TRIGGER only; an altered trigger stays on the table it was created for, so a
  // new value here does not move the trigger of an existing database. For the insert triggers, the
  // tables must be those for which TDeferredCounts::Counts answers true. With the context variable
  // set, the trigger steps aside, and an insert into a table unknown to TDeferredCounts would then
  // be counted by nobody.
  const char* Table;
  // Goes into the trigger header as it stands and must fit the body: the insert bodies read the
  // new row through NEW, the delete bodies read the vanishing row through OLD. Firebird offers no
  // OLD in an insert trigger and no NEW in a delete trigger, so a mismatch makes the statement
  // fail.
  const char* Event;  // "INSERT" or "DELETE"
  // Must end in END without a terminator, since the "^" is added when the script is built, and
  // must not contain "^" itself, which would cut the statement there. Semicolons inside are fine.
  // The look-ups start at the nearest parent and join upwards with LEFT JOIN, so an instance whose
  // series has no study row still counts in its series. A parent that is not found leaves its
  // variable NULL, and an UPDATE with "ID = NULL" changes no row and raises no error.
  const char* Body;   // from the declarations to the final END
};

// The counters change in place ("x = x + 1"), so concurrent stores cannot
// lose a count by reading an old value. A conflict with a concurrent
// transaction is not caught here: it fails the row write, and the writer's
// retry repeats it, which keeps the counts exact. Decrements stop at 0.
// The insert triggers leave the inserts of a transaction that set
// kDeferredCountsVariable to its writer, which adds them itself
// (TDeferredCounts).
constexpr TCountingTrigger kTriggers[] = {
    {"IncInstanceCount", "DICOMINSTAN", "INSERT",
     R"sql(  DECLARE VARIABLE SERIESID VARCHAR(40);
  DECLARE VARIABLE STUDYID VARCHAR(40);
  DECLARE VARIABLE PATID VARCHAR(40);
BEGIN
  IF (RDB$GET_CONTEXT('USER_TRANSACTION', 'DEFERRED_COUNTS') IS NOT NULL) THEN EXIT;
  SELECT FIRST 1 SE.ID, ST.ID, P.ID
    FROM DICOMSERIES SE
    LEFT JOIN STUDY ST ON (ST.DCM20000D = SE.DCM20000D)
    LEFT JOIN PATIENTS P ON (P.ID = ST.SERVERPATID)
    WHERE SE.DCM20000E = NEW.DCM20000E
    INTO :SERIESID, :STUDYID, :PATID;
  UPDATE DICOMSERIES SET DCM201209 = COALESCE(DCM201209, 0) + 1 WHERE ID = :SERIESID;
  UPDATE STUDY SET DCM201208 = COALESCE(DCM201208, 0) + 1 WHERE ID = :STUDYID;
  UPDATE PATIENTS SET DCM201204 = COALESCE(DCM201204, 0) + 1 WHERE ID = :PATID;
END)sql"},
    {"IncSeriesCount", "DICOMSERIES", "INSERT",
     R"sql(  DECLARE VARIABLE STUDYID VARCHAR(40);
  DECLARE VARIABLE PATID VARCHAR(40);
BEGIN
  IF (RDB$GET_CONTEXT('USER_TRANSACTION', 'DEFERRED_COUNTS') IS NOT NULL) THEN EXIT;
  SELECT FIRST 1 ST.ID, P.ID
    FROM STUDY ST
    LEFT JOIN PATIENTS P ON (P.ID = ST.SERVERPATID)
    WHERE ST.DCM20000D = NEW.DCM20000D
    INTO :STUDYID, :PATID;
  UPDATE STUDY SET DCM201206 = COALESCE(DCM201206, 0) + 1 WHERE ID = :STUDYID;
  UPDATE PATIENTS SET DCM201202 = COALESCE(DCM201202, 0) + 1 WHERE ID = :PATID;
END)sql"},
    {"IncStudyCount", "STUDY", "INSERT",
     R"sql(BEGIN
  IF (RDB$GET_CONTEXT('USER_TRANSACTION', 'DEFERRED_COUNTS') IS NOT NULL) THEN EXIT;
  UPDATE PATIENTS SET DCM201200 = COALESCE(DCM201200, 0) + 1 WHERE ID = NEW.SERVERPATID;
END)sql"},
    {"DecInstanceCount", "DICOMINSTAN", "DELETE",
     R"sql(  DECLARE VARIABLE SERIESID VARCHAR(40);
  DECLARE VARIABLE STUDYID VARCHAR(40);
  DECLARE VARIABLE PATID VARCHAR(40);
BEGIN
  SELECT FIRST 1 SE.ID, ST.ID, P.ID
    FROM DICOMSERIES SE
    LEFT JOIN STUDY ST ON (ST.DCM20000D = SE.DCM20000D)
    LEFT JOIN PATIENTS P ON (P.ID = ST.SERVERPATID)
    WHERE SE.DCM20000E = OLD.DCM20000E
    INTO :SERIESID, :STUDYID, :PATID;
  UPDATE DICOMSERIES SET DCM201209 = MAXVALUE(COALESCE(DCM201209, 0) - 1, 0) WHERE ID = :SERIESID;
  UPDATE STUDY SET DCM201208 = MAXVALUE(COALESCE(DCM201208, 0) - 1, 0) WHERE ID = :STUDYID;
  UPDATE PATIENTS SET DCM201204 = MAXVALUE(COALESCE(DCM201204, 0) - 1, 0) WHERE ID = :PATID;
END)sql"},
    {"DecSeriesCount", "DICOMSERIES", "DELETE",
     R"sql(  DECLARE VARIABLE STUDYID VARCHAR(40);
  DECLARE VARIABLE PATID VARCHAR(40);
BEGIN
  SELECT FIRST 1 ST.ID, P.ID
    FROM STUDY ST
    LEFT JOIN PATIENTS P ON (P.ID = ST.SERVERPATID)
    WHERE ST.DCM20000D = OLD.DCM20000D
    INTO :STUDYID, :PATID;
  UPDATE STUDY SET DCM201206 = MAXVALUE(COALESCE(DCM201206, 0) - 1, 0) WHERE ID = :STUDYID;
  UPDATE PATIENTS SET DCM201202 = MAXVALUE(COALESCE(DCM201202, 0) - 1, 0) WHERE ID = :PATID;
END)sql"},
    {"DecStudyCount", "STUDY", "DELETE",
     R"sql(BEGIN
  UPDATE PATIENTS SET DCM201200 = MAXVALUE(COALESCE(DCM201200, 0) - 1, 0) WHERE ID = OLD.SERVERPATID;
END)sql"},
};

}  // namespace

// Returns the table script as one text with several statements, including the stored procedure
// between its own SET TERM lines. The caller therefore has to split it by the terminator currently
// in force, not simply at each semicolon. The text assumes an empty database: its CREATE
// statements have no "if not exists" form, so running it where one of the tables is already
// present fails at that table.
const std::string& CreationDdlScript() {
  // Built from the literal at the first call and kept until the program ends. The language runs
  // this initialisation once even when several threads arrive together, so no lock is needed.
  // Later calls cost nothing, although the text is long.
  static const std::string script(kCreationDdl);
  // Handed out by reference, so every caller shares the one text. It is const; a caller that wants
  // to adapt the script, for instance for another collation, has to work on a copy.
  return script;
}

// Reads the names out of the script by searching for the start of each CREATE TABLE statement, not
// by parsing SQL. This works as long as the script keeps its layout: the statement begins in the
// first column, with single blanks between the words and the name on the same line. The names are
// returned as the script writes them, so they are upper-case only because the script is. The list
// also holds the tables that are not replicated, such as SYS_DB_VERSION and SYS_LOCAL_STORAGE; a
// caller that wants replicated tables has to leave those out itself.
std::vector<std::string> CreatedTableNames() {
  std::vector<std::string> names;
  // A reference, not a copy. The positions found below belong to this text, which does not change
  // while the loop runs.
  const std::string& script = CreationDdlScript();
  // The leading newline ties the match to the start of a line, so the same words in the middle of
  // a comment line or after an indent are not taken for a table. It also means that a statement at
  // the very first character of the script would be missed; the script opens with a comment block,
  // so this does not arise. Forms with a word in between, such as CREATE GLOBAL TEMPORARY TABLE,
  // do not match either.
  constexpr std::string_view kCreate = "\nCREATE TABLE ";
  // Searching on from at + 1 steps past the newline of the current match, so the same statement is
  // not found twice. No statement can be skipped this way, because the next match needs a newline
  // of its own further on. The loop ends when find answers npos; a script without tables would
  // give an empty list.
  for (std::size_t at = script.find(kCreate); at != std::string::npos; at = script.find(kCreate, at + 1)) {
    // The pattern is 14 characters long, its newline included, so for a match at position 100 the
    // name begins at 114.
    const std::size_t start = at + kCreate.size();
    // The name ends at the first blank, opening bracket or line end, whichever comes first: "USERS
    // (", "USERS(" and "USERS" alone on its line all give "USERS". A tab is not among the
    // delimiters and would become part of the name, and a quoted name would keep its quotes.
    const std::size_t end = script.find_first_of(" (\n", start);
    // If no delimiter followed, end would be npos and the length a huge number; substr then takes
    // everything up to the end of the script instead of failing. In the script as it stands, each
    // name is followed by " (", so the length is that of the name: 5 for USERS.
    names.push_back(script.substr(start, end - start));
  }
  // The names stand in the order in which the script creates the tables, from SYS_DB_VERSION to
  // PATIENTINVITATION. The script declares no foreign keys, so this order carries no dependency
  // between the tables.
  return names;
}

// Builds one script per row of kTriggers, so that each can be run and can fail by itself. Creating
// and altering differ in the first line of the statement only; the header and the body come from
// the same fields, which is why a fresh database and an upgraded one end with the same triggers.
// The caller has to choose the form that fits the database: CREATE TRIGGER fails when the trigger
// is already there, ALTER TRIGGER when it is not.
std::vector<std::string> CountingTriggerScripts(bool alter) {
  std::vector<std::string> scripts;
  // Keeps the order of the array: the three insert triggers first, then the three delete triggers.
  // No trigger refers to another, so the scripts do not depend on this order. They do depend on
  // the tables: a body names the parent tables it updates, which must exist when the trigger is
  // created.
  for (const TCountingTrigger& trigger : kTriggers) {
    // Still closed by ";", the terminator in force when the script begins. From the next line on
    // only "^" ends a statement, so the semicolons inside the body no longer cut the trigger into
    // pieces. SET TERM is a command of the script tool, not of the database engine, so the text
    // has to go through a reader that knows it, such as isql.
    std::string script = "SET TERM ^;\n";
    // The altering form is for a database that already has the triggers, for instance one whose
    // insert triggers do not yet test DEFERRED_COUNTS. Altering replaces the header and body in
    // one statement, so there is no moment between a drop and a create in which inserts would go
    // uncounted.
    if (alter) {
      // No table is named here because ALTER TRIGGER has no FOR clause. The line gives, for
      // example, "ALTER TRIGGER IncStudyCount", and the header line added below follows it
      // directly.
      script += std::string("ALTER TRIGGER ") + trigger.Name + "\n";
    } else {
      // Gives, for example, "CREATE TRIGGER IncStudyCount FOR STUDY". The FOR clause has to come
      // before the ACTIVE part, so it is written here and not with the common header below.
      script += std::string("CREATE TRIGGER ") + trigger.Name + " FOR " + trigger.Table + "\n";
    }
    // The trigger runs before its row is written or removed. That makes no difference to the
    // result, because the bodies add or subtract 1 and do not count the child rows; a body that
    // used COUNT(*) would be off by one here. The delete bodies find the study and patient through
    // the series row, so when a whole series goes, its instances have to be deleted before it:
    // once the series row is gone, the look-up finds nothing and the counts of the study and
    // patient stay as they are.
    script += std::string("ACTIVE BEFORE ") + trigger.Event + " POSITION 0\nAS\n" + trigger.Body + "^\n";
    // Puts ";" back as the terminator, and is itself closed by "^", which is still in force at
    // this point. Each script thus leaves the terminator as it found it, and the next one can
    // begin with "SET TERM ^;" again. Without this line, a reader that goes on with the same
    // setting would not see the semicolon that closes the following script's first line.
    script += "SET TERM ;^";
    // Moved because the text is not needed again: script is local to one pass of the loop, and the
    // next trigger starts with a new string.
    scripts.push_back(std::move(script));
  }
  // One entry per trigger, six in all. To bring a database fully up to date the caller has to run
  // them all: with only some insert triggers redefined, kDeferringTriggersQuery counts fewer than
  // three. A writer that set the context variable regardless would then have its inserts counted
  // twice, once by a trigger that does not test the variable and once by TDeferredCounts.
  return scripts;
}

}  // namespace archive::detail

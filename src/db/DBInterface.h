#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "db/CommonDBInterface.h"
#include "db/DataChangeReceiver.h"
#include "db/KeyHolds.h"
#include "db/LocalDatabase.h"
#include "db/ReadKeys.h"
#include "db/RepDataset.h"
#include "dicom/data/PatientID.h"

/// How a DICOM node proves who it is; the numbers are stored in
/// USERS.DICOMAUTHTYPE.
enum TDicomAuthenticationType { datDicom, datUserName, datUserPass, datKerberos, datSaml, datNone };

/// Display names of the authentication types, by value.
inline constexpr std::array<std::string_view, 6> kDicomAuthenticationTypeNames = {
    "Dicom", "Name", "Name and Password", "Kerberos", "Saml", "None"};

/// Access types of the access log, stored in ACCESSLIST.ACCESSTYPE.
enum TAccessType { atCreate = 1, atDelete = 2, atRead = 3, atWrite = 4 };

/// Display name of an access type ("Create", "Delete", "Read", "Write"); an
/// empty text for any other number.
std::string_view AccessTypeName(std::int32_t accessType);

/// The SHA-1 digest of the text's bytes as 40 upper-case hexadecimal digits.
/// Password digests are SHA1Hex(salt + password).
std::string SHA1Hex(std::string_view text);

/// The columns of a party (a USERS row) and its per-node options, as the
/// party administration, the DICOM association check and the HL7 header
/// check hand them to AddUser and UpdateUser.
struct TUserDetails {
  std::string LoginName;
  /// Plain text; stored only as a salted digest. UpdateUser keeps the
  /// stored digest when it is empty.
  std::string Password;
  std::string RealName;
  std::string Address;
  std::string TelephoneNumbers;
  std::string Email;
  std::string AETitle;
  std::string IPAddress;
  std::string IPPort;
  bool UseTLS = false;
  std::string Modality;
  std::string RoleID;
  /// A stored party-kind name (UserTypeName).
  std::string UserType;
  std::string HL7SendApplication;
  std::string HL7SendFacility;
  std::int32_t DicomAuthType = datDicom;
  bool UseInRIS = false;
  /// Per-node options, kept as "extuser" settings of the party.
  bool PacsStoreOverride = false;
  bool MwlReplaceDate = false;
  bool MwlAddStudyUID = false;
  bool SendStorageCommitOnSame = false;
  bool UseCallingAETInMWL = false;
  std::string ForceCharacterSet;
  std::string PrefSendTransferSyntax;
  std::string IssuerOfPatID;
  /// 0 disabled, 1 active, 2 pending.
  std::int32_t Status = 1;
};

/// The name under which writes of the relation count columns (DCM2012xx of
/// the patient, study and series rows) are watched (WatchTableWrites), apart
/// from the writes of their tables' other columns. The counting triggers
/// change them with every row of the tables below.
inline constexpr std::string_view kRelationCountsWatch = "DCM2012";

class TDBInterface;
struct TAccessEntry;

/// Keys of the find-or-create holds (TDBInterface::HoldKeys) that every
/// writer creating or removing patients takes: one per ID pair of the
/// patient, and one for an existing patient row whose dependent rows are
/// added or checked. Writers that may find a patient by name and birth
/// date hold that pair, and a study or series row is held by its UID.
std::string PatientHoldKey(const TDICOMPatID& id);
std::string PatientRowHoldKey(const std::string& serverPatId);
std::string PatientNameHoldKey(const std::string& name, const std::string& birthDate);
std::string StudyHoldKey(const std::string& studyUid);
std::string SeriesHoldKey(const std::string& seriesUid);

/// The row writes of one unit of work, such as everything one stored
/// object adds: written in one transaction through the replication front,
/// all or none, with one push to the peers, and announced to the user
/// notifier only after the commit. Rows are written in the order given.
class TWriteUnit {
 public:
  explicit TWriteUnit(TDBInterface& db) : db_(&db) {}

  /// A new row; a row whose ID is not 40 characters long gets one, which
  /// the caller reads from item 0 after the commit. The row is not owned
  /// and must live until the unit is committed.
  void Insert(std::string_view table, TRepDataset& row);
  /// A new row the unit owns; answers it.
  TRepDataset& Insert(std::string_view table, std::unique_ptr<TRepDataset> row);
  /// Overwrites the row with the same ID, except the `keptColumns`
  /// (lower-case names), which keep their stored values.
  void Update(std::string_view table, TRepDataset& row, std::vector<std::string> keptColumns = {});
  /// Deletes the row with this ID, leaving its tombstone; a row that is
  /// gone already is no failure. The delete is announced when the unit is
  /// committed, before it is written (handlers read the row while they are
  /// told, as with TDBInterface::DeleteDataset).
  void Delete(std::string_view table, const std::string& id);
  /// Sets the relation counts of the rows that `key` names to what the
  /// rows hold when the unit is written, in the unit's transaction
  /// (TUnitWrite::TKind::Recount): "Patients" and a patient's row ID for
  /// its counts. For writers that move rows between patients, which no
  /// counting trigger sees: the counts change in the same commit as the
  /// rows they count. Nothing is replicated for it (peers recount what
  /// they receive).
  void Recount(std::string_view table, const std::string& key);
  bool Empty() const { return writes_.empty(); }
  /// True when the unit inserts a row of the table with that ID.
  bool Inserts(std::string_view table, const std::string& id) const;

  /// Writes the unit. True when committed and handed to the peers. After
  /// false, Stored() tells whether the rows reached the local database
  /// anyway (only the push failed).
  [[nodiscard]] bool Commit();
  /// Commit for a caller whose rows count as written once the local
  /// database holds them: true also when only the hand-over to the peers
  /// failed, as the peers catch up from the stored rows.
  [[nodiscard]] bool CommitLocally() { return Commit() || Stored(); }
  /// Like Commit, but units that other threads commit this way at the same
  /// moment share one transaction and one push to the peers: the thread
  /// that comes first writes the units waiting then (up to kMaxGroupUnits),
  /// the others wait for it and get their own unit's answer. When the
  /// shared transaction fails, each unit is written alone, so that a unit
  /// the database refuses fails by itself. A unit that deletes rows is
  /// always written alone.
  [[nodiscard]] bool CommitInGroup();
  static constexpr std::size_t kMaxGroupUnits = 64;
  bool Stored() const { return stored_; }
  /// The unit's inserted rows, by table, in order: for undoing them.
  std::vector<std::pair<std::string, std::string>> InsertedRows() const;

 private:
  friend class TDBInterface;
  TDBInterface* db_;
  std::vector<TUnitWrite> writes_;
  std::vector<TRepDataset*> rows_;
  std::vector<std::unique_ptr<TRepDataset>> owned_;
  bool stored_ = false;
  // The answer of a unit committed in a group, set by the writing thread
  // under the group's mutex.
  bool groupDone_ = false;
  bool groupWritten_ = false;

  bool DeletesRows() const;
  void Announce() const;
  // Writes the units in one transaction, else each alone; sets their answers.
  static void WriteGroup(TDBInterface& db, const std::vector<TWriteUnit*>& units);
  // Writes two or more units in one transaction; true (answers set) when
  // their rows reached the local database, false (answers untouched) when
  // none did.
  static bool WriteTogether(TDBInterface& db, const std::vector<TWriteUnit*>& units);
};

/// The rows of an object that the storing path has already answered
/// (its file and a flushed redo record stand for them), handed to
/// TDBInterface::DeferCommit for the committer thread to write.
class TDeferredUnit {
 public:
  virtual ~TDeferredUnit() = default;
  /// The rows. They must not delete rows (such a unit is written alone).
  virtual TWriteUnit& Unit() = 0;
  /// The bytes the unit stands for, counted against the backlog bound.
  virtual std::int64_t Bytes() const = 0;
  /// The keys of every row the unit writes or changes (through the
  /// counting triggers too): a keyed read (TKeyedRead) waits for the unit
  /// only when it shares one. A unit without keys is waited for by every
  /// read.
  virtual TReadKeys ReadKeys() const { return {}; }
  /// Units with the same key are written by the same committer, in the
  /// order handed over, and never by two transactions at once; the storing
  /// path gives the server patient, whose counters its rows change.
  virtual std::string CommitOrderKey() const { return {}; }
  /// Runs on the committer thread once the rows are committed and every
  /// reader waiting for them has been let go. A unit dropped without
  /// commit (a stop with the database away) is destroyed without it: its
  /// redo record must then stay for the recovery of the next start.
  virtual void Committed() = 0;
};

/// Bounds and durations of the committer (TDBInterface::StartDeferredCommits).
struct TDeferredCommitSettings {
  /// Most units one transaction writes.
  std::size_t maxPerCommit = 64;
  /// Committer threads, each writing the units of its share of the
  /// commit-order keys in transactions of its own: the disk takes the
  /// synchronous page writes of several commits at once.
  std::size_t committers = 4;
  /// How long the first unit waits for more before its transaction starts;
  /// a transaction running meanwhile gathers more anyway. A reader waiting
  /// at the barrier, or a hold of keys, ends the wait. The units of one
  /// transaction share its fixed synchronous page writes (about ten with
  /// forced writes): alone, an object costs all ten; eight together cost
  /// about two each. 40 ms gathers several even from one association and
  /// keeps an object's rows within about 50 ms of its answer.
  std::chrono::milliseconds gather{40};
  /// The backlog beyond which DeferredBacklogFull answers true: units
  /// waiting, the bytes they stand for, the age of the oldest.
  std::size_t backlogObjects = 5000;
  std::int64_t backlogBytes = std::int64_t{4096} << 20;
  std::chrono::milliseconds backlogAge{300000};
  /// Back-off after a failed commit: from `firstRetry`, doubled up to
  /// `maxRetry`.
  std::chrono::milliseconds firstRetry{100};
  std::chrono::milliseconds maxRetry{5000};
  /// A failing commit is logged at most once per interval.
  std::chrono::milliseconds failureLogInterval{60000};
  /// Longest a reader waits for the units acknowledged before it began; a
  /// reader that waited that long is logged and goes on.
  std::chrono::milliseconds readWait{30000};
};

/// When the index statistics of the archive's tables (patients, studies,
/// series, instances) are computed again while the server runs
/// (TDBInterface::RefreshIndexStatistics). A new database has none, and
/// statements are planned from the statistics of the moment they are
/// prepared: an archive that fills up from empty would otherwise run on
/// plans made for empty tables until the next start.
struct TIndexStatisticsSettings {
  /// A table's statistics are computed again once it has grown to this
  /// many times the rows it held at their last computation.
  double growthFactor = 2.0;
  /// Tables of at most this many rows keep the statistics they have. The
  /// statistics of a small table are cheap to compute, and a table without
  /// any is planned as if it were empty: the look-up of one object by its
  /// UID would then read every study of a young archive of a few thousand
  /// patients. So only empty tables wait.
  std::int64_t minRows = 0;
  /// How often the keeper thread (StartIndexStatistics) looks.
  std::chrono::milliseconds interval{60000};
  /// How often it looks while a table has never had statistics: a new
  /// archive's first rows get theirs within seconds, before thousands of
  /// objects are looked up through plans made for empty tables.
  std::chrono::milliseconds firstInterval{2000};
};

/// The one object through which the server reaches its database: row
/// writes through the replication front, announced to the user notifier;
/// the generic queries of the local database; parties, logins and user
/// settings; the patient-ID map and maintenance statements; the access-log
/// row; and three sections with which the storing path serialises its
/// find-or-create steps.
///
/// Any thread may call any operation at any time; each query takes its own
/// pooled connection. Rows handed out belong to the caller. A query that
/// fails, also one made while the database is not connected, raises
/// ELocalDBException: an empty result, nullptr or false means that nothing
/// matched. Row writes answer false instead.
class TDBInterface : public TCommonDBInterface {
 public:
  /// Most rows one look-up of parties, settings or map rows reads.
  static constexpr int kMaxRows = 10000;

  explicit TDBInterface(const TReplicationFrontFactory& makeFront);
  ~TDBInterface() override;

  /// The receiver of data changes (not owned; nullptr: none). Set while
  /// the server starts, cleared before the notifier goes.
  void SetUserNotifier(TDataChangeReceiver* notifier);

  // --- Row writes --------------------------------------------------------

  /// Inserts the row through the replication front; a row whose ID is not
  /// 40 characters long gets a new one, which the caller reads from item 0
  /// afterwards. The notifier hears of the insert once the row is stored
  /// locally, even when handing it to the peers failed (then the answer is
  /// false).
  [[nodiscard]] bool InsertDataset(std::string_view table, TRepDataset& row);
  /// As InsertDataset; after false, `errorText` holds the database's reason
  /// where it is known (empty otherwise), for pages that show it.
  [[nodiscard]] bool InsertDataset(std::string_view table, TRepDataset& row, std::string& errorText);
  /// Updates the row with the same ID, announced as the insert is.
  [[nodiscard]] bool UpdateDataset(std::string_view table, TRepDataset& row);
  /// Announces the delete first (the row still exists during the
  /// announcement), then deletes the row through the front.
  [[nodiscard]] bool DeleteDataset(std::string_view table, const std::string& id);
  /// Inserts a row of a backup into the local database exactly as it is
  /// (ID, HASH and LASTUPDATE included): no replication, no announcement.
  /// The table must be one the database knows. A failure is logged.
  [[nodiscard]] bool RestoreDataset(std::string_view table, const TRepDataset& row);
  /// One table of a restore and the rows that replace all of its rows.
  struct TRestoredTable {
    std::string Table;
    std::vector<std::unique_ptr<TRepDataset>> Rows;
  };
  /// Replaces every row of each table by the given rows, as they are (ID,
  /// HASH and LASTUPDATE included), in the local database only and in one
  /// transaction: every table or none. No tombstones, no replication, no
  /// announcement. Refused while the server replicates with peers
  /// (HasReplicationPeers): the deleted rows have no tombstones, so the next
  /// comparison would fetch them back from the peers. False with the reason
  /// in `errorText`; a refused or failed restore changes no row.
  [[nodiscard]] bool RestoreTables(const std::vector<TRestoredTable>& tables, std::string& errorText);
  /// True when this server belongs to a replication group with other
  /// servers: a secure commit count above 1, the only peer setting the
  /// server has.
  bool HasReplicationPeers() const { return SecureCommitCount() > 1; }

  // --- Generic queries (see TDicomServerDB) ------------------------------

  std::unique_ptr<TRepDataset> NewDataset(std::string_view table) const;
  std::unique_ptr<TRepDataset> GetDatasetByID(std::string_view table, const std::string& id) const;
  std::unique_ptr<TBaseDataList> SelectTable(std::string_view table, int maxRows) const;
  std::unique_ptr<TBaseDataList> OpenSQL(const std::string& sql, const std::vector<std::string>& params,
                                         int maxRows) const;
  std::unique_ptr<TBaseDataList> OpenSQLParamList(const std::string& sql,
                                                  const std::vector<std::string>* params, int maxRows) const;
  /// A statement typed by a person (the SQL tool page): only a select
  /// runs, read-only; anything else raises ELocalDBException "Cannot open a
  /// non-select statement" before it runs. Writes go through the row
  /// operations, so that replication and the notifier see them.
  std::unique_ptr<TBaseDataList> OpenSelectSQL(const std::string& sql, const std::vector<std::string>& params,
                                               int maxRows) const;
  /// The rows of OpenSQL handed to `onRow` one at a time as they are read;
  /// none is kept (see TDicomServerDB::ForEachRow).
  void ForEachRow(const std::string& sql, const std::vector<std::string>& params, int maxRows,
                  const std::function<void(const TBaseDataset&)>& onRow) const;
  /// The rows of OpenSQLParamList handed to `onRow` as they are read, in
  /// one row object refilled for each; reading stops when `onRow` answers
  /// false. Answers the number handed over (see TDicomServerDB::EachRow).
  std::int64_t EachRow(const std::string& sql, const std::vector<std::string>* params, int maxRows,
                       const std::function<bool(const TBaseDataset&)>& onRow) const;
  std::unique_ptr<TRepDataset> SelectFirstByField(std::string_view table, std::string_view column,
                                                  const std::string& value) const;
  std::unique_ptr<TRepDataset> SelectFirst(std::string_view table, const std::vector<std::string>& columns,
                                           const std::vector<std::string>& values,
                                           std::string_view orderBy = {}) const;
  std::unique_ptr<TBaseDataList> SelectWhere(std::string_view table, const std::vector<std::string>& columns,
                                             const std::vector<std::string>& values, int maxRows,
                                             std::string_view orderBy = {}) const;
  std::unique_ptr<TBaseDataList> SelectByField(std::string_view table, std::string_view column,
                                               const std::string& value, int maxRows,
                                               std::string_view orderBy = {}) const;
  bool RecordExists(std::string_view table, const std::vector<std::string>& columns,
                    const std::vector<std::string>& values) const;
  bool DatasetExists(std::string_view table, const std::vector<std::string>& columns,
                     const std::vector<std::string>& values) const {
    return RecordExists(table, columns, values);
  }

  // --- Rows written behind the answer -----------------------------------
  //
  // Once started, the storing path hands the rows of an answered object to
  // a committer thread, which writes the rows of many objects per
  // transaction. The rule every reader relies on: a read through this
  // object first waits until every unit handed over before the read began
  // has been committed (with nothing pending it waits for nothing: two
  // atomic loads). A read that names keys (TKeyedRead) waits only for the
  // units among those that share one. The committer and the storing path's
  // own checks, which run under TReadBarrierExempt, do not wait: they would
  // wait for themselves.

  /// Starts the committer thread; until then (and after a stop) DeferCommit
  /// refuses and callers commit their own rows.
  void StartDeferredCommits(const TDeferredCommitSettings& settings);
  /// Stops taking units, commits what it can within `within`, then ends
  /// the committer; units left uncommitted are dropped (their redo records
  /// stay). Answers the number dropped.
  std::size_t StopDeferredCommits(std::chrono::milliseconds within);
  /// True while the committer takes units.
  bool DeferringCommits() const;
  /// Takes the unit for the committer, answering true; false, leaving
  /// `unit` with the caller, while no committer runs.
  [[nodiscard]] bool DeferCommit(std::unique_ptr<TDeferredUnit>& unit);
  /// True, with the reason in `reason`, while the units waiting exceed a
  /// bound of the settings (objects, bytes or the age of the oldest).
  [[nodiscard]] bool DeferredBacklogFull(std::string& reason) const;
  /// Units handed over and not yet committed.
  std::size_t PendingUnits() const;
  /// A LASTUPDATE below which every row write of this object has ended
  /// (TReplicationFront::SettledStamp): for readers that follow LASTUPDATE.
  double SettledRowStamp() const;
  /// Writers waiting in HoldKeys for a key that another hold has.
  std::size_t KeyHoldWaiters() const;
  /// The units handed over so far are committed without waiting for more
  /// (the gather of the settings); for a caller about to wait for them.
  void HurryDeferredCommits();
  /// The read barrier: returns once every unit handed over before the call
  /// has been committed (or the settings' readWait has passed). Reads of
  /// this object call it themselves. Within a TKeyedRead of this object,
  /// the units are those handed over before the keyed read began, and of
  /// them only those that share a key with it once it names keys.
  void WaitForAcknowledged() const;

  /// While one exists, reads of its thread skip the read barrier, and read
  /// a row that another transaction is changing as last committed
  /// (TCommittedVersionReads): they read the archive as committed, without
  /// waiting for the committer in either form. The storing path holds one
  /// for its own checks and the committer for its whole life.
  ///
  /// Such a read follows the row's versions back while the committer's
  /// transaction holds a newer one. The committer changes each counter row
  /// once per transaction (TDeferredCounts), not once per insert: the
  /// embedded engine (Firebird 3.0.11) broke record versions when a
  /// transaction rewrote a row it had changed before in place under such
  /// readers ("cannot find record back version", "wrong record length").
  class TReadBarrierExempt {
   public:
    TReadBarrierExempt();
    ~TReadBarrierExempt();
    TReadBarrierExempt(const TReadBarrierExempt&) = delete;
    TReadBarrierExempt& operator=(const TReadBarrierExempt&) = delete;

   private:
    TCommittedVersionReads committedVersions_;
  };

  /// While one exists, reads of its thread still wait at the read barrier,
  /// but let the committers gather their units as usual instead of
  /// hurrying them: for a background reader that a few tens of
  /// milliseconds do not matter to, and that would otherwise cut every
  /// committer's transactions short on each of its passes.
  class TUnhurriedReads {
   public:
    TUnhurriedReads();
    ~TUnhurriedReads();
    TUnhurriedReads(const TUnhurriedReads&) = delete;
    TUnhurriedReads& operator=(const TUnhurriedReads&) = delete;
  };

  // --- Units of work and find-or-create holds --------------------------

  /// A new row ID (40 hexadecimal digits), for a row that other rows of
  /// the same unit name before it is written.
  std::string NewRowID();
  /// An empty unit of work on this access object.
  TWriteUnit WriteUnit() { return TWriteUnit(*this); }
  /// Holds the keys until the hold goes, among this process's threads and
  /// in the database for other processes writing it (see
  /// TCustomLocalDatabase::HoldKeys). Callers that look for a patient,
  /// study or series row and create it when missing hold its keys from
  /// before they look until their unit is committed. Raises when the
  /// database cannot be reached. While it waits for another hold of this
  /// process, `giveUp` may end the wait with an empty hold (see
  /// TKeyHolds::Hold); WakeKeyHolds has it asked again.
  [[nodiscard]] TKeyHolds::THold HoldKeys(std::vector<std::string> keys,
                                          const std::function<bool()>& giveUp = {});
  void WakeKeyHolds();
  /// The studies and series being stored into (their StudyHoldKey and
  /// SeriesHoldKey shared) until the rows of the objects are committed;
  /// the remover of a series passes over one that is shared.
  TSharedKeys& SeriesInUse() { return seriesInUse_; }
  /// Takes the keys (StudyHoldKey, SeriesHoldKey) of SeriesInUse alone for
  /// as long as the result lives (TSharedKeys::TakeAlone): waits until the
  /// objects being stored into them are committed, and stores that arrive
  /// meanwhile wait until it goes. For writers that move or delete what
  /// stores file objects into; they read its rows again once they have it.
  /// Taken before any HoldKeys of the thread, and released before the
  /// thread's next one.
  [[nodiscard]] TSharedKeys::TAlone HoldAgainstStores(std::vector<std::string> keys);
  /// Recounts the patient's studies, series and instances into its row
  /// (TCustomLocalDatabase::RecountPatient), in a transaction of its own:
  /// for counts found behind the rows (writers that move rows between
  /// patients count them in the moving unit, TWriteUnit::Recount). Call it
  /// under the hold of the patient's row key. Raises ELocalDBException.
  void RecountPatient(const std::string& serverPatId);

  // --- Pool figures ------------------------------------------------------

  int GetMaxConnections() const;
  int GetConnectionsInUse() const;

  // --- Parties, logins and user settings ---------------------------------

  /// True, with the party's ID in `id`, for an active party (status 1)
  /// with this login name and password; with any type but datNone the
  /// party's authentication type must also equal `authType`. An empty
  /// login name or password never logs in.
  [[nodiscard]] bool CheckLogin(const std::string& loginName, const std::string& password, std::string& id,
                                TDicomAuthenticationType authType);
  /// The active DICOM node known by AE title and IP address (type datDicom).
  [[nodiscard]] bool FindDicomUser(const std::string& aeTitle, const std::string& ipAddress, std::string& id);
  /// The active HL7 partner of this address and sending application; an
  /// empty facility matches a stored empty or missing one.
  [[nodiscard]] bool FindHL7User(const std::string& sendApplication, const std::string& sendFacility,
                                 const std::string& ipAddress, std::string& id);
  /// The first party with this AE title, or nullptr.
  std::unique_ptr<TRepDataset> GetUserByAETitle(const std::string& aeTitle) const;
  /// Inserts a party with a new salt, its notification kinds (USERNOTIFY
  /// rows) and per-node options. The answer reports the party's row only;
  /// `newId`, when given, receives the new row's ID.
  [[nodiscard]] bool AddUser(const TUserDetails& user, const std::vector<std::string>& notifications,
                             const std::vector<std::string>& mwlEmptySent, std::string* newId = nullptr);
  /// Rewrites the party `id`. An empty password keeps digest and salt. The
  /// notification kinds the party already has are removed from
  /// `notifications`, those it no longer has are deleted, and the rest are
  /// added; the per-node options are written anew.
  [[nodiscard]] bool UpdateUser(const std::string& id, const TUserDetails& user,
                                std::vector<std::string>& notifications,
                                const std::vector<std::string>& mwlEmptySent);
  /// The settings of a party (empty: the default rows) with the items
  /// module, name and setting, ordered by name.
  std::unique_ptr<TBaseDataList> GetUserSettings(const std::string& userId) const;
  [[nodiscard]] bool AddUserSetting(const std::string& userId, const std::string& module,
                                    const std::string& name, const std::string& value);
  /// Changes an existing setting; a setting without a row answers false.
  [[nodiscard]] bool UpdateUserSetting(const std::string& userId, const std::string& module,
                                       const std::string& name, const std::string& value);
  [[nodiscard]] bool DeleteUserSetting(const std::string& userId, const std::string& module,
                                       const std::string& name);

  // --- Patient-ID map, existence checks, maintenance ---------------------
  //
  // An empty issuer is stored as NULL and matches only NULL.

  bool PatientIDExists(const std::string& patientId, const std::string& issuer) const;
  /// False for an empty array.
  bool AnyPatientIDExists(const TArrayOfPatientID& ids) const;
  /// True for an empty array.
  bool AllPatientIDsExist(const TArrayOfPatientID& ids) const;
  /// The server patient ID of the first pair the map knows, or empty.
  /// Without `exactIssuer` a pair without issuer matches any issuer.
  void FindServerPatID(std::string& serverPatId, const TArrayOfPatientID& ids, bool exactIssuer) const;
  void GetServerPatID(std::string& serverPatId, const std::string& patientId, const std::string& issuer,
                      bool exactIssuer) const;
  /// The server patient IDs of every map row matching any pair, duplicates
  /// included, in pair order; at most kMaxRows in all.
  std::vector<std::string> GetServerPatIDs(const TArrayOfPatientID& ids) const;
  /// Every pair recorded for the server patient.
  void GetMappedPatientIDs(TArrayOfPatientID& ids, const std::string& serverPatId) const;
  /// Records the pairs not yet recorded for the server patient.
  void AddPatientIDs(const std::string& serverPatId, const TArrayOfPatientID& ids);
  /// Adds to the unit a map row for each pair not yet recorded for the
  /// server patient (each pair once).
  void AddPatientIDs(TWriteUnit& unit, const std::string& serverPatId, const TArrayOfPatientID& ids);
  void DeletePatientIDs(const std::string& serverPatId);
  bool StudyExists(const std::string& serverPatId, const std::string& studyUid) const;
  bool SeriesExists(const std::string& studyUid, const std::string& seriesUid) const;
  bool InstanceExists(const std::string& seriesUid, const std::string& sopInstanceUid) const;
  /// One row per user table (item TABLENAME), by name, without the
  /// deletion log.
  std::unique_ptr<TBaseDataList> GetTableNames() const;
  /// Transactions that CommitInGroup wrote for more than one unit, for
  /// tests and benchmarks.
  std::uint64_t SharedUnitCommits() const;
  /// The time this server keeps for itself under `name` (a background
  /// service's progress) in SYS_LOCAL_STORAGE, which is neither replicated
  /// nor part of a backup. False when none is kept; a failed read raises.
  bool GetLocalTime(const std::string& name, double& time) const;
  /// Keeps `time` under `name`, a fixed name of the caller's, exact to the
  /// database's tick and committed at once. False (logged as a Warning)
  /// when the write fails.
  [[nodiscard]] bool SetLocalTime(const std::string& name, double time);
  /// Computes the statistics of every index of each archive table that has
  /// grown by the settings' factor since their last computation, or, at
  /// the first look, that has none and more than the settings' minimum of
  /// rows; one index at a time, each in a transaction of its own, so that
  /// no store or query waits for the whole. Then renews the pooled
  /// connections, so that statements and triggers are planned again.
  /// A table's rows are counted at the first look (whatever earlier
  /// processes added after their last computation counts), then followed
  /// by the rows this process commits. Answers the tables computed
  /// (upper-case names). Raises ELocalDBException.
  std::vector<std::string> RefreshIndexStatistics(const TIndexStatisticsSettings& settings);
  /// Starts a thread that calls RefreshIndexStatistics every interval of
  /// the settings (every first interval while a table has never had
  /// statistics), the first time at once; a failure is logged and tried
  /// again at the next interval.
  void StartIndexStatistics(const TIndexStatisticsSettings& settings);
  /// Ends that thread (after a computation in progress).
  void StopIndexStatistics();
  /// Back-dates (or moves) a row's LASTUPDATE to `time` (whole seconds)
  /// with its hash recomputed, in the local database only. False when the
  /// table or row is unknown or the write fails.
  [[nodiscard]] bool SetLastUpdate(std::string_view table, const std::string& id, double time);

  // --- Access log --------------------------------------------------------

  /// Writes one ACCESSLIST row; an empty patient or series is stored as
  /// NULL. Used by the access-log cache.
  [[nodiscard]] bool AddAccessEntry(const std::string& userId, const std::string& ipAddress,
                                    const std::string& serverPatId, const std::string& seriesUid,
                                    const std::string& module, const std::string& subModule,
                                    std::int32_t accessType, double time);
  /// Writes one ACCESSLIST row per entry, as AddAccessEntry does, in one
  /// transaction: all or none. True when the rows reached the local
  /// database (a failed push to the peers included). Used by the access
  /// log's writer for the rows that queued up together; after false it
  /// writes them one by one, so that a row the database refuses fails
  /// alone.
  [[nodiscard]] bool AddAccessEntries(const std::vector<TAccessEntry>& entries);

 protected:
  /// The local database for reads: waits at the read barrier first. Writes
  /// of the commit path reach it through TCommonDBInterface::LocalDB.
  TDicomServerDB& LocalDB() const;

 private:
  friend class TWriteUnit;
  friend class TKeyedRead;
  struct TCommitGroup;
  struct TDeferredCommits;
  struct TIndexStatistics;
  std::atomic<TDataChangeReceiver*> notifier_{nullptr};
  std::unique_ptr<TCommitGroup> group_;
  TSharedKeys seriesInUse_;
  std::unique_ptr<TDeferredCommits> deferred_;
  std::unique_ptr<TIndexStatistics> statistics_;

  // What a writer waiting for a key hold or for shares does: hurries the
  // committer, whose rows may be what it waits for.
  std::function<void(bool)> HoldWaiting();

  // True when the local database holds the row as it was just written
  // (same ID and HASH): a write that failed only towards the peers.
  bool StoredLocally(std::string_view table, const TBaseDataset& row) const;
  // True when the local database no longer holds the row: a delete that
  // failed only towards the peers.
  bool GoneLocally(std::string_view table, const std::string& id) const;
  void Announce(TDataChangeKind kind, const TRepDataset& row) const;
  // The ID of the first row of a single-column select, or empty.
  std::string FirstID(const std::string& sql, const std::vector<std::string>& params) const;
  std::string FindUserSettingID(const std::string& userId, const std::string& module,
                                const std::string& name) const;
  void FillUser(TRepDataset& row, const TUserDetails& user) const;
  void AddNotification(TRepDataset& row, const std::string& userId, const std::string& iheId);
  void AddNodeOptions(const std::string& userId, const TUserDetails& user,
                      const std::vector<std::string>& mwlEmptySent);
  // Logs the Error that a table has no row template and answers nullptr
  // when the front gives none.
  std::unique_ptr<TRepDataset> EmptyRow(std::string_view table, std::string_view errorText);
};

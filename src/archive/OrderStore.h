#pragma once

#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "db/KeyHolds.h"
#include "dicom/data/PatientID.h"

class TBaseDataset;
class TDBInterface;
class TDicomDataset;
class TRepDataset;
class TWriteUnit;

/// The rows of an order, as the store's outcomes name them.
enum class TOrderRow { None, Patient, Request, Procedure, Step, Visit };

/// One new order as plain values.
struct TNewOrder {
  /// The order's attributes (not owned, not changed): patient, visit,
  /// imaging service request and requested procedure at the top level, the
  /// scheduled step's inside the first item of the Scheduled Procedure Step
  /// Sequence, as TModalityWorklistBrokerDataset declares them. Each row
  /// takes the attributes its RIS template declares.
  const TDicomDataset* Order = nullptr;
  /// A patient none of the order's ID pairs names is created from the
  /// order's patient attributes; without this the order is written without
  /// patient (SERVERPATID NULL).
  bool CreatePatient = false;
  /// A request of the patient with the order's Placer Order Number exists:
  /// the order shares it and its requested procedure and gets a further
  /// step (one per modality a worklist rule serves), or it is refused as a
  /// duplicate.
  bool ShareExistingRequest = false;
  /// When set, replace the step's Scheduled Station AE Title and Modality.
  std::optional<std::string> StationAETitle;
  std::optional<std::string> Modality;
  /// The worklist input row and rule the order came from; empty: none.
  std::string InputDataID;
  std::string WorklistRuleID;
};

/// What became of a new order.
struct TNewOrderResult {
  enum class TOutcome {
    /// All its rows are committed.
    Written,
    /// Refused: the patient has a request with this Placer Order Number.
    Duplicate,
    /// Refused: a value of `Row` does not fit its column; nothing written.
    Invalid,
    /// The database refused the unit; nothing written.
    Failed
  };
  TOutcome Outcome = TOutcome::Failed;
  TOrderRow Row = TOrderRow::None;
  /// The patient the order is filed under; empty: none.
  std::string ServerPatID;
};

/// What became of a cancel.
enum class TOrderCancelOutcome {
  Cancelled,
  /// No request of the patient has the number.
  Unknown,
  SeveralOrders,
  SeveralProcedures,
  SeveralSteps,
  /// A performed step names the procedure's study: the order is under way.
  InProcess,
  /// The database refused the unit; nothing deleted.
  Failed
};

struct TOrderCancelResult {
  TOrderCancelOutcome Outcome = TOrderCancelOutcome::Failed;
  /// The patient the order was looked up under; empty: none.
  std::string ServerPatID;
};

/// What became of a write of rows that a page filled from its form.
enum class TOrderWriteOutcome {
  Written,
  /// The patient or the parent row that a new row hangs from is not (or no
  /// longer) the patient's; nothing written.
  Missing,
  /// Nothing reached the local database.
  Failed
};

/// The rows of one order form, each already filled from its dataset (not
/// owned; each must live until the call returns). Rows left out are not
/// written.
struct TOrderFormRows {
  /// The patient the rows belong to; the request names it in SERVERPATID.
  std::string ServerPatID;
  TRepDataset* Request = nullptr;
  TRepDataset* Procedure = nullptr;
  TRepDataset* Step = nullptr;
};

/// One row of a patient's record form: a request, requested procedure or
/// scheduled step, or a visit or service episode of the patient.
struct TRecordFormRow {
  /// The table as the page names it.
  std::string Table;
  /// The row, filled from its dataset (not owned).
  TRepDataset* Row = nullptr;
  /// The row as stored, for an edit (not owned); nullptr for a new row.
  const TRepDataset* Stored = nullptr;
  /// The ID of the stored row an edit overwrites.
  std::string RowID;
  /// The patient whose record the row belongs to (held while it is
  /// written; required).
  std::string ServerPatID;
  /// The row names the patient in its SERVERPATID column (requests, visits
  /// and service episodes; procedures and steps reach it through their
  /// parents).
  bool NamesPatient = false;
};

/// The one writer of orders: imaging service requests, their requested
/// procedures, scheduled procedure steps and visits, and the patient an
/// order creates, for HL7, the worklist broker and the RIS pages (whose
/// forms also keep a patient's visits and service episodes here). Each
/// add, edit, cancel or removal is one unit of work (one transaction: all
/// its rows or none), run under the hold keys the storing path takes for
/// the patient (its ID pairs and, once known, its row), so
/// an order and a stored object of the same patient never create the
/// patient twice, and two orders of one patient never pass the duplicate
/// check together.
///
/// Rows are linked by Accession Number (request to procedure), Requested
/// Procedure ID (procedure to steps) and Admission ID (procedure to visit).
/// Missing identifiers are generated: Accession Number, Requested
/// Procedure ID, Study Instance UID, Admission ID and Scheduled Procedure
/// Step ID, with the issue and admitting dates and times set to now when
/// missing; the Filler Order Number is always a new one of this server.
/// Each row keeps its template dataset, without empty elements, in
/// DICOMDATASET. A value too long for its column refuses the row rather
/// than being cut: a cut number would no longer find its order.
///
/// An empty Placer Order Number, Accession Number or Requested Procedure
/// ID is never used to look rows up: it would match every row without one.
///
/// Any number of stores may work at once, on any threads. Database errors
/// raise; refusals are outcomes.
class TOrderStore {
 public:
  explicit TOrderStore(TDBInterface& db) : db_(db) {}

  /// Writes the order's patient (when asked and unknown), request,
  /// requested procedure, scheduled step and, when the order says anything
  /// about one and the patient has none with its Admission ID, its visit.
  TNewOrderResult AddOrder(const TNewOrder& order);

  /// Cancels the order of the patient (looked up by exactly this ID pair)
  /// with this Placer Order Number: its step, requested procedure and
  /// request, in that order. Refuses when there are several orders,
  /// procedures or steps to choose from, or when the order is under way.
  TOrderCancelResult CancelOrder(const TDICOMPatID& patient, const std::string& placerOrderNumber);

  /// Removes every request with this Placer Order Number (with a rule ID,
  /// only those created under that rule), or every request created from
  /// one worklist input row, with all their procedures and steps, and the
  /// visits no other procedure names. An empty number or input ID removes
  /// nothing. False when the database refused the unit.
  bool RemoveOrdersOfPlacer(const std::string& placerOrderNumber, const std::string& ruleID);
  bool RemoveOrdersOfInput(const std::string& inputID);

  /// Adds the rows of an order form, of one patient, in one unit under the
  /// hold of the patient's row: all or none. Each new row hangs from one
  /// that must belong to the patient when the unit is written: a request
  /// from the patient's row, a procedure without a request of its own from
  /// the patient's request with its Accession Number, a step without a
  /// procedure of its own from a procedure with its Requested Procedure ID
  /// whose request is the patient's. Missing when it does not. Raises on a
  /// database error.
  TOrderWriteOutcome AddFormRows(const TOrderFormRows& rows);

  /// Writes one row of a patient's record form in one unit under the hold
  /// of the patient's row: a new row, or an edit over the stored row
  /// `RowID` that keeps the stored columns the form does not show (the
  /// links that the worklist broker and the jobs set). A new row that
  /// names the patient is written only while the patient's row exists
  /// (Missing otherwise). Raises on a database error.
  TOrderWriteOutcome WriteFormRow(const TRecordFormRow& record);

  /// Deletes the row `id` of the patient's record with everything that
  /// hangs from it, in one unit under the hold of the patient's row: a
  /// request's procedures (by its Accession Number) and their steps (by
  /// Requested Procedure ID), a procedure's steps; any other row alone. A
  /// row that is gone already deletes nothing. False when the database
  /// refused the unit.
  bool DeleteFormRow(const std::string& table, const std::string& id, const std::string& serverPatId);

  /// Sets the Placer Order Number of the request with this Accession
  /// Number (the first one found) that the placer answered a new order
  /// with, in its dataset and columns; the row keeps its identity and its
  /// patient, input row and rule links. A request that has a Placer Order
  /// Number keeps it: the placer knows its order by that number (true,
  /// `kept` set, nothing written). False when there is no such request,
  /// the number does not fit or the database refused the unit.
  bool SetPlacerOrderNumber(const std::string& accessionNumber, const std::string& placerOrderNumber,
                            std::string* kept = nullptr);

  /// True for the tables only this store writes: imaging service
  /// requests, requested procedures and scheduled procedure steps (any
  /// case).
  static bool IsOrderTable(std::string_view table);

  /// One row of an order table (IsOrderTable) written exactly as given,
  /// for the writers of rows of any table: nothing is checked, generated
  /// or kept, and no row that hangs from it is touched. Each is one unit
  /// under the row keys of the patients the row belongs to, as stored and
  /// as written (a request names its patient, a procedure reaches it
  /// through its request, a step through its procedure). False when the
  /// database refused the unit; an update or delete of a row that does not
  /// exist is refused. Raises on a database error.
  bool InsertRow(std::string_view table, TRepDataset& row);
  bool UpdateRow(std::string_view table, TRepDataset& row);
  bool DeleteRow(std::string_view table, const std::string& id);

 private:
  bool RemoveOrders(const std::string& column, const std::string& value, const std::string& ruleID);
  // Holds the row keys of the patients that `find` answers under them:
  // looked up, held, and looked up again until every patient found is
  // held. No patient: an empty hold.
  [[nodiscard]] TKeyHolds::THold HoldPatients(const std::function<std::set<std::string>()>& find);
  // The patients an order row belongs to; none for another table.
  std::set<std::string> PatientsOfRow(std::string_view table, const TBaseDataset& row) const;
  // True when the patient has a request with this Accession Number, or a
  // procedure with this Requested Procedure ID whose request is the
  // patient's; an empty number or patient never matches.
  bool RequestOfPatient(const std::string& accessionNumber, const std::string& serverPatId) const;
  bool ProcedureOfPatient(const std::string& procedureId, const std::string& serverPatId) const;
  // Adds to the unit the deletes of a procedure's steps, and of a
  // request's procedures with their steps; `removed` keeps the procedures
  // deleted so far (each once), `visits`, when given, gathers the visits
  // their admissions name.
  void DeleteSteps(TWriteUnit& unit, const std::string& procedureId);
  void DeleteProcedures(TWriteUnit& unit, const std::string& accessionNumber, std::set<std::string>& removed,
                        std::vector<std::string>* visits);

  TDBInterface& db_;
};

// The requested procedure and scheduled procedure step pages: the record
// commands below a request, reached from the request page's detail list.
#include <memory>
#include <string>

#include "archive/DatasetDBMap.h"
#include "dicom/data/DicomDatasetDefs.h"
#include "web/framework/ValueConversion.h"
#include "web/ris/RISOrderHtmlObjects.h"

namespace {

// The table as a whole names this right, and the rows for add, edit, insert, update, delete and
// realdel name a stricter one of their own.
constexpr std::string_view kReadRight = "ris_readfrom";
constexpr std::string_view kWriteRight = "ris_writeto";
constexpr std::string_view kDeleteRight = "ris_delete";

// Everything in which the procedure page differs from the step page as data: names, titles and two
// factories. The delete question has one placeholder here and three in kStepKind, so the code that
// fills it must supply a matching number of values for each kind.
const TOrderRecordKind kProcedureKind{
    TOrderLevel::Procedure,
    "reqpro",
    "TRISRequestedProcedureHtmlObject",
    "RequesProced",
    "00401001",
    "dcm401001",
    "Add Requested Procedure for Patient %s",
    "Edit Requested Procedure for Patient %s",
    "Requested Procedure for Patient %s",
    "Delete Requested Procedure for Patient %s.",
    "Should the Requested Procedure <b>%s</b> and all included Scheduled Procedure Steps be deleted?",
    [] { return std::unique_ptr<TDicomDataset>(std::make_unique<TRISRequestProcDefDataset>()); },
    [](TDBInterface& db) {
      // The conversion is spelled out so that the lambda itself returns the base pointer. Without
      // it the deduced return type would be the derived pointer, which a plain function pointer to
      // a base factory does not accept.
      return std::unique_ptr<TSingleDatasetDBMap>(std::make_unique<TReqProcedureDatasetDBMap>(db));
    },
};

// The key is an item path: 00400100 is the sequence and 00400009 the attribute inside its item.
// The three placeholders of the delete question stand for day, time and modality, in that order.
const TOrderRecordKind kStepKind{
    TOrderLevel::Step,
    "schproste",
    "TRISScheduledProcedureStepHtmlObject",
    "ScheProcStep",
    "00400100_00400009",
    "dcm400100_400009",
    "Add Scheduled Procedure Step for Patient %s",
    "Edit Scheduled Procedure Step for Patient %s",
    "Scheduled Procedure Step for Patient %s",
    "Delete Scheduled Procedure Step for Patient %s.",
    "Should Scheduled Procedure Step on <b>%s</b> at <b>%s</b> on the modality <b>%s</b> be deleted?",
    [] { return std::unique_ptr<TDicomDataset>(std::make_unique<TRISSchedProcStepDefDataset>()); },
    [](TDBInterface& db) {
      return std::unique_ptr<TSingleDatasetDBMap>(std::make_unique<TSchProStepDatasetDBMap>(db));
    },
};

}  // namespace

TRISRequestedProcedureHtmlObject::TRISRequestedProcedureHtmlObject(TDynamicHtmlObject* parent)
    : TRISOrderRecordHtmlObject(parent, kProcedureKind) {
  // The fields form a chain: a procedure is keyed by 00401001 and hangs on its request through
  // 00080050, while a step in turn names 00401001 as its parent key. Changing a key here therefore
  // means changing the step page too.
  TableName = "requesproced";
  KeyFields = {"00401001"};
  ParentKeyFields = {"00080050"};
  RequiredFields = {"00321060"};
  CarriedFields = {"SERVERPATID"};
}

const TPageCommands* TRISRequestedProcedureHtmlObject::CommandTable() const {
  using P = TRISRequestedProcedureHtmlObject;
  // Add and edit share one member, as do insert and update, so the command word has to tell them
  // apart. Insert and update are accepted as POST only.
  static constexpr TPageCommand kRows[] = {
      {kAnyMethod, "details", "", RunMember<&P::ShowDetails>, ""},
      {kAnyMethod, "dataset", "", RunMember<&P::ShowRecordDataset>, ""},
      {kAnyMethod, "add", kWriteRight, RunMember<&P::RecordFormCommand>, ""},
      {kAnyMethod, "edit", kWriteRight, RunMember<&P::RecordFormCommand>, ""},
      {kPost, "insert", kWriteRight, RunMember<&P::SaveRecordCommand>, "", kChanges},
      {kPost, "update", kWriteRight, RunMember<&P::SaveRecordCommand>, "", kChanges},
      {kAnyMethod, "delete", kDeleteRight, RunMember<&P::ConfirmDelete>, ""},
      {kAnyMethod, "realdel", kDeleteRight, RunMember<&P::DeleteRecord>, "", kChanges},
  };
  // Rows and table are static because the caller receives a pointer that must stay valid after the
  // return.
  static constexpr TPageCommands kTable{"TRISRequestedProcedureHtmlObject", kRows, kReadRight};
  return &kTable;
}

void TRISRequestedProcedureHtmlObject::RenderBeforeChildren() { RenderChildMenu(); }

TRISScheduledProcedureStepHtmlObject::TRISScheduledProcedureStepHtmlObject(TDynamicHtmlObject* parent)
    : TRISOrderRecordHtmlObject(parent, kStepKind) {
  TableName = "scheprocstep";
  KeyFields = {"00400100_00400009"};
  ParentKeyFields = {"00401001"};
  // CheckRequiredFields strips the item prefix to find the type: "00400100_00400006" becomes
  // 00400006, a person name, so a posted "00400100_00400006.fn:1" satisfies it as well as the bare
  // field.
  RequiredFields = {"00400100_00400001", "00400100_00400002", "00400100_00400003",
                    "00400100_00080060", "00400100_00400006", "00400100_00400007"};
  CarriedFields = {"SERVERPATID"};
}

const TPageCommands* TRISScheduledProcedureStepHtmlObject::CommandTable() const {
  using P = TRISScheduledProcedureStepHtmlObject;
  static constexpr TPageCommand kRows[] = {
      {kAnyMethod, "details", "", RunMember<&P::ShowDetails>, ""},
      {kAnyMethod, "dataset", "", RunMember<&P::ShowRecordDataset>, ""},
      {kAnyMethod, "add", kWriteRight, RunMember<&P::RecordFormCommand>, ""},
      {kAnyMethod, "edit", kWriteRight, RunMember<&P::RecordFormCommand>, ""},
      {kPost, "insert", kWriteRight, RunMember<&P::SaveRecordCommand>, "", kChanges},
      {kPost, "update", kWriteRight, RunMember<&P::SaveRecordCommand>, "", kChanges},
      {kAnyMethod, "delete", kDeleteRight, RunMember<&P::ConfirmDelete>, ""},
      {kAnyMethod, "realdel", kDeleteRight, RunMember<&P::DeleteRecord>, "", kChanges},
  };
  static constexpr TPageCommands kTable{"TRISScheduledProcedureStepHtmlObject", kRows, kReadRight};
  return &kTable;
}

void TRISScheduledProcedureStepHtmlObject::RenderBeforeChildren() { RenderChildMenu(); }

// The three station members are read at the moment of the call, so whatever fills them has to run
// first.
std::string TRISScheduledProcedureStepHtmlObject::GetFormScript() {
  return GetStationScript(StationAETitle, StationName, StationModality);
}

void TRISOrderRecordHtmlObject::RenderChildMenu() {
  // Both record pages call this while rendering, but only the page the request is aimed at adds
  // entries. A page that merely lies on the way to another target adds none.
  if (TargetObject != this) return;
  const std::string patient = EscapeHtml(GetPatientParam());
  const std::string menu = EscapeHtml(T("Patients"));
  // The escaped caption added here is also the path given to the two entries below, so all three
  // must use the same string.
  AddSubMenuItem(menu, "", "", false, {});
  AddSubMenuItem(EscapeHtml(T("Imaging Service Request details")), "",
                 Request().BaseURL + "ris/imgserreq/details?" + patient, false, {menu});
  AddSubMenuItem(EscapeHtml(T("Patient details")), "", Request().BaseURL + "ris/rispat/details?" + patient,
                 false, {menu});
}

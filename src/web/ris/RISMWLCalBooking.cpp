// Booking from a worklist calendar slot: the choice between a complete new
// worklist item and a step under an existing request or procedure, the
// forms prefilled from the slot, and their saves as one unit of work.
#include <memory>
#include <string>
#include <vector>

#include "archive/DatasetDBMap.h"
#include "archive/DicomDBFind.h"
#include "archive/OrderStore.h"
#include "db/AccessLog.h"
#include "db/DBInterface.h"
#include "db/RepDataset.h"
#include "db/RowItems.h"
#include "dicom/data/DataElement.h"
#include "dicom/data/DicomDatasetDefs.h"
#include "dicom/data/DicomIdentifiers.h"
#include "dicom/data/FileDicomDataset.h"
#include "dicom/data/TagUtils.h"
#include "dicom/dictionary/Tags.h"
#include "platform/SqlDateTime.h"
#include "platform/Text.h"
#include "session/SessionInfo.h"
#include "store/ArchivePath.h"
#include "web/framework/ValueConversion.h"
#include "web/ris/RISCalendarHtmlObjects.h"
#include "web/ris/detail/RisOrderSupport.h"

using archive::detail::RowText;

namespace {

constexpr int kMaxRows = 10000;

// Elements of the Scheduled Procedure Step Sequence (0040,0100), written as sequence tag,
// underscore, element tag: station AE title, start date, start time, modality, performing
// physician and description. SetBookingFields makes them required for each kind of booking.
const std::vector<std::string> kStepFields = {"00400100_00400001", "00400100_00400002", "00400100_00400003",
                                              "00400100_00080060", "00400100_00400006", "00400100_00400007"};

}  // namespace

// Maps the command that opens a form and the one that saves it to the same kind, so both set up
// matching fields. Any command not named here counts as a booking of a single step, so a new kind
// needs both of its commands added.
TRISMWLCalHtmlObject::TBookingKind TRISMWLCalHtmlObject::BookingKind(const std::string& command) {
  if (command == "addappointaddfullmwl" || command == "insertcompletemwl") return bkComplete;
  if (command == "addappointaddrpandsps" || command == "insertrpandsps") return bkProcedure;
  return bkStep;
}

// Rebuilds the four field lists from nothing for the given command; the form and the save both
// call it before they use the fields. Commands that start with "insert" are saves, and some lists
// differ between the two phases. The parent key moves down one level with the kind: patient for a
// complete item, accession number for a procedure, requested procedure ID for a step.
void TRISMWLCalHtmlObject::SetBookingFields(const std::string& command) {
  KeyFields.clear();
  ParentKeyFields.clear();
  CarriedFields.clear();
  RequiredFields.clear();
  const bool saving = command.rfind("insert", 0) == 0;
  switch (BookingKind(command)) {
    case bkComplete:
      KeyFields = {"00080050", "00401001", "00400100_00400009"};
      ParentKeyFields = {"SERVERPATID"};
      if (saving)
        CarriedFields = {"0020000D"};
      else
        CarriedFields = {"00080051", "00400026", "00400027", "00380014", "0020000D"};
      RequiredFields = {"00402004", "00321060"};
      break;
    case bkProcedure:
      KeyFields = {"00401001"};
      ParentKeyFields = {"00080050"};
      CarriedFields = {"0020000D", "00400100_00400009"};
      // The requested procedure ID is required only on saving, when BookingSaveCommand has already
      // generated it; the empty form can't have one yet.
      RequiredFields =
          saving ? std::vector<std::string>{"00401001", "00321060"} : std::vector<std::string>{"00321060"};
      break;
    case bkStep:
      KeyFields = {"00400100_00400009"};
      ParentKeyFields = {"00401001"};
      if (saving) CarriedFields = {"00400100_00400009"};
      break;
  }
  // The patient travels with every form: the save checks the order
  // belongs to it, and the access log names it.
  if (BookingKind(command) != bkComplete) ParentKeyFields.push_back("SERVERPATID");
  // Appended after the switch because the cases assign RequiredFields as a whole and would
  // overwrite anything added earlier.
  RequiredFields.insert(RequiredFields.end(), kStepFields.begin(), kStepFields.end());
}

std::string TRISMWLCalHtmlObject::BookingTitle(TBookingKind kind) {
  const char* pattern = kind == bkComplete ? "Add Complete Worklist Item for Patient %s"
                        : kind == bkProcedure
                            ? "Add requested procedure and scheduled procedure step for patient %s"
                            : "Add scheduled procedure step for Patient %s";
  return Title(pattern);
}

// Lists what a slot can be booked under: a new complete item, then the patient's requests, newest
// first, each with its procedures. Every link carries the patient and the slot, from which the
// next form is prefilled. One procedure search runs for each request that has an accession number.
// Without a patient ID the page is answered empty.
void TRISMWLCalHtmlObject::SelectTypeCommand() {
  std::string html;
  const std::string id = Param("SERVERPATID");
  if (!id.empty()) {
    const std::string patient = "SERVERPATID=" + EncodeURLElement(id);
    const std::string slot = GetAppointmentParams();
    html = "<h2>" +
           platform::FormatPercentS(EscapeHtml(T("Add appointment for %s")), {EscapeHtml(GetPatientName())}) +
           "</h2>\r\n";
    html += "<a href=\"addappointaddfullmwl?" + patient + "&amp;" + slot + "\">" +
            EscapeHtml(T("Add Complete Worklist Item")) + "</a>\r\n";
    // Falls back to the word "Date", so a request or procedure without a date still has a visible
    // heading.
    auto dateText = [&](TDicomDataset& dataset, std::uint32_t tag) {
      std::string text = ElementDisplayText(dataset.FindElement(tag), 0);
      return text.empty() ? EscapeHtml(T("Date")) : text;
    };
    TDicomDBImgServReqFind requestFinder(*Request().DB);
    requestFinder.SetWithServerPatID(true);
    std::unique_ptr<TDicomDataset> requestKeys = requestFinder.GetQueryTemplate();
    // Tags added without a value ask for that value in the results without narrowing the search;
    // the server patient ID below does get a value and limits the list to this patient.
    for (std::uint32_t tag :
         {tags::AccessionNumber, 0x00402004u, 0x00402005u, 0x00402400u, 0x00321032u, 0x00080090u})
      FindOrAdd(*requestKeys, tag);
    FindOrAdd(*requestKeys, tags::ServerPatientID)->AddString(id);
    requestFinder.SetOrderBy("dcm402004 desc, dcm402005 desc");
    std::unique_ptr<TDatasetList> requests = requestFinder.FindDicom(*requestKeys);
    for (int r = 0; r < requests->GetCount(); ++r) {
      TDicomDataset& request = requests->GetItem(r);
      html += "<div class=\"detaillistblock\">\r\n<div class=\"level0\">\r\n";
      html += "<b>" + dateText(request, 0x00402004) + "</b>\r\n";
      html += "<div class=\"description\">" +
              GetResultHeader(request, {0x00402005, 0x00402400, 0x00321032, 0x00080090}, true, false) +
              "</div>\r\n";
      const std::string accession = FirstValue(request, tags::AccessionNumber);
      // Without an accession number neither the link nor the search for procedures has a key to
      // work with, so the request is shown with a notice only.
      if (accession.empty()) {
        html += EscapeHtml(T("No valid accession number.")) + "\r\n";
      } else {
        // The parent goes in as 00080050, the parent key SetBookingFields expects for a procedure
        // booking; the step link further down passes 00401001 in the same way.
        html += "<a href=\"addappointaddrpandsps?00080050=" + EncodeURLElement(accession) + "&amp;" +
                patient + "&amp;" + slot + "\">" +
                EscapeHtml(T("Add appointment to this Imaging Service Request")) + "</a>\r\n";
        TDicomDBReqProcedureFind procedureFinder(*Request().DB);
        std::unique_ptr<TDicomDataset> procedureKeys = procedureFinder.GetQueryTemplate();
        for (std::uint32_t tag :
             {tags::RequestedProcedureID, 0x00080020u, 0x00080030u, 0x00321060u, 0x00401002u, 0x00401003u})
          FindOrAdd(*procedureKeys, tag);
        FindOrAdd(*procedureKeys, tags::AccessionNumber)->AddString(accession);
        procedureFinder.SetOrderBy("dcm080020 desc, dcm080030 desc");
        std::unique_ptr<TDatasetList> procedures = procedureFinder.FindDicom(*procedureKeys);
        for (int p = 0; p < procedures->GetCount(); ++p) {
          TDicomDataset& procedure = procedures->GetItem(p);
          html += "<div class=\"level1\">\r\n<b>" + dateText(procedure, 0x00080020) + "</b>\r\n";
          html += "<div class=\"description\">" +
                  GetResultHeader(procedure, {0x00080030, 0x00321060, 0x00401002, 0x00401003}, true, false) +
                  "</div>\r\n";
          const std::string procedureId = FirstValue(procedure, tags::RequestedProcedureID);
          if (procedureId.empty())
            html += EscapeHtml(T("No valid requested procedure id.")) + "\r\n";
          else
            html += "<a href=\"addappointaddsps?00401001=" + EncodeURLElement(procedureId) + "&amp;" +
                    patient + "&amp;" + slot + "\">" +
                    EscapeHtml(T("Add appointment to this requested procedure")) + "</a>\r\n";
          html += "</div>\r\n";
        }
      }
      html += "</div>\r\n</div>\r\n";
    }
  }
  AnswerContent(html);
}

// Shared by the first display and by a save that has to show the form again. The action is the
// insert command of the same kind, so BookingKind gives the same result when the form comes back.
// A null request or procedure means that this kind of booking creates no such part.
void TRISMWLCalHtmlObject::AnswerBookingForm(TBookingKind kind, const std::string& errorText,
                                             TDicomDataset* request, TDicomDataset* procedure,
                                             TDicomDataset* step) {
  const char* action = kind == bkComplete    ? "insertcompletemwl"
                       : kind == bkProcedure ? "insertrpandsps"
                                             : "insertsps";
  const std::string title = BookingTitle(kind);
  const std::string form = GetCompleteItemForm(errorText, request, procedure, step, action, title);
  // The form lays out each part by the settings of its own page; the
  // answer belongs to the calendar.
  Name = "mwlcal";
  AddHeadHtml(GetFormScript());
  AnswerContent(form);
}

// Opens an empty form for the kind of booking: the field lists are set first, then the slot's
// values go into the datasets, then the form is rendered. Nothing is written to the database here.
void TRISMWLCalHtmlObject::BookingFormCommand(const std::string& command) {
  const TBookingKind kind = BookingKind(command);
  RequirePatient();
  SetBookingFields(command);
  TRISImgServRequestDefDataset request;
  TRISRequestProcDefDataset procedure;
  TRISSchedProcStepDefDataset step;
  // Only the parts this booking creates get a dataset: all three for a complete item, procedure
  // and step under an existing request, the step alone under an existing procedure.
  TDicomDataset* requestPtr = kind == bkComplete ? &request : nullptr;
  TDicomDataset* procedurePtr = kind != bkStep ? &procedure : nullptr;
  PrefillAppointment(requestPtr, procedurePtr, &step);
  if (kind == bkComplete) {
    // The issue date is the day of booking, not the slot's.
    const double now = platform::NowLocalDayCount();
    // Issue date and issue time are both set from the one clock reading, so they can't fall on
    // different sides of midnight. Clearing first keeps a value already in the element from
    // remaining beside the new one.
    for (std::uint32_t tag : {0x00402004u, 0x00402005u}) {
      if (TDataElement* element = FindOrAdd(request, tag)) {
        element->Clear();
        element->AddDateTime(now);
      }
    }
  }
  AnswerBookingForm(kind, "", requestPtr, procedurePtr, &step);
}

// Saves a booking in a fixed order: check the parent, generate the identifiers, read and check the
// form, write the rows, log the access, redirect. Input errors and failed writes show the form
// again, while a missing parent raises an exception instead.
void TRISMWLCalHtmlObject::BookingSaveCommand(const std::string& command) {
  const TBookingKind kind = BookingKind(command);
  const std::string serverPatId = RequirePatient();
  SetBookingFields(command);
  // The parent of the new rows must belong to the patient named.
  if (kind == bkComplete) {
    if (!Request().DB->GetDatasetByID("PATIENTS", serverPatId))
      throw EBasicQueryHtml("Unable to find the record of the patient.");
    SetParam("00080050", NewNumericID());
  } else if (kind == bkProcedure) {
    // Accession number and patient must match in the same record, so a valid accession number of
    // another patient is refused just like an unknown or empty one.
    if (Param("00080050").empty() ||
        !Request().DB->RecordExists("IMAGSERVREQU", std::vector<std::string>{"dcm080050", "SERVERPATID"},
                                    std::vector<std::string>{Param("00080050"), serverPatId}))
      throw EBasicQueryHtml("Unable to find the imaging service request of the patient.");
  } else {
    // The patient is looked up through the request, so each procedure row with this ID is followed
    // by its accession number. One match is enough: if two rows carry accession numbers 100 and
    // 200 and only 200 belongs to the patient, the second pass sets found and ends the loop.
    bool found = false;
    if (!Param("00401001").empty()) {
      auto rows = Request().DB->SelectByField("REQUESPROCED", "dcm401001", Param("00401001"), kMaxRows);
      for (int i = 0; rows && i < rows->GetCount() && !found; ++i)
        found = Request().DB->RecordExists(
            "IMAGSERVREQU", std::vector<std::string>{"dcm080050", "SERVERPATID"},
            std::vector<std::string>{RowText(rows->GetItem(i), "dcm080050"), serverPatId});
    }
    if (!found) throw EBasicQueryHtml("Unable to find the requested procedure of the patient.");
  }
  // These replace whatever the form sent. For a single step they must stay untouched, because
  // 00401001 then names the existing parent that was just checked.
  if (kind != bkStep) {
    SetParam("00401001", NewShortUniqueID());
    SetParam("0020000D", NewDicomUID());
  }
  // Every kind of booking creates a step, so it gets a new ID each time. The identifiers have to
  // be in the parameters before the required fields are checked and the datasets filled below.
  SetParam("00400100_00400009", NewShortUniqueID());
  // Unlike the other identifiers, this one is kept when the user entered a value.
  if (kind == bkComplete && Param("00402017").empty()) SetParam("00402017", NewShortUniqueID());

  TRISImgServRequestDefDataset request;
  TRISRequestProcDefDataset procedure;
  TRISSchedProcStepDefDataset step;
  TDicomDataset* requestPtr = kind == bkComplete ? &request : nullptr;
  TDicomDataset* procedurePtr = kind != bkStep ? &procedure : nullptr;
  // The character set is set before FormToDataset puts any text into the datasets. The cast on the
  // step gives all list entries one type, which the braced list needs.
  for (TDicomDataset* dataset : {requestPtr, procedurePtr, static_cast<TDicomDataset*>(&step)})
    if (dataset != nullptr) risdetail::SetUTF8(*dataset);

  std::string errorText;
  // All checks add to the same text, so the user sees every problem at once. CheckStepDates has to
  // come after the step has been filled from the form.
  CheckRequiredFields(errorText);
  for (TDicomDataset* dataset : {requestPtr, procedurePtr, static_cast<TDicomDataset*>(&step)})
    if (dataset != nullptr) FormToDataset(*dataset, "", errorText);
  if (!CheckStepDates(step))
    errorText += T("Scheduled Prodecure end is not after Scheduled Procedure start.");
  // Shows the form again with what was entered; no row has been prepared or written at this point.
  if (!errorText.empty()) {
    AnswerBookingForm(kind, errorText, requestPtr, procedurePtr, &step);
    return;
  }

  TImgServReqDatasetDBMap requestMap(*Request().DB);
  TReqProcedureDatasetDBMap procedureMap(*Request().DB);
  TSchProStepDatasetDBMap stepMap(*Request().DB);
  std::string failure;
  auto fill = [&](TSingleDatasetDBMap& map, TDicomDataset& dataset) {
    return risdetail::FillRecordRow(map, dataset, failure);
  };
  bool written = false;
  // Parts this booking doesn't create are passed over. The first part that can't be filled ends
  // the chain, and AddFormRows is then not called at all.
  if ((requestPtr == nullptr || fill(requestMap, request)) &&
      (procedurePtr == nullptr || fill(procedureMap, procedure)) && fill(stepMap, step)) {
    // All rows of one booking or none.
    TOrderFormRows rows;
    rows.ServerPatID = serverPatId;
    // The rows hold pointers into the maps, so the maps must live until AddFormRows has returned.
    // A part that isn't created is left unset.
    if (requestPtr != nullptr) rows.Request = &requestMap.Row();
    if (procedurePtr != nullptr) rows.Procedure = &procedureMap.Row();
    rows.Step = &stepMap.Row();
    // Starting from Failed means an exception during the write leads to the form being shown again
    // with its message. The throw for a missing parent stands after the catch block, which would
    // otherwise turn it into an ordinary save error.
    TOrderWriteOutcome outcome = TOrderWriteOutcome::Failed;
    try {
      outcome = TOrderStore(*Request().DB).AddFormRows(rows);
    } catch (const std::exception& e) {
      failure += EscapeHtml(e.what()) + "<br />";
    }
    // The parent checked above went before the rows were written.
    if (outcome == TOrderWriteOutcome::Missing) {
      throw EBasicQueryHtml(kind == bkComplete ? "Unable to find the record of the patient."
                            : kind == bkProcedure
                                ? "Unable to find the imaging service request of the patient."
                                : "Unable to find the requested procedure of the patient.");
    }
    written = outcome == TOrderWriteOutcome::Written;
  }
  if (!written) {
    // The form is filled again from the parameters, not from the datasets that went through the
    // record mapping. Conversion messages are dropped because the same input passed the checks
    // above. All three are filled, but the null pointers below leave out the parts this booking
    // lacks.
    TRISImgServRequestDefDataset shownRequest;
    TRISRequestProcDefDataset shownProcedure;
    TRISSchedProcStepDefDataset shownStep;
    std::string ignored;
    FormToDataset(shownRequest, "", ignored);
    FormToDataset(shownProcedure, "", ignored);
    FormToDataset(shownStep, "", ignored);
    AnswerBookingForm(kind, failure + EscapeHtml(T("Unable to save data.")) + "<br />",
                      requestPtr != nullptr ? &shownRequest : nullptr,
                      procedurePtr != nullptr ? &shownProcedure : nullptr, &shownStep);
    return;
  }
  // Reached only after the rows were written, so a refused or failed booking leaves no create
  // entry from here.
  LogAccess(serverPatId, atCreate);
  Answer().Kind = 2;
  // A return address is used only if it is given and relative, and is then appended to the base
  // URL; otherwise the user lands on the worklist calendar.
  const std::string back = Param("backurl");
  Answer().RedirectURL = !back.empty() && risdetail::IsRelativeBackURL(back)
                             ? Request().BaseURL + back
                             : Request().BaseURL + "ris/mwlcal/";
}

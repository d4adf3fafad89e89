// The complete worklist item: request, requested procedure and scheduled
// procedure step in one form, stored as one unit of work.
#include <memory>
#include <string>

#include "archive/DatasetDBMap.h"
#include "archive/OrderStore.h"
#include "db/DBInterface.h"
#include "db/RepDataset.h"
#include "db/RowItems.h"
#include "dicom/data/DataElements.h"
#include "dicom/data/DicomDatasetDefs.h"
#include "dicom/data/DicomIdentifiers.h"
#include "dicom/data/TagUtils.h"
#include "host/Log.h"
#include "platform/SqlDateTime.h"
#include "web/framework/ValueConversion.h"
#include "web/ris/RISOrderHtmlObjects.h"
#include "web/ris/detail/RisOrderSupport.h"

namespace {

constexpr std::string_view kLogTag = "[RIS] ";

}  // namespace

void TRISImgServRequestHtmlObject::ExtendCompleteItemFields(bool saving) {
  if (saving) {
    KeyFields.push_back("00401001");
    KeyFields.push_back("00400100_00400009");
    CarriedFields.push_back("0020000D");
  } else {
    CarriedFields.push_back("00401001");
    CarriedFields.push_back("0020000D");
    CarriedFields.push_back("00400100_00400009");
  }
  for (const char* field : {"00321060", "00400100_00400001", "00400100_00400002", "00400100_00400003",
                            "00400100_00080060", "00400100_00400006", "00400100_00400007"})
    RequiredFields.push_back(field);
}

void TRISImgServRequestHtmlObject::AnswerCompleteItemForm(const std::string& errorText,
                                                          TDicomDataset& request, TDicomDataset& procedure,
                                                          TDicomDataset& step) {
  const std::string title = Title("Add Complete Worklist Item for Patient %s");
  const std::string form =
      GetCompleteItemForm(errorText, &request, &procedure, &step, "insertcompletemwl", title);
  // The form lays out each part by the settings of its own page.
  Name = std::string(Kind().Page);
  AddHeadHtml(GetFormScript());
  AnswerContent(form);
}

void TRISImgServRequestHtmlObject::ShowCompleteItemForm() {
  ExtendCompleteItemFields(false);
  TRISImgServRequestDefDataset request;
  TRISRequestProcDefDataset procedure;
  TRISSchedProcStepDefDataset step;
  const double now = platform::NowLocalDayCount();
  for (std::uint32_t tag : {0x00402004u, 0x00402005u}) {
    if (TDataElement* element = FindOrAdd(request, tag)) {
      element->Clear();
      element->AddDateTime(now);
    }
  }
  AnswerCompleteItemForm("", request, procedure, step);
}

void TRISImgServRequestHtmlObject::SaveCompleteItem() {
  // The owner of the request row and the answer's target: checked before
  // anything is written.
  const std::string serverPatId = RequirePatient();
  // The order store checks it again under the patient's hold as it writes.
  if (!Request().DB->GetDatasetByID("PATIENTS", serverPatId))
    throw EBasicQueryHtml("Unable to find the record of the patient.");
  ExtendCompleteItemFields(true);
  // One parameter fills the attribute in every part whose template holds
  // it: these are the links between the three rows.
  SetParam("00080050", NewNumericID());
  SetParam("00401001", NewShortUniqueID());
  SetParam("0020000D", NewDicomUID());
  SetParam("00400100_00400009", NewShortUniqueID());
  if (Param("00402017").empty()) SetParam("00402017", NewShortUniqueID());

  TImgServReqDatasetDBMap requestMap(*Request().DB);
  TReqProcedureDatasetDBMap procedureMap(*Request().DB);
  TSchProStepDatasetDBMap stepMap(*Request().DB);
  TRISImgServRequestDefDataset request;
  TRISRequestProcDefDataset procedure;
  TRISSchedProcStepDefDataset step;
  for (TDicomDataset* dataset : {static_cast<TDicomDataset*>(&request),
                                 static_cast<TDicomDataset*>(&procedure), static_cast<TDicomDataset*>(&step)})
    risdetail::SetUTF8(*dataset);

  std::string errorText;
  CheckRequiredFields(errorText);
  FormToDataset(request, "", errorText);
  FormToDataset(procedure, "", errorText);
  FormToDataset(step, "", errorText);
  if (!CheckStepDates(step))
    errorText += T("Scheduled Prodecure end is not after Scheduled Procedure start.");
  if (!errorText.empty()) {
    AnswerCompleteItemForm(errorText, request, procedure, step);
    return;
  }

  std::string failure;
  bool written = false;
  if (risdetail::FillRecordRow(requestMap, request, failure) &&
      risdetail::FillRecordRow(procedureMap, procedure, failure) &&
      risdetail::FillRecordRow(stepMap, step, failure)) {
    // All three rows or none.
    const TOrderWriteOutcome outcome =
        TOrderStore(*Request().DB)
            .AddFormRows({serverPatId, &requestMap.Row(), &procedureMap.Row(), &stepMap.Row()});
    if (outcome == TOrderWriteOutcome::Missing)
      throw EBasicQueryHtml("Unable to find the record of the patient.");
    written = outcome == TOrderWriteOutcome::Written;
  }
  if (!written) {
    GlobalLog().Error(std::string(kLogTag) + "Unable to save a complete worklist item.");
    // Read again into fresh templates: the datasets lost their empty
    // elements, which the form shows as fields.
    TRISImgServRequestDefDataset shownRequest;
    TRISRequestProcDefDataset shownProcedure;
    TRISSchedProcStepDefDataset shownStep;
    std::string ignored;
    FormToDataset(shownRequest, "", ignored);
    FormToDataset(shownProcedure, "", ignored);
    FormToDataset(shownStep, "", ignored);
    AnswerCompleteItemForm(failure + T("Unable to save data.") + "<br />", shownRequest, shownProcedure,
                           shownStep);
    return;
  }
  LogAccess(Param("SERVERPATID"), atCreate);
  Answer().Kind = 2;
  Answer().RedirectURL = SaveRedirect();
}

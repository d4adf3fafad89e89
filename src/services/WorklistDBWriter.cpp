/*
 * Turns one order dataset into worklist rows through TOrderStore, and removes such rows again by
 * placer order number or by input row. CreateWorklist packs the dataset, the target and the origin
 * IDs into one request, then maps the store's outcome to a status and a logged warning. Its
 * exceptions end there, while the two delete methods let them pass to the caller. The database
 * pointer must be set before rows are created or removed.
 */
#include "services/WorklistDBWriter.h"

#include <string>

#include "archive/OrderStore.h"
#include "db/DBInterface.h"
#include "dicom/data/Anonymiser.h"
#include "dicom/data/DicomDataset.h"
#include "dicom/data/TagUtils.h"
#include "dicom/dictionary/Tags.h"
#include "host/Log.h"
#include "platform/Text.h"
#include "services/detail/ServiceLog.h"

namespace {

// The first ID pair of the order, for messages.
TDICOMPatID FirstPatientID(const TArrayOfPatientID& ids) { return ids.empty() ? TDICOMPatID{} : ids.front(); }

// The warning of a row that could not be written; a unit the database
// refused as a whole is told as its request's failure.
std::string FailureText(const TDicomDataset& order, TOrderRow row, const TDICOMPatID& first) {
  // The patient message quotes the two tags straight from the order; the procedure and step
  // messages quote the first pair from GetPatientIDs, which is blank when the order yielded none.
  switch (row) {
    case TOrderRow::Patient:
      return platform::FormatPercentS(
          "Unable to save data for Patient with ID: \"%s\" and issuer of ID: \"%s\".",
          {FirstValue(order, tags::PatientID), FirstValue(order, tags::IssuerOfPatientID)});
    case TOrderRow::Procedure:
      return platform::FormatPercentS(
          "Unable to save data for requested procedure with Patient ID: \"%s\" and issuer of ID: \"%s\".",
          {first.PatientID, first.IssuerOfPatientID});
    case TOrderRow::Step:
      return platform::FormatPercentS(
          "Unable to save data for scheduled procedure step with Patient ID: \"%s\" and issuer of "
          "ID: \"%s\".",
          {first.PatientID, first.IssuerOfPatientID});
    // Any other row is told by its placer order number, so a further row kind still gets a
    // message.
    default:
      return platform::FormatPercentS(
          "Unable to save data for New Placer Order with Placer Order Number: \"%s\".",
          {FirstValue(order, tags::PlacerOrderNumberImagingServiceRequest)});
  }
}

}  // namespace

TBufferedEventLog* TWorklistDBWriter::Log() const { return services::detail::ResolveLog(log_, db_); }

void TWorklistDBWriter::Warning(const std::string& text) const {
  // Without a log the warning is dropped. The tag is added after LogSafeText, so the length limit
  // applies to the text alone.
  if (TBufferedEventLog* log = Log())
    log->Warning("[WorklistBroker] " + platform::LogSafeText(text, platform::kLogTextLimit));
}

// CreateWorklist calls this for the warning alone; DeleteOrder also stops on the empty result.
std::string TWorklistDBWriter::PlacerOrderNumber(const TDicomDataset& order) const {
  std::string placer = FirstValue(order, tags::PlacerOrderNumberImagingServiceRequest);
  if (placer.empty()) Warning("Placer Order Number (0040,2016) is missing!");
  return placer;
}

TCreateWorklistStatus TWorklistDBWriter::CreateWorklist(const TDicomDataset& order,
                                                        const std::string& aeTitle,
                                                        const std::string& modality,
                                                        const std::string& inputID,
                                                        const std::string& ruleID) {
  try {
    TArrayOfPatientID ids;
    GetPatientIDs(order, ids);
    const TDICOMPatID first = FirstPatientID(ids);
    (void)PlacerOrderNumber(order);

    TNewOrder request;
    // Only the address is kept here, so the order must outlive the AddOrder call.
    request.Order = &order;
    request.CreatePatient = true;
    request.ShareExistingRequest = true;
    request.StationAETitle = aeTitle;
    request.Modality = modality;
    request.InputDataID = inputID;
    request.WorklistRuleID = ruleID;
    const TNewOrderResult result = TOrderStore(*db_).AddOrder(request);
    // There is no default: an outcome without a case leaves the switch and ends in cwsUnknown.
    switch (result.Outcome) {
      case TNewOrderResult::TOutcome::Written:
        return cwsSuccess;
      case TNewOrderResult::TOutcome::Duplicate:
        Warning(platform::FormatPercentS(
            "Order with Placer Order Number \"%s\", Patient ID \"%s\" and Issuer of Patietn ID "
            "\"%s\" already "
            "exists.",
            {FirstValue(order, tags::PlacerOrderNumberImagingServiceRequest), first.PatientID,
             first.IssuerOfPatientID}));
        return cwsDuplicate;
      // Both outcomes answer cwsFailed; the row in the result picks the wording.
      case TNewOrderResult::TOutcome::Invalid:
      case TNewOrderResult::TOutcome::Failed:
        Warning(FailureText(order, result.Row, first));
        return cwsFailed;
    }
  } catch (const std::exception& e) {
    if (TBufferedEventLog* log = Log())
      log->Error(std::string("[WorklistBroker] An exception occured. Message: ") + e.what());
  }
  return cwsUnknown;
}

void TWorklistDBWriter::DeleteOrder(const TDicomDataset& order, const std::string& ruleID) {
  const std::string placer = PlacerOrderNumber(order);
  if (placer.empty()) return;
  (void)TOrderStore(*db_).RemoveOrdersOfPlacer(placer, ruleID);
}

// Matches on the ID that CreateWorklist passed as InputDataID, so orders without a placer order
// number can be removed this way too.
void TWorklistDBWriter::DeleteWorklistOfInputData(const std::string& inputID) {
  (void)TOrderStore(*db_).RemoveOrdersOfInput(inputID);
}

// Services whose handlers are not part of this instance yet: they answer
// "unable to process", so a request fails cleanly and the association goes
// on.

#include "archive/DicomControl.h"
#include "dicom/data/DicomDataset.h"

TDimseStatus TDicomControl::HandleQueryRetrieve(TDicomThrd& /*sender*/, TDicomDataset& /*query*/) {
  return DSFailureUnableToProcess;
}

TDimseStatus TDicomControl::HandleHangingProtocolStore(TDicomThrd& /*sender*/, THugeStream& /*data*/) {
  return DSFailureUnableToProcess;
}

TDimseStatus TDicomControl::HandleHangingProtocolQuery(TDicomThrd& /*sender*/, TDicomDataset& /*query*/) {
  return DSFailureUnableToProcess;
}

TDimseStatus TDicomControl::HandleStorageCommitment(TDicomThrd& /*sender*/, TDicomDataset* /*request*/,
                                                    std::unique_ptr<TDicomDataset>& /*reply*/,
                                                    std::uint32_t /*commandIndex*/,
                                                    const std::string& /*sopClassUID*/,
                                                    std::string& /*sopInstanceUID*/, std::int32_t /*actionTypeID*/,
                                                    std::int32_t /*eventTypeID*/) {
  return DSFailureUnableToProcess;
}

TDimseStatus TDicomControl::HandleMWLFind(TDicomThrd& /*sender*/, TDicomDataset& /*query*/) {
  return DSFailureUnableToProcess;
}

TDimseStatus TDicomControl::HandleGWLFind(TDicomThrd& /*sender*/, TDicomDataset& /*query*/) {
  return DSFailureUnableToProcess;
}

TDimseStatus TDicomControl::HandleProcedureStep(TDicomThrd& /*sender*/, TDicomDataset* /*request*/,
                                                std::unique_ptr<TDicomDataset>& /*reply*/,
                                                std::uint32_t /*commandIndex*/, const std::string& /*sopClassUID*/,
                                                std::string& /*sopInstanceUID*/, std::int32_t /*actionTypeID*/,
                                                std::int32_t /*eventTypeID*/) {
  return DSFailureUnableToProcess;
}

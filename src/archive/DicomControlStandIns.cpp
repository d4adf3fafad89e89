// Services whose handlers are not part of this instance yet: they answer
// "unable to process", so a request fails cleanly and the association goes
// on.

#include "archive/DicomControl.h"
#include "dicom/data/DicomDataset.h"

TDimseStatus TDicomControl::HandleHangingProtocolStore(TDicomThrd& /*sender*/, THugeStream& /*data*/) {
  return DSFailureUnableToProcess;
}

TDimseStatus TDicomControl::HandleHangingProtocolQuery(TDicomThrd& /*sender*/, TDicomDataset& /*query*/) {
  return DSFailureUnableToProcess;
}

TDimseStatus TDicomControl::HandleGWLFind(TDicomThrd& /*sender*/, TDicomDataset& /*query*/) {
  return DSFailureUnableToProcess;
}

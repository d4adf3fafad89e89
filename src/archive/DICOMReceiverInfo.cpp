/*
 * Builds the log texts for a receiver and for the outcome of a send; the description shows login
 * name, AE title, address and ID, but neither password nor port.
 */
#include "archive/DICOMReceiverInfo.h"

std::string TDICOMReceiverInfo::GetDescription() const {
  return "Loginname: " + LoginName + ", AETitle: " + AETitle + ", IP Address: " + IPAddress + ", ID: " + ID +
         ".";
}

std::string_view SendStatusName(TSendStatus status) {
  switch (status) {
    case ssSuccess:
      return "Success";
    case ssFailedConnect:
      return "FailedConnect";
    case ssFailedStoreCommit:
      return "FailedStoreCommit";
    case ssFailedOther:
      return "FailedOther";
    case ssUnknown:
      return "Unknown";
    case ssDuplicate:
      return "Duplicate";
  }
  return {};
}

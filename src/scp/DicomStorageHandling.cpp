// Storage of received objects for a DICOM listening instance.

#include "archive/SaveDicomData.h"
#include "db/AccessLog.h"
#include "db/DBInterface.h"
#include "dicom/data/TagUtils.h"
#include "dicom/network/DicomServer.h"
#include "host/Log.h"
#include "platform/Text.h"
#include "scp/AssociationSession.h"
#include "scp/DicomControl.h"
#include "scp/StoreStatus.h"
#include "session/SessionInfo.h"
#include "store/EarlyFile.h"
#include "store/StorageControler.h"

namespace {

// Begins the file to be stored, its digest and its bytes in an unnamed
// file, while its data set arrives, so little is left with the last PDU.
class TFileFollower : public TDataSetFollower {
 public:
  TFileFollower(std::string head, int fd) : file_(std::move(head), fd) {}
  void Arrived(std::span<const std::uint8_t> received) override { file_.Follow(received); }
  archive::detail::TReceivedFile& File() { return file_; }

 private:
  archive::detail::TReceivedFile file_;
};

}  // namespace

std::unique_ptr<TDataSetFollower> TDicomControl::StartStore(TDicomThrd& sender) {
  // Nothing is written for a sender that may not store.
  const TSessionInfo* session = SessionOf(sender);
  if (!session || !session->HasRight("pacs_writeto")) return nullptr;
  const TTransferSyntax syntax = sender.TransferSyntax();
  if (!TSaveDicomData::StoresReceivedBytes(fastStorage_, compress_, syntax)) return nullptr;
  // Unnamed, the file leaves nothing behind when the store does not take it.
  const int fd = storage_ != nullptr ? storage_->OpenUnnamedFile() : -1;
  return std::make_unique<TFileFollower>(
      TSaveDicomData::ReceivedFileHead(sender.AbstractSyntax(), sender.Message().AffectedSOPInstanceUID(),
                                       syntax),
      fd);
}

TDimseStatus TDicomControl::HandleStore(TDicomThrd& sender, THugeStream& data) {
  TDimseStatus status = DSFailureOutOfResources;
  try {
    const std::string transferSyntaxUID = GetTransferSyntaxUID(sender.TransferSyntax());
    const std::string& sopClassUID = sender.AbstractSyntax();
    const std::string& sopInstanceUID = sender.Message().AffectedSOPInstanceUID();
    GlobalLog().DebugFmt(
        "[DicomControl] Storage - New data. Transfer syntax: %s, SOP class UID: %s, SOP instance UID %s.",
        transferSyntaxUID.c_str(), platform::LogSafeText(sopClassUID).c_str(),
        platform::LogSafeText(sopInstanceUID).c_str());
    const TSessionInfo* session = SessionOf(sender);
    if (!session || !session->HasRight("pacs_writeto")) {
      GlobalLog().Info("[DicomControl] Storage - Missing user right.");
      return status;
    }
    if (!db_ || !storage_) throw Exception("The instance has no database or storage controller.");
    TStoreOptions options{
        .acceptDuplicates = acceptDuplicates_,
        .compress = compress_,
        .fastStorage = fastStorage_,
        .forceCharacterSet = session->Settings.GetValue("extuser.forcecharacterset"),
        .storeFileHash = true,
        .insertDates = insertDates_,
        .storeOverride = session->Settings.GetValue("extuser.pacsstoreoverride") == "t",
        .issuerOfPatientId = session->Settings.GetValue("extuser.issuerofpatid"),
        .findPatientByNameAndBirthDate = testPatientNameAndBirthDate_,
    };
    if (auto* follower = dynamic_cast<TFileFollower*>(sender.StoreFollower())) {
      options.receivedFile = &follower->File();
    }
    TSaveDicomData saver(*db_, *storage_, std::move(options));
    const TStoreResult result = saver.SaveDicomData(data, sender.TransferSyntax(), sopClassUID,
                                                    sopInstanceUID, sender.CallingAETitle());
    status = StoreStatus(result.outcome);
    if (result.Stored()) {
      // While the server runs, the access log only queues the row here and
      // its own thread writes it: nothing waits for the database before
      // the answer.
      AccessLog().AddAccess(session->UserID, session->IPAddress, saver.ServerPatientID(),
                            saver.SeriesInstanceUID(), "dicom", "store", atCreate);
    } else {
      GlobalLog().WarningFmt(
          "[DicomControl] Storage - No success while storing data. Status message: %s. Transfer syntax: %s, "
          "SOP class UID: %s, SOP instance UID %s.",
          std::string(DimseStatusText(status)).c_str(), transferSyntaxUID.c_str(),
          platform::LogSafeText(sopClassUID).c_str(), platform::LogSafeText(sopInstanceUID).c_str());
    }
  } catch (const std::exception& e) {
    LogHandlerException("an store request", e);
  }
  return status;
}

#include "dicom/network/DicomStoreClient.h"

#include <algorithm>
#include <string_view>

#include "dicom/data/FileDicomDataset.h"
#include "dicom/data/SOPClasses.h"
#include "host/Log.h"
#include "platform/Stream.h"

namespace {

constexpr std::string_view kLogTag = "DicomStoreThread";
constexpr std::size_t kWorkerStackSize = 4u << 20;

}  // namespace

// ---------------------------------------------------------------------------
// TDicomStoreClient

void TDicomStoreClient::SetPreferredTransferSyntax(const std::string& uid) {
  const auto& registry = TransferSyntaxes();
  const TTransferSyntax ts = registry.GetTransferSyntax(uid);
  // A syntax the registry cannot name would be proposed as an empty UID.
  preferredTransferSyntax_ = registry.GetUID(ts).empty() ? TUnkownTS : ts;
}

std::vector<TTransferSyntax> TDicomStoreClient::ThriftySyntaxes(const std::string& sopClassUID,
                                                                TTransferSyntax fileSyntax) {
  std::vector<TTransferSyntax> list{fileSyntax};
  const auto add = [&list](TTransferSyntax ts) {
    if (std::find(list.begin(), list.end(), ts) == list.end()) list.push_back(ts);
  };
  const TSOPClass* sopClass = StorageSOPClasses().FindSOPClass(sopClassUID);
  if (sopClass == nullptr) return list;
  const auto& registry = TransferSyntaxes();
  const bool compressed = registry.IsCompressed(fileSyntax);
  if (sopClass->MediaType != mtImage) {
    if (registry.CanDecode(fileSyntax) && !compressed) add(TImplicitVRLittleEndian);
  } else if (!compressed) {
    add(TImplicitVRLittleEndian);
    add(TExplicitVRLittleEndian);
  } else if (registry.IsLossless(fileSyntax) && registry.CanDecode(fileSyntax)) {
    add(TImplicitVRLittleEndian);
    add(TExplicitVRLittleEndian);
  }
  return list;
}

bool TDicomStoreClient::ThriftyConnectFor(const std::string& sopClassUID, TTransferSyntax fileSyntax,
                                          const std::string& fileSyntaxUID) {
  SetStepStatus(dcssConnecting);
  ProposedContexts.Clear();
  std::vector<TTransferSyntax> syntaxes = ThriftySyntaxes(sopClassUID, fileSyntax);
  if (preferredTransferSyntax_ != TUnkownTS) {
    syntaxes.erase(std::remove(syntaxes.begin(), syntaxes.end(), preferredTransferSyntax_), syntaxes.end());
    syntaxes.insert(syntaxes.begin(), preferredTransferSyntax_);
  }
  const auto& registry = TransferSyntaxes();
  auto context = std::make_unique<TRQPresantationContext>(sopClassUID);
  for (TTransferSyntax ts : syntaxes) {
    // The file's own syntax goes out as its meta header names it, also when
    // the registry does not know it.
    const std::string uid = ts == fileSyntax && !fileSyntaxUID.empty() ? fileSyntaxUID : registry.GetUID(ts);
    if (!uid.empty()) context->TransferSyntaxes.push_back(uid);
  }
  ProposedContexts.AddContext(std::move(context));
  const bool ok = Associate();
  SetStepStatus(ok ? dcssConnected : dcssFailedConnecting);
  return ok;
}

bool TDicomStoreClient::ConnectForSOPClass(const std::string& sopClassUID, TTransferSyntax fileSyntax,
                                           const std::string& fileSyntaxUID) {
  if (thriftyConnect_) return ThriftyConnectFor(sopClassUID, fileSyntax, fileSyntaxUID);
  std::unique_ptr<TRQPresantationContext> preferred;
  if (!compatibilityMode_) {
    const std::string uid = preferredTransferSyntax_ != TUnkownTS
                                ? TransferSyntaxes().GetUID(preferredTransferSyntax_)
                                : fileSyntaxUID;
    if (!uid.empty()) {
      preferred = std::make_unique<TRQPresantationContext>(sopClassUID);
      preferred->TransferSyntaxes.push_back(uid);
    }
  }
  return Connect(crkCStore, cfStorage, std::move(preferred));
}

TDimseStatus TDicomStoreClient::StoreStream(TStream& stream) {
  try {
    const TDimseStatus status = Store(stream);
    // An A-ABORT, or a send that failed, leaves the association to us to
    // end: the node has given it up.
    if (Status() == csConnected &&
        (StepStatus() == dcssFailedToReceiveDUL || StepStatus() == dcssFailedToSendDUL)) {
      Disconnect();
    }
    return status;
  } catch (const EDULException&) {
    // The association broke while sending or waiting for the answer; a
    // half-sent message leaves it unusable.
    Disconnect();
    return DSFailureOutOfResources;
  }
}

TDimseStatus TDicomStoreClient::Store(TStream& stream) {
  currentSOPInstanceUID_.clear();
  stream.SetPosition(0);
  TFileDicomDataset meta;
  const bool hasMeta = meta.ReadMetaHeader(stream);
  if (hasMeta) {
    const std::string sopClassUID = meta.SOPClassUID();
    currentSOPInstanceUID_ = meta.SOPInstanceUID();
    const TTransferSyntax fileSyntax = meta.TransferSyntax();
    if (releaseOnSOPClassChange_ && Status() == csConnected && sopClassUID != lastSOPClassUID_) {
      try {
        Release();
      } catch (const EDULException&) {
        // Release closes the connection in every case.
      }
    }
    lastSOPClassUID_ = sopClassUID;
    if (Status() != csConnected) ConnectForSOPClass(sopClassUID, fileSyntax, meta.TransferSyntaxUID());
    if (Status() != csConnected) return DSFailureUnableToProcess;

    const std::uint8_t contextID = FindContextID(sopClassUID);
    if (contextID != 0 && GetContextTransferSyntax(contextID) == fileSyntax) {
      // The data set goes out as it lies in the file, from just after the
      // meta header, without being read into memory.
      return SendCStore(contextID, sopClassUID, currentSOPInstanceUID_, stream);
    }
  } else if (Status() != csConnected) {
    return DSFailureUnableToProcess;
  }

  auto dataset = std::make_unique<TFileDicomDataset>();
  try {
    stream.SetPosition(0);
    dataset->LoadFileFromStream(stream);
  } catch (const EDULException&) {
    throw;
  } catch (const std::exception&) {
    // A file that does not read fails alone; the association stays.
    return DSFailureUnableToProcess;
  }
  return StoreDataset(*dataset);
}

// ---------------------------------------------------------------------------
// TDicomStoreThread

TDicomStoreThread::TDicomStoreThread(TDicomStorePool& pool)
    : TWorkerThread("DicomStore", kWorkerStackSize),
      pool_(pool),
      client_(std::make_unique<TDicomStoreClient>()) {
  Resume();
}

TDicomStoreThread::~TDicomStoreThread() {
  Terminate();
  WaitFor();
  // Only now, with the thread gone: the client releases its association.
  client_.reset();
}

void TDicomStoreThread::Start(std::unique_ptr<TStream> job) {
  {
    std::scoped_lock lock(workMutex_);
    job_ = std::move(job);
    idle_.store(false, std::memory_order_release);
    signalled_ = true;
  }
  workEvent_.notify_one();
}

void TDicomStoreThread::Execute() {
  while (!Terminated()) {
    {
      std::unique_lock lock(workMutex_);
      if (!workEvent_.wait(lock, StopToken(), [this] { return signalled_; })) return;
      signalled_ = false;
    }
    RunJob();
  }
}

void TDicomStoreThread::RunJob() {
  std::unique_ptr<TStream> job;
  {
    std::scoped_lock lock(workMutex_);
    job = std::move(job_);
  }
  TDimseStatus status = DSFailureUnableToProcess;
  try {
    if (job) status = client_->StoreStream(*job);
  } catch (const std::exception& e) {
    GlobalLog().WarningFmt("[%.*s] Failed to send instance %s. Message: %s", static_cast<int>(kLogTag.size()),
                           kLogTag.data(), client_->CurrentSOPInstanceUID().c_str(), e.what());
  }
  job.reset();
  lastStatus_ = status;
  disconnected_ = client_->Status() != csConnected;
  // Counted before the worker turns idle, so that the counts are complete
  // whenever the pool looks idle.
  pool_.ReportJob(status, disconnected_);
  idle_.store(true, std::memory_order_release);
  pool_.NotifyIdle();
}

// ---------------------------------------------------------------------------
// TDicomStorePool

TDicomStorePool::TDicomStorePool(int workerCount) : workerCount_(std::clamp(workerCount, 1, kMaxWorkers)) {}

TDicomStorePool::~TDicomStorePool() {
  // Ask every worker first so that they end together, then wait for each;
  // the workers report to this object until they have ended.
  for (auto& worker : workers_) worker->Terminate();
  workers_.clear();
}

void TDicomStorePool::Configure(TDicomStoreClient& client) const {
  client.Host = host_;
  client.Port = port_;
  client.SetCallingAETitle(callingAETitle_);
  client.SetCalledAETitle(calledAETitle_);
  client.SetUseTLS(useTLS_);
  client.OwnUserInfo.IdentityType = userIdentityType_;
  if (userIdentityType_ == uitUserName || userIdentityType_ == uitUserNameAndPasscode) {
    client.OwnUserInfo.SetIdentityPrimaryField(userName_);
  }
  if (userIdentityType_ == uitUserNameAndPasscode) client.OwnUserInfo.SetIdentitySecondaryField(password_);
  client.SetCompatibilityMode(compatibilityMode_);
  client.SetPreferredTransferSyntax(preferredTransferSyntaxUID_);
  client.SetThriftyConnect(thriftyConnect_);
  client.SetReleaseOnSOPClassChange(releaseOnSOPClassChange_);
}

TDicomStoreThread* TDicomStorePool::FirstIdle() const {
  for (const auto& worker : workers_) {
    if (worker->IsIdle()) return worker.get();
  }
  return nullptr;
}

void TDicomStorePool::Send(std::unique_ptr<TStream>& stream) {
  if (!stream || Stopped()) return;
  if (workers_.empty()) {
    for (int i = 0; i < workerCount_; ++i) workers_.push_back(std::make_unique<TDicomStoreThread>(*this));
  }
  TDicomStoreThread* worker = nullptr;
  {
    std::unique_lock lock(idleMutex_);
    idleEvent_.wait(lock, [&] { return (worker = FirstIdle()) != nullptr; });
  }
  // A worker may have lost its association while we waited.
  if (Stopped()) return;
  Configure(worker->Client());
  worker->Start(std::move(stream));
}

void TDicomStorePool::CountFailedLoad() {
  failed_.fetch_add(1, std::memory_order_acq_rel);
  processed_.fetch_add(1, std::memory_order_acq_rel);
}

bool TDicomStorePool::IsIdle() const {
  return std::all_of(workers_.begin(), workers_.end(), [](const auto& worker) { return worker->IsIdle(); });
}

bool TDicomStorePool::WaitIdle(std::chrono::milliseconds limit) {
  std::unique_lock lock(idleMutex_);
  return idleEvent_.wait_for(lock, limit, [this] { return IsIdle(); });
}

void TDicomStorePool::ReportJob(TDimseStatus status, bool disconnected) {
  // The outcome first, then processed: a reader that sees a file processed
  // also sees its outcome.
  if (status == DSSuccess) {
    completed_.fetch_add(1, std::memory_order_acq_rel);
  } else {
    failed_.fetch_add(1, std::memory_order_acq_rel);
  }
  if (disconnected) stop_.store(true, std::memory_order_release);
  processed_.fetch_add(1, std::memory_order_acq_rel);
}

void TDicomStorePool::NotifyIdle() {
  {
    // Taken so that a waiter between its check and its wait cannot miss
    // the wake-up.
    std::scoped_lock lock(idleMutex_);
  }
  idleEvent_.notify_all();
}

/*
 * Builds, hands out and frees the fixed lookup tables of the DICOM layer, which live in one
 * file-local struct of owning pointers. CreateDicomRegistries fills the struct after the data
 * dictionary and before the templates, and DestroyDicomRegistries takes the same stages down from
 * the other end. The accessors share one check that turns an empty pointer into an
 * ERegistryException, so a lookup before creation or after destruction throws instead of following
 * null. A flag makes repeated creation a no-op until the tables have been destroyed.
 */
#include "dicom/data/DicomRegistries.h"

#include <memory>

#include "dicom/data/DicomCodec.h"
#include "dicom/data/DicomDatasetDefs.h"
#include "dicom/data/SOPClasses.h"
#include "dicom/dictionary/DicomDic.h"

namespace {

// Written only by CreateDicomRegistries and DestroyDicomRegistries, which run
// while the process has a single thread; read without a lock in between.
struct TRegistries {
  std::unique_ptr<TTransferSyntaxList> transferSyntaxes;
  std::unique_ptr<TSOPClassList> storage;
  std::unique_ptr<TSOPClassList> queryRetrieve;
  std::unique_ptr<TSOPClassList> procedureStep;
  std::unique_ptr<TSOPClassList> printManagement;
  std::unique_ptr<TSOPClassList> storageCommitment;
  std::unique_ptr<TSOPClassList> modalityWorklist;
  std::unique_ptr<TSOPClassList> generalWorklist;
  std::unique_ptr<TSOPClassList> eventLogging;
  std::unique_ptr<TSOPClassList> relevantPatientInfo;
  std::unique_ptr<TSOPClassList> instanceAvailability;
  std::unique_ptr<TSOPClassList> mediaCreation;
  std::unique_ptr<TSOPClassList> hangingProtocolStorage;
  std::unique_ptr<TSOPClassList> hangingProtocolQR;
  std::unique_ptr<TModalityList> modalities;
  // Declared after transferSyntaxes on purpose or not, the order matters: if the process ends
  // without DestroyDicomRegistries, members are destroyed in reverse order, so the codec list
  // still goes before the registry it was built with.
  std::unique_ptr<TDicomCodecList> codecs;
};

TRegistries registries;
// Becomes true only after the last creation step, so a failed attempt can be repeated.
bool created = false;

// `name` serves only the error text. The reference is to the object the pointer owns, so callers
// must not keep it beyond DestroyDicomRegistries.
template <typename T>
const T& Checked(const std::unique_ptr<T>& instance, const char* name) {
  if (!instance) throw ERegistryException(std::string("The registry ") + name + " does not exist yet");
  return *instance;
}

}  // namespace

void CreateDicomRegistries() {
  if (created) return;
  try {
    // The dictionary has to come first, because the templates created in the last step look their
    // element classes up in it.
    CreateDataDictionary();
    TRegistries& r = registries;
    r.transferSyntaxes = std::make_unique<TTransferSyntaxList>();
    r.storage = std::make_unique<TStorageSOPClassList>();
    r.queryRetrieve = std::make_unique<TQueryRetrieveSOPClassList>();
    r.procedureStep = std::make_unique<TProcedureStepSOPClassList>();
    r.printManagement = std::make_unique<TPrintManagementSOPClassList>();
    r.storageCommitment = std::make_unique<TStorageCommitmentSOPClassList>();
    r.modalityWorklist = std::make_unique<TModalityWorklistManagementServiceSOPClassList>();
    r.generalWorklist = std::make_unique<TGeneralWorklistManagementServiceSOPClassList>();
    r.eventLogging = std::make_unique<TApplicationEventLoggingSOPClassList>();
    r.relevantPatientInfo = std::make_unique<TRelevantPatientInformationQuerySOPClassList>();
    r.instanceAvailability = std::make_unique<TInstanceAvailabilityNotificationSOPClassList>();
    r.mediaCreation = std::make_unique<TMediaCreationManagementSOPClassList>();
    r.hangingProtocolStorage = std::make_unique<THangingProtocolStorageSOPClassList>();
    r.hangingProtocolQR = std::make_unique<THangingProtocolQueryRetrieveSOPClassList>();
    r.modalities = std::make_unique<TModalityList>();
    // The codec list marks capabilities in the registry, so it comes after it.
    r.codecs = std::make_unique<TDicomCodecList>(*r.transferSyntaxes);
    // Every template element takes its class from the dictionary.
    CreateDicomTemplates();
    created = true;
  } catch (...) {
    // Runs on a half-filled struct: reset on an empty pointer does nothing. A failure in the first
    // step also ends up here, so DestroyDicomTemplates and DestroyDataDictionary have to accept a
    // call with nothing built. The cleanup is noexcept, so the rethrow below passes on the first
    // exception.
    DestroyDicomRegistries();
    throw;
  }
}

void DestroyDicomRegistries() noexcept {
  DestroyDicomTemplates();
  TRegistries& r = registries;
  // Before the transfer syntaxes, because the codec list was constructed with a reference to that
  // registry.
  r.codecs.reset();
  r.transferSyntaxes.reset();
  r.storage.reset();
  r.queryRetrieve.reset();
  r.procedureStep.reset();
  r.printManagement.reset();
  r.storageCommitment.reset();
  r.modalityWorklist.reset();
  r.generalWorklist.reset();
  r.eventLogging.reset();
  r.relevantPatientInfo.reset();
  r.instanceAvailability.reset();
  r.mediaCreation.reset();
  r.hangingProtocolStorage.reset();
  r.hangingProtocolQR.reset();
  r.modalities.reset();
  DestroyDataDictionary();
  // Lets a later CreateDicomRegistries build everything anew.
  created = false;
}

// The check looks at this one pointer and not at `created`, so later creation steps can already
// use a list that an earlier step has set.
const TTransferSyntaxList& TransferSyntaxes() {
  return Checked(registries.transferSyntaxes, "TransferSyntaxes");
}
const TSOPClassList& StorageSOPClasses() { return Checked(registries.storage, "StorageSOPClasses"); }
const TSOPClassList& QueryRetrieveSOPClasses() {
  return Checked(registries.queryRetrieve, "QueryRetrieveSOPClasses");
}
const TSOPClassList& ProcedureStepSOPClasses() {
  return Checked(registries.procedureStep, "ProcedureStepSOPClasses");
}
const TSOPClassList& PrintManagementSOPClasses() {
  return Checked(registries.printManagement, "PrintManagementSOPClasses");
}
const TSOPClassList& StorageCommitmentSOPClasses() {
  return Checked(registries.storageCommitment, "StorageCommitmentSOPClasses");
}
const TSOPClassList& ModalityWorklistSOPClasses() {
  return Checked(registries.modalityWorklist, "ModalityWorklistSOPClasses");
}
const TSOPClassList& GeneralWorklistSOPClasses() {
  return Checked(registries.generalWorklist, "GeneralWorklistSOPClasses");
}
const TSOPClassList& EventLoggingSOPClasses() {
  return Checked(registries.eventLogging, "EventLoggingSOPClasses");
}
const TSOPClassList& RelevantPatientInfoSOPClasses() {
  return Checked(registries.relevantPatientInfo, "RelevantPatientInfoSOPClasses");
}
const TSOPClassList& InstanceAvailabilitySOPClasses() {
  return Checked(registries.instanceAvailability, "InstanceAvailabilitySOPClasses");
}
const TSOPClassList& MediaCreationSOPClasses() {
  return Checked(registries.mediaCreation, "MediaCreationSOPClasses");
}
const TSOPClassList& HangingProtocolStorageSOPClasses() {
  return Checked(registries.hangingProtocolStorage, "HangingProtocolStorageSOPClasses");
}
const TSOPClassList& HangingProtocolQRSOPClasses() {
  return Checked(registries.hangingProtocolQR, "HangingProtocolQRSOPClasses");
}
const TModalityList& Modalities() { return Checked(registries.modalities, "Modalities"); }
// The last pointer to be filled, but still set before CreateDicomTemplates runs.
const TDicomCodecList& DicomCodecList() { return Checked(registries.codecs, "DicomCodecList"); }

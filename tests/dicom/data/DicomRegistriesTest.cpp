/*
 * Follows the global DICOM registries through one full life: absent, created, created again,
 * destroyed. The accessors throw while nothing exists and hand out references afterwards, so the
 * test checks the empty state at both ends and samples contents and list sizes in between. Order
 * matters, because the objects are process-wide state that an earlier test may have created
 * already.
 */
#include <gtest/gtest.h>

#include "dicom/data/DicomCodec.h"
#include "dicom/data/DicomRegistries.h"
#include "dicom/data/SOPClasses.h"
#include "dicom/dictionary/DicomDic.h"

namespace {

// The dictionary reports its absence with an exception type of its own, unlike the registries.
void ExpectNoneExists() {
  EXPECT_THROW(DataDictionary(), EDataDictionaryException);
  EXPECT_THROW(TransferSyntaxes(), ERegistryException);
  EXPECT_THROW(StorageSOPClasses(), ERegistryException);
  EXPECT_THROW(HangingProtocolQRSOPClasses(), ERegistryException);
  EXPECT_THROW(Modalities(), ERegistryException);
  EXPECT_THROW(DicomCodecList(), ERegistryException);
}

TEST(DicomRegistriesTest, ExistFromStartUpToShutDown) {
  DestroyDicomRegistries();
  ExpectNoneExists();

  CreateDicomRegistries();
  EXPECT_EQ(DataDictionary().GetValueRep(0x00100010), VR_PN);
  EXPECT_EQ(TransferSyntaxes().GetCount(), 43u);
  EXPECT_TRUE(DicomCodecList().Filled());
  // No codec: JPEG stays as it came, the native syntaxes stay usable.
  EXPECT_FALSE(TransferSyntaxes().CanDecode(TJPEGBaselineProcess1));
  EXPECT_FALSE(TransferSyntaxes().CanEncode(TJPEGBaselineProcess1));
  EXPECT_TRUE(TransferSyntaxes().CanDecode(TExplicitVRLittleEndian));
  EXPECT_TRUE(TransferSyntaxes().CanEncode(TExplicitVRLittleEndian));
  // Lookup is by exact text: the trailing space keeps the implicit little endian UID from
  // matching, so it counts as private, while an empty text counts as unknown.
  EXPECT_EQ(TransferSyntaxes().GetTransferSyntax("1.2.840.10008.1.2 "), TPrivateUnableToHandleTS);
  EXPECT_EQ(TransferSyntaxes().GetTransferSyntax(""), TUnkownTS);

  const TSOPClass* detailSr = StorageSOPClasses().FindSOPClass("1.2.840.10008.5.1.4.1.1.88.3");
  ASSERT_NE(detailSr, nullptr);
  EXPECT_EQ(detailSr->Name, "Detail SR Storage - Trial (Retired)");
  EXPECT_EQ(detailSr->MediaType, mtSR);
  EXPECT_TRUE(detailSr->IsRetired);
  EXPECT_EQ(Modalities().GetValue("LP"), "Laparoscopy");

  // The pairs hold references, so the registries' own lists are counted, not copies.
  const std::pair<const TSOPClassList&, std::size_t> lists[] = {
      {StorageSOPClasses(), 190},           {QueryRetrieveSOPClasses(), 7},
      {ProcedureStepSOPClasses(), 5},       {PrintManagementSOPClasses(), 2},
      {StorageCommitmentSOPClasses(), 1},   {ModalityWorklistSOPClasses(), 1},
      {GeneralWorklistSOPClasses(), 1},     {EventLoggingSOPClasses(), 2},
      {RelevantPatientInfoSOPClasses(), 3}, {InstanceAvailabilitySOPClasses(), 1},
      {MediaCreationSOPClasses(), 1},       {HangingProtocolStorageSOPClasses(), 1},
      {HangingProtocolQRSOPClasses(), 3},
  };
  for (const auto& [list, count] : lists) EXPECT_EQ(list.GetCount(), count);

  // A second start-up keeps the same objects.
  const TTransferSyntaxList* registry = &TransferSyntaxes();
  const TDataDictionary* dictionary = &DataDictionary();
  CreateDicomRegistries();
  EXPECT_EQ(&TransferSyntaxes(), registry);
  EXPECT_EQ(&DataDictionary(), dictionary);

  // One call undoes both start-ups; creation is not counted.
  DestroyDicomRegistries();
  ExpectNoneExists();
}

}  // namespace

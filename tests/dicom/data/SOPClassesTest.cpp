/*
 * Compares the SOP class lists, the media type names and the modality list with fixed
 * expectations. One table drives the same checks over all the lists in it, and the storage list
 * then gets its own tests for media types, flags, a repeated UID and near-miss UIDs. Items are
 * read by index and looked up by UID, and the two routes are compared by address, so a lookup has
 * to return the stored item itself. Each test builds its own objects and shares just the constant
 * table, so the tests can run in any order.
 */
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>

#include "dicom/data/SOPClasses.h"

namespace {

// One row of the list table. The factory hands back the list through its base class pointer, so a
// single loop can drive lists of different types.
struct ListCase {
  const char* name;
  std::function<std::unique_ptr<TSOPClassList>()> make;
  std::size_t count;
  const char* firstUid;
};

// The count and the first UID pin down the registration order as well as the contents: firstUid
// has to be the item at index 0, so putting a class in front of it fails the row even if the count
// is adjusted.
const ListCase kLists[] = {
    {"storage", [] { return std::make_unique<TStorageSOPClassList>(); }, 190, "1.2.840.10008.5.1.1.29"},
    {"query/retrieve", [] { return std::make_unique<TQueryRetrieveSOPClassList>(); }, 7,
     "1.2.840.10008.5.1.4.1.2.1.1"},
    {"procedure step", [] { return std::make_unique<TProcedureStepSOPClassList>(); }, 5,
     "1.2.840.10008.3.1.2.3.3"},
    {"print management", [] { return std::make_unique<TPrintManagementSOPClassList>(); }, 2,
     "1.2.840.10008.5.1.1.9"},
    {"storage commitment", [] { return std::make_unique<TStorageCommitmentSOPClassList>(); }, 1,
     "1.2.840.10008.1.20.1"},
    {"modality worklist", [] { return std::make_unique<TModalityWorklistManagementServiceSOPClassList>(); },
     1, "1.2.840.10008.5.1.4.31"},
    {"general worklist", [] { return std::make_unique<TGeneralWorklistManagementServiceSOPClassList>(); }, 1,
     "1.2.840.10008.5.1.4.32.1"},
    {"event logging", [] { return std::make_unique<TApplicationEventLoggingSOPClassList>(); }, 2,
     "1.2.840.10008.1.40"},
    {"relevant patient information",
     [] { return std::make_unique<TRelevantPatientInformationQuerySOPClassList>(); }, 3,
     "1.2.840.10008.5.1.4.37.1"},
    {"instance availability",
     [] { return std::make_unique<TInstanceAvailabilityNotificationSOPClassList>(); }, 1,
     "1.2.840.10008.5.1.4.33"},
    {"media creation", [] { return std::make_unique<TMediaCreationManagementSOPClassList>(); }, 1,
     "1.2.840.10008.5.1.1.33"},
    {"hanging protocol storage", [] { return std::make_unique<THangingProtocolStorageSOPClassList>(); }, 1,
     "1.2.840.10008.5.1.4.38.1"},
    {"hanging protocol query/retrieve",
     [] { return std::make_unique<THangingProtocolQueryRetrieveSOPClassList>(); }, 3,
     "1.2.840.10008.5.1.4.38.2"},
};

TEST(SOPClassListTest, EveryListHasItsClassesAndNoVerification) {
  for (const ListCase& c : kLists) {
    SCOPED_TRACE(c.name);
    auto list = c.make();
    // Asserted rather than expected, because the checks below index the list and depend on this
    // size.
    ASSERT_EQ(list->GetCount(), c.count);
    EXPECT_EQ(list->GetItem(0).UID, c.firstUid);
    // Compares addresses, so a lookup that returned an equal copy or a later item with the same
    // UID would fail.
    EXPECT_EQ(list->FindSOPClass(c.firstUid), &list->GetItem(0));
    // This is the UID of the Verification SOP class, which none of the lists may contain.
    EXPECT_EQ(list->FindSOPClass("1.2.840.10008.1.1"), nullptr);
    // The count is one past the last valid index. For the storage list, index 189 is the last item
    // and 190 has to throw.
    EXPECT_THROW(list->GetItem(c.count), ERegistryException);
    for (std::size_t i = 0; i < list->GetCount(); ++i) {
      const TSOPClass& item = list->GetItem(i);
      EXPECT_FALSE(item.UID.empty());
      EXPECT_FALSE(item.Name.empty());
      // The name is wrapped in a std::string because comparing two const char pointers would
      // compare addresses, not text.
      if (std::string(c.name) != "storage") {
        // Only the storage list carries media types and flags.
        EXPECT_EQ(item.MediaType, mtNone);
        EXPECT_FALSE(item.IsRetired);
        EXPECT_FALSE(item.IsPrivate);
      }
    }
  }
}

TEST(SOPClassListTest, StorageClassesByUid) {
  TStorageSOPClassList list;
  struct Case {
    const char* uid;
    const char* name;
    TMediaType mediaType;
    bool retired;
    bool isPrivate;
  };
  // Covers each media type used here with at least one row, plus retired and private classes.
  // Names are compared byte for byte, so the two spaces in the macular grid name matter. The first
  // row's UID is registered twice in this list, and the row expects the retired trial class, not
  // the private one.
  const Case cases[] = {
      {"1.2.840.10008.5.1.4.1.1.88.3", "Detail SR Storage - Trial (Retired)", mtSR, true, false},
      {"1.2.840.10008.5.1.4.1.1.2", "CT Image Storage", mtImage, false, false},
      {"1.2.840.10008.5.1.4.1.1.7.1", "Multi-frame Single Bit Secondary", mtVideo, false, false},
      {"1.2.840.10008.5.1.4.1.1.9.1.1", "12-lead ECG Waveform Storage", mtWaveForm, false, false},
      {"1.2.840.10008.5.1.4.1.1.11.1", "Grayscale Softcopy Presentation State Storage SOP Class", mtPresState,
       false, false},
      {"1.2.840.10008.5.1.4.1.1.481.5", "RT Plan Storage", mtRT, false, false},
      {"1.2.840.10008.5.1.4.1.1.104.1", "Encapsulated PDF Storage", mtPDF, false, false},
      {"1.2.840.10008.5.1.4.1.1.104.2", "Encapsulated CDA Storage", mtCDA, false, false},
      {"1.2.840.10008.5.1.4.1.1.79.1", "Macular Grid Thickness and  Volume Report", mtOther, false, false},
      {"1.2.840.10008.5.1.1.29", "Hardcopy Grayscale Image (Retired)", mtImage, true, false},
      {"1.2.392.200036.9125.1.1.2", "Private Fuji CR Image Storage", mtImage, false, true},
      {"1.2.276.0.48.5.1.4.1.1.7", "PrivateTomTecAnnotationStorage", mtOther, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.uid);
    const TSOPClass* found = list.FindSOPClass(c.uid);
    // Stops the test on a missing UID, since the pointer is dereferenced right after.
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(found->Name, c.name);
    EXPECT_EQ(found->MediaType, c.mediaType);
    EXPECT_EQ(found->IsRetired, c.retired);
    EXPECT_EQ(found->IsPrivate, c.isPrivate);
    EXPECT_TRUE(list.Contains(c.uid));
  }
}

TEST(SOPClassListTest, ADuplicatedUidFindsTheFirstRegistration) {
  TStorageSOPClassList list;
  const std::string uid = "1.2.840.10008.5.1.4.1.1.88.3";
  int rows = 0;
  const TSOPClass* later = nullptr;
  for (std::size_t i = 0; i < list.GetCount(); ++i) {
    // The counter goes up only when the UID matches, because && skips the increment otherwise. The
    // address is taken at the second match; a third match would leave rows at 3 and fail the
    // assertion below.
    if (list.GetItem(i).UID == uid && ++rows == 2) later = &list.GetItem(i);
  }
  ASSERT_EQ(rows, 2);
  ASSERT_NE(later, nullptr);
  EXPECT_EQ(later->Name, "Private Acuson Structured Report Detail Storage");
  EXPECT_TRUE(later->IsPrivate);
  // The lookup has to stop at the earlier row, so the second registration can be reached by index
  // but not by UID.
  EXPECT_NE(list.FindSOPClass(uid), later);
}

TEST(SOPClassListTest, UidsMatchOnlyExactly) {
  TStorageSOPClassList list;
  // Near misses of the CT UID: nothing at all, a trailing space, a trailing NUL, a shortened
  // prefix, and a text of 3 << 20 = 3145728 characters. The UID has 25 characters, so the explicit
  // length 26 keeps the NUL; without it the string would end at the NUL and equal the valid UID.
  for (const std::string& uid : {std::string(""), std::string("1.2.840.10008.5.1.4.1.1.2 "),
                                 std::string("1.2.840.10008.5.1.4.1.1.2\0", 26),
                                 std::string("1.2.840.10008.5.1.4.1.1"), std::string(3 << 20, '2')}) {
    EXPECT_EQ(list.FindSOPClass(uid), nullptr);
    EXPECT_FALSE(list.Contains(uid));
  }
}

// The two-argument constructor has to set the media type and both flags itself, and the lists
// without media types rely on the same defaults.
TEST(SOPClassTest, ShortConstructorMakesAPlainClass) {
  TSOPClass item("1.2.3", "Name");
  EXPECT_EQ(item.UID, "1.2.3");
  EXPECT_EQ(item.Name, "Name");
  EXPECT_EQ(item.MediaType, mtNone);
  EXPECT_FALSE(item.IsRetired);
  EXPECT_FALSE(item.IsPrivate);
}

// The enumerators index the name table directly, so the order of the texts has to follow the
// values of the enumeration.
TEST(MediaTypeNamesTest, TextsByValue) {
  EXPECT_EQ(MediaTypeNames[mtNone], "NONE");
  EXPECT_EQ(MediaTypeNames[mtWaveForm], "WAVEFORM");
  EXPECT_EQ(MediaTypeNames[mtPresState], "PRESSTATE");
  EXPECT_EQ(MediaTypeNames[mtOther], "OTHER");
}

// Each line has the form code=meaning, and a code may occur on more than one line.
TEST(ModalityListTest, LooksUpTheFirstLineOfACode) {
  TModalityList list;
  ASSERT_EQ(list.GetCount(), 89u);
  EXPECT_EQ(list.GetLine(0), "AR=Autorefraction");
  EXPECT_EQ(list.GetLine(88), "VF=Videofluorography (retired)");
  struct Case {
    const char* code;
    const char* meaning;
  };
  // A code has to match the whole text before the equals sign: OP and OPR give different meanings,
  // while the prefix O, the lower-case lp and LP with its equals sign find nothing. A code that is
  // not found gives an empty text, not an exception.
  const Case cases[] = {
      {"LP", "Laparoscopy"},
      {"OPR", "OphthalmicRefraction"},
      {"OP", "Ophthalmic Photography"},
      {"CT", "Computed Tomography"},
      {"ST", "Single-photon emission computed tomography (SPECT) (retired)"},
      {"O", ""},
      {"", ""},
      {"lp", ""},
      {"LP=", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    EXPECT_EQ(list.GetValue(c.code), c.meaning);
  }
  const int lp = list.IndexOfName("LP");
  ASSERT_GE(lp, 0);
  EXPECT_EQ(list.GetName(lp), "LP");
  EXPECT_EQ(list.GetValueFromIndex(lp), "Laparoscopy");
  int lpLines = 0;
  // The comparison adds 1 or 0 per line. The result of 2 proves that LP is repeated, so the
  // lookups above really had to choose the first of two lines.
  for (std::size_t i = 0; i < list.GetCount(); ++i) lpLines += list.GetName(i) == "LP";
  EXPECT_EQ(lpLines, 2);
  EXPECT_EQ(list.IndexOfName("XYZ"), -1);
  // Valid indexes run from 0 to 88, so 89 is the first one that throws.
  EXPECT_THROW(list.GetLine(89), ERegistryException);
}

}  // namespace

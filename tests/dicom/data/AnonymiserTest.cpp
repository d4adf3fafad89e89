// Anonymisation (objects of one study stay together, references stay
// intact) and the collection and merging of patient identifiers.
#include <gtest/gtest.h>

#include <cmath>
#include <ctime>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include "DatasetTestSupport.h"
#include "PeerTools.h"
#include "dicom/data/Anonymiser.h"
#include "dicom/data/DicomIdentifiers.h"
#include "dicom/data/FileDicomDataset.h"
#include "dicom/dictionary/Tags.h"
#include "platform/IDGenerator.h"
#include "platform/Stream.h"
#include "support/DicomValidator.h"
#include "support/RequireTool.h"
#include "support/TempDir.h"

namespace {

// Checks that anonymised objects carry no trace of the patient and still fit together, and that
// patient identifiers are collected and merged without duplicates. Datasets are built in memory or
// loaded from generated files, passed through AnonymizeDataset and examined either directly or,
// once saved, with outside tools and a search of the raw bytes. The tests that anonymise call
// CreateGlobalIDGenerator first. The identifier tests compare the collected list in a compact text
// form.
const char* const kOriginalName = "Fictitious^Annabella";
// The other patient ID is built from this text, so a search for it finds both.
const char* const kOriginalID = "PID-ORIG-4711";

std::unique_ptr<TDicomDataset> ItemWith(std::uint32_t tag, const std::string& value) {
  auto item = std::make_unique<TDicomDataset>();
  item->AddNewElement(tag)->AddString(value);
  return item;
}

// Object `index` of a study of three; each refers to the one before it.
std::unique_ptr<TFileDicomDataset> StudyObject(int index) {
  auto dataset = std::make_unique<TFileDicomDataset>();
  const std::string instance = "1.2.826.0.1.3680043.2.1125.9." + std::to_string(index);
  dataset->AddNewElement(0x00080016)->AddString("1.2.840.10008.5.1.4.1.1.2");
  dataset->AddNewElement(tags::SOPInstanceUID)->AddString(instance);
  dataset->AddNewElement(0x00080050)->AddString("ACC-99");
  dataset->AddNewElement(0x00080080)->AddString("General Hospital");
  // Object 0 refers to nothing, so three objects hold two references: object 1 to instance 0 and
  // object 2 to instance 1.
  if (index > 0) {
    dataset->AddNewElement(tags::ReferencedImageSequence)
        ->AddItem(ItemWith(tags::ReferencedSOPInstanceUID,
                           "1.2.826.0.1.3680043.2.1125.9." + std::to_string(index - 1)));
  }
  dataset->AddNewElement(tags::PatientName)->AddString(kOriginalName);
  dataset->AddNewElement(tags::PatientID)->AddString(kOriginalID);
  dataset->AddNewElement(tags::PatientBirthDate)
      ->AddDateTime(TDateTimeDataElement::EncodeCivilDate(1970, 1, 1));
  dataset->AddNewElement(tags::OtherPatientIDs)->AddString(std::string(kOriginalID) + "-OLD");
  dataset->AddNewElement(tags::StudyInstanceUID)->AddString("1.2.826.0.1.3680043.2.1125.7");
  dataset->AddNewElement(tags::SeriesInstanceUID)->AddString("1.2.826.0.1.3680043.2.1125.8");
  // Puts the name inside free text within a nested item, where replacing the name attribute alone
  // would not reach it.
  dataset->AddNewElement(0x0040A730)
      ->AddItem(ItemWith(0x0040A160, std::string("Report on ") + kOriginalName));
  dataset->SetSOPClassUID("1.2.840.10008.5.1.4.1.1.2");
  // The file-level instance UID starts out equal to the one in the dataset; the tests check that
  // the two still agree after anonymising.
  dataset->SetSOPInstanceUID(instance);
  dataset->SetTransferSyntax(TExplicitVRLittleEndian);
  return dataset;
}

// Local midnight as a day number, comparable with a birth date. The C library counts years from
// 1900 and months from 0, hence the two corrections.
double Today() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  return TDateTimeDataElement::EncodeCivilDate(local.tm_year + 1900, local.tm_mon + 1, local.tm_mday);
}

// Absent and empty elements both give an empty string, so a test that has to tell them apart uses
// FindElement itself.
std::string First(const TDicomDataset& dataset, std::uint32_t tag) {
  TDataElement* element = dataset.FindElement(tag);
  return element && element->GetValueCount() ? element->GetString(0) : std::string();
}

TEST(Anonymiser, ObjectsOfOneStudyStayTogether) {
  CreateGlobalIDGenerator();
  if (!peertools::HaveTools("dcmdump")) VR_TOOL_MISSING("DCMTK tools not installed");
  testsupport::TTempDir dir;
  std::vector<std::string> files;
  for (int i = 0; i < 3; ++i) {
    auto dataset = StudyObject(i);
    // Each object is anonymised by a separate call that is told nothing of the others, so equal
    // originals have to lead to equal replacements by themselves.
    AnonymizeDataset(*dataset);
    files.push_back(dir.Path() + "obj" + std::to_string(i) + ".dcm");
    // Declared inside the loop so that the file is closed before dcmdump reads it.
    TFileStream stream(files.back(), TFileMode::Create);
    dataset->SaveFileToStream(stream);
  }
  // dcmdump's view of the three files.
  std::map<std::string, std::set<std::string>> values;
  std::vector<std::string> instances, references, media;
  for (const auto& file : files) {
    // With +L dcmdump prints long values in full; a shortened one would spoil the comparisons.
    const auto dump = peertools::Shell("dcmdump -M +L " + file);
    ASSERT_EQ(dump.status, 0) << dump.output;
    std::istringstream lines(dump.output);
    std::string line;
    while (std::getline(lines, line)) {
      // dcmdump prints a value as "(0010,0010) PN [Anonymous^Patient]". The key is the 11
      // characters from the opening parenthesis, which also works for the indented lines of nested
      // items; lines without a bracket are skipped.
      const std::size_t open = line.find('[');
      if (open == std::string::npos) continue;
      const std::string value = line.substr(open + 1, line.find(']', open) - open - 1);
      const std::size_t tag = line.find('(');
      const std::string key = line.substr(tag, 11);
      // The set merges equal values, so a size of 1 means that the files agree. The three vectors
      // below keep file order and repetitions, which the checks of references need.
      values[key].insert(value);
      if (key == "(0008,0018)") instances.push_back(value);
      if (key == "(0008,1155)") references.push_back(value);
      if (key == "(0002,0003)") media.push_back(value);
    }
    // Neither the name nor the identifier is left anywhere in the file.
    EXPECT_NE(peertools::Shell("grep -a -c -e " + std::string(kOriginalName) + " -e " + kOriginalID +
                               " -e Fictitious " + file)
                  .status,
              0)
        << file;
  }
  for (const char* key : {"(0020,000d)", "(0020,000e)", "(0010,0020)", "(0010,0030)", "(0010,0010)"}) {
    SCOPED_TRACE(key);
    // Fatal, because the checks below dereference begin() of these sets.
    ASSERT_EQ(values[key].size(), 1u);
  }
  EXPECT_EQ(*values["(0010,0010)"].begin(), "Anonymous^Patient");
  EXPECT_EQ(values["(0010,0020)"].begin()->size(), 16u);
  EXPECT_TRUE(values["(0020,000d)"].begin()->starts_with(kOrganisationUIDRoot));
  // Instances must stay distinct while the study, series and patient values fall together.
  EXPECT_EQ(values["(0008,0018)"].size(), 3u);
  ASSERT_EQ(instances.size(), 3u);
  ASSERT_EQ(references.size(), 2u);
  // The first reference comes from object 1 and must name the new UID of object 0, so a UID is
  // replaced alike as an object's own and as a reference.
  EXPECT_EQ(references[0], instances[0]);
  EXPECT_EQ(references[1], instances[1]);
  // The instance UID in the file header (0002,0003) has to match the dataset's, file by file.
  EXPECT_EQ(media, instances);
  EXPECT_EQ(values.count("(0008,0050)") + values.count("(0008,0080)") + values.count("(0010,1000)") +
                values.count("(0040,a730)"),
            0u);
}

TEST(Anonymiser, ReplacesRemovesAndWalksItems) {
  CreateGlobalIDGenerator();
  TDicomDataset dataset;
  dataset.AddNewElement(tags::PatientName);  // without values: still replaced
  dataset.AddNewElement(tags::PatientID);
  dataset.AddNewElement(tags::PatientBirthDate);
  dataset.AddNewElement(tags::StudyInstanceUID);
  dataset.AddNewElement(0x00081030)->AddString("Study text");
  dataset.AddNewElement(0x00400275)->AddItem(ItemWith(0x00401001, "RP1"));
  auto series = std::make_unique<TDicomDataset>();
  series->AddNewElement(tags::SeriesInstanceUID)->AddString("1.2.3.4");
  // A sequence within an item of another sequence, so the UID inside is reached only if the walk
  // goes down more than one level.
  series->AddNewElement(0x00081199)->AddItem(ItemWith(tags::ReferencedSOPInstanceUID, "1.2.3.4.5"));
  series->AddNewElement(0x00081048)->AddString("Dr^Who");
  // Private attributes, creators among them, go at every level.
  TMemoryStream nameBytes{std::string_view(kOriginalName)};
  series->AddElement(std::make_unique<TBinaryDataElement>(0x00290010, VR_UN)).AddStream(nameBytes);
  dataset.AddNewElement(0x00081115)->AddItem(std::move(series));
  dataset.AddElement(std::make_unique<TBinaryDataElement>(0x00091001, VR_UN)).AddStream(nameBytes);
  // An element of the tables read as bytes (a wrong VR) cannot take the
  // new value; it must not keep the old one either. Others stay as read.
  TMemoryStream idBytes{std::string_view(kOriginalID)};
  dataset.AddElement(std::make_unique<TBinaryDataElement>(0x00180050, VR_UN));
  dataset.AddElement(std::make_unique<TBinaryDataElement>(0x30060024, VR_UN)).AddStream(idBytes);

  AnonymizeDataset(dataset);
  EXPECT_EQ(First(dataset, tags::PatientName), "Anonymous^Patient");
  EXPECT_EQ(First(dataset, tags::PatientID).size(), 16u);
  const double birth = dataset.FindElement(tags::PatientBirthDate)->GetDateTime(0);
  EXPECT_LE(birth, Today());
  // The new birth date lies between today and 21899 days ago, just under 60 years of 365 days.
  EXPECT_GE(birth, Today() - 21899);
  EXPECT_TRUE(First(dataset, tags::StudyInstanceUID).starts_with(kOrganisationUIDRoot));
  EXPECT_EQ(dataset.FindElement(0x00081030), nullptr);
  EXPECT_EQ(dataset.FindElement(0x00400275), nullptr);
  EXPECT_EQ(dataset.FindElement(0x30060024), nullptr);
  EXPECT_NE(dataset.FindElement(0x00180050), nullptr) << "not in the tables";
  TDicomDataset& item = dataset.FindElement(0x00081115)->GetItem(0);
  EXPECT_EQ(item.FindElement(0x00081048), nullptr);
  EXPECT_EQ(item.FindElement(0x00290010), nullptr);
  EXPECT_EQ(dataset.FindElement(0x00091001), nullptr);
  EXPECT_EQ(First(dataset, tags::PatientIdentityRemoved), "YES");
  EXPECT_EQ(First(dataset, tags::DeidentificationMethod), kDeidentificationMethod);
  const std::string newSeries = First(item, tags::SeriesInstanceUID);
  const std::string newReference =
      First(item.FindElement(0x00081199)->GetItem(0), tags::ReferencedSOPInstanceUID);
  EXPECT_TRUE(newSeries.starts_with(kOrganisationUIDRoot));
  EXPECT_TRUE(newReference.starts_with(kOrganisationUIDRoot));
  // Two different originals must not collapse into one replacement.
  EXPECT_NE(newSeries, newReference);
  for (const std::string& uid : {newSeries, newReference}) {
    EXPECT_LE(uid.size(), kMaxUIDLength);
    EXPECT_EQ(uid.find_first_not_of("0123456789."), std::string::npos);
    // DICOM allows no leading zero in a UID component of several digits, so the first character
    // after the root must not be 0.
    EXPECT_NE(uid[kOrganisationUIDRoot.size()], '0');
  }
}

TEST(Anonymiser, FileMediaInstanceFollowsTheDataset) {
  CreateGlobalIDGenerator();
  auto file = StudyObject(0);
  AnonymizeDataset(*file);
  EXPECT_EQ(file->SOPInstanceUID(), First(*file, tags::SOPInstanceUID));
  // Without this check the comparison above would also pass if neither UID had been replaced.
  EXPECT_NE(file->SOPInstanceUID(), "1.2.826.0.1.3680043.2.1125.9.0");

  TFileDicomDataset bare;
  bare.SetSOPInstanceUID("1.2.3.99");
  bare.AddNewElement(tags::PatientName)->AddString("X");
  AnonymizeDataset(bare);
  // This dataset has no instance UID element, so there is nothing to follow and the file-level
  // value stays.
  EXPECT_EQ(bare.SOPInstanceUID(), "1.2.3.99");
}

TEST(Anonymiser, EqualOriginalsMapEquallyOnEveryThread) {
  CreateGlobalIDGenerator();
  auto reference = StudyObject(1);
  AnonymizeDataset(*reference);
  // Study UID, patient ID and birth date joined into one text, so that a single comparison covers
  // all three.
  const std::string expected = First(*reference, tags::StudyInstanceUID) + "|" +
                               First(*reference, tags::PatientID) + "|" +
                               std::to_string(reference->FindElement(tags::PatientBirthDate)->GetDateTime(0));
  // One slot per thread. No lock is needed, since each thread writes its own slot and the vector
  // is not resized while they run.
  std::vector<std::string> results(4);
  std::vector<std::jthread> threads;
  for (std::size_t t = 0; t < results.size(); ++t) {
    threads.emplace_back([&results, t] {
      for (int i = 0; i < 50; ++i) {
        auto dataset = StudyObject(1);
        AnonymizeDataset(*dataset);
        const std::string got = First(*dataset, tags::StudyInstanceUID) + "|" +
                                First(*dataset, tags::PatientID) + "|" +
                                std::to_string(dataset->FindElement(tags::PatientBirthDate)->GetDateTime(0));
        if (i == 0) results[t] = got;
        // Once a slot holds "differs", no later round can match it, so a single deviation among
        // the 50 rounds survives to the final check.
        if (got != results[t]) results[t] = "differs";
      }
    });
  }
  // Destroying a std::jthread joins it, so the slots are complete before they are read.
  threads.clear();
  for (const auto& r : results) EXPECT_EQ(r, expected);
  // Different originals give different replacements.
  auto other = StudyObject(1);
  // Changed before anonymising, with everything else equal, so the patient ID alone causes the
  // difference.
  other->FindElement(tags::PatientID)->SetString(0, "ANOTHER");
  AnonymizeDataset(*other);
  EXPECT_NE(First(*other, tags::PatientID), First(*reference, tags::PatientID));
}

// Objects of a hospital, which name their patient in many attributes
// besides name and ID, come out of the anonymiser as valid objects that
// name nobody: what the objects must carry stays, empty; the rest goes.
TEST(Anonymiser, AnonymisedObjectsAreValidAndNameNobody) {
  CreateGlobalIDGenerator();
  if (!testsupport::HaveDicomValidators())
    VR_TOOL_MISSING("dciodvfy and dcentvfy (dicom3tools) not installed");
  testsupport::TTempDir dir;
  std::string output;
  // The two objects differ in character set, so identifying text is tested in two encodings.
  ASSERT_TRUE(testsupport::WriteValidObjects(
      dir.Path(),
      R"([{"file": "ct.dcm", "kind": "ct", "name": "Müller^Hans", "id": "PAT-0001", "identifying": true,
           "private": true, "study": "1.2.826.0.1.3680043.2.1125.56.1", "series": "1.2.826.0.1.3680043.2.1125.56.1.1",
           "sop": "1.2.826.0.1.3680043.2.1125.56.1.1.1"},
          {"file": "sc.dcm", "kind": "sc", "name": "Größe^Ändi", "id": "PAT-0002", "identifying": true,
           "private": true, "charset": "ISO_IR 100", "study": "1.2.826.0.1.3680043.2.1125.56.2",
           "series": "1.2.826.0.1.3680043.2.1125.56.2.1", "sop": "1.2.826.0.1.3680043.2.1125.56.2.1.1"}])",
      output))
      << output;
  struct TCase {
    const char* name;
    std::string file;
    std::vector<std::string> identifying;  // texts of the input, as its bytes
  };
  // The texts are searched as raw bytes and so are written in each file's own encoding. The ISO
  // 8859-1 name is split into two literals because the "e" after \xDF would otherwise be read as a
  // further hexadecimal digit.
  const std::vector<TCase> cases = {
      {"CT in UTF-8", "ct.dcm", {"PAT-0001", "T-0001", "Müller", "Hans", "19700501", "VENDORX"}},
      {"secondary capture in ISO 8859-1",
       "sc.dcm",
       {"PAT-0002", "T-0002",
        "Gr\xF6\xDF"
        "e",
        "\xC4ndi", "19700501", "VENDORX"}},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string input = dir.Path() + c.file;
    const std::string anonymised = dir.Path() + "anonymised-" + c.file;
    {
      TFileDicomDataset dataset;
      TFileStream in(input, TFileMode::OpenRead);
      dataset.LoadFileFromStream(in);
      AnonymizeDataset(dataset);
      // Emptied, not removed: the objects must carry them.
      for (std::uint32_t tag :
           {tags::PatientSex, tags::ReferringPhysicianName, tags::StudyID, tags::AccessionNumber}) {
        // An element that is missing and one without values are different results here: the first
        // would make the object invalid, the second is what is wanted.
        TDataElement* element = dataset.FindElement(tag);
        ASSERT_NE(element, nullptr) << std::hex << tag;
        EXPECT_EQ(element->GetValueCount(), 0) << std::hex << tag;
      }
      EXPECT_EQ(First(dataset, tags::PatientIdentityRemoved), "YES");
      // The inner block closes this stream, and so completes the file, before the validators and
      // the byte search open it.
      TFileStream out(anonymised, TFileMode::Create);
      dataset.SaveFileToStream(out);
    }
    EXPECT_EQ(testsupport::Lines(testsupport::NewIODErrors(input, anonymised)), "");
    std::ifstream file(anonymised, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    // An empty file would pass each of the searches below.
    ASSERT_FALSE(bytes.empty());
    for (const std::string& text : c.identifying) EXPECT_EQ(bytes.find(text), std::string::npos) << text;
    const auto dump = peertools::Shell("dcmdump -q " + anonymised);
    // The counterpart to the searches: the replacement name must be there, so the name was
    // replaced and not just dropped.
    EXPECT_NE(dump.output.find("Anonymous^Patient"), std::string::npos) << dump.output;
  }
}

// ---------------------------------------------------------------------------

std::string Ids(const TArrayOfPatientID& ids) {
  std::string out;
  // The slash is written even without an issuer: ID "P2" alone gives "P2/ ". That keeps a missing
  // issuer visible in the expected texts.
  for (const auto& id : ids) out += id.PatientID + "/" + id.IssuerOfPatientID + " ";
  return out;
}

TEST(PatientIDs, Collection) {
  struct TCase {
    const char* name;
    std::function<void(TDicomDataset&)> fill;
    std::string expected;
  };
  const TCase cases[] = {
      {"none", [](TDicomDataset&) {}, ""},
      {"issuer without ID",
       [](TDicomDataset& d) { d.AddNewElement(tags::IssuerOfPatientID)->AddString("HOSP"); }, ""},
      {"blanks trimmed",
       [](TDicomDataset& d) {
         d.AddNewElement(tags::PatientID)->AddString("  ID1 \t");
         d.AddNewElement(tags::IssuerOfPatientID)->AddString(" HOSP ");
       },
       "ID1/HOSP "},
      {"decoded by the character set",
       [](TDicomDataset& d) {
         // Collected identifiers come out as UTF-8: the byte FC, "ü" in ISO 8859-1, becomes C3 BC.
         d.AddNewElement(0x00080005)->AddString("ISO_IR 100");
         d.AddNewElement(tags::PatientID)
             ->AddString(
                 "M\xFC"
                 "1");
       },
       "M\xC3\xBC"
       "1/ "},
      {"all three sources in order",
       [](TDicomDataset& d) {
         // The order is fixed: the main ID with its issuer, then the plain other IDs, then the
         // items of the sequence. The item that has an issuer but no ID is left out.
         d.AddNewElement(tags::PatientID)->AddString("MAIN");
         auto* others = d.AddNewElement(tags::OtherPatientIDs);
         others->AddString("O1");
         others->AddString("O2");
         auto* sequence = d.AddNewElement(tags::OtherPatientIDsSequence);
         auto item = ItemWith(tags::PatientID, "S1");
         item->AddNewElement(tags::IssuerOfPatientID)->AddString("ISS");
         sequence->AddItem(std::move(item));
         sequence->AddItem(ItemWith(tags::IssuerOfPatientID, "ONLY-ISSUER"));
         sequence->AddItem(ItemWith(tags::PatientID, "S2"));
       },
       "MAIN/ O1/ O2/ S1/ISS S2/ "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TDicomDataset dataset;
    c.fill(dataset);
    // The stale entry shows that GetPatientIDs replaces the contents of the array and does not
    // append.
    TArrayOfPatientID ids = {{"stale", "x"}};
    GetPatientIDs(dataset, ids);
    EXPECT_EQ(Ids(ids), c.expected);
  }
}

TEST(PatientIDs, MergeAddsOnlyUnknownIdentifiers) {
  TDicomDataset target;
  target.AddNewElement(tags::PatientID)->AddString("P1");
  target.AddNewElement(tags::IssuerOfPatientID)->AddString("HOSP");

  TDicomDataset same;
  // Differs from the target in letter case alone and must count as the same identifier.
  same.AddNewElement(tags::PatientID)->AddString("p1");
  same.AddNewElement(tags::IssuerOfPatientID)->AddString("hosp");
  AddOtherPatientIDs(target, same);
  EXPECT_EQ(target.FindElement(tags::OtherPatientIDsSequence), nullptr) << "nothing new: no empty sequence";

  TDicomDataset source;
  source.AddNewElement(tags::PatientID)->AddString("P2");
  source.AddNewElement(tags::IssuerOfPatientID);  // copied even without a value
  source.AddNewElement(0x00100024)->AddItem(ItemWith(0x00400032, "1.2.3"));
  auto* others = source.AddNewElement(tags::OtherPatientIDs);
  // Of these four only "O1" is added. The empty one is ignored, "P1HOSP" is the known ID and
  // issuer written together, and "o1" repeats "O1" in another case.
  for (const char* id : {"", "P1HOSP", "O1", "o1"}) others->AddString(id);
  auto* sequence = source.AddNewElement(tags::OtherPatientIDsSequence);
  auto known = ItemWith(tags::PatientID, "P1");
  known->AddNewElement(tags::IssuerOfPatientID)->AddString("HOSP");
  sequence->AddItem(std::move(known));
  auto fresh = ItemWith(tags::PatientID, "S9");
  // An attribute beyond ID and issuer, to show that an item is taken over with its other contents.
  fresh->AddNewElement(0x00100022)->AddString("TEXT");
  sequence->AddItem(std::move(fresh));

  AddOtherPatientIDs(target, source);
  TArrayOfPatientID ids;
  GetPatientIDs(target, ids);
  // P1 is still the target's main ID; P2, O1 and S9 became the three items of its sequence, in
  // that order.
  EXPECT_EQ(Ids(ids), "P1/HOSP P2/ O1/ S9/ ");
  TDataElement* merged = target.FindElement(tags::OtherPatientIDsSequence);
  ASSERT_EQ(merged->GetValueCount(), 3);
  TDicomDataset& main = merged->GetItem(0);
  ASSERT_NE(main.FindElement(tags::IssuerOfPatientID), nullptr);
  // Present but empty, as in the source: the element itself is carried over, not just a value.
  EXPECT_EQ(main.FindElement(tags::IssuerOfPatientID)->GetValueCount(), 0);
  ASSERT_NE(main.FindElement(0x00100024), nullptr);
  EXPECT_EQ(main.FindElement(0x00100024)->GetItem(0).FindElement(0x00400032)->GetString(0), "1.2.3");
  EXPECT_EQ(First(merged->GetItem(2), 0x00100022), "TEXT");
  // Merging again adds nothing.
  AddOtherPatientIDs(target, source);
  // The second merge has to recognise the identifiers that the first one put into the sequence,
  // not just the main ID.
  EXPECT_EQ(merged->GetValueCount(), 3);
}

}  // namespace

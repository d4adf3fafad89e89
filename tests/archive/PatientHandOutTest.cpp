// Objects handed out with their patient's record over a real database: a
// file that agrees goes out as the same stream; one whose patient changed
// goes out with the record's name and identifiers, in its own transfer
// syntax, with every other byte of its dataset (the pixel data among them)
// as stored; the attributes of the study's time stay the file's; text
// beyond ASCII reaches the object in UTF-8 with the rest of its text.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "archive/DicomDBQuery.h"
#include "archive/PatientHandOut.h"
#include "archive/PatientStore.h"
#include "db/DBInterface.h"
#include "db/RepDataset.h"
#include "db/RowItems.h"
#include "dicom/data/CharacterSets.h"
#include "dicom/data/DataElement.h"
#include "dicom/data/DataElements.h"
#include "dicom/data/DicomRegistries.h"
#include "dicom/data/FileDicomDataset.h"
#include "dicom/dictionary/Tags.h"
#include "platform/IDGenerator.h"
#include "platform/Stream.h"
#include "support/CountingStream.h"
#include "support/db/DBInterfaceFixture.h"

namespace {

using dbitest::TTestDatabase;

constexpr std::uint32_t kProtocolName = 0x00181030;
constexpr std::uint32_t kPixelData = 0x7FE00010;

void Put(TDicomDataset& dataset, std::uint32_t tag, const std::vector<std::string>& values) {
  if (TDataElement* old = dataset.FindElement(tag)) dataset.RemoveElement(old);
  TDataElement* element = dataset.AddNewElement(tag);
  ASSERT_NE(element, nullptr);
  for (const std::string& value : values) {
    if (element->GetValueRep() == VR_DA)
      element->AddDateTime(TDateTimeDataElement::DecodeDate(value));
    else if (element->GetValueRep() == VR_AS)
      element->AddDateTime(TDateTimeDataElement::DecodeAge(value));
    else
      element->AddString(value);
  }
}

std::string Text(const TDicomDataset& dataset, std::uint32_t tag) {
  TDataElement* element = dataset.FindElement(tag);
  if (element == nullptr) return "<none>";
  std::string text;
  for (int i = 0; i < element->GetValueCount(); ++i) text += (i ? "\\" : "") + element->GetString(i);
  return text;
}

struct TFile {
  std::string charset;  // empty: none named
  std::string name;
  std::string id;
  std::vector<std::string> otherIds;
  std::string age;
  std::string protocol;
};

// A small image file: patient attributes, a text after the patient groups
// and pixel data of known bytes.
std::string MakeFile(const TFile& file, TTransferSyntax ts) {
  TFileDicomDataset dataset;
  if (!file.charset.empty()) Put(dataset, tags::SpecificCharacterSet, {file.charset});
  Put(dataset, tags::SOPClassUID, {"1.2.840.10008.5.1.4.1.1.7"});
  Put(dataset, tags::SOPInstanceUID, {"1.2.3.4.5"});
  Put(dataset, tags::PatientName, {file.name});
  Put(dataset, tags::PatientID, {file.id});
  if (!file.otherIds.empty()) Put(dataset, tags::OtherPatientIDs, file.otherIds);
  Put(dataset, tags::PatientBirthDate, {"19700101"});
  Put(dataset, tags::PatientSex, {"F"});
  if (!file.age.empty()) Put(dataset, tags::PatientAge, {file.age});
  if (!file.protocol.empty()) Put(dataset, kProtocolName, {file.protocol});
  Put(dataset, tags::StudyInstanceUID, {"1.2.3.4"});
  dataset.AddNewElement(0x00280010)->AddInteger(4);
  dataset.AddNewElement(0x00280011)->AddInteger(4);
  dataset.AddNewElement(0x00280100)->AddInteger(16);
  std::uint8_t pixels[32];
  for (int i = 0; i < 32; ++i) pixels[i] = static_cast<std::uint8_t>(i * 7);
  dataset.AddNewElement(kPixelData)->AddFrame(pixels);
  TMemoryStream stream;
  dataset.SaveFileToStreamAs(stream, "1.2.840.10008.5.1.4.1.1.7", "1.2.3.4.5", ts);
  stream.SetPosition(0);
  return stream.ReadRest();
}

std::unique_ptr<TFileDicomDataset> Read(TStream& stream) {
  auto dataset = std::make_unique<TFileDicomDataset>();
  stream.SetPosition(0);
  dataset->LoadFileFromStream(stream);
  return dataset;
}

std::string PixelBytes(TDicomDataset& dataset) {
  TDataElement* element = dataset.FindElement(kPixelData);
  if (element == nullptr || element->GetValueCount() == 0) return "<none>";
  const TFrame frame = element->GetFrame(0);
  return frame ? std::string(frame->begin(), frame->end()) : "<none>";
}

class PatientHandOutTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    CreateGlobalIDGenerator();
    CreateDicomRegistries();
  }

  // A patient row whose record holds the given attributes (UTF-8).
  std::string AddPatient(const std::string& name, const std::string& id,
                         const std::vector<std::string>& otherIds = {}) {
    TDicomDataset record;
    Put(record, tags::SpecificCharacterSet, {"ISO_IR 192"});
    Put(record, tags::PatientName, {name});
    Put(record, tags::PatientID, {id});
    if (!otherIds.empty()) Put(record, tags::OtherPatientIDs, otherIds);
    Put(record, tags::PatientBirthDate, {"19700101"});
    Put(record, tags::PatientSex, {"F"});
    Put(record, tags::PatientAge, {"099Y"});
    std::unique_ptr<TRepDataset> row = db_.DB().NewDataset("PATIENTS");
    row->FindItem("dcm100010")->SetAsString(name);
    row->FindItem("dcm100020")->SetAsString(id);
    archive::detail::SetDatasetBlob(*row, record);
    TArrayOfPatientID ids = {{id, ""}};
    for (const std::string& other : otherIds) ids.push_back({other, ""});
    const std::string serverId = TPatientStore(db_.DB()).InsertPatient(*row, ids);
    EXPECT_FALSE(serverId.empty());
    return serverId;
  }

  TTestDatabase db_;
};

TEST_F(PatientHandOutTest, AFileThatAgreesGoesOutAsTheSameStream) {
  struct TCase {
    const char* name;
    const char* recordName;
    TFile file;
  };
  const TCase cases[] = {
      {"plain", "DOE^JANE", {"", "DOE^JANE", "P1", {}, "045Y", "Chest"}},
      // The record's UTF-8 and the file's Latin-1 are one name.
      {"latin1", "M\xC3\xBCller^J\xC3\xBCrgen", {"ISO_IR 100", "M\xFCller^J\xFCrgen", "P9", {}, "", ""}},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string patient = AddPatient(c.recordName, c.file.id);
    TPatientHandOut handOut(db_.DB());
    auto stream = std::make_unique<TMemoryStream>(MakeFile(c.file, TExplicitVRLittleEndian));
    TStream* before = stream.get();
    std::unique_ptr<TStream> out = handOut.Stream(patient, std::move(stream));
    EXPECT_EQ(out.get(), before);
    EXPECT_EQ(out->GetPosition(), 0);
  }
}

TEST_F(PatientHandOutTest, AChangedPatientGoesOutWithTheRecordAndTheRestOfTheFileAsStored) {
  const std::string patient = AddPatient("ROE^RICHARD", "3562324", {"0"});
  for (TTransferSyntax ts : {TExplicitVRLittleEndian, TImplicitVRLittleEndian, TExplicitVRBigEndian}) {
    SCOPED_TRACE(static_cast<int>(ts));
    const std::string stored =
        MakeFile({"ISO_IR 100", "DOE^JOHN", "0", {"OLD1", "OLD2"}, "045Y", "Kn\xE9"}, ts);
    TPatientHandOut handOut(db_.DB());
    std::unique_ptr<TStream> out = handOut.Stream(patient, std::make_unique<TMemoryStream>(stored));
    ASSERT_NE(out, nullptr);
    EXPECT_EQ(out->GetPosition(), 0);
    std::unique_ptr<TFileDicomDataset> sent = Read(*out);
    ASSERT_EQ(sent->Status(), TDicomDataset::kOk) << sent->ErrorText();
    EXPECT_EQ(sent->TransferSyntax(), ts);
    EXPECT_EQ(sent->SOPInstanceUID(), "1.2.3.4.5");
    EXPECT_EQ(Text(*sent, tags::PatientName), "ROE^RICHARD");
    EXPECT_EQ(Text(*sent, tags::PatientID), "3562324");
    EXPECT_EQ(Text(*sent, tags::OtherPatientIDs), "0");
    EXPECT_EQ(Text(*sent, tags::PatientSex), "F");
    // The age at the study is the file's, and the file's own text keeps
    // its character set.
    EXPECT_EQ(Text(*sent, tags::PatientAge), "045Y");
    EXPECT_EQ(Text(*sent, tags::SpecificCharacterSet), "ISO_IR 100");
    EXPECT_EQ(Text(*sent, kProtocolName), "Kn\xE9");
    TMemoryStream original(stored);
    std::unique_ptr<TFileDicomDataset> kept = Read(original);
    EXPECT_EQ(PixelBytes(*sent), PixelBytes(*kept));
    EXPECT_EQ(Text(*sent, tags::StudyInstanceUID), "1.2.3.4");
    out->SetPosition(0);
    EXPECT_EQ(out->GetSize(), static_cast<std::int64_t>(out->ReadRest().size()));
  }
}

// As after the repair of a shared ID: the record still names the shared
// ID, the queries answer the patient's own from the ID map.
TEST_F(PatientHandOutTest, TheIdentifiersAreThoseTheQueriesAnswer) {
  std::unique_ptr<TRepDataset> row = db_.DB().NewDataset("PATIENTS");
  TDicomDataset record;
  Put(record, tags::PatientName, {"ZERO^ANNA"});
  Put(record, tags::PatientID, {"0"});
  Put(record, tags::OtherPatientIDs, {"OWN-A"});
  archive::detail::SetDatasetBlob(*row, record);
  const std::string patient = TPatientStore(db_.DB()).InsertPatient(*row, {{"OWN-A", "HOSP"}});
  ASSERT_FALSE(patient.empty());
  const std::string stored = MakeFile({"", "ZERO^ANNA", "0", {"OWN-A"}, "", ""}, TExplicitVRLittleEndian);
  TPatientHandOut handOut(db_.DB());
  std::unique_ptr<TStream> out = handOut.Stream(patient, std::make_unique<TMemoryStream>(stored));
  std::unique_ptr<TFileDicomDataset> sent = Read(*out);
  EXPECT_EQ(Text(*sent, tags::PatientID), "OWN-A");
  EXPECT_EQ(Text(*sent, tags::IssuerOfPatientID), "HOSP");
  EXPECT_EQ(Text(*sent, tags::OtherPatientIDs), "<none>");
  EXPECT_EQ(Text(*sent, tags::OtherPatientIDsSequence), "<none>");
  EXPECT_EQ(Text(*sent, tags::PatientName), "ZERO^ANNA");
}

// A request for one object at a time takes the record from the file list
// row: a record written since is the one answered. A record too long to
// come with the row is read from the patient's row.
TEST_F(PatientHandOutTest, TheRecordComesWithTheFileListRow) {
  const std::string patient = AddPatient("ROE^RICHARD", "P5");
  const auto handedOutName = [&] {
    // As a file list row with the patient's identity carries it.
    std::unique_ptr<TBaseDataList> rows = db_.DB().OpenSQL(
        "select p.id, " + PatientRecordColumn() + ", 'P5\\_' as allids from patients p where p.id = :0",
        {patient}, 1);
    TPatientHandOut handOut(db_.DB());
    TMemoryStream stored(MakeFile({"", "DOE^JOHN", "P5", {}, "", ""}, TExplicitVRLittleEndian));
    std::unique_ptr<TFileDicomDataset> dataset = Read(stored);
    (void)handOut.Dataset(rows->GetItem(0), *dataset);
    return Text(*dataset, tags::PatientName) + " " + Text(*dataset, tags::PatientID);
  };
  EXPECT_EQ(handedOutName(), "ROE^RICHARD P5");
  EXPECT_EQ(handedOutName(), "ROE^RICHARD P5");

  const auto writeRecord = [&](const std::string& name, std::size_t commentLength) {
    std::unique_ptr<TRepDataset> row = db_.DB().GetDatasetByID("patients", patient);
    ASSERT_TRUE(row);
    TDicomDataset record;
    Put(record, tags::PatientName, {name});
    Put(record, tags::PatientID, {"P5"});
    if (commentLength > 0) Put(record, tags::PatientComments, {std::string(commentLength, 'c')});
    archive::detail::SetDatasetBlob(*row, record);
    ASSERT_TRUE(db_.DB().UpdateDataset("patients", *row));
  };
  writeRecord("NEW^NAME", 0);
  EXPECT_EQ(handedOutName(), "NEW^NAME P5");
  // The row carries the record's bytes as they are, beyond ASCII too.
  writeRecord("M\xC3\x9CLLER^J\xC3\x9CRGEN", 0);
  EXPECT_EQ(handedOutName(), "M\xC3\x9CLLER^J\xC3\x9CRGEN P5");
  writeRecord("LONG^RECORD", kRecordInRowBytes + 100);
  EXPECT_EQ(handedOutName(), "LONG^RECORD P5");
}

// An Other Patient IDs Sequence item: ID, issuer and Type of Patient ID
// ("" for none).
struct TIdItem {
  std::string id;
  std::string issuer;
  std::string type;
};

// The file with these Other Patient IDs Sequence items.
std::string WithIdItems(const std::string& bytes, const std::vector<TIdItem>& items) {
  TMemoryStream stream(bytes);
  std::unique_ptr<TFileDicomDataset> dataset = Read(stream);
  TDataElement* sequence = dataset->AddNewElement(tags::OtherPatientIDsSequence);
  for (const TIdItem& i : items) {
    auto item = std::make_unique<TDicomDataset>();
    Put(*item, tags::PatientID, {i.id});
    if (!i.issuer.empty()) Put(*item, tags::IssuerOfPatientID, {i.issuer});
    if (!i.type.empty()) Put(*item, tags::TypeOfPatientID, {i.type});
    sequence->AddItem(std::move(item));
  }
  TMemoryStream out;
  dataset->SaveFileToStreamAs(out, "1.2.840.10008.5.1.4.1.1.7", "1.2.3.4.5", TExplicitVRLittleEndian);
  out.SetPosition(0);
  return out.ReadRest();
}

std::vector<std::string> IdItems(TDicomDataset& dataset) {
  std::vector<std::string> items;
  TDataElement* sequence = dataset.FindElement(tags::OtherPatientIDsSequence);
  for (int i = 0; sequence != nullptr && i < sequence->GetValueCount(); ++i) {
    TDicomDataset& item = sequence->GetItem(i);
    items.push_back(Text(item, tags::PatientID) + "/" + Text(item, tags::IssuerOfPatientID) + "/" +
                    Text(item, tags::TypeOfPatientID));
  }
  return items;
}

// The items handed out are complete: the identifier, its issuer when known
// and its Type of Patient ID (Type 1 there), the file's own for an
// identifier the file holds, else "TEXT"; an identifier the file holds in
// both forms goes out once. A file whose items are complete and agree goes
// out as stored.
TEST_F(PatientHandOutTest, OtherPatientIDsSequenceItemsGoOutComplete) {
  std::unique_ptr<TRepDataset> row = db_.DB().NewDataset("PATIENTS");
  TDicomDataset record;
  Put(record, tags::PatientName, {"ROE^RITA"});
  Put(record, tags::PatientID, {"P8"});
  archive::detail::SetDatasetBlob(*row, record);
  row->FindItem("dcm100020")->SetAsString("P8");
  const std::string patient =
      TPatientStore(db_.DB()).InsertPatient(*row, {{"P8", ""}, {"X1", "OTHER"}, {"X1", ""}, {"X0", ""}});
  ASSERT_FALSE(patient.empty());
  struct TCase {
    const char* name;
    std::string name0;
    std::vector<TIdItem> items;
    bool same;
    std::vector<std::string> sent;
  };
  const std::vector<TCase> cases = {
      {"renamed, the file's type kept",
       "DOE^RITA",
       {{"X1", "OTHER", "RFID"}},
       false,
       {"X0/<none>/TEXT", "X1/OTHER/RFID"}},
      {"agreeing but an item without type",
       "ROE^RITA",
       {{"X0", "", ""}, {"X1", "OTHER", "TEXT"}},
       false,
       {"X0/<none>/TEXT", "X1/OTHER/TEXT"}},
      {"agreeing and complete", "ROE^RITA", {{"X0", "", "BARCODE"}, {"X1", "OTHER", "RFID"}}, true, {}},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string stored =
        WithIdItems(MakeFile({"", c.name0, "P8", {"X0", "X1"}, "", ""}, TExplicitVRLittleEndian), c.items);
    TPatientHandOut handOut(db_.DB());
    auto stream = std::make_unique<TMemoryStream>(stored);
    TStream* before = stream.get();
    std::unique_ptr<TStream> out = handOut.Stream(patient, std::move(stream));
    EXPECT_EQ(out.get() == before, c.same);
    if (c.same) continue;
    std::unique_ptr<TFileDicomDataset> sent = Read(*out);
    EXPECT_EQ(Text(*sent, tags::PatientName), "ROE^RITA");
    EXPECT_EQ(Text(*sent, tags::PatientID), "P8");
    EXPECT_EQ(Text(*sent, tags::OtherPatientIDs), "X0\\X1");
    EXPECT_EQ(IdItems(*sent), c.sent);
  }
}

TEST_F(PatientHandOutTest, TextBeyondAsciiTurnsTheObjectIntoUtf8) {
  const std::string patient = AddPatient("M\xC3\xBCller^J\xC3\xBCrgen", "P7");
  const std::string stored =
      MakeFile({"ISO_IR 100", "MUELLER^JUERGEN", "P7", {}, "", "Kn\xE9"}, TExplicitVRLittleEndian);
  TPatientHandOut handOut(db_.DB());
  std::unique_ptr<TStream> out = handOut.Stream(patient, std::make_unique<TMemoryStream>(stored));
  std::unique_ptr<TFileDicomDataset> sent = Read(*out);
  ASSERT_EQ(sent->Status(), TDicomDataset::kOk) << sent->ErrorText();
  EXPECT_EQ(Text(*sent, tags::SpecificCharacterSet), "ISO_IR 192");
  EXPECT_EQ(Text(*sent, tags::PatientName), "M\xC3\xBCller^J\xC3\xBCrgen");
  EXPECT_EQ(Text(*sent, kProtocolName), "Kn\xC3\xA9");
  TMemoryStream original(stored);
  std::unique_ptr<TFileDicomDataset> kept = Read(original);
  EXPECT_EQ(PixelBytes(*sent), PixelBytes(*kept));

  // An object already read takes the same values.
  TMemoryStream again(stored);
  std::unique_ptr<TFileDicomDataset> loaded = Read(again);
  EXPECT_TRUE(handOut.Dataset(patient, *loaded));
  EXPECT_EQ(Text(*loaded, tags::PatientName), "M\xC3\xBCller^J\xC3\xBCrgen");
  EXPECT_FALSE(handOut.Dataset(patient, *loaded));
}

TEST_F(PatientHandOutTest, AnswersInUtf8TakeEveryCharacterSetIntoUtf8) {
  struct TCase {
    const char* name;
    std::string charset;
    std::string recordName;  // UTF-8
    std::string fileName;    // in the file's set
    std::string protocol;    // in the file's set
    std::string utf8Protocol;
    bool copied;  // ChangedInUTF8 gives a copy
  };
  const TCase cases[] = {
      {"latin-1, agreeing", "ISO_IR 100", "M\xC3\xBCller^J\xC3\xBCrgen", "M\xFCller^J\xFCrgen", "Kn\xE9",
       "Kn\xC3\xA9", true},
      {"utf-8, agreeing", "ISO_IR 192", "\xC5\x81ukasz", "\xC5\x81ukasz", "Kn\xC3\xA9", "Kn\xC3\xA9", false},
      {"iso 2022 japanese, agreeing", "ISO 2022 IR 87", "Yamada=\xE5\xB1\xB1\xE7\x94\xB0",
       "Yamada=\x1B$B;3ED\x1B(B", "\x1B$B;3\x1B(B", "\xE5\xB1\xB1", true},
      {"cyrillic, patient changed", "ISO_IR 144", "\xD0\x98\xD0\xB2\xD0\xB0\xD0\xBD", "IVAN", "\xB8",
       "\xD0\x98", true},
  };
  int n = 0;
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = "U" + std::to_string(++n);
    const std::string patient = AddPatient(c.recordName, id);
    std::unique_ptr<TRepDataset> row = db_.DB().SelectFirst("patients", {"id"}, {patient});
    ASSERT_NE(row, nullptr);
    const std::string stored =
        MakeFile({c.charset, c.fileName, id, {}, "", c.protocol}, TExplicitVRLittleEndian);
    TPatientHandOut handOut(db_.DB());
    // A shared object (a cached image's) stays as it is.
    TMemoryStream bytes(stored);
    std::unique_ptr<TFileDicomDataset> shared = Read(bytes);
    std::unique_ptr<TDicomDataset> copy = handOut.ChangedInUTF8(*row, *shared);
    EXPECT_EQ(copy != nullptr, c.copied);
    EXPECT_EQ(Text(*shared, tags::SpecificCharacterSet), c.charset);
    EXPECT_EQ(Text(*shared, kProtocolName), c.protocol);
    // An object read for the answer alone is converted in place.
    std::unique_ptr<TFileDicomDataset> loaded = Read(bytes);
    (void)handOut.DatasetInUTF8(*row, *loaded);
    const TDicomDataset* fromShared = copy ? copy.get() : shared.get();
    for (const TDicomDataset* answered : {fromShared, static_cast<const TDicomDataset*>(loaded.get())}) {
      EXPECT_EQ(Text(*answered, tags::SpecificCharacterSet), "ISO_IR 192");
      EXPECT_EQ(Text(*answered, tags::PatientName), c.recordName);
      EXPECT_EQ(Text(*answered, kProtocolName), c.utf8Protocol);
      EXPECT_EQ(PixelBytes(const_cast<TDicomDataset&>(*answered)), PixelBytes(*shared));
    }
  }
}

TEST_F(PatientHandOutTest, WithoutARecordOrAsDicomUnreadableTheStreamGoesOutAsItIs) {
  const std::string patient = AddPatient("ROE^RICHARD", "P2");
  struct TCase {
    const char* name;
    std::string patient;
    std::string bytes;
  };
  const TCase cases[] = {
      {"unknown patient", "0000000000000000000000000000000000000000",
       MakeFile({"", "DOE^JOHN", "P2", {}, "", ""}, TExplicitVRLittleEndian)},
      {"no patient", "", MakeFile({"", "DOE^JOHN", "P2", {}, "", ""}, TExplicitVRLittleEndian)},
      {"not DICOM", patient, std::string(300, 'x')},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.name);
    TPatientHandOut handOut(db_.DB());
    auto stream = std::make_unique<TMemoryStream>(c.bytes);
    stream->SetPosition(17);
    TStream* before = stream.get();
    std::unique_ptr<TStream> out = handOut.Stream(c.patient, std::move(stream));
    EXPECT_EQ(out.get(), before);
    EXPECT_EQ(out->GetPosition(), 0);
    EXPECT_EQ(out->ReadRest(), c.bytes);
  }
  TPatientHandOut handOut(db_.DB());
  EXPECT_EQ(handOut.Stream(patient, nullptr), nullptr);
}

// A file whose first bytes were read ahead into memory: wherever the read
// ahead ends (in the meta information, inside a patient element or item,
// after the patient groups), the hand-out is the one the file in memory as
// a whole gets.
TEST_F(PatientHandOutTest, AFileReadAheadGoesOutAsTheWholeFileWouldWhereverItsHeadEnds) {
  const std::string patient = AddPatient("ROE^RICHARD", "3562324", {"X0"});
  const TFile agrees = {"", "ROE^RICHARD", "3562324", {"X0"}, "045Y", "Chest"};
  const TFile changed = {"", "DOE^JOHN", "3562324", {"X0"}, "045Y", "Chest"};
  const std::string files[] = {
      MakeFile(agrees, TExplicitVRLittleEndian),
      MakeFile(changed, TExplicitVRLittleEndian),
      MakeFile(changed, TImplicitVRLittleEndian),
      MakeFile(agrees, TExplicitVRBigEndian),
      WithIdItems(MakeFile(agrees, TExplicitVRLittleEndian), {{"X0", "", "TEXT"}}),
      WithIdItems(MakeFile(changed, TImplicitVRLittleEndian), {{"X0", "", "TEXT"}}),
  };
  for (const std::string& file : files) {
    SCOPED_TRACE(&file - files);
    TPatientHandOut handOut(db_.DB());
    auto whole = std::make_unique<TMemoryStream>(file);
    TStream* wholeIn = whole.get();
    std::unique_ptr<TStream> wholeOut = handOut.Stream(patient, std::move(whole));
    const bool same = wholeOut.get() == wholeIn;
    const std::string expected = wholeOut->ReadRest();
    for (std::size_t head = 0; head <= file.size(); ++head) {
      SCOPED_TRACE(head);
      auto source = std::make_unique<TCountingStream>(file);
      TCountingStream* counted = source.get();
      auto ahead = std::make_unique<TReadAheadStream>(std::move(source), head);
      const int headReads = counted->calls;
      TStream* in = ahead.get();
      std::unique_ptr<TStream> out = handOut.Stream(patient, std::move(ahead));
      ASSERT_EQ(out.get() == in, same);
      // Read ahead past the patient groups (the last 64 bytes are pixel
      // data), the file is read no more until it is sent.
      if (head >= file.size() - 64) {
        ASSERT_EQ(counted->calls, headReads);
      }
      ASSERT_EQ(out->GetPosition(), 0);
      ASSERT_EQ(out->ReadRest(), expected);
    }
  }
}

}  // namespace

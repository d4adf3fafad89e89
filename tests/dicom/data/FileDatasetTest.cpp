// Part 10 files: the meta information written and read, files with and
// without preamble or meta information, broken files, lazy loading, the
// pixel data check of files without meta information, dataset lists, and
// the files against DCMTK's tools.
#include <gtest/gtest.h>

#include <sstream>

#include "DatasetTestSupport.h"
#include "PeerTools.h"
#include "dicom/data/DicomIdentifiers.h"
#include "dicom/data/FileDicomDataset.h"
#include "dicom/dictionary/Tags.h"
#include "support/RequireTool.h"
#include "support/TempDir.h"

using namespace dstest;

namespace {

const std::string kCTClass = "1.2.840.10008.5.1.4.1.1.2";
const std::string kInstance = "1.2.826.0.1.3680043.2.1125.1.7";
const std::string kExplicitUID = "1.2.840.10008.1.2.1";
const std::string kImplicitUID = "1.2.840.10008.1.2";
const std::string kBigEndianUID = "1.2.840.10008.1.2.2";
const std::string kDeflatedUID = "1.2.840.10008.1.2.1.99";

// DICOM values have an even length, and UIDs are padded with a trailing NUL. The explicit little
// endian UID has 19 characters and becomes 20 bytes; the 30 of kInstance stay as they are.
std::string Even(std::string uid) {
  if (uid.size() % 2) uid.push_back('\0');
  return uid;
}

// A small object of more than 140 bytes in every syntax.
std::unique_ptr<TFileDicomDataset> SmallObject() {
  auto dataset = std::make_unique<TFileDicomDataset>();
  dataset->AddNewElement(0x00080016)->AddString(kCTClass);
  dataset->AddNewElement(0x00080018)->AddString(kInstance);
  dataset->AddNewElement(0x00080060)->AddString("CT");
  dataset->AddNewElement(0x00081030)->AddString("Thorax routine with contrast");
  auto item = std::make_unique<TDicomDataset>();
  item->AddNewElement(0x00080100)->AddString("T1");
  dataset->AddNewElement(0x00081032)->AddItem(std::move(item));
  dataset->AddNewElement(tags::PatientName)->AddString("Doe^John");
  dataset->AddNewElement(0x00100020)->AddString("ID42");
  // 2 rows * 2 columns * 2 bytes give 8, the number of pixel bytes added below. So this object
  // passes the pixel size check that runs on files without meta information.
  dataset->AddNewElement(0x00280010)->AddInteger(2);
  dataset->AddNewElement(0x00280011)->AddInteger(2);
  dataset->AddNewElement(0x00280100)->AddInteger(16);
  // 16-bit pixels are words (OW), as every syntax reads them back.
  const std::uint8_t pixels[] = {1, 0, 2, 0, 3, 0, 4, 0};
  dataset->AddElement(std::make_unique<TImageDataElement>(0x7FE00010, VR_OW)).AddFrame(pixels);
  return dataset;
}

// The defaults describe a complete header, so a test names just the field it wants to be
// different.
struct TMeta {
  std::string transferSyntax = kExplicitUID;
  // A UI value has a 16-bit length in explicit VR; the test with a UID of megabytes switches to
  // UT, which has a 32-bit one.
  std::string transferSyntaxVR = "UI";
  std::string sopClass = kCTClass;
  std::string sopInstance = kInstance;
  std::int64_t groupLength = -1;  // -1: the true one
};

// File meta information as a writer would put it, with the parts the
// caller leaves empty missing.
std::string MetaBytes(const TMeta& meta) {
  std::string body = ExplicitLE(0x00020001, "OB", std::string("\x00\x01", 2));
  if (!meta.sopClass.empty()) body += ExplicitLE(0x00020002, "UI", Even(meta.sopClass));
  if (!meta.sopInstance.empty()) body += ExplicitLE(0x00020003, "UI", Even(meta.sopInstance));
  if (!meta.transferSyntax.empty())
    body += ExplicitLE(0x00020010, meta.transferSyntaxVR, Even(meta.transferSyntax));
  body += ExplicitLE(0x00020012, "UI", Even("1.2.3.4"));
  // The group length counts the bytes after its own element, so it can be taken only once the body
  // is complete. Values such as 4 or 0x7FFFFFFF go in unchanged to give a header that contradicts
  // itself.
  const auto length = static_cast<std::uint32_t>(meta.groupLength < 0 ? body.size() : meta.groupLength);
  return ExplicitLE(0x00020000, "UL", U32(length)) + body;
}

std::string Preamble(char fill = '\0') { return std::string(128, fill) + "DICM"; }

std::string DatasetBytes(TTransferSyntax ts) {
  auto dataset = SmallObject();
  return Write(*dataset, ts);
}

std::string WriteFile(TFileDicomDataset& dataset) {
  TMemoryStream stream;
  dataset.SaveFileToStream(stream);
  return std::string(stream.View());
}

// The stream ends with this function. Elements skipped by a lazy read could not be fetched from it
// later, which is why the lazy test keeps a stream of its own.
std::unique_ptr<TFileDicomDataset> ReadFile(const std::string& bytes, bool lazy = false) {
  TMemoryStream stream(bytes);
  auto dataset = std::make_unique<TFileDicomDataset>();
  dataset->LoadFileFromStream(stream, lazy);
  return dataset;
}

// The elements of a dataset as explicit VR little endian bytes.
std::string Content(TDicomDataset& dataset) { return Write(dataset, TExplicitVRLittleEndian); }

TEST(FileDataset, WrittenMetaInformation) {
  auto dataset = SmallObject();
  TMemoryStream stream;
  dataset->SaveFileToStreamAs(stream, "1.2.meta.class", "1.2.meta.instance", TExplicitVRLittleEndian);
  const std::string bytes(stream.View());
  EXPECT_EQ(bytes.substr(0, 132), Preamble());
  // The meta information alone, element by element.
  auto meta = Read(bytes.substr(132), TExplicitVRLittleEndian);
  std::string tags;
  // The dataset follows in the same explicit little endian encoding, so one Read covers both
  // parts, and the change of group marks where the header ends.
  for (int i = 0; i < meta->GetCount() && meta->GetElement(i).GetGroupNumber() == 2; ++i) {
    tags += DictionaryKeyText(meta->GetElement(i).GetTag()) + " ";
  }
  EXPECT_EQ(tags, "00020000 00020001 00020002 00020003 00020010 00020012 00020013 ");
  EXPECT_EQ(meta->FindElement(0x00020002)->GetString(0), "1.2.meta.class");
  EXPECT_EQ(meta->FindElement(0x00020003)->GetString(0), "1.2.meta.instance");
  EXPECT_EQ(meta->FindElement(0x00020010)->GetString(0), kExplicitUID);
  EXPECT_EQ(meta->FindElement(0x00020012)->GetString(0), kImplementationClassUID);
  EXPECT_EQ(meta->FindElement(0x00020013)->GetString(0), "3.1.0");
  EXPECT_EQ(meta->FindElement(0x00020001)->GetStream(0).View(), std::string("\x00\x01", 2));
  // The group length counts the six elements after it.
  const std::int64_t groupLength = meta->FindElement(0x00020000)->GetInteger(0);
  const std::size_t datasetStart = bytes.find(std::string("\x08\x00\x16\x00", 4), 132);
  // 132 bytes are preamble and magic, 12 the group length element itself: tag 4, VR 2, length 2,
  // value 4.
  EXPECT_EQ(static_cast<std::size_t>(groupLength), datasetStart - 132 - 12);
  // The dataset's own UIDs are left alone.
  EXPECT_EQ(dataset->FindElement(0x00080018)->GetString(0), kInstance);
  // The object keeps the UIDs given for the file apart from the dataset's elements, so the two may
  // differ after a save.
  EXPECT_EQ(dataset->SOPInstanceUID(), "1.2.meta.instance");
}

TEST(FileDataset, WriteAndReadInEverySyntax) {
  const TTransferSyntax syntaxes[] = {TImplicitVRLittleEndian, TExplicitVRLittleEndian, TExplicitVRBigEndian,
                                      TDeflatedExplicitVRLittleEndian};
  for (TTransferSyntax ts : syntaxes) {
    SCOPED_TRACE(ts);
    auto original = SmallObject();
    TMemoryStream stream;
    original->SaveFileToStreamAs(stream, kCTClass, kInstance, ts);
    auto back = ReadFile(std::string(stream.View()));
    EXPECT_EQ(back->Status(), 0) << back->ErrorText();
    EXPECT_EQ(back->TransferSyntax(), ts);
    EXPECT_EQ(back->TransferSyntaxUID(), TransferSyntaxes().GetUID(ts));
    EXPECT_EQ(back->SOPClassUID(), kCTClass);
    EXPECT_EQ(back->SOPInstanceUID(), kInstance);
    EXPECT_EQ(back->Magic(), "DICM");
    // Both sides are rewritten in one syntax, so byte order, VR form and compression drop out and
    // just the elements are compared.
    EXPECT_EQ(Content(*back), Content(*original));
  }
}

// Pins down which status and text the reader reports for whole, odd and broken files. In this
// table 0 is a complete header, 2 a private transfer syntax and 5 a header that is missing or
// lacks a required element. With 2 and 5 the dataset is still read, so a caller cannot take a
// nonzero status for an empty result.
TEST(FileDataset, ReadingStatuses) {
  const std::string explicitData = DatasetBytes(TExplicitVRLittleEndian);
  const std::string full = Preamble() + MetaBytes({}) + explicitData;
  // 2 << 20 is 2097152 characters, an even number, so Even adds nothing. The error text quotes
  // just the first 64 of them.
  std::string hugeUID(2 << 20, '1');
  struct TCase {
    const char* name;
    std::string bytes;
    int status;  // -1: any failure
    std::string text;
    TTransferSyntax ts;
    bool content;  // the elements read are those written
  };
  // The wrong group lengths do not move the start of the dataset: both files read completely. When
  // both UIDs are missing, the class is the one reported. Cut to 139 bytes, the file keeps 7 of
  // the 12 bytes of its first meta element. Cut by 15, it keeps 5 bytes of the last element, whose
  // 12-byte header and 8 pixel bytes make 20. The case under 140 bytes has content false because
  // its two elements are not those of SmallObject.
  const TCase cases[] = {
      {"full file", full, 0, "", TExplicitVRLittleEndian, true},
      {"preamble of garbage", Preamble('\xAB') + MetaBytes({}) + explicitData, 0, "", TExplicitVRLittleEndian,
       true},
      {"no preamble", MetaBytes({}) + explicitData, 0, "", TExplicitVRLittleEndian, true},
      {"lower-case magic", std::string(128, '\0') + "dicm" + MetaBytes({}) + explicitData, 0, "",
       TExplicitVRLittleEndian, true},
      {"group length too short", Preamble() + MetaBytes({.groupLength = 4}) + explicitData, 0, "",
       TExplicitVRLittleEndian, true},
      {"group length too long", Preamble() + MetaBytes({.groupLength = 0x7FFFFFFF}) + explicitData, 0, "",
       TExplicitVRLittleEndian, true},
      {"big endian dataset",
       Preamble() + MetaBytes({.transferSyntax = kBigEndianUID}) + DatasetBytes(TExplicitVRBigEndian), 0, "",
       TExplicitVRBigEndian, true},
      {"deflated dataset",
       Preamble() + MetaBytes({.transferSyntax = kDeflatedUID}) +
           DatasetBytes(TDeflatedExplicitVRLittleEndian),
       0, "", TDeflatedExplicitVRLittleEndian, true},
      {"bare implicit dataset", DatasetBytes(TImplicitVRLittleEndian), 5, "No meta header fount.",
       TImplicitVRLittleEndian, true},
      {"private transfer syntax", Preamble() + MetaBytes({.transferSyntax = "1.2.3.999"}) + explicitData, 2,
       "Private transfer syntax found in meta header: 1.2.3.999", TPrivateUnableToHandleTS, true},
      {"no transfer syntax", Preamble() + MetaBytes({.transferSyntax = ""}) + explicitData, 5,
       "No meta header fount.", TExplicitVRLittleEndian, true},
      {"no instance UID", Preamble() + MetaBytes({.sopInstance = ""}) + explicitData, 5,
       "Media storage sop instance uid not found in meta header.", TExplicitVRLittleEndian, true},
      {"no class UID", Preamble() + MetaBytes({.sopClass = ""}) + explicitData, 5,
       "Media storage sop class not found in meta header.", TExplicitVRLittleEndian, true},
      {"neither UID", Preamble() + MetaBytes({.sopClass = "", .sopInstance = ""}) + explicitData, 5,
       "Media storage sop class not found in meta header.", TExplicitVRLittleEndian, true},
      {"transfer syntax of megabytes",
       Preamble() + MetaBytes({.transferSyntax = hugeUID, .transferSyntaxVR = "UT"}) + explicitData, 2,
       "Private transfer syntax found in meta header: " + hugeUID.substr(0, 64), TPrivateUnableToHandleTS,
       true},
      {"under 140 bytes",
       ExplicitLE(tags::PatientName, "PN", "Doe^John") + ExplicitLE(0x00100020, "LO", "ID42"), 5,
       "No meta header fount.", TExplicitVRLittleEndian, false},
      {"DICM at the start", "DICM" + MetaBytes({}) + explicitData, -1, "", TUnkownTS, false},
      {"full file cut to 139 bytes", full.substr(0, 139), -1, "", TUnkownTS, false},
      {"full file cut in the dataset", full.substr(0, full.size() - 15), -1, "", TExplicitVRLittleEndian,
       false},
      {"garbage", std::string(300, '\xEE'), -1, "", TUnkownTS, false},
      {"empty", "", -1, "", TUnkownTS, false},
  };
  auto expected = SmallObject();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto dataset = ReadFile(c.bytes);
    if (c.status < 0) {
      EXPECT_NE(dataset->Status(), 0);
    } else {
      EXPECT_EQ(dataset->Status(), c.status);
      EXPECT_EQ(dataset->ErrorText(), c.text);
    }
    // TUnkownTS in the table means that the syntax is not checked, not that it is expected to be
    // unknown.
    if (c.ts != TUnkownTS) {
      EXPECT_EQ(dataset->TransferSyntax(), c.ts);
    }
    if (c.content) {
      EXPECT_EQ(Content(*dataset), Content(*expected));
    }
  }
  // A stream not at 0 with fewer than 132 bytes left cannot hold a header.
  TMemoryStream shortRest(full);
  // 100 bytes remain. At position 0 even an empty stream is reported through Status(), but from
  // this far in the reader throws.
  shortRest.SetPosition(static_cast<std::int64_t>(full.size()) - 100);
  TFileDicomDataset dataset;
  EXPECT_THROW(dataset.LoadFileFromStream(shortRest), EReadError);
}

TEST(FileDataset, ReusedObjectDetectsTheNextSyntax) {
  TFileDicomDataset dataset;
  {
    TMemoryStream first(Preamble() + MetaBytes({.transferSyntax = kBigEndianUID}) +
                        DatasetBytes(TExplicitVRBigEndian));
    dataset.LoadFileFromStream(first);
    ASSERT_EQ(dataset.TransferSyntax(), TExplicitVRBigEndian);
  }
  dataset.Clear();
  TMemoryStream second(DatasetBytes(TImplicitVRLittleEndian));
  dataset.LoadFileFromStream(second);
  EXPECT_EQ(dataset.TransferSyntax(), TImplicitVRLittleEndian);
  // The dataset does contain both UIDs, but (0008,0016) and (0008,0018) do not fill these
  // properties, and the values of the first file must not linger.
  EXPECT_EQ(dataset.SOPInstanceUID(), "");
  EXPECT_EQ(dataset.SOPClassUID(), "");
  auto expected = SmallObject();
  EXPECT_EQ(Content(dataset), Content(*expected));

  // Reading the meta information alone forgets the class and the syntax.
  TMemoryStream meta(Preamble() + MetaBytes({.transferSyntax = ""}) + DatasetBytes(TExplicitVRLittleEndian));
  // False because the header has no transfer syntax; the implicit syntax of the previous load is
  // given up rather than kept.
  EXPECT_FALSE(dataset.ReadMetaHeader(meta));
  EXPECT_EQ(dataset.TransferSyntax(), TUnkownTS);
  EXPECT_EQ(dataset.SOPClassUID(), kCTClass);
}

// A lazy load passes over the pixel data, and a second pass over the same stream brings it in. The
// stream therefore has to live until LoadLazyElements is done.
TEST(FileDataset, LazyElementsLoadFromTheFile) {
  struct TCase {
    const char* name;
    std::string bytes;
    int status;
  };
  const TCase cases[] = {
      {"explicit", Preamble() + MetaBytes({}) + DatasetBytes(TExplicitVRLittleEndian), 0},
      {"deflated",
       Preamble() + MetaBytes({.transferSyntax = kDeflatedUID}) +
           DatasetBytes(TDeflatedExplicitVRLittleEndian),
       0},
      {"without meta information", DatasetBytes(TImplicitVRLittleEndian), 5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TMemoryStream stream(c.bytes);
    TFileDicomDataset dataset;
    dataset.LoadFileFromStream(stream, true);
    EXPECT_EQ(dataset.FindElement(0x7FE00010), nullptr);
    // The second pass starts at the beginning of the file, preamble included, not at the dataset.
    // It is given the syntax that the first pass found, which a file without meta information does
    // not state.
    stream.SetPosition(0);
    dataset.LoadLazyElements(stream, dataset.TransferSyntax());
    ASSERT_NE(dataset.FindElement(0x7FE00010), nullptr);
    EXPECT_EQ(*dataset.FindElement(0x7FE00010)->GetFrame(0), (TBytes{1, 0, 2, 0, 3, 0, 4, 0}));
    // The second pass keeps the status of the first: 5 stays 5 for the bare dataset.
    EXPECT_EQ(dataset.Status(), c.status);
  }
}

TEST(FileDataset, PixelDataCheckWithoutMetaInformation) {
  struct TCase {
    const char* name;
    int rows, columns, bits, samples, frames;  // frames 0: no (0028,0008)
    std::size_t pixelBytes;
    bool tooSmall;
  };
  // The bytes needed are rows * columns * bits / 8 * samples * frames, with one frame when
  // (0028,0008) is absent. Colour needs 4 * 4 * 1 * 3 = 48 and has 16; three frames need 3 * 32 =
  // 96 and have 64; two need exactly the 64 present. More than needed is accepted. In the last
  // case 65535 * 65535 is already beyond a signed 32-bit integer, so a narrow product would wrap
  // and could look small enough.
  const TCase cases[] = {
      {"exact", 4, 4, 16, 1, 0, 32, false},
      {"larger", 4, 4, 8, 1, 0, 32, false},
      {"too small", 4, 4, 16, 1, 0, 8, true},
      {"colour", 4, 4, 8, 3, 0, 16, true},
      {"frames counted", 4, 4, 16, 1, 3, 64, true},
      {"all frames", 4, 4, 16, 1, 2, 64, false},
      {"absurd attributes", 65535, 65535, 64, 65535, 0, 8, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TDicomDataset dataset;
    dataset.AddNewElement(0x00280002)->AddInteger(c.samples);
    if (c.frames) dataset.AddNewElement(0x00280008)->AddInteger(c.frames);
    dataset.AddNewElement(0x00280010)->AddInteger(c.rows);
    dataset.AddNewElement(0x00280011)->AddInteger(c.columns);
    dataset.AddNewElement(0x00280100)->AddInteger(c.bits);
    dataset.AddNewElement(0x7FE00010)->AddFrame(TBytes(c.pixelBytes, 7));
    auto file = ReadFile(Write(dataset, TExplicitVRLittleEndian));
    if (c.tooSmall) {
      // The size message is appended to the first one without a separator, and status 2 takes the
      // place of 5.
      EXPECT_EQ(file->Status(), 2);
      EXPECT_EQ(file->ErrorText(),
                "No meta header fount.Pixel data size ist too small. May be containes compressed data.");
    } else {
      EXPECT_EQ(file->Status(), 5);
      EXPECT_EQ(file->ErrorText(), "No meta header fount.");
    }
    // With meta information the check does not run.
    TMemoryStream stream;
    file->SaveFileToStreamAs(stream, kCTClass, kInstance, TExplicitVRLittleEndian);
    EXPECT_EQ(ReadFile(std::string(stream.View()))->Status(), 0);
  }
}

TEST(FileDataset, MetaInformationNeedsUIDsAndSyntax) {
  struct TCase {
    const char* name;
    std::string sopClass;
    std::string sopInstance;
    TTransferSyntax ts;
  };
  const TCase cases[] = {
      {"no instance", kCTClass, "", TExplicitVRLittleEndian},
      {"no class", "", kInstance, TExplicitVRLittleEndian},
      {"no syntax", kCTClass, kInstance, TUnkownTS},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto dataset = SmallObject();
    TMemoryStream stream;
    try {
      dataset->SaveFileToStreamAs(stream, c.sopClass, c.sopInstance, c.ts);
      ADD_FAILURE() << "no exception";
    } catch (const EDicomDatasetException& e) {
      EXPECT_STREQ(e.what(), "Inadequate information for meta header.");
    }
    // Preamble and magic go out before the save is refused, so 132 bytes are left in the stream. A
    // caller must not take a stream that is not empty for a written file.
    EXPECT_EQ(stream.GetSize(), 132);
  }
  // A syntax the registry does not know goes back out under its own UID.
  auto privateFile = ReadFile(Preamble() + MetaBytes({.transferSyntax = "1.2.3.999"}) +
                              DatasetBytes(TExplicitVRLittleEndian));
  // TPrivateUnableToHandleTS stands for a syntax outside the registry and names no UID, so the
  // text read from the header has to stay with the object to be written again.
  const std::string written = WriteFile(*privateFile);
  auto back = ReadFile(written);
  EXPECT_EQ(back->TransferSyntaxUID(), "1.2.3.999");
  EXPECT_EQ(Content(*back), Content(*privateFile));
}

TEST(FileDataset, PreambleIsZeroedOnWrite) {
  auto dataset = ReadFile(Preamble('\xAB') + MetaBytes({}) + DatasetBytes(TExplicitVRLittleEndian));
  EXPECT_EQ(dataset->Preamble()[0], 0xAB);
  EXPECT_EQ(WriteFile(*dataset).substr(0, 132), Preamble());
  // Saving clears the preamble held by the object too, not just the bytes written.
  EXPECT_EQ(dataset->Preamble()[0], 0);
}

TEST(FileDataset, SetSOPUIDsTouchOnlyElementsPresent) {
  TFileDicomDataset dataset;
  // With neither element present the setters fill just the object's own properties; they do not
  // add elements.
  dataset.SetSOPInstanceUID("1.2.3");
  dataset.SetSOPClassUID("1.2.4");
  EXPECT_EQ(dataset.FindElement(0x00080018), nullptr);
  EXPECT_EQ(dataset.FindElement(0x00080016), nullptr);
  EXPECT_EQ(dataset.SOPInstanceUID(), "1.2.3");
  dataset.AddNewElement(0x00080018)->AddString("9.9");
  // One element has an old value and the other none: the first is replaced, not extended to two
  // values, and the second gets its first value.
  dataset.AddNewElement(0x00080016);
  dataset.SetSOPInstanceUID("1.2.5");
  dataset.SetSOPClassUID("1.2.6");
  EXPECT_EQ(dataset.FindElement(0x00080018)->GetValueCount(), 1);
  EXPECT_EQ(dataset.FindElement(0x00080018)->GetString(0), "1.2.5");
  EXPECT_EQ(dataset.FindElement(0x00080016)->GetString(0), "1.2.6");
  EXPECT_EQ(dataset.SOPClassUID(), "1.2.6");
}

TEST(DatasetList, OwnsUntilExtracted) {
  TDatasetList list;
  auto first = std::make_unique<TDicomDataset>();
  TDicomDataset* firstPtr = first.get();
  EXPECT_EQ(list.Add(std::move(first)), 0);
  EXPECT_EQ(list.Add(std::make_unique<TFileDicomDataset>()), 1);
  // Extract passes ownership to the caller and closes the gap, so the file dataset moves from
  // index 1 to 0 and index 1 is out of range afterwards.
  std::unique_ptr<TDicomDataset> taken = list.Extract(0);
  EXPECT_EQ(taken.get(), firstPtr);
  EXPECT_EQ(list.GetCount(), 1);
  EXPECT_NE(dynamic_cast<TFileDicomDataset*>(&list.GetItem(0)), nullptr);
  EXPECT_THROW(list.GetItem(1), EDicomDatasetException);
  EXPECT_THROW(list.Extract(-1), EDicomDatasetException);
}

// ---------------------------------------------------------------------------

class TFilePeer : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!peertools::HaveTools("dump2dcm dcmconv dcmdump dcmftest"))
      VR_TOOL_MISSING("DCMTK tools not installed");
  }
  std::string Path(const std::string& name) { return dir_.Path() + name; }
  // A failing command is recorded with its output but does not stop the test, so later checks may
  // fail as a consequence.
  peertools::TRun Run(const std::string& command) {
    auto run = peertools::Shell(command);
    EXPECT_EQ(run.status, 0) << command << "\n" << run.output;
    return run;
  }
  // The dataset part of a dcmdump listing.
  static std::string DatasetDump(const std::string& dump) {
    // Without the marker the whole listing is used, so an unexpected format shows up as a
    // difference instead of an empty match.
    const std::size_t start = dump.find("# Dicom-Data-Set");
    std::istringstream lines(dump.substr(start == std::string::npos ? 0 : start));
    std::string out, line;
    while (std::getline(lines, line)) {
      // This line names the transfer syntax and would differ between a deflated file and its plain
      // source, although the elements agree.
      if (line.rfind("# Used TransferSyntax", 0) == 0) continue;
      out += line + "\n";
    }
    return out;
  }
  // Lets DCMTK build the input from a text dump, so the source file does not come from our own
  // writer. It has a sequence and 16-bit pixels; the doubled backslashes reach the dump as single
  // ones, the separator between values.
  std::string Source() {
    testsupport::WriteFile(Path("src.dump"),
                           "(0008,0005) CS [ISO_IR 100]\n"
                           "(0008,0016) UI [" +
                               kCTClass +
                               "]\n"
                               "(0008,0018) UI [" +
                               kInstance +
                               "]\n"
                               "(0008,1032) SQ (Sequence with explicit length #=1)\n"
                               "  (fffe,e000) na (Item with explicit length #=1)\n"
                               "    (0008,0100) SH [T1]\n"
                               "  (fffe,e00d) na (ItemDelimitationItem for re-encoding)\n"
                               "(fffe,e0dd) na (SequenceDelimitationItem for re-encod.)\n"
                               "(0010,0010) PN [Doe^John]\n"
                               "(0020,0013) IS [7]\n"
                               "(0028,0010) US 2\n"
                               "(0028,0011) US 2\n"
                               "(0028,0100) US 16\n"
                               "(7fe0,0010) OW 0001\\0002\\0003\\0004\n");
    Run("dump2dcm +te " + Path("src.dump") + " " + Path("src.dcm"));
    return Path("src.dcm");
  }
  std::unique_ptr<TFileDicomDataset> Load(const std::string& path) {
    TFileStream stream(path, TFileMode::OpenRead);
    auto dataset = std::make_unique<TFileDicomDataset>();
    dataset->LoadFileFromStream(stream);
    EXPECT_EQ(dataset->Status(), 0) << dataset->ErrorText();
    return dataset;
  }

  testsupport::TTempDir dir_;
};

TEST_F(TFilePeer, OurFilesPassDcmftestWithExactlyOurMetaInformation) {
  Run(std::string(VR_ROUNDTRIP_PATH) + " " + Source() + " " + Path("out.dcm"));
  EXPECT_EQ(Run("dcmftest " + Path("out.dcm")).output, "yes: " + Path("out.dcm") + "\n");
  const std::string dump = Run("dcmdump -M " + Path("out.dcm")).output;
  std::istringstream lines(dump);
  std::string line, tags;
  while (std::getline(lines, line)) {
    if (line.rfind("(0002,", 0) == 0) tags += line.substr(0, 11) + " ";
  }
  EXPECT_EQ(tags, "(0002,0000) (0002,0001) (0002,0002) (0002,0003) (0002,0010) (0002,0012) (0002,0013) ");
  EXPECT_NE(dump.find("(0002,0012) UI [" + std::string(kImplementationClassUID) + "]"), std::string::npos)
      << dump;
  EXPECT_NE(dump.find("(0002,0013) SH [3.1.0]"), std::string::npos) << dump;
  // The group length dcmdump shows counts the bytes from the end of
  // (0002,0000) to the dataset's first element.
  TFileStream file(Path("out.dcm"), TFileMode::OpenRead);
  TFileDicomDataset meta;
  // ReadMetaHeader leaves the file at the first byte of the dataset; the next line depends on that
  // position.
  ASSERT_TRUE(meta.ReadMetaHeader(file));
  const std::int64_t sixElements = file.GetPosition() - 132 - 12;
  // The closing space keeps a shorter number from matching the start of a longer one, as 19 would
  // in 194.
  EXPECT_NE(dump.find("(0002,0000) UL " + std::to_string(sixElements) + " "), std::string::npos) << dump;
  EXPECT_EQ(DatasetDump(Run("dcmdump " + Path("out.dcm")).output),
            DatasetDump(Run("dcmdump " + Path("src.dcm")).output));
}

TEST_F(TFilePeer, DeflatedFilesBothWays) {
  const std::string source = Source();
  // +td makes dcmconv write deflated explicit VR little endian, so our reader has to inflate what
  // another program compressed.
  Run("dcmconv +td " + source + " " + Path("dcmtk-deflated.dcm"));
  auto plain = Load(source);
  auto inflated = Load(Path("dcmtk-deflated.dcm"));
  EXPECT_EQ(inflated->TransferSyntax(), TDeflatedExplicitVRLittleEndian);
  EXPECT_EQ(Content(*inflated), Content(*plain));

  Run(std::string(VR_ROUNDTRIP_PATH) + " " + source + " " + Path("our-deflated.dcm") + " --ts deflate");
  EXPECT_EQ(Run("dcmftest " + Path("our-deflated.dcm")).output, "yes: " + Path("our-deflated.dcm") + "\n");
  const std::string ours = Run("dcmdump " + Path("our-deflated.dcm")).output;
  // Checked here because DatasetDump removes this line before the comparison below.
  EXPECT_NE(ours.find("# Used TransferSyntax: Deflated Explicit VR Little Endian"), std::string::npos)
      << ours;
  EXPECT_EQ(DatasetDump(ours), DatasetDump(Run("dcmdump " + source).output));
}

}  // namespace

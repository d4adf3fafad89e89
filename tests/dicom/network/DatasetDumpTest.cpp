// Dataset dumps as they appear in log lines: exact line shapes, nesting,
// bulk values, damaged elements and the meta section.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "dicom/data/DataElements.h"
#include "dicom/data/DicomDataset.h"
#include "dicom/data/FileDicomDataset.h"
#include "dicom/network/DatasetDump.h"

namespace {

// An element with a status as a reader would have left it.
template <class TBase>
class TDamaged : public TBase {
 public:
  // Runs after the base constructor, so the status and message set here are the final ones. The
  // members belong to a base that depends on the template parameter, hence the "this->" in front
  // of each.
  TDamaged(std::uint32_t tag, TValueRep vr, int status, std::string message) : TBase(tag, vr) {
    this->status_ = status;
    this->message_ = std::move(message);
  }
};

// An empty value list is allowed and gives an element with count 0. The element is filled before
// its ownership moves to the dataset, and the cast relies on AddElement handing back that same
// element.
TStringDataElement& AddText(TDicomDataset& ds, std::uint32_t tag, TValueRep vr,
                            const std::vector<std::string>& values) {
  auto element = std::make_unique<TStringDataElement>(tag, vr);
  for (const auto& v : values) element->AddString(v);
  return static_cast<TStringDataElement&>(ds.AddElement(std::move(element)));
}

// The VR is LO whatever the tag, which is why the nesting test expects /LO/ for (0008.0100).
std::unique_ptr<TDicomDataset> ItemWith(std::uint32_t tag, const std::string& value) {
  auto item = std::make_unique<TDicomDataset>();
  AddText(*item, tag, VR_LO, {value});
  return item;
}

// An element without values keeps the blank after its colon, and an empty line closes the section.
// With the last argument false there is no meta section.
TEST(DatasetDump, StudyLevelIdentifierGivesTheFourDocumentedLines) {
  TDicomDataset ds;
  AddText(ds, 0x00080052, VR_CS, {"STUDY"});
  AddText(ds, 0x00100010, VR_PN, {});
  EXPECT_EQ(DatasetToText(ds, false, false),
            "Main dataset\r\n"
            "  (0008.0052)/CS/[1]: \"STUDY\"\r\n"
            "  (0010.0010)/PN/[0]: \r\n"
            "\r\n");
}

// The indent is written per element, so a dataset without elements gives an empty string even when
// an indent is passed.
TEST(DatasetDump, EmptyDatasetWithoutMeta) {
  TDicomDataset ds;
  EXPECT_EQ(DatasetToText(ds, false, false), "Main dataset\r\n\r\n");
  EXPECT_EQ(ElementsToText(ds, "    "), "");
}

struct TLineCase {
  std::string name;
  // A factory, since the cases build different element classes; std::function converts each
  // returned pointer to the base type.
  std::function<std::unique_ptr<TDataElement>()> make;
  std::string line;
};

// ElementToText gives the bare line. Indent and line end are added by the dataset functions, so
// the expected strings here have neither.
TEST(DatasetDump, ElementLines) {
  const std::vector<TLineCase> cases = {
      {"value list: quoted, single backslashes, no blanks",
       [] {
         // Three values are joined by single backslashes, each in its own quotes. The doubled
         // backslash in the expected literal is C++ escaping for one character.
         auto e = std::make_unique<TStringDataElement>(0x00080008, VR_CS);
         e->AddString("ORIGINAL");
         e->AddString("PRIMARY");
         e->AddString("AXIAL");
         return e;
       },
       "(0008.0008)/CS/[3]: \"ORIGINAL\"\\\"PRIMARY\"\\\"AXIAL\""},
      {"upper-case hexadecimal in the tag",
       [] {
         // The element number AB1F has letters in it, so a dump in lower case would fail here.
         auto e = std::make_unique<TStringDataElement>(0x0029AB1F, VR_LO);
         e->AddString("x");
         return e;
       },
       "(0029.AB1F)/LO/[1]: \"x\""},
      {"numbers through their value text",
       [] {
         auto e = std::make_unique<TIntegerDataElement>(0x00280010, VR_US);
         e->AddInteger(512);
         return e;
       },
       "(0028.0010)/US/[1]: \"512\""},
      {"VR NONE shows NO", [] { return std::make_unique<TStringDataElement>(0x00090010, VR_NONE); },
       "(0009.0010)/NO/[0]: "},
      {"empty sequence: count 0 and its name",
       [] { return std::make_unique<TSequenceDataElement>(0x00081110, VR_SQ); },
       "(0008.1110)/SQ/[0]: Referenced Study Sequence"},
      {"sequence of a tag the dictionary lacks: no name",
       [] { return std::make_unique<TSequenceDataElement>(0x00091001, VR_SQ); }, "(0009.1001)/SQ/[0]: "},
      {"binary value: encoded length, even",
       [] {
         // Five bytes are written and 6 is expected, because DICOM values are padded to even
         // length. The count in brackets is the one stream, not the bytes.
         auto e = std::make_unique<TBinaryDataElement>(0x00420011, VR_OB);
         TMemoryStream bytes;
         bytes.Write("abcde", 5);
         e->AddStream(bytes);
         return e;
       },
       "(0042.0011)/OB/[1]: Element length: 6"},
      {"native pixel data: the length of all frames",
       [] {
         // Two frames of 4096 bytes give 8192, while the brackets count frames.
         auto e = std::make_unique<TImageDataElement>(0x7FE00010, VR_OW);
         const std::vector<std::uint8_t> frame(4096, 7);
         e->AddFrame(frame);
         e->AddFrame(frame);
         return e;
       },
       "(7FE0.0010)/OW/[2]: Element length: 8192"},
      {"encapsulated pixel data: undefined length as the largest 32-bit number, never -1",
       [] {
         // The two 10-byte frames show only in the count. The length is 0xFFFFFFFF, which would
         // print as -1 if it passed through a signed 32-bit number.
         auto e = std::make_unique<TImageDataElement>(0x7FE00010, VR_OB);
         e->SetEncapsulated(true);
         const std::vector<std::uint8_t> frame(10, 1);
         e->AddFrame(frame);
         e->AddFrame(frame);
         return e;
       },
       "(7FE0.0010)/OB/[2]: Element length: 4294967295"},
      {"text with a warning: values then the message",
       [] {
         auto e = std::make_unique<TDamaged<TStringDataElement>>(0x00100020, VR_LO, TDataElement::kWarning,
                                                                 "Odd length.");
         e->AddString("P1");
         return e;
       },
       "(0010.0020)/LO/[1]: \"P1\" -- Warning: Odd length."},
      {"binary with a warning: length then the message",
       [] {
         // Without a stream both count and length are 0, and the warning still follows the length.
         return std::make_unique<TDamaged<TBinaryDataElement>>(0x00420011, VR_OB, TDataElement::kWarning,
                                                               "No delimiter.");
       },
       "(0042.0011)/OB/[0]: Element length: 0 -- Warning: No delimiter."},
      {"sequence with a warning: the name only",
       [] {
         // The item is counted, but neither it nor the warning text appears in the line of the
         // sequence.
         auto e = std::make_unique<TDamaged<TSequenceDataElement>>(0x00081110, VR_SQ, TDataElement::kWarning,
                                                                   "Item damaged.");
         e->AddItem(ItemWith(0x00100020, "A"));
         return e;
       },
       "(0008.1110)/SQ/[1]: Referenced Study Sequence"},
      {"error with data kept: only the message",
       [] {
         // The kept value still counts, giving [1], but the message takes the place of its text.
         auto e = std::make_unique<TDamaged<TStringDataElement>>(0x00201041, VR_DS, TDataElement::kErrorKept,
                                                                 "Error while converting string.");
         e->AddString("1");
         return e;
       },
       "(0020.1041)/DS/[1]: Error while converting string."},
      {"error: only the message",
       [] {
         // On an error the message also replaces the name from the dictionary, unlike the warning
         // case above.
         return std::make_unique<TDamaged<TSequenceDataElement>>(0x00081110, VR_SQ, TDataElement::kError,
                                                                 "Broken item.");
       },
       "(0008.1110)/SQ/[0]: Broken item."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The element is built after the trace is set, so a failure inside the factory is reported
    // with the case name too.
    auto element = c.make();
    EXPECT_EQ(ElementToText(*element), c.line);
  }
}

// A "Dataset" line stands at the indent of its sequence and the item's elements two blanks deeper:
// 2 for the main dataset, 4 in the outer item, 6 in the inner one.
TEST(DatasetDump, ItemsNestUnderTheirSequenceTwoBlanksPerLevel) {
  TDicomDataset ds;
  auto outer = std::make_unique<TSequenceDataElement>(0x00400275, VR_SQ);
  auto item = std::make_unique<TDicomDataset>();
  AddText(*item, 0x00401001, VR_SH, {"RP1"});
  // Added after (0040,1001) but expected before it, since the dump follows tag order and not the
  // order of adding.
  auto inner = std::make_unique<TSequenceDataElement>(0x00400008, VR_SQ);
  inner->AddItem(ItemWith(0x00080100, "C1"));
  // An empty item still gets its "Dataset" line, so the number of these lines matches the count of
  // 2.
  inner->AddItem(std::make_unique<TDicomDataset>());
  // The structure is filled from the inside out, because each move leaves the local pointer empty.
  item->AddElement(std::move(inner));
  outer->AddItem(std::move(item));
  ds.AddElement(std::move(outer));
  AddText(ds, 0x00100010, VR_PN, {"Doe^John"});

  EXPECT_EQ(DatasetToText(ds, false, false),
            "Main dataset\r\n"
            "  (0010.0010)/PN/[1]: \"Doe^John\"\r\n"
            "  (0040.0275)/SQ/[1]: Request Attributes Sequence\r\n"
            "  Dataset\r\n"
            "    (0040.0008)/SQ/[2]: Scheduled Protocol Code Sequence\r\n"
            "    Dataset\r\n"
            "      (0008.0100)/LO/[1]: \"C1\"\r\n"
            "    Dataset\r\n"
            "    (0040.1001)/SH/[1]: \"RP1\"\r\n"
            "\r\n");
}

TEST(DatasetDump, ItemsOfAnUnknownValueHeldAsSequenceAreNotListed) {
  // A UN value of undefined length is held as a sequence; only elements
  // whose header says SQ have their items written out.
  TDicomDataset ds;
  auto un = std::make_unique<TSequenceDataElement>(0x00081110, VR_UN);
  un->AddItem(ItemWith(0x00100020, "HIDDEN"));
  ds.AddElement(std::move(un));
  // Name and count are shown as for SQ; just the "Dataset" line and the element below it are
  // absent.
  EXPECT_EQ(ElementsToText(ds, ""), "(0008.1110)/UN/[1]: Referenced Study Sequence\r\n");
}

TEST(DatasetDump, MetaSection) {
  {
    SCOPED_TRACE("plain dataset: warnings, no file lines");
    TDicomDataset ds;
    EXPECT_EQ(DatasetToText(ds, false, true),
              "Meta dataset\r\n"
              "  WARNING: Dataset has no meta header. Informations are taken fron the main dataset.\r\n"
              "\r\n"
              "Main dataset\r\n"
              "\r\n");
  }
  {
    SCOPED_TRACE("file dataset with meta header");
    TFileDicomDataset file;
    file.SetTransferSyntax(TExplicitVRLittleEndian);
    file.SetSOPClassUID("1.2.840.10008.5.1.4.1.1.2");
    file.SetSOPInstanceUID("1.2.3.4");
    const std::string text = DatasetToText(file, true, true);
    // Cuts off the main section so that only the meta lines are compared. If "Main dataset" were
    // absent, the whole text would be compared and the test would fail.
    EXPECT_EQ(text.substr(0, text.find("Main dataset")),
              "Meta dataset\r\n"
              "  Transfer sytax: 1.2.840.10008.1.2.1\r\n"
              "  SOP Class: 1.2.840.10008.5.1.4.1.1.2\r\n"
              "  Media Storage SOP Instance UID: 1.2.3.4\r\n"
              "\r\n");
  }
  {
    SCOPED_TRACE("damaged file of an unregistered syntax");
    // A 128-byte preamble and the DICM mark, then (0002,0010) with the 4-byte value "1.9" plus
    // padding, then a patient name that announces 0x20 = 32 bytes but has 5. The explicit size 8
    // is needed because both headers contain zero bytes, which would end a plain literal early.
    const std::string bytes = std::string(128, '\0') + "DICM" + std::string("\x02\x00\x10\x00UI\x04\x00", 8) +
                              "1.9" + '\0' + std::string("\x10\x00\x10\x00PN\x20\x00", 8) + "short";
    TMemoryStream stream;
    stream.Write(bytes.data(), bytes.size());
    // Writing leaves the position at the end, so the stream is rewound before loading.
    stream.SetPosition(0);
    TFileDicomDataset file;
    file.LoadFileFromStream(stream);
    // Without a reported problem there would be no warning line to look for, so the test stops
    // here.
    ASSERT_NE(file.Status(), 0);
    const std::string text = DatasetToText(file, true, true);
    // The message is taken from the dataset itself, which keeps the reader's wording out of this
    // test.
    EXPECT_NE(text.find("  WARNING: Dataset has issues. Message: " + file.ErrorText() + "\r\n"),
              std::string::npos);
    // The line is kept with an empty value; the unregistered UID 1.9 is not printed in it.
    EXPECT_NE(text.find("  Transfer sytax: \r\n"), std::string::npos);
  }
}

}  // namespace

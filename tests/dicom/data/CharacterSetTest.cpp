// Character sets: the defined-term table, the lists (0008,0005) gives,
// value decoding and encoding with escape sequences, the dataset
// conversions, and files written by pydicom compared with DCMTK and iconv.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <sstream>

#include "DatasetTestSupport.h"
#include "PeerTools.h"
#include "dicom/data/CharacterSets.h"
#include "dicom/data/FileDicomDataset.h"
#include "dicom/dictionary/Tags.h"
#include "host/Log.h"
#include "support/RequireTool.h"
#include "support/TempDir.h"

namespace {

// The example names of the standard in their ISO 2022 forms and in UTF-8.
const std::string kJapaneseRaw =
    "Yamada^Tarou=\x1B$B;3ED\x1B(B^\x1B$BB@O:\x1B(B=\x1B$B$d$^$@\x1B(B^\x1B$B$?$m$&\x1B(B";
// In the raw form ESC $ B starts two-byte codes and ESC ( B returns to ASCII, so ";3ED" is two
// characters, here the six UTF-8 bytes E5 B1 B1 E7 94 B0. The marks "^" and "=" stand outside the
// shifts.
const std::string kJapanese =
    "Yamada^Tarou=\xE5\xB1\xB1\xE7\x94\xB0^\xE5\xA4\xAA\xE9\x83\x8E="
    "\xE3\x82\x84\xE3\x81\xBE\xE3\x81\xA0^\xE3\x81\x9F\xE3\x82\x8D\xE3\x81\x86";
// Here the escape announces a set for the bytes above 0x7F, so ASCII needs no return sequence. It
// is repeated after "^" and "=", because those marks end its effect.
const std::string kKoreanRaw =
    "Hong^Gildong=\x1B$)C\xFB\xF3^\x1B$)C\xD1\xCE\xD4\xD7=\x1B$)C\xC8\xAB^\x1B$)C\xB1\xE6\xB5\xBF";
const std::string kKorean =
    "Hong^Gildong=\xE6\xB4\xAA^\xE5\x90\x89\xE6\xB4\x9E=\xED\x99\x8D^\xEA\xB8\xB8\xEB\x8F\x99";
// U+FFFD in UTF-8, expected in place of bytes that cannot be decoded.
const std::string kReplacement = "\xEF\xBF\xBD";

// An empty list gives an element without values, which is a different case from having no element
// at all.
std::unique_ptr<TStringDataElement> CharsetElement(const std::vector<std::string>& values) {
  auto element = std::make_unique<TStringDataElement>(tags::SpecificCharacterSet, VR_CS);
  for (const auto& v : values) element->AddString(v);
  return element;
}

TDicomCharsets Charsets(const std::vector<std::string>& values) {
  auto element = CharsetElement(values);
  // The element is gone after the return, so the list must stand on its own.
  return GetElementCharsets(element.get());
}

// The log is global and keeps lines from earlier tests, so callers compare the counts before and
// after instead of expecting a total.
int WarningCount(const std::string& part) {
  std::vector<std::string> lines;
  GlobalLog().GetAllLines(lines);
  int count = 0;
  for (const auto& line : lines) count += line.find(part) != std::string::npos;
  return count;
}

TEST(CharacterSets, EveryTableRowOpensInIconvAndMapsBack) {
  for (int row = 0; row < kDicomCharsetCount; ++row) {
    // The terms, iconv names and escapes are parallel tables: one row number has to mean the same
    // set in each of them.
    const std::string term(DicomCharsetTerms[static_cast<std::size_t>(row)]);
    SCOPED_TRACE(term);
    const std::string name(DicomCharsetIconvNames[static_cast<std::size_t>(row)]);
    EXPECT_EQ(DicomCharsetToIconvName(term), name);
    EXPECT_EQ(DicomCharsetToEscape(term), DicomCharsetEscapes[static_cast<std::size_t>(row)]);
    // Opens: a byte that is not ASCII in any of them would be replaced, an
    // unopenable name would give the text back unchanged.
    EXPECT_EQ(IconvConvert("Az09", name, "UTF-8"), "Az09");
    EXPECT_EQ(IconvConvert("\x01", name, "UTF-8"), "\x01");
    // The term written for the name reads back as the same set.
    auto element = CharsetElement({IconvNameToDicomCharset(name)});
    // The term need not be the one of this row, as several terms may share an iconv name. What
    // must return is the iconv name, since the conversion runs on it.
    EXPECT_EQ(BuildCharsetList(element.get()).at(0).IconvName, name);
  }
  // A term that is not in the table passes through as its own iconv name.
  EXPECT_EQ(DicomCharsetToIconvName("GBK"), "GBK");
  // Another name for the same set: the lists below expect "ISO-2022-JP-2" for this term, yet
  // "ISO-IR-87" must lead to it as well.
  EXPECT_EQ(IconvNameToDicomCharset("ISO-IR-87"), "ISO 2022 IR 87");
  EXPECT_EQ(IconvNameToDicomCharset("X0201"), "ISO 2022 IR 13");
  // A set that cannot be opened leaves the text as it was and raises nothing.
  EXPECT_EQ(IconvConvert("abc", "NO-SUCH-SET", "UTF-8"), "abc");
}

TEST(CharacterSets, ListsFromSpecificCharacterSet) {
  struct TCase {
    const char* name;
    std::vector<std::string> values;
    std::vector<std::pair<std::string, std::string>> expected;  // iconv name, escape
  };
  // Case is ignored, and blank, hyphen and underscore count as equal in a term. An empty first
  // value means Latin-1. The escape is filled in for the ISO 2022 terms alone, so "ISO_IR 100" and
  // "ISO 2022 IR 100" share a name but differ in it. An unknown term is kept as it stands, without
  // an escape.
  const TCase cases[] = {
      {"empty first value and IR 87",
       {"", "ISO 2022 IR 87"},
       {{"ISO-IR-100", ""}, {"ISO-2022-JP-2", "\x1B$B"}}},
      {"ISO 2022 IR 100", {"ISO 2022 IR 100"}, {{"ISO-IR-100", "\x1B-A"}}},
      {"lower case", {"iso_ir 100"}, {{"ISO-IR-100", ""}}},
      {"hyphen", {"ISO-IR 100"}, {{"ISO-IR-100", ""}}},
      {"blank", {"ISO IR 100"}, {{"ISO-IR-100", ""}}},
      {"underscores", {"ISO_IR_100"}, {{"ISO-IR-100", ""}}},
      {"lower-case ISO 2022",
       {"iso 2022 ir 6", "iso 2022 ir 149"},
       {{"ISO-IR-6", "\x1B(B"}, {"EUC-KR", "\x1B$)C"}}},
      {"unknown term", {"ISO_IR 999"}, {{"ISO_IR 999", ""}}},
      {"term outside the table", {"GBK"}, {{"GBK", ""}}},
      {"GB18030", {"GB18030"}, {{"GB18030", ""}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto element = CharsetElement(c.values);
    const TDicomCharsets list = BuildCharsetList(element.get());
    // Has to stop the test on a mismatch, because the loop indexes both lists by the same number.
    ASSERT_EQ(list.size(), c.expected.size());
    for (std::size_t i = 0; i < list.size(); ++i) {
      EXPECT_EQ(list[i].IconvName, c.expected[i].first);
      EXPECT_EQ(list[i].Escape, c.expected[i].second);
    }
  }
  // BuildCharsetList returns an empty list for no element and for one without values.
  // GetElementCharsets and GetDatasetCharsets put Latin-1 in its place, so their callers may read
  // entry 0 in these cases.
  EXPECT_TRUE(BuildCharsetList(nullptr).empty());
  auto none = CharsetElement({});
  EXPECT_TRUE(BuildCharsetList(none.get()).empty());
  const TDicomCharsets fallback = GetElementCharsets(none.get());
  ASSERT_EQ(fallback.size(), 1u);
  EXPECT_EQ(fallback[0].IconvName, "ISO-IR-100");
  TDicomDataset dataset;
  EXPECT_EQ(GetDatasetCharsets(dataset)[0].IconvName, "ISO-IR-100");
}

TEST(CharacterSets, DecodeValues) {
  struct TCase {
    const char* name;
    std::vector<std::string> charset;
    TValueRep vr;
    std::string raw;
    std::string expected;
  };
  // Escapes switch sets when several are listed; with ISO 2022 IR 100 alone the escape stays in
  // the text. A line break or form feed returns to the first set: after "\r\n" the byte E9 is
  // Latin-1 again although no escape closed the shift. Unknown and cut escapes vanish. An
  // undecodable byte costs one U+FFFD and decoding goes on, so after FF the pair FB F3 is still
  // read. Literals are split after "\xFF" because "b" would otherwise count as a hex digit.
  const TCase cases[] = {
      {"Latin-1", {"ISO_IR 100"}, VR_PN, "M\xFCller", "M\xC3\xBCller"},
      {"no (0008,0005) is Latin-1", {}, VR_PN, "\xE9", "\xC3\xA9"},
      {"Japanese with escapes", {"", "ISO 2022 IR 87"}, VR_PN, kJapaneseRaw, kJapanese},
      {"Korean with escapes", {"", "ISO 2022 IR 149"}, VR_PN, kKoreanRaw, kKorean},
      {"one ISO 2022 set keeps its escape",
       {"ISO 2022 IR 100"},
       VR_LO,
       "\x1B-AM\xFCller",
       "\x1B-AM\xC3\xBCller"},
      {"lines start in the first set",
       {"", "ISO 2022 IR 87"},
       VR_ST,
       "\x1B$B;3ED\r\n\xE9\x0C\x1B$B;3\x1B(B",
       "\xE5\xB1\xB1\xE7\x94\xB0\r\n\xC3\xA9\x0C\xE5\xB1\xB1"},
      {"an announced return to ASCII", {"", "ISO 2022 IR 87"}, VR_LO, "a\x1B(Bb", "ab"},
      {"an escape cut at the end", {"", "ISO 2022 IR 87"}, VR_LO, "abc\x1B$", "abc"},
      {"an unknown escape is dropped", {"", "ISO 2022 IR 87"}, VR_LO, "a\x1B%Gb", "ab"},
      {"CS is decoded", {"ISO_IR 100"}, VR_CS, "\xC4", "\xC3\x84"},
      {"UI is not", {"ISO_IR 100"}, VR_UI, "\xC4", "\xC4"},
      {"UC is not", {"ISO_IR 100"}, VR_UC, "\xC4", "\xC4"},
      {"invalid UTF-8 byte",
       {"ISO_IR 192"},
       VR_LO,
       "a\xFF"
       "b",
       "a" + kReplacement + "b"},
      {"GB18030 cut at the end", {"GB18030"}, VR_LO, "ab\x81", "ab" + kReplacement},
      {"invalid in EUC-KR, then more",
       {"", "ISO 2022 IR 149"},
       VR_LO,
       "x\x1B$)C\xFF\xFB\xF3",
       "x" + kReplacement + "\xE6\xB4\xAA"},
      {"unknown set read as Latin-1", {"ISO_IR 999"}, VR_LO, "\xE9", "\xC3\xA9"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The VR decides whether a value is touched at all: the byte C4 is converted for CS but comes
    // back unchanged for UI and UC.
    EXPECT_EQ(DecodeDicomString(c.raw, c.vr, Charsets(c.charset)), c.expected);
  }
}

TEST(CharacterSets, EncodeValues) {
  struct TCase {
    const char* name;
    std::vector<std::string> charset;
    TValueRep vr;
    std::string text;
    std::string expected;
  };
  const std::string yamada = "\xE5\xB1\xB1\xE7\x94\xB0";
  const std::string emoji = "\xF0\x9F\x98\x80";
  const TCase cases[] = {
      {"Latin-1", {"ISO_IR 100"}, VR_PN, "M\xC3\xBCller", "M\xFCller"},
      {"beyond Latin-1", {"ISO_IR 100"}, VR_PN, "a" + yamada + "b", "a??b"},
      {"ends in ASCII", {"ISO 2022 IR 87"}, VR_PN, "a" + yamada + "b", "a\x1B$B;3ED\x1B(Bb"},
      {"a mark outside a shift", {"ISO 2022 IR 87"}, VR_LO, yamada + emoji, "\x1B$B;3ED\x1B(B?"},
      {"Korean", {"ISO 2022 IR 149"}, VR_LO, "\xEA\xB8\xB8", "\xB1\xE6"},
      {"lines go into the first set", {"", "ISO 2022 IR 87"}, VR_LT, "\xC3\xA9\r\n" + yamada, "\xE9\r\n??"},
      {"invalid UTF-8 input",
       {"ISO_IR 100"},
       VR_LO,
       "a\xFF"
       "b",
       "a?b"},
      {"CS is not encoded", {"ISO_IR 100"}, VR_CS, "\xC3\xA9", "\xC3\xA9"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(EncodeDicomString(c.text, c.vr, Charsets(c.charset)), c.expected);
  }
  // Whatever the target cannot hold, the value goes on and reads back.
  const std::string encoded = EncodeDicomString(yamada + emoji + yamada, VR_LO, Charsets({"ISO 2022 IR 87"}));
  // The second yamada proves that the encoder shifts again after the "?"; without a new ESC $ B
  // its bytes would read as ";3ED".
  EXPECT_EQ(DecodeDicomString(encoded, VR_LO, Charsets({"ISO 2022 IR 87"})), yamada + "?" + yamada);
}

TEST(CharacterSets, ConvertDatasetToUTF8) {
  struct TCase {
    const char* name;
    std::vector<std::string> charset;  // none: no (0008,0005)
    bool present;
    std::string raw;
    std::string expected;
  };
  // No element and an element without values both mean Latin-1, and so does an unknown term. Data
  // already marked as UTF-8 is left alone, even the invalid FF, which a conversion would have
  // replaced.
  const TCase cases[] = {
      {"no element", {}, false, "\xE9", "\xC3\xA9"},
      {"element without values", {}, true, "\xE9", "\xC3\xA9"},
      {"lower-case term", {"iso_ir 100"}, true, "\xE9", "\xC3\xA9"},
      {"unknown term", {"ISO_IR 999"}, true, "\xE9", "\xC3\xA9"},
      {"already UTF-8", {"ISO_IR 192"}, true, "a\xFF", "a\xFF"},
      {"Japanese", {"", "ISO 2022 IR 87"}, true, kJapaneseRaw, kJapanese},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TDicomDataset dataset;
    if (c.present) dataset.AddElement(CharsetElement(c.charset));
    dataset.AddNewElement(tags::PatientName)->AddString(c.raw);
    dataset.AddNewElement(0x00080018)->AddString("1.2.\xE9");  // UI: never converted
    auto item = std::make_unique<TDicomDataset>();
    // The item claims UTF-8 but holds the same raw bytes as the top level. It must come out
    // converted by the top-level set, which is what the check on 0x00080104 shows.
    item->AddElement(CharsetElement({"ISO_IR 192"}));  // not consulted
    item->AddNewElement(0x00080104)->AddString(c.raw);
    dataset.AddNewElement(0x00081032)->AddItem(std::move(item));
    ConvertDatasetToUTF8(dataset);
    EXPECT_EQ(dataset.FindElement(tags::PatientName)->GetString(0), c.expected);
    EXPECT_EQ(dataset.FindElement(0x00081032)->GetItem(0).FindElement(0x00080104)->GetString(0), c.expected);
    EXPECT_EQ(dataset.FindElement(0x00080018)->GetString(0), "1.2.\xE9");
    TDataElement* mark = dataset.FindElement(tags::SpecificCharacterSet);
    ASSERT_NE(mark, nullptr);
    // One value must remain, also where two were listed before or the element did not exist.
    // Otherwise a later reader would decode the text a second time.
    ASSERT_EQ(mark->GetValueCount(), 1);
    EXPECT_EQ(mark->GetString(0), "ISO_IR 192");
  }
}

TEST(CharacterSets, ConversionWarnsOncePerDataset) {
  // Counts before the conversion, as the log may already hold such lines.
  const int unknownBefore = WarningCount("Unknown character set \"ISO_IR 998\"");
  const int replacedBefore = WarningCount("were replaced by U+FFFD");
  TDicomDataset dataset;
  // The second value keeps this from being the plain "already UTF-8" case, where nothing is
  // checked, so here the invalid bytes are replaced.
  dataset.AddElement(CharsetElement({"ISO_IR 192", "ISO_IR 998"}));
  dataset.AddNewElement(tags::PatientName)->AddString("bad \xFF");
  dataset.AddNewElement(tags::StudyDescription)->AddString("also bad \xFE");
  ConvertDatasetToUTF8(dataset);
  EXPECT_EQ(dataset.FindElement(tags::StudyDescription)->GetString(0), "also bad " + kReplacement);
  EXPECT_EQ(WarningCount("Unknown character set \"ISO_IR 998\"") - unknownBefore, 1);
  // Two elements hold bad bytes, yet one line is logged: the warning is per dataset and not per
  // value.
  EXPECT_EQ(WarningCount("were replaced by U+FFFD") - replacedBefore, 1);
}

TEST(CharacterSets, ConvertDatasetFromUTF8) {
  const std::string yamada = "\xE5\xB1\xB1\xE7\x94\xB0";
  // Built anew for each case, because the conversion changes the dataset in place and also
  // rewrites its mark.
  auto utf8Dataset = [&] {
    auto dataset = std::make_unique<TDicomDataset>();
    dataset->AddElement(CharsetElement({"ISO_IR 192"}));
    dataset->AddNewElement(tags::PatientName)->AddString("Mueller=" + yamada);
    return dataset;
  };
  struct TCase {
    const char* name;
    std::vector<std::string> target;
    bool hasTarget;
    std::string expected;
    const char* mark;  // nullptr: (0008,0005) removed
  };
  const TCase cases[] = {
      {"Latin-1", {"ISO_IR 100"}, true, "Mueller=??", "ISO_IR 100"},
      {"no target: kept in UTF-8 when Latin-1 cannot hold it", {}, false, "Mueller=" + yamada, "ISO_IR 192"},
      {"target without values, likewise", {}, true, "Mueller=" + yamada, "ISO_IR 192"},
      {"UTF-8", {"ISO_IR 192"}, true, "Mueller=" + yamada, "ISO_IR 192"},
      {"Japanese", {"ISO 2022 IR 87"}, true, "Mueller=\x1B$B;3ED\x1B(B", "ISO 2022 IR 87"},
      {"multi-valued goes to the first", {"", "ISO 2022 IR 87"}, true, "Mueller=??", "ISO_IR 100"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto dataset = utf8Dataset();
    auto target = CharsetElement(c.target);
    // A null pointer and an element without values are passed as separate cases, and both must
    // lead to the free choice of a set.
    ConvertDatasetFromUTF8(*dataset, c.hasTarget ? target.get() : nullptr);
    EXPECT_EQ(dataset->FindElement(tags::PatientName)->GetString(0), c.expected);
    TDataElement* mark = dataset->FindElement(tags::SpecificCharacterSet);
    if (!c.mark) {
      EXPECT_EQ(mark, nullptr);
    } else {
      ASSERT_NE(mark, nullptr);
      EXPECT_EQ(mark->GetString(0), c.mark);
    }
  }
  // Without a target, the plainest set that holds the values, and said.
  const struct {
    const char* name;
    std::string value;
    std::string expected;
    const char* mark;
  } plain[] = {
      {"ASCII: no mark", "Mueller^Hans", "Mueller^Hans", nullptr},
      {"Latin-1 holds it", "M\xC3\xBCller", "M\xFCller", "ISO_IR 100"},
  };
  for (const auto& c : plain) {
    SCOPED_TRACE(c.name);
    TDicomDataset dataset;
    dataset.AddElement(CharsetElement({"ISO_IR 192"}));
    dataset.AddNewElement(tags::PatientName)->AddString(c.value);
    ConvertDatasetFromUTF8(dataset, nullptr);
    EXPECT_EQ(dataset.FindElement(tags::PatientName)->GetString(0), c.expected);
    TDataElement* mark = dataset.FindElement(tags::SpecificCharacterSet);
    if (!c.mark) {
      EXPECT_EQ(mark, nullptr);
    } else {
      ASSERT_NE(mark, nullptr);
      EXPECT_EQ(mark->GetString(0), c.mark);
    }
  }
  // The source has to be marked as UTF-8. Another mark, or none, raises an exception, since the
  // bytes would be misread as UTF-8.
  TDicomDataset latin;
  latin.AddElement(CharsetElement({"ISO_IR 100"}));
  try {
    ConvertDatasetFromUTF8(latin, nullptr);
    ADD_FAILURE() << "no exception";
  } catch (const EDicomException& e) {
    EXPECT_STREQ(e.what(), "Charset not found.");
  }
  TDicomDataset unmarked;
  EXPECT_THROW(ConvertDatasetFromUTF8(unmarked, nullptr), EDicomException);
}

TEST(CharacterSets, SetDatasetCharset) {
  TDicomDataset dataset;
  // ISO-IR-6 is the default set, so setting it on a dataset without the element adds nothing.
  SetDatasetCharset(dataset, 0, "ISO-IR-6");
  EXPECT_EQ(dataset.FindElement(tags::SpecificCharacterSet), nullptr);
  try {
    // Index 1 cannot create the element: there would be no first value before it.
    SetDatasetCharset(dataset, 1, "ISO-IR-87");
    ADD_FAILURE() << "no exception";
  } catch (const EDicomDatasetException& e) {
    EXPECT_STREQ(e.what(), "Error while setting charset to dicom dataset. Dataelement not found.");
  }
  // Index 0 creates the element and index 1, the next free place, appends to it. Iconv names go in
  // and defined terms are stored.
  SetDatasetCharset(dataset, 0, "ISO-IR-100");
  SetDatasetCharset(dataset, 1, "ISO-IR-87");
  TDataElement* mark = dataset.FindElement(tags::SpecificCharacterSet);
  ASSERT_EQ(mark->GetValueCount(), 2);
  EXPECT_EQ(mark->GetString(0), "ISO_IR 100");
  EXPECT_EQ(mark->GetString(1), "ISO 2022 IR 87");
  // Overwrites the value in place; the pointer taken above is still used to read it.
  SetDatasetCharset(dataset, 0, "UTF-8");
  EXPECT_EQ(mark->GetString(0), "ISO_IR 192");
  try {
    // With two values held, 2 is the next free index, so 3 would leave a gap and is refused.
    SetDatasetCharset(dataset, 3, "ISO-IR-100");
    ADD_FAILURE() << "no exception";
  } catch (const EDicomException& e) {
    EXPECT_STREQ(e.what(), "Wrong dataset index for charset.");
  }
  try {
    // Index 2 would be an allowed place to append, so the refusal comes from the name, as the
    // message shows.
    SetDatasetCharset(dataset, 2, "");
    ADD_FAILURE() << "no exception";
  } catch (const EDicomException& e) {
    EXPECT_STREQ(e.what(), "Charset not found.");
  }
}

// ---------------------------------------------------------------------------
// Files written by pydicom, converted by us, by DCMTK (dcmconv +U8) and by
// iconv.

const char* const kFixtureScript = R"PY(
import sys, pydicom
from pydicom.dataset import Dataset, FileMetaDataset
from pydicom.uid import ExplicitVRLittleEndian
out = sys.argv[1]
cases = {
 "latin1": ("ISO_IR 100", {"PatientName": "Müller^Jürgen", "StudyDescription": "Thorax ÄÖÜ",
            "InstitutionName": "Krankenhaus Süd", "PatientComments": "Erste Zeile\r\nzweite Zeile ß"}),
 "korean": (["", "ISO 2022 IR 149"], {"PatientName": "Hong^Gildong=洪^吉洞=홍^길동",
            "StudyDescription": "흉부 CT", "InstitutionName": "서울 병원"}),
 "gb18030": ("GB18030", {"PatientName": "Wang^XiaoDong=王^小东=", "StudyDescription": "胸部 CT 检查"}),
 "utf8": ("ISO_IR 192", {"PatientName": "Gérard^Buc=哈^", "StudyDescription": "Тест"}),
 "japanese": (["", "ISO 2022 IR 87"], {"PatientName": "Yamada^Tarou=山田^太郎=やまだ^たろう",
              "StudyDescription": "胸部", "InstitutionName": "Tokyo"}),
}
for name, (cs, values) in cases.items():
    ds = Dataset()
    ds.SpecificCharacterSet = cs
    ds.SOPClassUID = "1.2.840.10008.5.1.4.1.1.7"
    ds.SOPInstanceUID = "1.2.3.4." + str(len(name))
    ds.PatientID = "ID-" + name
    for k, v in values.items():
        setattr(ds, k, v)
    ds.file_meta = FileMetaDataset()
    ds.file_meta.MediaStorageSOPClassUID = ds.SOPClassUID
    ds.file_meta.MediaStorageSOPInstanceUID = ds.SOPInstanceUID
    ds.file_meta.TransferSyntaxUID = ExplicitVRLittleEndian
    ds.is_little_endian = True
    ds.is_implicit_VR = False
    ds.save_as(out + name + ".dcm", write_like_original=False)
    back = pydicom.dcmread(out + name + ".dcm")
    with open(out + name + ".txt", "w", encoding="utf-8") as f:
        for k in values:
            f.write("%08X" % back.data_element(k).tag + "\t" + str(back.data_element(k).value)
                    .replace("\r", "\\r").replace("\n", "\\n") + "\n")
)PY";

// The exit status of the import is the test. The interpreter is given by its full path, the same
// one that later runs the script, so the answer holds for that run.
bool HavePydicom() { return peertools::Shell("/usr/bin/python3 -c 'import pydicom'").status == 0; }

std::unique_ptr<TFileDicomDataset> ReadFile(const std::string& path) {
  auto dataset = std::make_unique<TFileDicomDataset>();
  TFileStream stream(path, TFileMode::OpenRead);
  dataset->LoadFileFromStream(stream);
  // A plain EXPECT, because the fatal ASSERT form cannot be used in a function that returns a
  // value. The stream closes on return, while the dataset is used long after it.
  EXPECT_EQ(dataset->Status(), 0) << path << ": " << dataset->ErrorText();
  return dataset;
}

// Picks the elements worth comparing with the peers. It is narrower than our decoder, which
// converts CS too. The cast also leaves out elements that have a text VR but are not held as
// strings.
bool IsConvertedText(TDataElement& element) {
  switch (element.GetValueRep()) {
    case VR_LO:
    case VR_LT:
    case VR_PN:
    case VR_SH:
    case VR_ST:
    case VR_UT:
      return dynamic_cast<TStringDataElement*>(&element) != nullptr;
    default:
      return false;
  }
}

class TCharsetPeer : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!peertools::HaveTools("dcmconv iconv") || !HavePydicom()) VR_TOOL_MISSING("pydicom or DCMTK missing");
    testsupport::WriteFile(dir_.Path() + "make.py", kFixtureScript);
    // The folder is passed with its final "/", since the script joins it directly with the file
    // names. The fixture is created anew for each test, so the files are too.
    const auto made = peertools::Shell("/usr/bin/python3 " + dir_.Path() + "make.py " + dir_.Path());
    // A fatal failure in SetUp keeps the test body from running without its files.
    ASSERT_EQ(made.status, 0) << made.output;
  }
  std::string Path(const std::string& name) { return dir_.Path() + name; }

  testsupport::TTempDir dir_;
};

TEST_F(TCharsetPeer, ConvertedValuesEqualDcmtkAndIconv) {
  struct TCase {
    const char* name;
    const char* iconvName;  // single character set: compared with iconv too
  };
  // The Korean file mixes two sets by escapes, so no single iconv source name describes it and
  // DCMTK is the only peer. The other three use one set throughout.
  const TCase cases[] = {
      {"latin1", "ISO-IR-100"}, {"korean", nullptr}, {"gb18030", "GB18030"}, {"utf8", "UTF-8"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string in = Path(std::string(c.name) + ".dcm");
    const std::string dcmtkOut = Path(std::string(c.name) + ".u8.dcm");
    const auto conv = peertools::Shell("dcmconv +U8 " + in + " " + dcmtkOut);
    ASSERT_EQ(conv.status, 0) << conv.output;
    // A second, unconverted copy is needed: the conversion below works in place, and iconv has to
    // start from the original bytes.
    auto raw = ReadFile(in);
    auto ours = ReadFile(in);
    ConvertDatasetToUTF8(*ours);
    auto theirs = ReadFile(dcmtkOut);
    int compared = 0;
    for (int i = 0; i < ours->GetCount(); ++i) {
      TDataElement& element = ours->GetElement(i);
      if (!IsConvertedText(element)) continue;
      SCOPED_TRACE(DictionaryKeyText(element.GetTag()));
      TDataElement* expected = theirs->FindElement(element.GetTag());
      ASSERT_NE(expected, nullptr);
      // Must be fatal, because the value loop reads both elements by the same index.
      ASSERT_EQ(element.GetValueCount(), expected->GetValueCount());
      for (int v = 0; v < element.GetValueCount(); ++v) {
        EXPECT_EQ(element.GetString(v), expected->GetString(v));
        if (!c.iconvName) continue;
        const std::string rawPath = Path("raw.bin");
        // Written again for each value, so that iconv sees this one value alone and no bytes of
        // the file around it.
        testsupport::WriteFile(rawPath, raw->FindElement(element.GetTag())->GetString(v));
        const auto iconv = peertools::Shell(std::string("iconv -f ") + c.iconvName + " -t UTF-8 " + rawPath);
        ASSERT_EQ(iconv.status, 0) << iconv.output;
        EXPECT_EQ(element.GetString(v), iconv.output);
      }
      ++compared;
    }
    // Guards against a loop that skips everything and passes. The smallest files hold three such
    // elements: the patient's name and ID and the study description.
    EXPECT_GE(compared, 3);
    EXPECT_EQ(ours->FindElement(tags::SpecificCharacterSet)->GetString(0), "ISO_IR 192");
  }
}

TEST_F(TCharsetPeer, Iso2022Ir87EqualsPydicom) {
  // DCMTK over glibc iconv refuses ISO 2022 IR 87; pydicom decodes it.
  auto ours = ReadFile(Path("japanese.dcm"));
  // The escapes in this file switch between Latin-1 and the two-byte set, so this runs the
  // multi-set path on a real file.
  ConvertDatasetToUTF8(*ours);
  std::ifstream expected(Path("japanese.txt"));
  std::string line;
  int compared = 0;
  // One line per element: eight hex digits for the tag, a tab, then the value. The script writes
  // line breaks inside values as "\r" and "\n" text, so getline cannot split a value.
  while (std::getline(expected, line)) {
    const std::size_t tab = line.find('\t');
    // Base 16 must be given, because the digits carry no prefix: "00100010" has to become
    // 0x00100010.
    const std::uint32_t tag = static_cast<std::uint32_t>(std::stoul(line.substr(0, tab), nullptr, 16));
    TDataElement* element = ours->FindElement(tag);
    ASSERT_NE(element, nullptr) << line;
    EXPECT_EQ(element->GetString(0), line.substr(tab + 1));
    ++compared;
  }
  // The script sets three values for this file; fewer would mean that the text file was missing or
  // cut short.
  EXPECT_EQ(compared, 3);
  // Ties the result to the constant above as well, so an error shared with pydicom would still
  // show.
  EXPECT_EQ(ours->FindElement(tags::PatientName)->GetString(0), kJapanese);
}

}  // namespace

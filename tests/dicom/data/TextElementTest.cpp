// Text elements: trimming and splitting per VR, lengths, padding and the
// bytes kept from a failed read.
#include <gtest/gtest.h>

#include <vector>

#include "DatasetTestSupport.h"
#include "dicom/data/DicomDataset.h"

using namespace dstest;

namespace {

// The header's Length is the byte count of the value, so the constructor reads the stream to its
// end. The stream ends with this function; the element has to hold its values itself by then.
std::unique_ptr<TStringDataElement> ReadText(std::uint32_t tag, TValueRep vr, const std::string& value) {
  TMemoryStream stream(value);
  TDataElementHeader header(tag, vr);
  header.Length = static_cast<std::uint32_t>(value.size());
  return std::make_unique<TStringDataElement>(stream, TExplicitVRLittleEndian, header);
}

// Each row goes through a full round: bytes are read into values, the padded length is asked for,
// and the element is written again. The tag is a private one, so the VR comes from the header
// given and not from a dictionary entry. "DERIVED\PRIMARY" takes 15 bytes and gets a blank to make
// 16, while the 17 characters of the UI value get a NUL.
TEST(TextElement, TrimsAndSplitsByVR) {
  struct TCase {
    const char* name;
    TValueRep vr;
    std::string bytes;
    std::vector<std::string> values;
    std::string written;  // value bytes written back
  };
  const TCase cases[] = {
      {"CS two values", VR_CS, "DERIVED\\PRIMARY ", {"DERIVED", "PRIMARY"}, "DERIVED\\PRIMARY "},
      {"CS leading blanks", VR_CS, "  ORIGINAL", {"ORIGINAL"}, "ORIGINAL"},
      {"UI padded with NUL",
       VR_UI,
       std::string("1.2.840.10008.1.2") + '\0',
       {"1.2.840.10008.1.2"},
       std::string("1.2.840.10008.1.2") + '\0'},
      {"LT keeps leading blanks and backslashes",
       VR_LT,
       "  first\\second  ",
       {"  first\\second"},
       "  first\\second"},
      {"PN pieces trimmed", VR_PN, "Doe^John \\ Smith^Ann", {"Doe^John", "Smith^Ann"}, "Doe^John\\Smith^Ann"},
      {"trailing backslash adds nothing", VR_LO, "A\\", {"A"}, "A "},
      {"leading backslash", VR_LO, "\\A", {"", "A"}, "\\A"},
      {"double backslash", VR_LO, "A\\\\B", {"A", "", "B"}, "A\\\\B"},
      {"UN not trimmed",
       VR_UN,
       Hex("41 5C 00 42 00 00"),
       {"A", Hex("00 42 00 00")},
       Hex("41 5C 00 42 00 00")},
      // Private bytes: every backslash separates, so 41 5C stays 41 5C.
      {"UN trailing backslash kept", VR_UN, Hex("41 5C"), {"A", ""}, Hex("41 5C")},
      {"UN blanks kept", VR_UN, "  ", {"  "}, "  "},
      {"empty after trimming", VR_SH, "    ", {}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto element = ReadText(0x00091010, c.vr, c.bytes);
    EXPECT_EQ(element->Status(), TDataElement::kValid);
    EXPECT_EQ(element->Values(), c.values);
    EXPECT_EQ(element->GetValueLength(true, TExplicitVRLittleEndian),
              static_cast<std::int64_t>(c.written.size()));
    std::string out = Write(*element, TImplicitVRLittleEndian);
    // Implicit VR puts a 4-byte tag and a 4-byte length before the value for every VR, so the
    // value starts at byte 8 in each row. An explicit header would be longer for UN than for CS.
    EXPECT_EQ(ToHex(out.substr(8)), ToHex(c.written));
    // Raw bytes are kept just for failed reads; a good read leaves none.
    EXPECT_EQ(element->RawValue(), "");
  }
}

TEST(TextElement, ValueLengthsRoundUpToEven) {
  struct TCase {
    const char* name;
    std::vector<std::string> values;
    std::int64_t length;
  };
  // "AB\CD" is 5 bytes and rounds up to 6; "AB\C" is 4 already, separator included. One empty
  // value takes no bytes, the same as no value at all.
  const TCase cases[] = {
      {"two values", {"AB", "CD"}, 6}, {"odd join", {"AB", "C"}, 4}, {"one empty", {""}, 0}, {"none", {}, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TStringDataElement element(0x00080060, VR_CS);
    for (const auto& v : c.values) element.AddString(v);
    EXPECT_EQ(element.GetValueLength(true, TExplicitVRLittleEndian), c.length);
  }
  TStringDataElement empty(0x00080060, VR_CS);
  // Tag in little endian order, the letters "CS" and a two-byte length of 0: an empty element is
  // still written, as 8 bytes.
  EXPECT_EQ(ToHex(Write(empty, TExplicitVRLittleEndian)), "08 00 60 00 43 53 00 00");
}

TEST(TextElement, SingleValuedTextReplacesItsEmptyValue) {
  TStringDataElement st(0x00081030, VR_ST);
  st.AddString("");
  // AddString returns the index of the value it stored. The empty value at 0 is replaced, so the
  // result is 0 and the count stays 1; the filled element below gets a second value at index 1.
  EXPECT_EQ(st.AddString("x"), 0);
  EXPECT_EQ(st.GetValueCount(), 1);
  TStringDataElement filled(0x00081030, VR_ST);
  filled.AddString("y");
  EXPECT_EQ(filled.AddString("x"), 1);
  // Skipping the 4 tag bytes leaves the length and the value: "y\x" is 3 bytes, padded to 4.
  EXPECT_EQ(Write(filled, TImplicitVRLittleEndian).substr(4), U32(4) + "y\\x ");
}

TEST(TextElement, IndexErrorsNameCountIndexAndTag) {
  TStringDataElement name(0x00100010, VR_PN);
  name.AddString("A");
  name.AddString("B");
  try {
    name.GetString(5);
    FAIL() << "no exception";
  } catch (const EDicomDatasetException& e) {
    // The tag is printed in decimal: 1048592 is 0x00100010.
    EXPECT_STREQ(e.what(), "Index out of range. Length: 2 - Index: 5 - Tag: 1048592");
  }
  // Index 2 is one past the last of two values. SetString replaces an existing value and does not
  // append.
  EXPECT_THROW(name.SetString(2, "C"), EDicomDatasetException);
  name.SetString(1, "C");
  EXPECT_EQ(name.GetString(1), "C");
}

TEST(TextElement, KeepsTheBytesOfAReadCutShort) {
  TMemoryStream stream(std::string("ABC"));
  TDataElementHeader header(0x00100010, VR_PN);
  // Claims 10 bytes where the stream has 3. The constructor does not throw; it reports the failure
  // through Status and Message.
  header.Length = 10;
  TStringDataElement element(stream, TExplicitVRLittleEndian, header);
  EXPECT_EQ(element.Status(), TDataElement::kErrorKept);
  EXPECT_EQ(element.Message(), "Error while reading string. Message: Stream read error");
  EXPECT_EQ(element.GetValueCount(), 0);
  EXPECT_EQ(element.RawValue(), "ABC");
  // The kept bytes are written in place of the value, padded.
  EXPECT_EQ(Write(element, TImplicitVRLittleEndian).substr(4), U32(4) + "ABC ");
  // Setting a value drops them.
  element.AddString("Doe");
  EXPECT_EQ(element.RawValue(), "");
}

TEST(TextElement, CopiesTakeValuesFromAnyClass) {
  TFloatDataElement source(0x00181050, VR_DS);
  source.AddFloat(0.5);
  source.AddFloat(2);
  TStringDataElement target(0x00081030, VR_LO);
  target.AddString("old");
  // Mode 2 appends to the values already there, mode 1 further down replaces them. Either way the
  // numbers arrive as text, 0.5 as "0.5" and 2 as "2".
  target.Assign(source, 2);
  EXPECT_EQ(target.Values(), (std::vector<std::string>{"old", "0.5", "2"}));
  target.Assign(source, 1);
  EXPECT_EQ(target.Values(), (std::vector<std::string>{"0.5", "2"}));
  auto clone = target.Clone();
  // Changing the source after Clone shows that the copy has its own values.
  target.SetString(0, "changed");
  EXPECT_EQ(clone->GetString(0), "0.5");
  EXPECT_EQ(clone->GetValueRep(), VR_LO);
}

}  // namespace

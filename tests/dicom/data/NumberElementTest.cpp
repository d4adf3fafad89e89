// Integer and float elements: IS and DS texts, binary units in both byte
// orders, number formats and error texts.
#include <gtest/gtest.h>

#include <clocale>
#include <vector>

#include "DatasetTestSupport.h"
#include "dicom/data/DicomDataset.h"

using namespace dstest;

namespace {

// Builds an element of class E straight from raw value bytes. The header is filled in by hand, so
// the stream holds the value alone, with no tag, VR or length bytes in front of it.
template <class E>
std::unique_ptr<E> ReadValue(std::uint32_t tag, TValueRep vr, const std::string& value,
                             TTransferSyntax ts = TExplicitVRLittleEndian) {
  TMemoryStream stream(value);
  TDataElementHeader header(tag, vr);
  // The length tells the constructor how much of the stream belongs to the value. Tests of a value
  // cut short build their header themselves, because here the length and the bytes always agree.
  header.Length = static_cast<std::uint32_t>(value.size());
  return std::make_unique<E>(stream, ts, header);
}

// An IS element of the text when `vr` is IS, else a DS one.
std::unique_ptr<TDataElement> ReadDecimalText(TValueRep vr, const std::string& text) {
  if (vr == VR_IS) return ReadValue<TIntegerDataElement>(0x00200013, vr, text);
  return ReadValue<TFloatDataElement>(0x00181050, vr, text);
}

// Reads each text, compares the numbers, then writes the element again. The text written comes
// from the numbers and not from the bytes read: "7,00" is read as 7 and goes out as "7 ", where
// the blank brings the single digit to an even length.
TEST(NumberElement, ReadsAndWritesDecimalTexts) {
  struct TCase {
    const char* name;
    TValueRep vr;
    std::string bytes;
    std::vector<double> values;
    // The value field expected on output, with its padding. "0.5\1000" has eight characters and
    // gets no blank; "12\-3" has five and gets one.
    std::string written;
  };
  const TCase cases[] = {
      {"IS two values", VR_IS, "12\\-3 ", {12, -3}, "12\\-3 "},
      {"IS zero fraction", VR_IS, "7.0", {7}, "7 "},
      {"IS comma fraction", VR_IS, "7,00", {7}, "7 "},
      {"IS plus sign", VR_IS, "+5", {5}, "5 "},
      {"IS empty pieces skipped", VR_IS, "1\\\\2", {1, 2}, "1\\2 "},
      {"IS leading backslash", VR_IS, "\\3", {3}, "3 "},
      {"DS mixed forms", VR_DS, "0.5\\1e3 ", {0.5, 1000}, "0.5\\1000"},
      {"DS negative", VR_DS, "-2.25", {-2.25}, "-2.25 "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<TDataElement> element = ReadDecimalText(c.vr, c.bytes);
    ASSERT_EQ(element->Status(), TDataElement::kValid) << element->Message();
    // A wrong count must end the test here, because the loop below runs to the element's count and
    // indexes c.values with it.
    ASSERT_EQ(element->GetValueCount(), static_cast<int>(c.values.size()));
    for (int i = 0; i < element->GetValueCount(); ++i) {
      double v = c.vr == VR_IS ? static_cast<double>(element->GetInteger(i)) : element->GetFloat(i);
      EXPECT_EQ(v, c.values[static_cast<std::size_t>(i)]);
    }
    // In implicit little endian the tag and the length take four bytes each, so the value starts
    // at offset 8.
    EXPECT_EQ(Write(*element, TImplicitVRLittleEndian).substr(8), c.written);
  }
}

// One piece that does not convert leaves the element without any value: "12\x" has a count of 0
// although 12 alone would convert. The bytes read are kept and written again, padded to an even
// length. The message names the failing piece without its trailing blank, and for "12." it quotes
// the empty text after the point.
TEST(NumberElement, KeepsTextThatDoesNotConvert) {
  struct TCase {
    const char* name;
    TValueRep vr;
    std::string bytes;
    std::string message;
  };
  const TCase cases[] = {
      {"IS fraction", VR_IS, "7.5 ",
       "Error while converting string: 7.5 to integer. Message: \"7.5\" is an invalid integer"},
      {"IS empty fraction", VR_IS, "12.",
       "Error while converting string: 12. to integer. Message: \"\" is an invalid integer"},
      {"IS letters", VR_IS, "12\\x",
       "Error while converting string: x to integer. Message: \"x\" is an invalid integer"},
      {"DS comma", VR_DS, "1,5",
       "Error while converting string: 1,5 to float. Message: \"1,5\" is an invalid float"},
      {"DS not a number", VR_DS, "NAN ",
       "Error while converting string: NAN to float. Message: \"NAN\" is an invalid float"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<TDataElement> element = ReadDecimalText(c.vr, c.bytes);
    EXPECT_EQ(element->Status(), TDataElement::kErrorKept);
    EXPECT_EQ(element->Message(), c.message);
    EXPECT_EQ(element->GetValueCount(), 0);
    std::string padded = c.bytes.size() % 2 ? c.bytes + " " : c.bytes;
    // Only the tag is cut off here, so the length field is compared as well. It has to count the
    // padding: "12." goes out with length 4, followed by "12. ".
    EXPECT_EQ(Write(*element, TImplicitVRLittleEndian).substr(4),
              U32(static_cast<std::uint32_t>(padded.size())) + padded);
    // A new value replaces the kept bytes.
    element->AddInteger(4);
    EXPECT_EQ(element->RawValue(), "");
  }
}

// The same bytes give different numbers in the two byte orders: 34 12 is 0x1234 = 4660 in little
// endian and 0x3412 = 13330 in big endian. An AT value is read as one integer, so the tag
// (0010,0010) becomes 0x00100010 = 1048592. Each value is then written in the syntax it was read
// in and must give the same bytes.
TEST(NumberElement, BinaryUnitsFollowTheByteOrder) {
  struct TCase {
    const char* name;
    TValueRep vr;
    bool bigEndian;
    const char* bytes;
    // Doubles hold all these integers exactly, including the largest UL value 4294967295, so one
    // table serves both element classes.
    std::vector<double> values;
  };
  const TCase cases[] = {
      {"US LE", VR_US, false, "34 12", {4660}},
      {"US BE", VR_US, true, "34 12", {13330}},
      {"SS negative", VR_SS, false, "FF FF", {-1}},
      {"SL", VR_SL, false, "FF FF FF FF", {-1}},
      {"UL", VR_UL, false, "FF FF FF FF", {4294967295.0}},
      {"AT LE", VR_AT, false, "10 00 10 00", {1048592}},
      {"AT BE", VR_AT, true, "00 10 00 10", {1048592}},
      {"FL BE", VR_FL, true, "3F 80 00 00", {1.0}},
      {"FD LE", VR_FD, false, "00 00 00 00 00 00 F8 3F", {1.5}},
      {"OF two", VR_OF, false, "00 00 80 3F 00 00 00 40", {1.0, 2.0}},
      {"OD BE", VR_OD, true, "3F F8 00 00 00 00 00 00", {1.5}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const TTransferSyntax ts = c.bigEndian ? TExplicitVRBigEndian : TExplicitVRLittleEndian;
    // The VR decides which class reads the bytes and which getter gives the number: these four go
    // through the float element, the others through the integer element.
    const bool isFloat = c.vr == VR_FL || c.vr == VR_FD || c.vr == VR_OF || c.vr == VR_OD;
    std::unique_ptr<TDataElement> element;
    if (isFloat) {
      element = ReadValue<TFloatDataElement>(0x00091010, c.vr, Hex(c.bytes), ts);
    } else {
      element = ReadValue<TIntegerDataElement>(0x00091010, c.vr, Hex(c.bytes), ts);
    }
    ASSERT_EQ(element->GetValueCount(), static_cast<int>(c.values.size()));
    for (int i = 0; i < element->GetValueCount(); ++i) {
      EXPECT_EQ(isFloat ? element->GetFloat(i) : static_cast<double>(element->GetInteger(i)),
                c.values[static_cast<std::size_t>(i)]);
    }
    std::string out = Write(*element, ts);
    // The value is taken from the end of the output because the explicit header has no fixed size:
    // it is 8 bytes for US or FL and 12 for OF and OD.
    EXPECT_EQ(ToHex(out.substr(out.size() - Hex(c.bytes).size())), c.bytes);
    EXPECT_EQ(element->GetValueLength(true, ts), static_cast<std::int64_t>(Hex(c.bytes).size()));
  }
}

// The elements hold the number as it was added; the cut happens on writing, which is why each
// value is written and read back before it is compared.
TEST(NumberElement, WritesValuesCutToTheirUnit) {
  TIntegerDataElement ss(0x00091010, VR_SS);
  ss.AddInteger(40000);
  auto back = ReadValue<TIntegerDataElement>(0x00091010, VR_SS, Write(ss, TImplicitVRLittleEndian).substr(8));
  // 40000 is 0x9C40. Its sign bit is set in 16 bits, so it comes back as 40000 - 65536 = -25536.
  EXPECT_EQ(back->GetInteger(0), -25536);

  TFloatDataElement fl(0x00091011, VR_FL);
  fl.AddFloat(0.1);
  auto single = ReadValue<TFloatDataElement>(0x00091011, VR_FL, Write(fl, TImplicitVRLittleEndian).substr(8));
  // 0.1 has no exact binary form, and the four bytes of FL keep fewer digits of it than a double.
  // The value read back therefore equals 0.1f widened to double, not 0.1.
  EXPECT_EQ(single->GetFloat(0), static_cast<double>(0.1f));

  TFloatDataElement ds(0x00181050, VR_DS);
  ds.AddInteger(3);
  EXPECT_EQ(Write(ds, TImplicitVRLittleEndian).substr(8), "3 ");
}

TEST(NumberElement, BinaryValueCutShortOrOfOddLength) {
  // A short stream keeps the values read; the rest are 0.
  TMemoryStream stream(Hex("01 00 02"));
  TDataElementHeader header(0x00280010, VR_US);
  // Four bytes announce two US values, but the stream holds three. The first value is complete; of
  // the second only the byte 02 is there, and it counts as 0, not as 2.
  header.Length = 4;
  TIntegerDataElement cut(stream, TExplicitVRLittleEndian, header);
  EXPECT_EQ(cut.Status(), TDataElement::kError);
  EXPECT_EQ(cut.Message(), "Error while reading integer. Message: Stream read error");
  ASSERT_EQ(cut.GetValueCount(), 2);
  EXPECT_EQ(cut.GetInteger(0), 1);
  EXPECT_EQ(cut.GetInteger(1), 0);

  // A length that is no multiple of the unit: the rest of the value is
  // skipped, and the next element is read where its header starts.
  auto dataset =
      Read(ExplicitLE(0x00280010, "US", Hex("00 02 FF")) + ExplicitLE(0x00280011, "US", Hex("00 02")),
           TExplicitVRLittleEndian);
  EXPECT_EQ(dataset->Status(), TDicomDataset::kOk);
  ASSERT_EQ(dataset->GetCount(), 2);
  // 00 02 is 0x0200 = 512 in little endian. The stray FF makes no second value, and the 512 of the
  // next element shows that it did not shift the reading.
  EXPECT_EQ(dataset->GetElement(0).GetInteger(0), 512);
  EXPECT_EQ(dataset->GetElement(1).GetInteger(0), 512);
}

// At most twelve significant digits are written, and trailing zeros are dropped. Twelve digits
// before the point still give plain digits, while 12345678901234 is rounded and gets an exponent.
// Small numbers change form too: 0.0015 stays plain, 0.000001 becomes 1E-6.
TEST(NumberElement, GeneralFormatUsesTwelveDigitsAndThePoint) {
  struct TCase {
    double value;
    const char* text;
  };
  const TCase cases[] = {{0.5, "0.5"},
                         {100, "100"},
                         {1.0 / 3, "0.333333333333"},
                         {0.0015, "0.0015"},
                         {0.000001, "1E-6"},
                         {1.5E-7, "1.5E-7"},
                         {123456789012.0, "123456789012"},
                         {12345678901234.0, "1.23456789012E13"},
                         {-2.25, "-2.25"},
                         {0, "0"}};
  // The number text does not follow the locale's decimal separator.
  const char* old = std::setlocale(LC_NUMERIC, nullptr);
  // The name is copied because a later setlocale call may overwrite the string that the pointer
  // refers to.
  std::string saved = old ? old : "C";
  // Where this locale is not installed the call changes nothing, and the cases then check the
  // digits only.
  std::setlocale(LC_NUMERIC, "de_DE.UTF-8");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(TFloatDataElement::FormatGeneral(c.value), c.text);
    TFloatDataElement element(0x00181050, VR_DS);
    element.AddFloat(c.value);
    EXPECT_EQ(element.GetString(0), c.text);
  }
  // The locale belongs to the whole process, so it is put back for the tests that run after this
  // one.
  std::setlocale(LC_NUMERIC, saved.c_str());
}

// Sixteen bytes is the limit for one DS value. With twelve digits -1.23456789012E-13 would take 18
// characters, so FormatDS has to give up digits to fit the sign and the exponent.
TEST(NumberElement, DSTextsFitSixteenBytes) {
  const double values[] = {-1.23456789012E-13, -0.0000123456789012, 1.23456789012E300, -123456789012.5};
  for (double v : values) {
    SCOPED_TRACE(v);
    std::string text = TFloatDataElement::FormatDS(v);
    EXPECT_LE(text.size(), 16u);
    double back = 0;
    ASSERT_TRUE(dstest::Read(ExplicitLE(0x00181050, "DS", text.size() % 2 ? text + " " : text),
                             TExplicitVRLittleEndian)
                    ->GetElement(0)
                    .GetValueCount() == 1);
    back = std::stod(text);
    // The tolerance is relative to the value, which leaves room for the dropped digits at every
    // magnitude from 1E-13 to 1E300.
    EXPECT_NEAR(back, v, std::abs(v) * 1e-8);
  }
  // This text has 14 characters, so it fits and keeps its twelve digits.
  EXPECT_EQ(TFloatDataElement::FormatDS(1.0 / 3), "0.333333333333");
}

// The length follows from the number of values and the size of one unit: three OF values of 4
// bytes give 12, two OD values of 8 bytes give 16. An index past the last value throws.
TEST(NumberElement, LengthsCountUnits) {
  TFloatDataElement of(0x7FE00008, VR_OF);
  for (int i = 0; i < 3; ++i) of.AddFloat(i);
  EXPECT_EQ(of.GetValueLength(true, TExplicitVRLittleEndian), 12);
  TFloatDataElement od(0x7FE00009, VR_OD);
  od.AddFloat(1);
  od.AddFloat(2);
  EXPECT_EQ(od.GetValueLength(true, TExplicitVRLittleEndian), 16);
  TIntegerDataElement at(0x00209165, VR_AT);
  at.AddInteger(0x00100010);
  EXPECT_EQ(at.GetString(0), "1048592");
  EXPECT_THROW(at.GetInteger(1), EDicomDatasetException);
}

}  // namespace

/*
 * Checks the typed values of a database row, the byte images in which rows are saved and loaded,
 * and the hash computed over them. Values are set through typed setters or text, saved to a memory
 * stream and compared as hex with fixed images, then loaded into fresh items to show that nothing
 * is lost. Damaged images must raise an exception without reading past their end. Further tests
 * build rows from table structures, copy them, print them and keep them in lists. Images are the
 * common measure: two items or rows count as equal here when their images are.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "db/RepDataset.h"
#include "platform/SqlDateTime.h"
#include "platform/Stream.h"
#include "support/TempDir.h"

namespace {

// The loop variable is unsigned so that a byte from 80 up gives an index between 0 and 15; a
// signed char would shift to a negative one.
std::string Hex(std::string_view bytes) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : bytes) {
    out += kHex[c >> 4];
    out += kHex[c & 0x0F];
  }
  return out;
}

// Takes two digits at a time, so a single digit left over at the end is dropped.
std::string Unhex(std::string_view hex) {
  std::string out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2)
    out += static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16));
  return out;
}

// Returns a copy, because the view points into the stream, which ends with this function.
std::string ImageOf(const TRepDataItem& item) {
  TMemoryStream stream;
  item.SaveToStream(stream);
  return std::string(stream.View());
}

// Builds the day count that date items hold, with the time passed in ten-thousandths of a second:
// 12:30:15 is 45015 seconds and so 450150000. Days count from 1899-12-30, so noon on 2024-05-01 is
// 45413.5. The LL keeps the product in 64 bits, since a late hour would come close to the limit of
// a 32-bit int.
double Day(int y, int m, int d, int hh = 0, int nn = 0, int ss = 0) {
  return platform::MakeDayCount(platform::CivilToDays(y, m, d), ((hh * 60LL + nn) * 60 + ss) * 10000);
}

// --------------------------------------------------------------- row images

struct TImageCase {
  std::string name;
  TDBFieldType kind;
  std::function<void(TRepDataItem&)> set;  // nothing: left unset
  std::string hex;
  // Not the same as "was set": a string set to "" has the image of an unset one and therefore
  // reads back as unset.
  bool readsBackSet;
};

class RowImage : public ::testing::TestWithParam<TImageCase> {};

// Saves an item, compares its bytes with the fixed image, then loads them into a fresh item and
// saves that again. Since these bytes are the format in which rows are exchanged and hashed, a
// changed image here means a changed format.
TEST_P(RowImage, GoldenBytesAndReadBack) {
  const auto& c = GetParam();
  auto item = NewRepDataItem("col", c.kind, 0);
  // An empty std::function converts to false, which leaves the item as it was created.
  if (c.set) c.set(*item);
  std::string image = ImageOf(*item);
  EXPECT_EQ(Hex(image), c.hex);

  auto read = NewRepDataItem("col", c.kind, 0);
  TMemoryStream stream(image);
  read->LoadFromStream(stream);
  // Items follow one another in a row image without separators, so an item that read too little or
  // too much would shift all that come after it.
  EXPECT_EQ(stream.GetPosition(), stream.GetSize()) << "reads exactly one encoding";
  EXPECT_EQ(read->IsSet(), c.readsBackSet);
  EXPECT_EQ(Hex(ImageOf(*read)), c.hex);
  // An item that reads back unset has no value to compare, and a blob's bytes were already
  // compared through the image above.
  if (c.readsBackSet && c.kind != ftBlob) {
    EXPECT_EQ(read->GetAsString(), item->GetAsString());
  }
}

// One character of four UTF-8 bytes. With "ab" before it the string has six bytes, and the length
// in its image is 6: lengths count bytes, not characters.
const std::string kEmoji = "\xF0\x9F\x98\x80";

// Integers, floats and dates are one byte 00 when unset, or the byte 08 and eight bytes with the
// lowest first: -2 gives 08 FE and seven times FF. Strings and blobs carry a four-byte length,
// lowest byte first, and then their bytes. A boolean takes four bytes in each of its three states
// and has no marker before it.
INSTANTIATE_TEST_SUITE_P(
    Kinds, RowImage,
    ::testing::Values(
        TImageCase{"IntegerUnset", ftInteger, nullptr, "00", false},
        TImageCase{"IntegerZero", ftInteger, [](TRepDataItem& i) { i.SetAsInteger(0); }, "080000000000000000",
                   true},
        TImageCase{"IntegerNegative", ftInteger, [](TRepDataItem& i) { i.SetAsInteger(-2); },
                   "08FEFFFFFFFFFFFFFF", true},
        TImageCase{"IntegerWide", ftInteger, [](TRepDataItem& i) { i.SetAsInteger((1LL << 40) + 1); },
                   "080100000000010000", true},
        TImageCase{"DoubleUnset", ftFloat, nullptr, "00", false},
        TImageCase{"Double", ftFloat, [](TRepDataItem& i) { i.SetAsDouble(1.5); }, "08000000000000F83F",
                   true},
        TImageCase{"DateTimeUnset", ftDateTime, nullptr, "00", false},
        TImageCase{"DateTime", ftDateTime, [](TRepDataItem& i) { i.SetAsDateTime(Day(2024, 5, 1, 12)); },
                   "0800000000B02CE640", true},
        TImageCase{"StringUnset", ftString, nullptr, "00000000", false},
        TImageCase{"StringSetEmpty", ftString, [](TRepDataItem& i) { i.SetAsString(""); }, "00000000", false},
        TImageCase{"String", ftString, [](TRepDataItem& i) { i.SetAsString("ab" + kEmoji); },
                   "06000000"
                   "6162F09F9880",
                   true},
        TImageCase{"BooleanUnset", ftBoolean, nullptr, "6E736574", false},
        TImageCase{"BooleanTrue", ftBoolean, [](TRepDataItem& i) { i.SetAsBoolean(true); }, "74727565", true},
        TImageCase{"BooleanFalse", ftBoolean, [](TRepDataItem& i) { i.SetAsBoolean(false); }, "66616C73",
                   true},
        TImageCase{"BlobUnset", ftBlob, nullptr, "00000000", false},
        TImageCase{"Blob", ftBlob, [](TRepDataItem& i) { i.SetAsString(std::string("\0\x01\0", 3)); },
                   "03000000000100", true}),
    [](const auto& info) { return info.param.name; });

struct TBadImageCase {
  std::string name;
  // The columns of the row that the image is loaded into, in order; the image itself does not name
  // its kinds.
  std::vector<TDBFieldType> kinds;
  std::string hex;
  int itemsReadBefore;  // items that got their value before the failure
};

class BadRowImage : public ::testing::TestWithParam<TBadImageCase> {};

// Loading a row is not all or nothing: when an item fails, those before it already hold their new
// values. A caller that catches the exception must not go on using the row as if it were
// unchanged.
TEST_P(BadRowImage, RaisesAndKeepsEarlierItems) {
  const auto& c = GetParam();
  TBaseDataset row("t");
  for (size_t i = 0; i < c.kinds.size(); ++i) row.AddItem("c" + std::to_string(i), c.kinds[i], 0);
  TMemoryStream stream(Unhex(c.hex));
  EXPECT_THROW(row.LoadFromStream(stream), ERepDataException);
  EXPECT_LE(stream.GetPosition(), stream.GetSize());
  for (int i = 0; i < c.itemsReadBefore; ++i) EXPECT_TRUE(row.GetItem(i).IsSet()) << i;
}

// In "TextLongerThanImage" the integer takes nine bytes, then the string announces 10 bytes and
// only 3 follow. In "LengthTopBitSet" the length bytes 00 00 00 80 have the sign bit of a 32-bit
// number set, which must fail as a bad length and not lead to a huge allocation. "BooleanCutShort"
// has three of the four bytes a boolean needs.
INSTANTIATE_TEST_SUITE_P(
    Images, BadRowImage,
    ::testing::Values(
        TBadImageCase{"UnknownIntegerMarker", {ftInteger, ftInteger}, "0801000000000000000500", 1},
        TBadImageCase{"UnknownDateMarker", {ftDateTime}, "01", 0},
        TBadImageCase{"ValueCutShort", {ftInteger, ftFloat}, "080100000000000000080000", 1},
        TBadImageCase{"MissingMarker", {ftInteger, ftInteger}, "080100000000000000", 1},
        TBadImageCase{"TextLongerThanImage",
                      {ftInteger, ftString},
                      "080100000000000000"
                      "0A000000616263",
                      1},
        TBadImageCase{"LengthTopBitSet", {ftString}, "00000080616263", 0},
        TBadImageCase{"NegativeBlobLength", {ftBlob}, "FFFFFFFF", 0},
        TBadImageCase{"BlobLongerThanImage", {ftBlob}, "05000000AABB", 0},
        TBadImageCase{"LengthCutShort", {ftString}, "0300", 0},
        TBadImageCase{"BooleanCutShort", {ftString, ftBoolean}, "0100000041747275", 1}),
    [](const auto& info) { return info.param.name; });

// --------------------------------------------------------- text conversions

struct TTextCase {
  std::string name;
  TDBFieldType kind;
  std::string input;
  std::string printed;  // GetAsString afterwards
  bool raises;
};

class TextConversion : public ::testing::TestWithParam<TTextCase> {};

// Text goes in, the printed form comes out, and that printed form is set on a second item. Equal
// images show that printing loses nothing, even where input and output differ as text.
TEST_P(TextConversion, SetAsStringThenGetAsString) {
  const auto& c = GetParam();
  auto item = NewRepDataItem("col", c.kind, 0);
  if (c.raises) {
    EXPECT_THROW(item->SetAsString(c.input), EConvertError);
    // The item was new, so it must still be unset: the text has to be converted in full before
    // anything is stored.
    EXPECT_FALSE(item->IsSet()) << "a failed conversion changes nothing";
    return;
  }
  item->SetAsString(c.input);
  EXPECT_EQ(item->GetAsString(), c.printed);
  // The printed form reads back to the same value.
  auto again = NewRepDataItem("col", c.kind, 0);
  again->SetAsString(item->GetAsString());
  EXPECT_EQ(Hex(ImageOf(*again)), Hex(ImageOf(*item)));
}

// A float prints with 17 significant digits, which is enough to restore any double; that is why
// 0.1 shows a 1 at the end. Positive numbers have a blank where the minus would stand. A true
// boolean prints as "-", so "-" must also be accepted as input. Dates may have white space around
// them, and 2023-02-29 is refused because 2023 is no leap year.
INSTANTIATE_TEST_SUITE_P(
    Kinds, TextConversion,
    ::testing::Values(
        TTextCase{"IntegerNegative", ftInteger, "-42", "-42", false},
        TTextCase{"IntegerBeyond32Bits", ftInteger, "3000000000", "3000000000", false},
        TTextCase{"IntegerMax", ftInteger, "9223372036854775807", "9223372036854775807", false},
        TTextCase{"IntegerOverflow", ftInteger, "9223372036854775808", "", true},
        TTextCase{"IntegerWord", ftInteger, "12a", "", true},
        TTextCase{"IntegerBlank", ftInteger, " ", "", true},
        TTextCase{"DoubleOneAndAHalf", ftFloat, "1.5", " 1.5000000000000000E+000", false},
        TTextCase{"DoubleNegativeExponent", ftFloat, "-4.8828125e-4", "-4.8828125000000000E-004", false},
        TTextCase{"DoubleTenth", ftFloat, "0.1", " 1.0000000000000001E-001", false},
        TTextCase{"DoubleLarge", ftFloat, "1e300", " 1.0000000000000001E+300", false},
        TTextCase{"DoubleNotANumber", ftFloat, "abc", "", true},
        TTextCase{"DoubleComma", ftFloat, "1,5", "", true},
        TTextCase{"DateOnly", ftDateTime, "2024-05-01", "2024-05-01", false},
        TTextCase{"TimeOnly", ftDateTime, "12:30:00", "12:30:00", false},
        TTextCase{"DateAndTime", ftDateTime, "2024-05-01 12:30:00", "2024-05-01 12:30:00", false},
        TTextCase{"DateAndTimePadded", ftDateTime, " \t2024-05-01 12:30:00\r\n", "2024-05-01 12:30:00",
                  false},
        TTextCase{"DateBadMonth", ftDateTime, "2024-13-01", "", true},
        TTextCase{"DateBadDay", ftDateTime, "2023-02-29", "", true},
        TTextCase{"DateWords", ftDateTime, "yesterday", "", true},
        TTextCase{"TimeBadHour", ftDateTime, "24:00:00", "", true},
        TTextCase{"BooleanTrueWord", ftBoolean, "TRUE", "-", false},
        TTextCase{"BooleanFalseWord", ftBoolean, "false", "0", false},
        TTextCase{"BooleanNumber", ftBoolean, "-1", "-", false},
        TTextCase{"BooleanZero", ftBoolean, "0", "0", false},
        TTextCase{"BooleanPrintedTrue", ftBoolean, "-", "-", false},
        TTextCase{"BooleanWord", ftBoolean, "yes", "", true},
        TTextCase{"StringEmptyIsSet", ftString, "", "", false},
        TTextCase{"Blob", ftBlob, "xyz", "xyz", false}),
    [](const auto& info) { return info.param.name; });

// For these four kinds an empty text is neither an error nor a way to clear: an unset item stays
// unset and a set one keeps its value. A blank integer, by contrast, raises in the cases above.
// Blobs differ, as the end of the test shows.
TEST(RowValues, EmptyTextLeavesValuesAlone) {
  for (TDBFieldType kind : {ftInteger, ftFloat, ftDateTime, ftBoolean}) {
    SCOPED_TRACE(kind);
    auto unset = NewRepDataItem("c", kind, 0);
    unset->SetAsString("");
    EXPECT_FALSE(unset->IsSet());
    auto set = NewRepDataItem("c", kind, 0);
    // "1" is valid for an integer, a float and a boolean, but a date needs a text of its own.
    set->SetAsString(kind == ftDateTime ? "2024-05-01" : "1");
    std::string before = ImageOf(*set);
    set->SetAsString("");
    EXPECT_EQ(ImageOf(*set), before);
  }
  auto blob = NewRepDataItem("b", ftBlob, 0);
  blob->SetAsString("x");
  blob->SetAsString("");
  EXPECT_FALSE(blob->IsSet()) << "a blob is set exactly when it holds bytes";
}

// The value alone decides the form: a whole day prints without a time, a value on day zero
// (1899-12-30) prints as a time only, and others print both. Midnight of day zero itself is not
// among the cases.
TEST(RowValues, DateTimeFormsAndEdges) {
  struct TCase {
    const char* name;
    double value;
    const char* text;
  };
  const TCase cases[] = {
      {"Midnight", Day(2024, 5, 1), "2024-05-01"},
      {"TimeOfDayZero", Day(1899, 12, 30, 12, 30), "12:30:00"},
      {"Both", Day(2024, 5, 1, 12, 30), "2024-05-01 12:30:00"},
      {"BeforeEpoch", Day(1850, 3, 4, 6), "1850-03-04 06:00:00"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TRepDataDateTime item("d", 0);
    item.SetAsDateTime(c.value);
    EXPECT_EQ(item.GetAsString(), c.text);
    TRepDataDateTime back("d", 0);
    back.SetAsString(c.text);
    // Comparing doubles exactly works here because the cases have no fraction of a second that the
    // text would drop.
    EXPECT_EQ(back.GetAsDateTime(), c.value);
  }
  TRepDataDateTime unset("d", 0);
  EXPECT_EQ(unset.GetAsString(), "");
  // Values a peer's image may carry print without undefined conversions.
  for (double odd : {std::nan(""), 1e300, -1e300}) {
    TRepDataDateTime item("d", 0);
    item.SetAsDateTime(odd);
    // Only the presence of some text is checked, not its wording.
    EXPECT_FALSE(item.GetAsString().empty());
  }
}

// Each item kind supports just its own accessors and raises for others instead of converting. Text
// is the common way in and out, through SetAsString and GetAsString.
TEST(RowValues, AccessorsOfOtherKindsAreNotImplemented) {
  TRepDataInteger integer("i", 0);
  TRepDataString text("s", 0);
  TRepDataBlob blob("b", 0);
  auto expectNotImplemented = [](const std::function<void()>& call) {
    try {
      call();
      // ADD_FAILURE records the failure without throwing, so the catch below does not see it. An
      // exception of an unrelated type passes through the catch and fails the test as well.
      ADD_FAILURE() << "expected an exception";
    } catch (const ERepDataException& e) {
      EXPECT_STREQ(e.what(), "Not implemented!");
    }
  };
  expectNotImplemented([&] { (void)integer.GetAsDouble(); });
  expectNotImplemented([&] { integer.SetAsBoolean(true); });
  expectNotImplemented([&] { (void)text.GetAsInteger(); });
  expectNotImplemented([&] { (void)blob.GetAsDateTime(); });
  expectNotImplemented([&] { (void)integer.GetAsBlob(); });
}

TEST(RowValues, ClearCloneAndBlobStreams) {
  TRepDataBoolean flag("Flag", 0);
  flag.SetAsBoolean(true);
  // Clear drops the set flag but not the stored true, so code that reads a boolean must look at
  // IsSet first.
  flag.Clear();
  EXPECT_FALSE(flag.IsSet());
  EXPECT_TRUE(flag.GetAsBoolean()) << "a boolean keeps its value when cleared";
  // Names are turned to lower case when the item is created; the clone below keeps the name in
  // that form.
  EXPECT_EQ(flag.Name(), "flag");

  TRepDataString text("Name", 68);
  text.SetAsString("x");
  auto copy = text.Clone();
  EXPECT_EQ(copy->Name(), "name");
  EXPECT_EQ(copy->Size(), 68);
  EXPECT_EQ(copy->GetAsString(), "x");
  EXPECT_TRUE(copy->IsSet());
  text.Clear();
  // A clone takes over the unset state too, not just the value.
  EXPECT_FALSE(text.Clone()->IsSet());

  TRepDataBlob blob("b", 0);
  TMemoryStream source(std::string_view("payload"));
  // The position is moved off the start on purpose: SetAsBlob must copy all seven bytes, not just
  // "load" from position 3 on.
  source.SetPosition(3);
  blob.SetAsBlob(source);
  EXPECT_EQ(blob.GetAsString(), "payload") << "copied from the source's start";
  TStream& own = blob.GetAsBlob();
  EXPECT_EQ(own.GetPosition(), 0);
  // GetAsBlob hands out the item's own stream, so source and target are the same here. Emptying
  // the target before copying would lose the content.
  blob.SetAsBlob(own);
  EXPECT_EQ(blob.GetAsString(), "payload") << "its own stream is left as it is";
  auto blobCopy = blob.Clone();
  blob.Clear();
  // The clone holds its own bytes, so clearing the original does not reach it.
  EXPECT_EQ(blobCopy->GetAsString(), "payload");
  EXPECT_EQ(blob.GetAsString(), "");
}

// --------------------------------------------------------------------- rows

TDBTableStructure& MakeTable(TDBTableStructure& table, const std::string& name,
                             const std::vector<std::pair<std::string, TDBFieldType>>& columns) {
  table.SetName(name);
  for (const auto& [column, kind] : columns) {
    TDBFieldDef& field = table.AddField();
    field.Name = column;
    field.FieldType = kind;
    // Forty characters hold an ID or a SHA-1 digest in hex; other kinds have no length of their
    // own.
    field.Size = kind == ftString ? 40 : 0;
  }
  return table;
}

// Gets the digest from the sha1sum program, so that the expected hash does not come from the code
// under test. If the program cannot be started or prints nothing, the result is empty and the
// comparison fails. The digits are turned to upper case because the hash column holds them that
// way.
std::string Sha1SumOf(const std::string& bytes) {
  testsupport::TTempDir dir;
  std::string path = dir.Path() + "image.bin";
  testsupport::WriteFile(path, bytes);
  // The pointer's deleter is pclose, which a stream from popen needs in place of fclose.
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(("sha1sum '" + path + "'").c_str(), "r"), pclose);
  char buf[128] = {};
  if (!pipe || !fgets(buf, sizeof(buf), pipe.get())) return {};
  std::string digest(buf, 40);
  for (char& c : digest) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return digest;
}

// With three columns only LASTUPDATE is left to hash, since neither ID nor HASH itself counts. The
// expected value is therefore the digest of that one item's nine-byte image.
TEST(RowHash, ThreeItemRowHashesTheLastUpdateEncoding) {
  TDBTableStructure table;
  MakeTable(table, "probe", {{"ID", ftString}, {"HASH", ftString}, {"LASTUPDATE", ftDateTime}});
  TRepDataset row(table);
  row.GetItem(0).SetAsString("0123456789ABCDEF0123456789ABCDEF01234567");
  row.GetItem(2).SetAsDateTime(Day(2024, 5, 1, 12, 30, 15));
  row.CalcHash();
  std::string hash = row.GetItem(1).GetAsString();
  EXPECT_EQ(hash, Sha1SumOf(ImageOf(row.GetItem(2))));

  row.GetItem(0).SetAsString("another id");
  row.CalcHash();
  EXPECT_EQ(row.GetItem(1).GetAsString(), hash) << "the ID does not enter the hash";
}

// The hash is taken over the images, where an unset integer is the single byte 00 and a zero is 08
// with eight zero bytes. Without that marker a change from NULL to 0 would go unnoticed.
TEST(RowHash, NullAndZeroDiffer) {
  TDBTableStructure table;
  MakeTable(table, "t", {{"ID", ftString}, {"HASH", ftString}, {"LASTUPDATE", ftDateTime}, {"N", ftInteger}});
  TRepDataset row(table);
  row.CalcHash();
  std::string nullHash = row.GetItem(1).GetAsString();
  row.GetItem(3).SetAsInteger(0);
  row.CalcHash();
  EXPECT_NE(row.GetItem(1).GetAsString(), nullHash);
  EXPECT_EQ(row.GetItem(1).GetAsString().size(), 40u);
}

// A row that can be replicated needs ID, HASH and LASTUPDATE as its first three columns in this
// order, since code such as CalcHash finds them by position. FindItem ignores case and returns
// null for an unknown column.
TEST(Rows, BuiltFromTheStructureAndChecked) {
  TDBTableStructure good;
  MakeTable(good, "patients",
            {{"ID", ftString}, {"HASH", ftString}, {"LASTUPDATE", ftDateTime}, {"PatientID", ftString}});
  TRepDataset row(good);
  EXPECT_EQ(row.TableName(), "patients");
  ASSERT_NE(row.FindItem("PatientID"), nullptr);
  EXPECT_EQ(row.FindItem("PatientID")->Name(), "patientid");
  EXPECT_EQ(row.FindItem("PatientID")->Size(), 40);
  EXPECT_EQ(row.FindItem("nothing"), nullptr);

  struct TCase {
    const char* name;
    std::vector<std::pair<std::string, TDBFieldType>> columns;
    const char* message;
  };
  // The first two cases break the rule on leading columns; the third meets it and fails on the
  // kind of its last column, hence the other message.
  const TCase cases[] = {
      {"SwappedLeadingColumns",
       {{"ID", ftString}, {"LASTUPDATE", ftDateTime}, {"HASH", ftString}},
       "Table is unsuitable for replication."},
      {"TooFewColumns", {{"ID", ftString}, {"HASH", ftString}}, "Table is unsuitable for replication."},
      {"UnknownKind",
       {{"ID", ftString}, {"HASH", ftString}, {"LASTUPDATE", ftDateTime}, {"D", ftunknown}},
       "Unexpected data type."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TDBTableStructure table;
    MakeTable(table, "t", c.columns);
    try {
      TRepDataset bad(table);
      ADD_FAILURE() << "expected an exception";
    } catch (const ERepDataException& e) {
      EXPECT_STREQ(e.what(), c.message);
    }
  }
  TBaseDataset free("q");
  // A plain dataset has no rule on leading columns, but it still refuses a kind it does not know.
  EXPECT_THROW(free.AddItem("x", static_cast<TDBFieldType>(7), 0), ERepDataException);
}

// Takes one row through text, image, copy and clone. The table has password, salt and blob columns
// because the text form treats these differently from the others.
TEST(Rows, CopiesImagesAndText) {
  TDBTableStructure table;
  MakeTable(table, "users",
            {{"ID", ftString},
             {"HASH", ftString},
             {"LASTUPDATE", ftDateTime},
             {"LOGIN", ftString},
             {"PASSWD", ftString},
             {"SALT", ftString},
             {"PHOTO", ftBlob},
             {"ACTIVE", ftBoolean}});
  TRepDataset row(table);
  row.GetItem(0).SetAsString("A");
  row.GetItem(2).SetAsDateTime(Day(2024, 5, 1));
  row.GetItem(3).SetAsString("anna");
  row.GetItem(4).SetAsString("secretdigest");
  row.GetItem(5).SetAsString("saltsalt");
  row.GetItem(6).SetAsString("jpegbytes");
  row.GetItem(7).SetAsBoolean(true);
  row.CalcHash();

  std::string text = row.GetAsText();
  EXPECT_EQ(text.find("secretdigest"), std::string::npos) << text;
  EXPECT_EQ(text.find("saltsalt"), std::string::npos) << text;
  EXPECT_EQ(text.find("jpegbytes"), std::string::npos) << "blobs are left out: " << text;
  // The three columns must follow each other directly in the text: the blob between salt and
  // active leaves no trace, not even its name. Password and salt keep their names but show "***".
  EXPECT_NE(text.find("login: anna; passwd: ***; salt: ***; active: -"), std::string::npos) << text;

  TMemoryStream image;
  row.SaveToStream(image);
  TRepDataset read(table);
  // Saving leaves the stream at its end, so it has to be set back before loading.
  image.SetPosition(0);
  read.LoadFromStream(image);
  EXPECT_EQ(image.GetPosition(), image.GetSize());
  TMemoryStream again;
  read.SaveToStream(again);
  EXPECT_EQ(again.View(), image.View());

  auto copy = TRepDataset::CreateFromDataset(row);
  auto clone = row.Clone();
  TMemoryStream copyImage, cloneImage;
  copy->SaveToStream(copyImage);
  clone->SaveToStream(cloneImage);
  EXPECT_EQ(copyImage.View(), image.View());
  EXPECT_EQ(cloneImage.View(), image.View());
  // Cleared only after both copies were taken, to show that a copy owns its values.
  row.ClearValues();
  EXPECT_FALSE(row.GetItem(3).IsSet());
  EXPECT_EQ(copy->GetItem(3).GetAsString(), "anna");

  TBaseDataset notReplicable("q");
  notReplicable.AddItem("x", ftInteger, 0);
  // This dataset lacks the three leading columns, so turning it into a replicable row must raise.
  EXPECT_THROW(TRepDataset::CreateFromDataset(notReplicable), ERepDataException);
}

TEST(RowLists, OwnSortAndRemove) {
  TBaseDataList list;
  for (int v : {3, 1, 2}) {
    auto row = std::make_unique<TBaseDataset>("t");
    row->AddItem("n", ftInteger, 0).SetAsInteger(v);
    // The list takes over ownership of the row; the local pointer is empty afterwards.
    list.Add(std::move(row));
  }
  // The comparison returns a negative number, zero or a positive one, not the true or false that
  // std::sort expects.
  list.Sort([](const TBaseDataset& a, const TBaseDataset& b) {
    auto x = a.GetItem(0).GetAsInteger(), y = b.GetItem(0).GetAsInteger();
    return x < y ? -1 : x > y ? 1 : 0;
  });
  ASSERT_EQ(list.GetCount(), 3);
  EXPECT_EQ(list.GetItem(0).GetItem(0).GetAsInteger(), 1);
  EXPECT_EQ(list.GetItem(2).GetItem(0).GetAsInteger(), 3);
  // Remove finds the row by its address, not by its content. After sorting, index 1 holds the
  // value 2; once it is gone, 3 moves up to index 1. The list owned the row, so references to it
  // must not be used after this.
  list.Remove(&list.GetItem(1));
  ASSERT_EQ(list.GetCount(), 2);
  EXPECT_EQ(list.GetItem(1).GetItem(0).GetAsInteger(), 3);
}

}  // namespace

// New UIDs and identifiers, database column names, stream digests and
// frame files.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <regex>
#include <unordered_set>

#include "PeerTools.h"
#include "dicom/data/DicomDataset.h"
#include "dicom/data/DicomIdentifiers.h"
#include "dicom/data/detail/UIDText.h"
#include "platform/IDGenerator.h"
#include "platform/Text.h"
#include "support/RequireTool.h"
#include "support/TempDir.h"

namespace {

// struct tm counts years from 1900 and months from 0, so 2 March 2024 is stored as 124 and 2.
// Fields such as the weekday stay 0.
std::tm Local(int year, int month, int day, int hour, int minute, int second) {
  std::tm t{};
  t.tm_year = year - 1900;
  t.tm_mon = month - 1;
  t.tm_mday = day;
  t.tm_hour = hour;
  t.tm_min = minute;
  t.tm_sec = second;
  return t;
}

TEST(Identifiers, NewDicomUIDShape) {
  CreateGlobalIDGenerator();
  const std::regex shape("^[0-9]+(\\.[0-9]+)*$");
  std::unordered_set<std::string> seen;
  for (int i = 0; i < 100000; ++i) {
    std::string uid = NewDicomUID();
    ASSERT_LE(uid.size(), kMaxUIDLength) << uid;
    ASSERT_TRUE(uid.starts_with(kOrganisationUIDRoot)) << uid;
    // std::regex is slow, so one UID in 1000 goes through it; the character check below covers the
    // rest.
    if (i % 1000 == 0) {
      ASSERT_TRUE(std::regex_match(uid, shape)) << uid;
    }
    ASSERT_EQ(uid.find_first_not_of("0123456789."), std::string::npos) << uid;
    // Every generated component: the date, the time and the digest digits.
    const std::string generated = uid.substr(kOrganisationUIDRoot.size());
    ASSERT_NE(generated[0], '0') << uid;
    for (std::size_t dot = generated.find('.'); dot != std::string::npos;
         dot = generated.find('.', dot + 1)) {
      // A dot at the very end would leave an empty component; this check also keeps the next index
      // inside the text.
      ASSERT_LT(dot + 1, generated.size()) << uid;
      ASSERT_NE(generated[dot + 1], '0') << uid;
    }
    // The move may empty uid, so this has to be its last use in the loop.
    ASSERT_TRUE(seen.insert(std::move(uid)).second);
  }
  EXPECT_TRUE(std::regex_match(std::string(kImplementationClassUID), shape));
}

TEST(Identifiers, UIDDateAndTimeParts) {
  struct TCase {
    const char* name;
    std::tm time;
    const char* parts;
  };
  // A component may not begin with 0, so a leading 0 of the time becomes 9: 08:15:30 gives 981530
  // and midnight 900000. No hour has 9 as its first digit, so this cannot clash with another time.
  const TCase cases[] = {
      {"morning", Local(2024, 3, 2, 8, 15, 30), "20240302.981530."},
      {"midnight", Local(2024, 3, 2, 0, 0, 0), "20240302.900000."},
      {"afternoon", Local(1999, 12, 31, 23, 59, 59), "19991231.235959."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string uid = dicomid::MakeDicomUID("1.2.3.", c.time, "RECORDID");
    EXPECT_EQ(uid.substr(0, 6 + 16), std::string("1.2.3.") + c.parts);
  }
  // A root of 18 characters never needs a cut; a longer one is cut to 64.
  const std::string root18 = "1.2.826.0.1.36800.";
  ASSERT_EQ(root18.size(), 18u);
  const std::tm now = Local(2024, 3, 2, 8, 15, 30);
  // 18 characters of root and 16 of date and time make 34, so 10 to 30 are left for the digest
  // part.
  for (int i = 0; i < 500; ++i) {
    const std::string uid = dicomid::MakeDicomUID(root18, now, "ID" + std::to_string(i));
    EXPECT_GE(uid.size(), 44u);
    EXPECT_LE(uid.size(), 64u);
  }
  std::size_t cut = 0;
  for (int i = 0; i < 500; ++i) {
    const std::string uid =
        dicomid::MakeDicomUID("1.2.826.0.1.3680043.2.1125.99999.", now, "ID" + std::to_string(i));
    EXPECT_LE(uid.size(), 64u);
    // This root has 33 characters; with 16 for date and time, 15 remain, and some digests need
    // more. Such UIDs end at exactly 64.
    cut += uid.size() == 64;
  }
  EXPECT_GT(cut, 0u);
}

TEST(Identifiers, ShortAndNumericIDs) {
  CreateGlobalIDGenerator();
  const std::regex shortShape("^[0-9A-F]{8}[0-9A-Za-z]{8}$");
  const std::regex numericShape("^[0-9]{16}$");
  bool leadingZero = false;
  for (int i = 0; i < 2000; ++i) {
    const std::string id = NewShortUniqueID();
    ASSERT_TRUE(std::regex_match(id, shortShape)) << id;
    const std::string number = NewNumericID();
    ASSERT_TRUE(std::regex_match(number, numericShape)) << number;
    leadingZero |= number[0] == '0';
  }
  EXPECT_TRUE(leadingZero) << "about one in ten begins with 0";
  // The first half is today's day count as a single-precision number.
  const std::string id = NewShortUniqueID();
  // Each pair of hex digits is one byte of the float in memory order; memcpy turns the four back
  // into the number.
  unsigned char bytes[4];
  for (int i = 0; i < 4; ++i)
    bytes[i] = static_cast<unsigned char>(std::stoi(id.substr(i * 2, 2), nullptr, 16));
  float days;
  std::memcpy(&days, bytes, sizeof days);
  // Seconds since 1970 become days, and 25569 shifts the start of the count that many days before
  // 1970.
  const double expected = static_cast<double>(std::time(nullptr)) / 86400.0 + 25569.0;
  // A float of this size has steps of 1/256 day, so a tolerance of one day is ample for rounding
  // and leaves room for a time zone offset.
  EXPECT_NEAR(days, expected, 1.0);
}

TEST(Identifiers, ColumnNames) {
  struct TCase {
    const char* name;
    const char* path;
    const char* column;
  };
  // The name is dcm plus the path, with a leading 00 dropped from each tag; 01000010 begins with
  // 01 and stays whole.
  const TCase cases[] = {
      {"patient name", "00100010", "dcm100010"},
      {"study instance UID", "0020000D", "dcm20000D"},
      {"pixel data", "7FE00010", "dcm7FE00010"},
      {"letter case kept", "7fe00010", "dcm7fe00010"},
      {"only a leading 00", "01000010", "dcm01000010"},
      {"sequence path", "00400100_00400009", "dcm400100_400009"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(TagPathToDBColumnName(c.path), c.column);
    // The way back restores the dropped 00 of each tag but gives lower-case digits, so 7FE00010
    // returns as 7fe00010.
    EXPECT_EQ(DBColumnNameToTagPath(c.column), platform::LowerAscii(c.path));
  }
  EXPECT_EQ(TagToDBColumnName(0x00100010), "dcm100010");
  EXPECT_EQ(TagToDBColumnName(0x00080020), "dcm080020");

  // Form field names become SQL identifiers: only tag texts pass.
  const char* refused[] = {
      "0010001;DROP",          "",          "00100010_",         "_00100010", "0010001G", "001000100",
      "00100010;DROP TABLE x", "00100010 ", "00100010__00100020"};
  // The whole text has to fit: nine digits, a G, a trailing space or an empty part beside an
  // underscore is enough to refuse it.
  for (const char* path : refused) {
    SCOPED_TRACE(path);
    EXPECT_THROW(TagPathToDBColumnName(path), EDicomException);
  }

  const std::pair<const char*, const char*> back[] = {{"PATIENTNAME", "PATIENTNAME"},
                                                      {"DCM100010", "00100010"},
                                                      {"dcm10001", ""},
                                                      {"dcm", ""},
                                                      {"dcm100010_", ""},
                                                      {"dcm7FE00010", "7fe00010"}};
  // A name without the prefix comes back unchanged, and the prefix is matched in either case.
  // After it, six digits get their 00 back and eight stay; five digits or an empty part give an
  // empty text.
  for (const auto& [column, path] : back) {
    SCOPED_TRACE(column);
    EXPECT_EQ(DBColumnNameToTagPath(column), path);
  }
}

TEST(Identifiers, StreamSHA256EqualsSha256sum) {
  TMemoryStream empty;
  EXPECT_EQ(GetStreamSHA256(empty), "E3B0C44298FC1C149AFBF4C8996FB92427AE41E4649B934CA495991B7852B855");
  if (!peertools::HaveTools("sha256sum")) VR_TOOL_MISSING("sha256sum missing");
  testsupport::TTempDir dir;
  std::string content;
  // 299999 * 7919 exceeds a 32-bit int, hence the cast. The pattern repeats after 251 bytes, a
  // prime, so blocks whose size is a power of two do not look alike and a misplaced one changes
  // the digest.
  for (int i = 0; i < 300000; ++i) content += static_cast<char>((static_cast<long>(i) * 7919) % 251);
  const std::string path = dir.Path() + "blob.bin";
  testsupport::WriteFile(path, content);
  std::string expected = peertools::Shell("sha256sum " + path).output.substr(0, 64);
  for (char& c : expected) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  TFileStream stream(path, TFileMode::OpenRead);
  // The digest covers the whole stream wherever it stands; the second call starts from the end and
  // gives the same result.
  stream.SetPosition(12345);
  EXPECT_EQ(GetStreamSHA256(stream), expected);
  EXPECT_EQ(stream.GetPosition(), stream.GetSize());
  EXPECT_EQ(GetStreamSHA256(stream), expected);
}

TEST(Identifiers, FrameFiles) {
  testsupport::TTempDir dir;
  TDicomDataset dataset;
  EXPECT_FALSE(SaveDatasetFrameToFile(dataset, dir.Path() + "none.bin", 0));
  auto* pixels = dynamic_cast<TImageDataElement*>(dataset.AddNewElement(0x7FE00010));
  ASSERT_NE(pixels, nullptr);
  const std::uint8_t first[] = {1, 2, 3, 4};
  const std::uint8_t second[] = {9, 8, 7};
  pixels->AddFrame(first);
  pixels->AddFrame(second);

  struct TCase {
    const char* name;
    int frame;
    bool written;
    std::string bytes;
  };
  const TCase cases[] = {
      {"first frame", 0, true, std::string("\x01\x02\x03\x04", 4)},
      {"second frame", 1, true, "\x09\x08\x07"},
      {"one past the last", 2, false, ""},
      {"negative", -1, false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir.Path() + c.name;
    EXPECT_EQ(SaveDatasetFrameToFile(dataset, path, c.frame), c.written);
    EXPECT_EQ(std::filesystem::exists(path), c.written);
    if (c.written) {
      EXPECT_EQ(testsupport::ReadFile(path), c.bytes);
    }
  }
  // An existing file is replaced.
  const std::string path = dir.Path() + "second frame";
  EXPECT_TRUE(SaveImageFrameToFile(*pixels, path, 0));
  EXPECT_EQ(testsupport::ReadFile(path), std::string("\x01\x02\x03\x04", 4));
  // Unlike SaveDatasetFrameToFile, which returns false, this throws for an index out of range and
  // leaves no file behind.
  EXPECT_THROW(SaveImageFrameToFile(*pixels, dir.Path() + "x", 5), EDicomException);
  EXPECT_FALSE(std::filesystem::exists(dir.Path() + "x"));
  EXPECT_THROW(SaveImageFrameToFile(*pixels, dir.Path() + "no/such/folder/f", 0), EOSError);
}

}  // namespace

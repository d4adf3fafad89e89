/*
 * Builds DICOM byte strings by hand, moves datasets to and from bytes, and makes sure before each
 * test that the registries exist. The element, item and delimiter builders all come down to
 * Word16, where the byte order is decided by a flag handed through. Lengths are taken from the
 * value or the caller without padding or checks, so tests can also build malformed input. Reading
 * and writing go through a memory stream that lives only for the call, and the caller has to look
 * at the dataset's status itself.
 */
#include "DatasetTestSupport.h"

#include <gtest/gtest.h>

#include "dicom/data/DicomRegistries.h"

namespace {

// The dictionary and the registries are process-wide. A test of their own
// life cycle frees them, so every test makes sure they exist (a second
// creation does nothing).
class TRegistryListener : public ::testing::EmptyTestEventListener {
 public:
  void OnTestStart(const ::testing::TestInfo&) override { CreateDicomRegistries(); }
};

// Initialising this constant registers the listener during static initialisation, so main needs no
// code for it. GoogleTest takes ownership of the appended listener.
[[maybe_unused]] const bool kListening = [] {
  ::testing::UnitTest::GetInstance()->listeners().Append(new TRegistryListener);
  return true;
}();

std::string Word16(std::uint16_t v, bool bigEndian) {
  char b[2];
  if (bigEndian) {
    b[0] = static_cast<char>(v >> 8);
    b[1] = static_cast<char>(v & 0xFF);
  } else {
    b[0] = static_cast<char>(v & 0xFF);
    b[1] = static_cast<char>(v >> 8);
  }
  return std::string(b, 2);
}

std::string Word32(std::uint32_t v, bool bigEndian) {
  return bigEndian
             ? Word16(static_cast<std::uint16_t>(v >> 16), true) + Word16(static_cast<std::uint16_t>(v), true)
             : Word16(static_cast<std::uint16_t>(v), false) +
                   Word16(static_cast<std::uint16_t>(v >> 16), false);
}

// The group comes first in both byte orders, so a tag is two 16-bit words and not one 32-bit
// number. 0x7FE00010 in little endian is E0 7F 10 00, where Word32 would give 10 00 E0 7F.
std::string Tag(std::uint32_t tag, bool bigEndian) {
  return Word16(static_cast<std::uint16_t>(tag >> 16), bigEndian) +
         Word16(static_cast<std::uint16_t>(tag), bigEndian);
}

bool LongForm(std::string_view vr) {
  for (std::string_view l : {"OB", "OD", "OF", "OL", "OW", "SQ", "UC", "UN", "UR", "UT", "XS"}) {
    if (vr == l) return true;
  }
  return false;
}

std::string Explicit(std::uint32_t tag, std::string_view vr, std::string_view value, bool be) {
  std::string out = Tag(tag, be) + std::string(vr);
  // The long form has two reserved bytes and a 32-bit length, 12 header bytes in all; the short
  // form has 8. Its 16-bit length field limits a value to 65535 bytes.
  if (LongForm(vr)) {
    out += std::string(2, '\0') + Word32(static_cast<std::uint32_t>(value.size()), be);
  } else {
    out += Word16(static_cast<std::uint16_t>(value.size()), be);
  }
  return out + std::string(value);
}

}  // namespace

namespace dstest {

std::string Hex(std::string_view text) {
  std::string out;
  // Holds the first digit of a pair, or -1 while none is waiting. Other characters are skipped
  // even inside a pair, so "1 0" gives one byte, and a single digit left at the end is dropped.
  int high = -1;
  for (char c : text) {
    int v;
    if (c >= '0' && c <= '9')
      v = c - '0';
    else if (c >= 'A' && c <= 'F')
      v = c - 'A' + 10;
    else if (c >= 'a' && c <= 'f')
      v = c - 'a' + 10;
    else
      continue;
    if (high < 0) {
      high = v;
    } else {
      out.push_back(static_cast<char>(high * 16 + v));
      high = -1;
    }
  }
  return out;
}

std::string ToHex(std::string_view bytes) {
  static const char* kDigits = "0123456789ABCDEF";
  std::string out;
  // Reading the bytes as unsigned keeps the index c >> 4 within 0 to 15 for bytes from 0x80 on.
  for (unsigned char c : bytes) {
    if (!out.empty()) out.push_back(' ');
    out.push_back(kDigits[c >> 4]);
    out.push_back(kDigits[c & 15]);
  }
  return out;
}

std::string Write(TDataElement& element, TTransferSyntax ts) {
  TMemoryStream stream;
  element.SaveToStream(stream, ts);
  return std::string(stream.View());
}

std::string Write(TDicomDataset& dataset, TTransferSyntax ts, bool leaveOut) {
  TMemoryStream stream;
  dataset.SaveToStream(stream, ts, leaveOut);
  return std::string(stream.View());
}

std::unique_ptr<TDicomDataset> Read(std::string_view bytes, TTransferSyntax ts, bool lazy) {
  TMemoryStream stream(bytes);
  auto dataset = std::make_unique<TDicomDataset>();
  dataset->LoadFromStream(stream, ts, lazy);
  return dataset;
}

std::string ExplicitLE(std::uint32_t tag, std::string_view vr, std::string_view value) {
  return Explicit(tag, vr, value, false);
}
std::string ExplicitBE(std::uint32_t tag, std::string_view vr, std::string_view value) {
  return Explicit(tag, vr, value, true);
}
std::string ImplicitLE(std::uint32_t tag, std::string_view value) {
  return Tag(tag, false) + Word32(static_cast<std::uint32_t>(value.size()), false) + std::string(value);
}
std::string ImplicitUndefined(std::uint32_t tag) { return Tag(tag, false) + Word32(0xFFFFFFFF, false); }
// A length of 0xFFFFFFFF starts an item of undefined length, which then has to be closed with
// ItemDelimiter.
std::string Item(std::uint32_t length, bool be) { return Tag(0xFFFEE000, be) + Word32(length, be); }
std::string ItemDelimiter(bool be) { return Tag(0xFFFEE00D, be) + Word32(0, be); }
std::string SequenceDelimiter(bool be) { return Tag(0xFFFEE0DD, be) + Word32(0, be); }
std::string U16(std::uint16_t v) { return Word16(v, false); }
std::string U32(std::uint32_t v) { return Word32(v, false); }

}  // namespace dstest

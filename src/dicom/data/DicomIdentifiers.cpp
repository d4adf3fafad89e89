/*
 * Generates UIDs and short identifiers, converts between tag paths and database column names,
 * hashes streams and writes single image frames to files. The generators draw on a fresh record ID
 * from the global ID generator, mixed with the local time or reduced by a digest. The two column
 * name conversions mirror each other: one drops a leading "00" from each path part, the other
 * restores it by length. Saving a frame from a dataset checks the index first and then hands over
 * to the element version.
 */
#include "dicom/data/DicomIdentifiers.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include "dicom/data/DicomDataset.h"
#include "dicom/data/TagUtils.h"
#include "dicom/data/detail/UIDText.h"
#include "host/Translator.h"
#include "platform/Digest.h"
#include "platform/IDGenerator.h"
#include "platform/Text.h"

namespace {

std::tm LocalNow() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  // The result goes into the caller's own buffer, so threads do not share a static one.
  localtime_r(&now, &local);
  return local;
}

bool IsHexDigit(char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f'); }

}  // namespace

std::string dicomid::MakeDicomUID(std::string_view root, const std::tm& local, std::string_view recordID) {
  const TDigestValue digest = TDigest::Of(TDigestKind::Sha1, recordID);
  std::string digits;
  // Each byte adds one to three digits, so ten bytes give 10 to 30. Bytes 0, 17, 255 start as
  // "017255" and become "917255" below.
  for (int i = 0; i < 10; ++i) digits += std::to_string(digest[static_cast<std::size_t>(i)]);
  // A UID component must not begin with "0".
  if (digits[0] == '0') digits[0] = '9';
  char date[40];
  char time[40];
  std::snprintf(date, sizeof date, "%04d%02d%02d", (local.tm_year + 1900) % 10000, local.tm_mon + 1,
                local.tm_mday);
  std::snprintf(time, sizeof time, "%02d%02d%02d", local.tm_hour, local.tm_min, local.tm_sec);
  if (date[0] == '0') date[0] = '9';
  // 09:05:07 gives "090507" and then "990507". Hours 00 to 09 turn into 90 to 99, which no real
  // hour uses, so times stay distinct.
  if (time[0] == '0') time[0] = '9';
  std::string uid(root);
  uid += date;
  uid += '.';
  uid += time;
  uid += '.';
  uid += digits;
  // With the 20-character organisation root, date, time and points bring the length to 36. Up to
  // 30 digits follow, so at most two are cut from the end.
  if (uid.size() > kMaxUIDLength) uid.resize(kMaxUIDLength);
  return uid;
}

std::string DigestUID(std::span<const std::uint8_t> digest) {
  unsigned __int128 number = 0;
  // The first byte is the most significant: bytes 1 and 2 give 258. A shorter digest simply
  // contributes fewer bytes.
  for (std::size_t i = 0; i < 16 && i < digest.size(); ++i) number = (number << 8) | digest[i];
  std::string digits;
  // Digits come out lowest first, hence the reversal. The body runs at least once, so a zero value
  // still yields "0".
  do {
    digits += static_cast<char>('0' + static_cast<int>(number % 10));
    number /= 10;
  } while (number != 0);
  std::reverse(digits.begin(), digits.end());
  return std::string(kOrganisationUIDRoot) + digits;
}

std::string NewDicomUID() {
  return dicomid::MakeDicomUID(kOrganisationUIDRoot, LocalNow(), GlobalIDGenerator().NewID());
}

std::string NewShortUniqueID() {
  const std::tm local = LocalNow();
  const double days =
      TDateTimeDataElement::EncodeCivilDate(local.tm_year + 1900, local.tm_mon + 1, local.tm_mday) +
      (local.tm_hour * 3600.0 + local.tm_min * 60.0 + local.tm_sec) / 86400.0;
  // Four bytes make eight hexadecimal characters. Single precision rounds the time of day, so
  // calls close together can share this half; the record ID characters tell them apart.
  const float single = static_cast<float>(days);
  char bytes[sizeof single];
  std::memcpy(bytes, &single, sizeof single);
  return StrToHexStr(std::string_view(bytes, sizeof bytes)) + GlobalIDGenerator().NewID().substr(0, 8);
}

std::string NewNumericID() {
  const TDigestValue digest = TDigest::Of(TDigestKind::Sha1, GlobalIDGenerator().NewID());
  std::string digits;
  // Each of the first 16 digest bytes gives one digit, its remainder by ten: 255 gives "5".
  for (int i = 0; i < 16; ++i) digits += static_cast<char>('0' + digest[static_cast<std::size_t>(i)] % 10);
  return digits;
}

std::string TagPathToDBColumnName(std::string_view path) {
  std::string name = "dcm";
  std::size_t pos = 0;
  for (;;) {
    std::size_t cut = path.find('_', pos);
    if (cut == std::string_view::npos) cut = path.size();
    const std::string_view part = path.substr(pos, cut - pos);
    // The check comes before the part is appended. An empty path, a doubled "_" or a trailing one
    // yields an empty part and raises as well.
    if (part.size() != 8 || !std::all_of(part.begin(), part.end(), IsHexDigit)) {
      throw EDicomException("Invalid tag path for a column name.");
    }
    if (pos > 0) name += '_';
    // Parts come out six or eight characters long: "00400100" becomes "400100", while "7FE00010"
    // stays whole.
    name += part.starts_with("00") ? part.substr(2) : part;
    if (cut == path.size()) break;
    pos = cut + 1;
  }
  return name;
}

std::string TagToDBColumnName(std::uint32_t tag) { return TagPathToDBColumnName(TagToTagText(tag)); }

std::string DBColumnNameToTagPath(std::string_view columnName) {
  const std::string lower = platform::LowerAscii(columnName);
  // The prefix is tested in lower case, but a name without it is returned in its original case.
  if (!lower.starts_with("dcm")) return std::string(columnName);
  const std::string_view rest = std::string_view(lower).substr(3);
  std::string path;
  std::size_t pos = 0;
  for (;;) {
    std::size_t cut = rest.find('_', pos);
    if (cut == std::string_view::npos) cut = rest.size();
    std::string part(rest.substr(pos, cut - pos));
    // Six characters mean that "00" was dropped, so it is put back; eight pass as they are. Any
    // other length, including nothing after "dcm", gives the empty text.
    if (part.size() == 6) part.insert(0, "00");
    if (part.size() != 8) return {};
    if (pos > 0) path += '_';
    path += part;
    if (cut == rest.size()) break;
    pos = cut + 1;
  }
  return path;
}

std::string GetStreamSHA256(TStream& stream) {
  stream.SetPosition(0);
  std::int64_t left = stream.GetSize();
  TDigest digest(TDigestKind::Sha256);
  std::vector<unsigned char> buffer(std::size_t{1} << 16);
  // The size is read once and consumed in blocks of 64 KiB: 150000 bytes are read as 65536, 65536
  // and 18928. An empty stream skips the loop and gives the digest of no data.
  while (left > 0) {
    const auto count =
        static_cast<std::size_t>(std::min<std::int64_t>(left, static_cast<std::int64_t>(buffer.size())));
    stream.ReadBuffer(buffer.data(), count);
    digest.Update(buffer.data(), count);
    left -= static_cast<std::int64_t>(count);
  }
  return StrToHexStr(digest.Finish().View());
}

bool SaveDatasetFrameToFile(TDicomDataset& dataset, const std::string& fileName, int frameIndex) {
  // The cast gives null both when the element is absent and when it is not an image element, so
  // either case returns false.
  auto* pixelData = dynamic_cast<TImageDataElement*>(dataset.FindElement(0x7FE00010));
  if (!pixelData || frameIndex < 0 || frameIndex >= pixelData->GetValueCount()) return false;
  return SaveImageFrameToFile(*pixelData, fileName, frameIndex);
}

bool SaveImageFrameToFile(TImageDataElement& pixelData, const std::string& fileName, int frameIndex) {
  // The frame first: a frame the element lacks leaves no empty file behind.
  const TFrame frame = pixelData.GetFrame(frameIndex);
  TFileStream file(fileName, TFileMode::Create);
  // A null or empty frame writes nothing; the file is still created and the result is true.
  if (frame && !frame->empty()) file.WriteBuffer(frame->data(), frame->size());
  return true;
}

/*
 * Holds a textual element as a list of values, splitting the stored bytes at backslashes on load
 * and joining them again on save. Beside the list, rawValue_ serves as the read buffer and keeps
 * its bytes when a read fails, so that SaveValue can fall back on them. Changing a value through
 * SetString or AddString therefore drops those bytes.
 */
#include "dicom/data/DataElements.h"
#include "dicom/data/detail/DicomIO.h"
#include "dicom/data/detail/TextUtil.h"

using dicomio::TrimRight;

namespace {

// Trims like dicomio::TrimBoth, but keeps an ESC at the start: it opens the
// ISO 2022 escape sequence that selects the value's character set, and a
// value that loses it can no longer be decoded.
std::string_view TrimBoth(std::string_view text) {
  text = TrimRight(text);
  std::size_t i = 0;
  while (i < text.size() && dicomio::IsTrimmed(text[i]) && text[i] != '\x1B') ++i;
  return text.substr(i);
}

}  // namespace

TStringDataElement::TStringDataElement(TStream& stream, TTransferSyntax ts, const TDataElementHeader& header)
    : TDataElement(header) {
  LoadFromStream(stream, ts);
}

// In these types a backslash is ordinary text, so LoadValue does not split them.
bool TStringDataElement::IsSingleValued() const {
  return header_.ValueRep == VR_LT || header_.ValueRep == VR_ST || header_.ValueRep == VR_UT;
}

std::string TStringDataElement::GetString(int index) {
  if (index < 0 || static_cast<std::size_t>(index) >= values_.size()) {
    throw EDicomDatasetException("Index out of range. Length: " + std::to_string(values_.size()) +
                                 " - Index: " + std::to_string(index) +
                                 " - Tag: " + std::to_string(GetTag()));
  }
  return values_[static_cast<std::size_t>(index)];
}

void TStringDataElement::SetString(int index, std::string_view value) {
  CheckIndex(index, values_.size());
  values_[static_cast<std::size_t>(index)].assign(value);
  // SaveValue turns to rawValue_ when the value is empty, so old bytes left here could be written
  // in place of a value just set to empty.
  rawValue_.clear();
}

int TStringDataElement::AddString(std::string_view value) {
  rawValue_.clear();
  // A lone empty value of a single-valued type is filled in rather than followed by a second one.
  if (IsSingleValued() && values_.size() == 1 && values_[0].empty()) {
    values_[0].assign(value);
    return 0;
  }
  values_.emplace_back(value);
  return static_cast<int>(values_.size()) - 1;
}

// Counts one separator between neighbours: values of 2 and 3 bytes give 1 + 2 + 3 = 6. Padding is
// left to the caller.
std::int64_t TStringDataElement::JoinedLength() const {
  if (values_.empty()) return 0;
  std::int64_t length = static_cast<std::int64_t>(values_.size()) - 1;
  for (const auto& v : values_) length += static_cast<std::int64_t>(v.size());
  return length;
}

std::int64_t TStringDataElement::GetValueLength(bool, TTransferSyntax) {
  return PaddedValueLength(JoinedLength());
}

void TStringDataElement::Assign(TDataElement& source, TMergeMode mode) {
  // Mode 1 replaces the values; in other modes the source's values are appended.
  if (mode == 1) values_.clear();
  const int count = source.GetValueCount();
  for (int i = 0; i < count; ++i) AddString(source.GetString(i));
}

std::unique_ptr<TDataElement> TStringDataElement::Clone() {
  auto copy = std::make_unique<TStringDataElement>(GetTag(), GetValueRep());
  copy->values_.reserve(values_.size());
  for (const auto& v : values_) copy->AddString(v);
  return copy;
}

void TStringDataElement::LoadValue(dicomio::TReader& reader, TTransferSyntax) {
  values_.clear();
  rawValue_.clear();
  const std::uint32_t length = header_.Length;
  if (length == 0) return;
  try {
    // Read straight into the member, so whatever arrived before an exception is still there for
    // SaveValue.
    reader.ReadString(rawValue_, length);
  } catch (const std::exception& e) {
    values_.clear();
    status_ = kErrorKept;
    message_ = std::string("Error while reading string. Message: ") + e.what();
    return;
  }
  std::string_view text(rawValue_);
  const TValueRep vr = header_.ValueRep;
  const bool isUN = vr == VR_UN;
  // Leading characters survive this step in the default group, but the split below trims each
  // value on both sides. The difference thus shows in LT, ST and UT, which keep their indentation.
  switch (vr) {
    case VR_AE:
    case VR_CS:
    case VR_LO:
    case VR_SH:
      text = TrimBoth(text);
      break;
    case VR_UN:
      break;
    default:
      text = TrimRight(text);
      break;
  }
  if (!text.empty()) {
    if (IsSingleValued()) {
      values_.emplace_back(text);
    } else if (isUN) {
      // Private bytes: every backslash separates and nothing is trimmed, so
      // the value comes back byte for byte.
      std::size_t pos = 0;
      // "A\B\" gives "A", "B" and a last empty value, which joins back to the same bytes.
      for (;;) {
        std::size_t cut = text.find('\\', pos);
        if (cut == std::string_view::npos) {
          values_.emplace_back(text.substr(pos));
          break;
        }
        values_.emplace_back(text.substr(pos, cut - pos));
        pos = cut + 1;
      }
    } else {
      std::size_t pos = 0;
      // Here a trailing backslash adds no value: for "A\" the position moves to 2, the end of the
      // text, and the loop stops with "A" alone. Empty values in the middle are kept.
      while (pos < text.size()) {
        std::size_t cut = text.find('\\', pos);
        if (cut == std::string_view::npos) cut = text.size();
        values_.emplace_back(TrimBoth(text.substr(pos, cut - pos)));
        pos = cut + 1;
      }
    }
  }
  // The text is a view into this buffer, so it may be cleared only after every value has been
  // copied out.
  rawValue_.clear();
}

void TStringDataElement::SaveValue(dicomio::TWriter& writer, TTransferSyntax ts) {
  // DICOM pads UIDs of odd length with a NUL and text with a space.
  const char pad = header_.ValueRep == VR_UI ? '\0' : ' ';
  if (values_.size() == 1) {
    WriteHeaderAndBytes(writer, ts, values_[0].empty() ? std::string_view(rawValue_) : values_[0], pad);
    return;
  }
  // With no values left, this writes the bytes kept from a failed read, or an empty value if there
  // are none.
  if (values_.empty()) {
    WriteHeaderAndBytes(writer, ts, rawValue_, pad);
    return;
  }
  std::string joined;
  joined.reserve(static_cast<std::size_t>(JoinedLength()));
  for (std::size_t i = 0; i < values_.size(); ++i) {
    if (i > 0) joined.push_back('\\');
    joined += values_[i];
  }
  WriteHeaderAndBytes(writer, ts, joined.empty() ? std::string_view(rawValue_) : joined, pad);
}

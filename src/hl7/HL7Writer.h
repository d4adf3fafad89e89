#pragma once

#include <array>
#include <string>
#include <string_view>

#include "hl7/HL7DataTypes.h"
#include "hl7/HL7Reader.h"

/// One row of the MSH-18 table: an HL7 character-set name and the iconv name
/// the writer converts under (empty: ISO 8859-1).
struct THL7CharsetName {
  std::string_view HL7Name;
  std::string_view ConverterName;
};

/// The MSH-18 values the writer knows, searched in this order (exact,
/// case-sensitive). The converter names are those glibc's iconv opens.
extern const std::array<THL7CharsetName, 25> HL7CharsetNames;

/// The iconv name text for an MSH-18 value is converted under: the table's
/// name, the value itself when the table lacks it, and "ISO-8859-1" when
/// that is empty or iconv cannot open it.
std::string HL7CharsetConverterName(std::string_view hl7Name);

/// The iconv name of an MSH-18 value for reading a message: the table's
/// name, or the value itself when the table lacks it; empty when that is
/// empty or iconv cannot open it (the message cannot be read).
std::string HL7CharsetReadName(std::string_view hl7Name);

/// The MSH-18 value of a character set given by its iconv name (a
/// partner's forced character set, "ISO-8859-1" or "ISO-IR-100" alike):
/// the first row of the table converting under that set, "UNICODE UTF-8"
/// for an empty name or a set the table lacks.
std::string HL7CharsetForIconvName(std::string_view iconvName);

/// Converts every text of a message read from bytes in the character set
/// `iconvName` to UTF-8 (MSH-1 and MSH-2 stay). Texts are converted after
/// the message was split and unescaped, so that delimiter bytes inside a
/// multi-byte character, escaped by the sender, are read as the character.
/// False when a text held bytes the set cannot read; those bytes then read
/// as U+FFFD.
bool DecodeHL7Texts(THL7Message& message, std::string_view iconvName);

/// Writes a THL7Message as ER7 text: each segment its ID and its fields
/// (every element, trailing empty ones too) joined by the field separator
/// and ended by CR. The delimiters are the first values of MSH-1 and MSH-2,
/// so a message read from text is written with the defaults "|^~\&".
///
/// Failures are the status 2 with "First segment not "MSH"." or "Segment
/// is empty." in ErrorText; the output then holds the segments written
/// before. Nothing raises but allocation. Linear in the message's size.
class THL7Writer {
 public:
  static constexpr int kStatusOK = 0;
  static constexpr int kStatusFailed = 2;

  /// Appends the ER7 text of `message` to `output`. With a character-set
  /// name, MSH-18 of the message is replaced by it and the text is
  /// converted from UTF-8 into that set (a character the set cannot hold
  /// becomes "?"): each text before it is escaped, so that no byte of a
  /// character reads as a delimiter, or, for UTF-16 and UTF-32, whose
  /// delimiters are no single bytes, the whole message.
  [[nodiscard]] int Write(THL7Message& message, std::string& output, std::string_view charsetName = {});

  int Status() const noexcept { return status_; }
  const std::string& ErrorText() const noexcept { return errorText_; }
  const THL7Delimiters& Delimiters() const noexcept { return delimiters_; }

 private:
  int Fail(std::string text);

  int status_ = kStatusOK;
  std::string errorText_;
  THL7Delimiters delimiters_;
};

#pragma once

#include <string>
#include <string_view>

#include "hl7/HL7DataTypes.h"

/// The delimiters of ER7 text: the segment separator (always CR) and the
/// five that MSH-1 and MSH-2 name.
struct THL7Delimiters {
  char SegmentSep = '\r';
  char FieldSep = '|';
  char ComponentSep = '^';
  char RepetitionSep = '~';
  char EscapeChar = '\\';
  char SubComponentSep = '&';
};

/// Parses ER7 text (segments ended by CR, a single LF after a CR skipped)
/// into a THL7Message.
///
/// The text is 8-bit and untrusted: every length is checked before it is
/// read, nothing raises, and a failure is the status 2 with one of these
/// texts in ErrorText: "MSH segement not found.", "Unexpected segment
/// header.", "Field "Encoding Characters" not found.", "Error while loading
/// field elements for segment.", "Segment too short.". Work and copies are
/// linear in the text's size (each value is copied once into the model).
///
/// A reader is used by one thread; it keeps the delimiters of the last text
/// read and no reference to the message.
class THL7Reader {
 public:
  static constexpr int kStatusOK = 0;
  static constexpr int kStatusFailed = 2;

  /// Appends the segments of `text` to `message` (which callers pass new
  /// or cleared) and answers the status. The delimiters are the message's
  /// own (the 4th character of MSH and MSH-2). After a failure the message
  /// holds the segments read so far, the failing one included when it was
  /// already made.
  [[nodiscard]] int Read(std::string_view text, THL7Message& message);

  int Status() const noexcept { return status_; }
  const std::string& ErrorText() const noexcept { return errorText_; }
  const THL7Delimiters& Delimiters() const noexcept { return delimiters_; }

 private:
  int Fail(std::string text);
  void ReadFields(std::string_view fields, THL7Segment& segment, int firstElement);
  bool ReadHeader(std::string_view line, THL7Message& message);
  bool ReadSegment(std::string_view line, THL7Message& message);

  int status_ = kStatusOK;
  std::string errorText_;
  THL7Delimiters delimiters_;
};

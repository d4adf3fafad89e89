#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/Exception.h"

/// The exception class of the HL7 interface. The message model raises none
/// itself; the dictionaries raise it when used before they were created, and
/// the message handlers with their own texts.
VR_DECLARE_EXCEPTION(EHL7Exception, Exception);

/// HL7 data types; the part of each name after "HL7DT_" is the type's code.
/// The order is part of the interface.
enum THL7DataType : std::uint8_t {
  HL7DT_XCN,
  HL7DT_CE,
  HL7DT_TS,
  HL7DT_ID,
  HL7DT_NM,
  HL7DT_ST,
  HL7DT_XAD,
  HL7DT_SI,
  HL7DT_XON,
  HL7DT_DR,
  HL7DT_IS,
  HL7DT_PL,
  HL7DT_DT,
  HL7DT_SCV,
  HL7DT_EI,
  HL7DT_RI,
  HL7DT_XTN,
  HL7DT_CP,
  HL7DT_HD,
  HL7DT_CQ,
  HL7DT_CCD,
  HL7DT_CX,
  HL7DT_CWE,
  HL7DT_CNE,
  HL7DT_ED,
  HL7DT_FT,
  HL7DT_XPN,
  HL7DT_PLN,
  HL7DT_TX,
  HL7DT_TQ,
  HL7DT_QIP,
  HL7DT_ELD,
  HL7DT_ERL,
  HL7DT_JCC,
  HL7DT_FC,
  HL7DT_MO,
  HL7DT_AUI,
  HL7DT_RMC,
  HL7DT_PTA,
  HL7DT_DDI,
  HL7DT_MOP,
  HL7DT_DTN,
  HL7DT_ICD,
  HL7DT_VH,
  HL7DT_VARIES,
  HL7DT_MSG,
  HL7DT_PT,
  HL7DT_VID,
  HL7DT_SPS,
  HL7DT_MOC,
  HL7DT_PRL,
  HL7DT_EIP,
  HL7DT_NDL,
  HL7DT_RFR,
  HL7DT_DLT,
  HL7DT_DLN,
  HL7DT_SPD,
  HL7DT_PIP,
  HL7DT_DLD,
  HL7DT_VR,
  HL7DT_SRT,
  HL7DT_RCD,
  HL7DT_LA2,
  HL7DT_LA1,
  HL7DT_NA,
  HL7DT_SN,
  HL7DT_DIN,
  HL7DT_RPT,
  HL7DT_TM,
  HL7DT_PPN,
  HL7DT_UVC,
  HL7DT_OCD,
  HL7DT_OSP,
  HL7DT_QSC,
  HL7DT_DTM,
  HL7DT_RP
};

/// Message error conditions (HL7 table 0357), the answer of every message
/// handler.
enum THL7MessageErrorCodes {
  mecMessageAccepted,
  mecSegmentSequenceError,
  mecRequiredFieldMissing,
  mecDataTypeError,
  mecTableValueNotFound,
  mecUnsupportedMessageType,
  mecUnsupportedEventCode,
  mecUnsupportedProcessingId,
  mecUnsupportedVersionId,
  mecUnknownKeyIdentifier,
  mecDuplicateKeyIdentifier,
  mecApplicationRecordLocked,
  mecApplicationInternalError
};

/// The table 0357 code of each condition, by ordinal.
inline constexpr std::array<int, 13> HL7MessageErrorCodeNumbers = {0,   100, 101, 102, 103, 200, 201,
                                                                   202, 203, 204, 205, 206, 207};
/// The text of each condition, by ordinal.
inline constexpr std::array<std::string_view, 13> HL7MessageErrorCodeTexts = {
    "Message accepted",          "Segment sequence error",    "Required field missing",
    "Data type error",           "Table value not found",     "Unsupported message type",
    "Unsupported event code",    "Unsupported processing id", "Unsupported version id",
    "Unknown key identifier",    "Duplicate key identifier",  "Application record locked",
    "Application internal error"};

/// Acknowledgment codes of MSA-1: Application Accept, Error and Reject.
enum THL7AcknowledgmentCode { acApplicationAccept, acApplicationError, acApplicationReject };
/// The code each acknowledgment stands for in MSA-1, by ordinal.
inline constexpr std::array<std::string_view, 3> HL7AcknowledgmentCodeTexts = {"AA", "AE", "AR"};

/// One field of one segment, as the standard defines it. Built once, never
/// changed.
class THL7FieldDef {
 public:
  THL7FieldDef(std::string name, std::int32_t itemNumber, std::string segmentID, std::int32_t position,
               std::int32_t maxLength, THL7DataType dataType, bool repeating, std::int32_t tableNumber);

  /// The element name ("Patient Identifier List"); apostrophes read "_".
  const std::string& Name() const noexcept { return name_; }
  /// HL7 data item number (106).
  std::int32_t ItemNumber() const noexcept { return itemNumber_; }
  const std::string& SegmentID() const noexcept { return segmentID_; }
  /// 1-based field number within the segment.
  std::int32_t Position() const noexcept { return position_; }
  /// Maximum length; 0 where the standard gives none (MSA-5).
  std::int32_t MaxLength() const noexcept { return maxLength_; }
  THL7DataType DataType() const noexcept { return dataType_; }
  bool Repeating() const noexcept { return repeating_; }
  /// HL7 table number; -1 when the field has no table.
  std::int32_t TableNumber() const noexcept { return tableNumber_; }

 private:
  std::string name_;
  std::int32_t itemNumber_;
  std::string segmentID_;
  std::int32_t position_;
  std::int32_t maxLength_;
  THL7DataType dataType_;
  bool repeating_;
  std::int32_t tableNumber_;
};

/// The field definitions of every known segment, looked up by item number.
///
/// Several fields share an item number (10 is MSH-10 and MSA-2); a look-up
/// answers the definition added last, in the order segments are added: the
/// 150 standard segments alphabetically, then ZDS, then ZBE. Built from the
/// compiled table and read-only afterwards, so any number of threads look
/// up at the same time without a lock.
class THL7FieldDictionary {
 public:
  /// Fills the table from the compiled rows.
  THL7FieldDictionary();
  ~THL7FieldDictionary();
  THL7FieldDictionary(const THL7FieldDictionary&) = delete;
  THL7FieldDictionary& operator=(const THL7FieldDictionary&) = delete;

  /// The definition of an item number, or nullptr when none has it. A hash
  /// look-up; allocates nothing.
  const THL7FieldDef* FindField(std::int32_t itemNumber) const noexcept;

  /// Every definition in the order added (2,105 of them).
  const std::vector<std::unique_ptr<THL7FieldDef>>& Definitions() const noexcept { return definitions_; }

 private:
  std::vector<std::unique_ptr<THL7FieldDef>> definitions_;
  std::unordered_map<std::int32_t, const THL7FieldDef*> byItem_;
};

/// One segment: its ID and the item numbers of its fields in field order.
class THL7SegementDef {
 public:
  /// Copies the item numbers.
  THL7SegementDef(std::string segmentID, std::span<const std::int32_t> items);

  const std::string& SegmentID() const noexcept { return segmentID_; }
  int ItemCount() const noexcept { return static_cast<int>(items_.size()); }
  /// The item number of field index+1; std::out_of_range outside
  /// 0 .. ItemCount-1.
  std::int32_t Items(int index) const;
  /// All item numbers in field order.
  std::span<const std::int32_t> ItemList() const noexcept { return items_; }

 private:
  std::string segmentID_;
  std::vector<std::int32_t> items_;
};

/// The segment definitions by segment ID (152 of them). Read-only after
/// construction, like the field dictionary.
class THL7SegementDictionary {
 public:
  /// Fills the table from the compiled rows.
  THL7SegementDictionary();
  ~THL7SegementDictionary();
  THL7SegementDictionary(const THL7SegementDictionary&) = delete;
  THL7SegementDictionary& operator=(const THL7SegementDictionary&) = delete;

  /// The definition of the segment ID, matched exactly (case-sensitive), or
  /// nullptr. A hash look-up; allocates nothing.
  const THL7SegementDef* FindSegmentDef(std::string_view segmentID) const noexcept;

  /// Every definition in the order added.
  const std::vector<std::unique_ptr<THL7SegementDef>>& Definitions() const noexcept { return definitions_; }

 private:
  struct THash {
    using is_transparent = void;
    std::size_t operator()(std::string_view text) const noexcept {
      return std::hash<std::string_view>{}(text);
    }
  };

  std::vector<std::unique_ptr<THL7SegementDef>> definitions_;
  std::unordered_map<std::string, const THL7SegementDef*, THash, std::equal_to<>> byID_;
};

/// The process-wide field dictionary. Raises EHL7Exception before
/// CreateHL7Dictionaries ran or after DestroyHL7Dictionaries.
const THL7FieldDictionary& HL7FieldDictionary();
/// The process-wide segment dictionary; raises like HL7FieldDictionary.
const THL7SegementDictionary& HL7SegmentDictionary();
/// Builds the field dictionary, then the segment dictionary (start-up,
/// before any thread; a second call does nothing).
void CreateHL7Dictionaries();
/// Frees both, in the order they were made (shut-down, after every thread
/// ended).
void DestroyHL7Dictionaries() noexcept;

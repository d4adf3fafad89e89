#pragma once

#include <array>
#include <string>
#include <string_view>

#include "dicom/data/CharacterSets.h"
#include "platform/FormatSettings.h"

class TDicomDataset;

/// Value types of structured report content items; everything else
/// (SCOORD3D among them) is srvtUnknown.
enum TSRValueType {
  srvtUnknown,
  srvtTEXT,
  srvtNUM,
  srvtCODE,
  srvtDATETIME,
  srvtDATE,
  srvtTIME,
  srvtUIDREF,
  srvtPNAME,
  srvtCOMPOSITE,
  srvtIMAGE,
  srvtWAVEFORM,
  srvtSCOORD,
  srvtTCOORD,
  srvtCONTAINER
};

/// The DICOM Value Type name of every value after srvtUnknown, in order.
inline constexpr std::array<std::string_view, 14> SRValueTypeNames = {
    "TEXT",  "NUM",       "CODE",  "DATETIME", "DATE",   "TIME",   "UIDREF",
    "PNAME", "COMPOSITE", "IMAGE", "WAVEFORM", "SCOORD", "TCOORD", "CONTAINER"};

/// Renders a structured report document as an HTML fragment (no document
/// frame, no style, no script): a patient header, the document title and
/// the tree of containers with the values of their content items, and
/// references to stored objects as links to or images from "/pacs/wado".
///
/// Every text taken from the dataset is HTML-escaped, and UIDs inside href
/// and src are URL-encoded, so a hostile report cannot inject markup.
/// Texts of the text VRs (names, concept names, TEXT, code meanings,
/// units, person names) are decoded through the root dataset's character
/// sets. Containers nested deeper than kMaxDepth are not rendered further.
///
/// One converter per conversion and thread; it borrows the dataset, which
/// must outlive it. Exceptions of the data model pass to the caller.
class TSRConverter {
 public:
  /// Container levels rendered below the document root.
  static constexpr int kMaxDepth = 64;

  TSRConverter(TDicomDataset& dataset, std::string language, const TFormatSettings& formatSettings,
               std::string personNameFormat);

  /// The fragment; empty when the root has no Content Sequence item.
  void Convert(std::string& result);

  /// Value Type text (ASCII letters in any case) to its value.
  static TSRValueType GetValueType(std::string_view text);

 private:
  std::string GetHeader();
  void RenderItem(TDicomDataset& item, bool isInline, bool heading, int depth, std::string& out);
  std::string GetConceptName(TDicomDataset& item);
  /// "<h3>name</h3>" when the rule of most value types asks for it.
  void AppendHeading(const std::string& conceptName, bool isInline, bool heading, std::string& out) const;
  void AppendBody(const std::string& text, bool isInline, std::string& out) const;

  void RenderNum(TDicomDataset& item, bool isInline, std::string& out);
  void RenderReference(TDicomDataset& item, TSRValueType type, std::string& out);
  void RenderSCoord(TDicomDataset& item, std::string& out);
  void RenderContainer(TDicomDataset& item, int depth, std::string& out);

  /// The first value as the data model gives it; empty when missing.
  static std::string FirstValue(TDicomDataset& item, std::uint32_t tag);
  /// The first value decoded through Charsets; empty when missing.
  std::string DecodedFirstValue(TDicomDataset& item, std::uint32_t tag);
  /// The first item of a sequence, or nullptr when missing or empty.
  static TDicomDataset* FirstItem(TDicomDataset& item, std::uint32_t tag);

  TDicomDataset& Dataset;
  TDicomCharsets Charsets;
  std::string Language;
  TFormatSettings FormatSettings;
  std::string PersonNameFormat;
};

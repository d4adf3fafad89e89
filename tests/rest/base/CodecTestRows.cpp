/*
 * Builds fixed rows and DICOM datasets for codec tests and turns results into text that can be
 * compared or sent back. The row builders share one helper that lays out the columns, and the row
 * holding a dataset stores the same sample that can also be had on its own. A dataset is flattened
 * to indented text, so two of them can be compared as strings. Other helpers rewrap the dataset of
 * an answer as a request body, which lets a test feed encoder output to a decoder, and check that
 * text is well-formed JSON or XML.
 */
#include "CodecTestRows.h"

#include <nlohmann/json.hpp>
#include <pugixml.hpp>
#include <sstream>

#include "db/RowItems.h"
#include "dicom/data/DataElements.h"
#include "dicom/data/TagUtils.h"
#include "platform/SqlDateTime.h"

namespace resttest {

namespace {

// Puts ID, HASH and LASTUPDATE ahead of the given columns, so callers list only what is particular
// to their table. Size is 0 for the kinds that have no length. No values are set here.
std::unique_ptr<TRepDataset> RowOf(const std::string& table,
                                   const std::vector<std::tuple<std::string, TDBFieldType, int>>& columns) {
  TDBTableStructure structure;
  structure.SetName(table);
  for (const auto& [name, kind, size] : {std::tuple<std::string, TDBFieldType, int>{"ID", ftString, 40},
                                         {"HASH", ftString, 40},
                                         {"LASTUPDATE", ftDateTime, 0}}) {
    TDBFieldDef& field = structure.AddField();
    field.Name = name;
    field.FieldType = kind;
    field.Size = size;
  }
  for (const auto& [name, kind, size] : columns) {
    TDBFieldDef& field = structure.AddField();
    field.Name = name;
    field.FieldType = kind;
    field.Size = size;
  }
  return std::make_unique<TRepDataset>(structure);
}

// Writes one line per element, indented two spaces per depth, and recurses into sequence items one
// level deeper. Sequences and binary elements leave the loop early because their content isn't
// printed as bracketed values.
void DumpInto(std::ostringstream& out, TDicomDataset& dataset, int depth) {
  for (int i = 0; i < dataset.GetCount(); ++i) {
    TDataElement& element = dataset.GetElement(i);
    out << std::string(static_cast<std::size_t>(depth) * 2, ' ') << FormatTag(element.GetTag()) << ' '
        << ValueRepNames[element.GetValueRep()] << ':';
    if (auto* sequence = dynamic_cast<TSequenceDataElement*>(&element); sequence != nullptr) {
      out << " items " << sequence->GetValueCount() << '\n';
      for (int v = 0; v < sequence->GetValueCount(); ++v) DumpInto(out, sequence->GetItem(v), depth + 1);
      continue;
    }
    // Only the kind is printed, so datasets that differ just in their binary bytes give the same
    // dump.
    if (dynamic_cast<TBinaryDataElement*>(&element) != nullptr) {
      out << " binary\n";
      continue;
    }
    for (int v = 0; v < element.GetValueCount(); ++v) {
      if (dynamic_cast<TDateTimeDataElement*>(&element) != nullptr) {
        out << " [" << platform::DayCountTimestampText(element.GetDateTime(v)) << ']';
      } else if (dynamic_cast<TFloatDataElement*>(&element) != nullptr) {
        // Default stream precision keeps six significant digits: 70.25 prints in full, while
        // differences beyond the sixth digit don't show.
        out << " [" << element.GetFloat(v) << ']';
      } else if (dynamic_cast<TIntegerDataElement*>(&element) != nullptr) {
        out << " [" << element.GetInteger(v) << ']';
      } else {
        out << " [" << element.GetString(v) << ']';
      }
    }
    out << '\n';
  }
}

// Decodes the UTF-8 by hand and refuses characters that XML 1.0 doesn't allow. Empty text passes.
bool ValidXMLCharacters(const std::string& text) {
  for (std::size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      if (c < 0x20 && c != '\t' && c != '\n' && c != '\r') return false;
      ++i;
      continue;
    }
    // A stray continuation byte (0x80 to 0xBF) and the leads 0xC0 and 0xC1, which could only start
    // overlong forms, get length 0 and are refused.
    int length = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC2 ? 2 : 0;
    if (length == 0 || i + static_cast<std::size_t>(length) > text.size()) return false;
    // Keeps the payload bits of the lead byte; each continuation byte adds six more. For C3 BC
    // that is 0x03, then 0x03 << 6 | 0x3C = 0xFC, the letter ü.
    char32_t cp = c & (length == 2 ? 0x1F : length == 3 ? 0x0F : 0x07);
    for (int k = 1; k < length; ++k) {
      const auto n = static_cast<unsigned char>(text[i + static_cast<std::size_t>(k)]);
      if ((n & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (n & 0x3F);
    }
    // Surrogates, 0xFFFE and 0xFFFF can be encoded in three bytes but are no XML characters.
    if ((cp >= 0xD800 && cp <= 0xDFFF) || cp == 0xFFFE || cp == 0xFFFF || cp > 0x10FFFF) return false;
    i += static_cast<std::size_t>(length);
  }
  return true;
}

}  // namespace

std::unique_ptr<TRepDataset> SampleRow() {
  return RowOf("samples", {{"N", ftInteger, 0},
                           {"F", ftFloat, 0},
                           {"D", ftDateTime, 0},
                           {"T", ftDateTime, 0},
                           {"DT", ftDateTime, 0},
                           {"S", ftString, 64},
                           {"B", ftBoolean, 0},
                           {"BL", ftBlob, 0}});
}

// Fills every column of the sample row. The names are looked up in lower case although the columns
// are declared in upper case, so this relies on a lookup that ignores case.
std::unique_ptr<TRepDataset> FilledSampleRow() {
  auto row = SampleRow();
  row->FindItem("id")->SetAsString("0123456789ABCDEF0123456789ABCDEF01234567");
  row->FindItem("hash")->SetAsString("HASH");
  row->FindItem("lastupdate")->SetAsString("2024-01-31 13:45:07");
  // This is -(2^53 + 1), which a double can't hold: a codec passing integers through floating
  // point would change the last digit.
  row->FindItem("n")->SetAsInteger(-9007199254740993LL);
  row->FindItem("f")->SetAsDouble(70.5);
  row->FindItem("d")->SetAsString("2024-01-31");
  row->FindItem("t")->SetAsString("13:45:07");
  row->FindItem("dt")->SetAsString("2024-01-31 13:45:07");
  // Mixes a two-byte UTF-8 letter with characters that JSON or XML must escape. The literal &amp;
  // has to come back as five characters, not as a bare ampersand.
  row->FindItem("s")->SetAsString("M\xC3\xBCller \"quoted\" <b>&amp;</b> back\\slash /");
  row->FindItem("b")->SetAsBoolean(true);
  row->FindItem("bl")->SetAsString("blob bytes");
  return row;
}

std::unique_ptr<TDicomDataset> SampleDataset() {
  auto dataset = std::make_unique<TDicomDataset>();
  TDataElement* cs = dataset->AddNewElement(0x00080060);  // Modality CS
  cs->AddString("CT");
  cs->AddString("MR");
  cs->AddString("US");
  dataset->AddNewElement(0x00100010)->AddString("Doe^John");
  dataset->AddNewElement(0x00080020)->AddDateTime(TDateTimeDataElement::EncodeCivilDate(2024, 1, 31));
  // A time is a fraction of a day: 13:45:07 is 49507 seconds, and 49507 / 86400 is about 0.573.
  // The date and time element below adds this fraction to the day count.
  dataset->AddNewElement(0x00080030)->AddDateTime((13 * 3600 + 45 * 60 + 7) / 86400.0);
  dataset->AddNewElement(0x0008002A)
      ->AddDateTime(TDateTimeDataElement::EncodeCivilDate(2024, 1, 31) + (13 * 3600 + 45 * 60 + 7) / 86400.0);
  dataset->AddNewElement(0x00101030)->AddFloat(70.25);          // Patient's Weight DS
  dataset->AddNewElement(0x00280010)->AddInteger(512);          // Rows US
  // Above 2147483647, so it fits an unsigned 32-bit value but not a signed one.
  dataset->AddNewElement(0x00081161)->AddInteger(3000000000);   // Simple Frame List UL
  dataset->AddNewElement(0x00186020)->AddInteger(-5);           // Reference Pixel X0 SL
  TDataElement* sequence = dataset->AddNewElement(0x00400100);  // Scheduled Procedure Step Sequence
  // Each item is filled before it is moved into its sequence, since the pointer is empty
  // afterwards. The first item holds a sequence of its own, giving two levels of nesting.
  auto first = std::make_unique<TDicomDataset>();
  first->AddNewElement(0x00400009)->AddString("STEP1");
  TDataElement* codes = first->AddNewElement(0x00400008);  // Scheduled Protocol Code Sequence
  auto code = std::make_unique<TDicomDataset>();
  code->AddNewElement(0x00080100)->AddString("C1");
  codes->AddItem(std::move(code));
  sequence->AddItem(std::move(first));
  auto second = std::make_unique<TDicomDataset>();
  second->AddNewElement(0x00400009)->AddString("STEP2");
  sequence->AddItem(std::move(second));
  TMemoryStream bytes(std::string_view("\x01\x02\x03\x04", 4));
  dataset->AddNewElement(0x00420011)->AddStream(bytes);  // Encapsulated Document OB
  return dataset;
}

// The name column and the stored dataset disagree: the blob says Doe^John, the column Not^Written.
// Output therefore shows which of the two it was taken from.
std::unique_ptr<TRepDataset> DatasetRow() {
  auto row = RowOf("patients", {{"DICOMDATASET", ftBlob, 0}, {"DCM100010", ftString, 68}});
  auto dataset = SampleDataset();
  archive::detail::SetDatasetBlob(*row, *dataset);
  row->FindItem("dcm100010")->SetAsString("Not^Written");
  return row;
}

std::string Dump(TDicomDataset& dataset) {
  std::ostringstream out;
  DumpInto(out, dataset, 0);
  return out.str();
}

// Throws if the answer is no JSON or lacks "rsp" or the named member. The inner braces form a pair
// starting with a string, which nlohmann reads as an object member, giving {"dataset": ...}.
std::string JSONBodyFromAnswer(const std::string& answer, const std::string& member) {
  const nlohmann::json document = nlohmann::json::parse(answer);
  return nlohmann::json{{"dataset", document.at("rsp").at(member)}}.dump();
}

// Unlike the JSON counterpart this doesn't throw when the answer can't be parsed or has no
// dataset: pugixml hands back an empty node, nothing is copied, and the body has no dataset
// element.
std::string XMLBodyFromAnswer(const std::string& answer) {
  pugi::xml_document source;
  source.load_string(answer.c_str());
  pugi::xml_document body;
  body.append_copy(source.child("rsp").child("dataset"));
  std::ostringstream out;
  body.save(out);
  return out.str();
}

bool IsValidJSON(const std::string& text) { return nlohmann::json::accept(text); }

// pugixml doesn't check character ranges, hence the second test. It also covers text behind a NUL,
// where the parser stops reading.
bool IsValidXML(const std::string& text) {
  pugi::xml_document document;
  return document.load_string(text.c_str()) && ValidXMLCharacters(text);
}

}  // namespace resttest

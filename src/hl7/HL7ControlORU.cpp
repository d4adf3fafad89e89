// The ORU handler: a result message that carries a finished report as a
// Base64-encoded PDF is stored as an Encapsulated PDF object through the
// storing path, like any object received over DICOM.
#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "archive/SaveDicomData.h"
#include "db/DBInterface.h"
#include "db/RepDataset.h"
#include "dicom/data/DicomDatasetDefs.h"
#include "dicom/data/DicomIdentifiers.h"
#include "dicom/data/TransferSyntax.h"
#include "dicom/dictionary/Tags.h"
#include "hl7/DICOM2HL7PDFReportMapper.h"
#include "hl7/HL7Control.h"
#include "hl7/detail/HL7MapperRules.h"
#include "hl7/detail/HL7MessageHandlers.h"
#include "host/Log.h"
#include "host/Translator.h"
#include "platform/SqlDateTime.h"
#include "platform/Stream.h"
#include "platform/Text.h"
#include "session/SessionInfo.h"

using hl7map::ComponentText;
using hl7map::FirstRepetition;
using hl7map::HasRepetition;

namespace {

constexpr std::int32_t kOBX2 = 570;  // Value Type
constexpr std::int32_t kOBX5 = 573;  // Observation Value

constexpr const char* kEncapsulatedPDFStorage = "1.2.840.10008.5.1.4.1.1.104.1";
constexpr std::string_view kLogTag = "[HL7Control] ";

void Fail(std::string& errorText, std::string text) {
  errorText = std::move(text);
  GlobalLog().Warning(std::string(kLogTag) + platform::LogSafeText(errorText, platform::kLogTextLimit));
}

// The Observation Value of an OBX that carries a PDF report: value type
// exactly "ED" (the lower-case form is not the HL7 code), and an ED value of
// source application PDF, subtype OCTET-STREAM, encoding BASE64 and data.
const THL7Field* PDFCarrier(const THL7Segment& segment) {
  if (segment.SegmentID() != "OBX") return nullptr;
  const TCommonHL7FieldElement* valueType = segment.FindElement(kOBX2);
  if (!HasRepetition(valueType) || valueType->GetValue() != "ED") return nullptr;
  const THL7Field* value = FirstRepetition(segment.FindElement(kOBX5));
  if (value == nullptr || value->ComponentCount() < 5) return nullptr;
  if (platform::UpperAscii(ComponentText(value, 1)) != "PDF" ||
      platform::UpperAscii(ComponentText(value, 3)) != "OCTET-STREAM" ||
      platform::UpperAscii(ComponentText(value, 4)) != "BASE64" || ComponentText(value, 5).empty()) {
    return nullptr;
  }
  return value;
}

// The decoder skips what is not Base64 and stops at the padding, so damaged
// data would become a damaged document stored as good. Line breaks and
// blanks, which MIME allows, are the only characters let through besides
// the alphabet; the padding ends the text.
void CheckBase64(const THL7Field& value, char escapeChar) {
  std::string buffer;
  const std::string_view body = hl7map::Base64DataText(*value.GetComponent(4), escapeChar, buffer);
  std::size_t symbols = 0;
  std::size_t padding = 0;
  for (char c : body) {
    const bool alphabet =
        (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
    if (c == ' ' || c == '\t' || c == '\r' || c == '\n') continue;
    if (c == '=') {
      ++padding;
    } else if (!alphabet || padding > 0) {
      throw EHL7Exception("The PDF data is not valid Base64.");
    } else {
      ++symbols;
    }
  }
  if (padding > 2 || (symbols + padding) % 4 != 0) throw EHL7Exception("The PDF data is not valid Base64.");
}

TDataElement* Element(TDicomDataset& dataset, std::uint32_t tag) {
  TDataElement* element = dataset.FindElement(tag);
  return element != nullptr ? element : dataset.AddNewElement(tag);
}

bool Empty(TDicomDataset& dataset, std::uint32_t tag) {
  const TDataElement* element = dataset.FindElement(tag);
  return element == nullptr || element->GetValueCount() == 0;
}

void SetText(TDicomDataset& dataset, std::uint32_t tag, const std::string& value) {
  TDataElement* element = Element(dataset, tag);
  if (element == nullptr) return;
  element->Clear();
  element->AddString(value);
}

void SetTextIfEmpty(TDicomDataset& dataset, std::uint32_t tag, const std::string& value) {
  if (!Empty(dataset, tag)) return;
  if (TDataElement* element = Element(dataset, tag)) element->AddString(value);
}

void SetIntegerIfEmpty(TDicomDataset& dataset, std::uint32_t tag, std::int64_t value) {
  if (!Empty(dataset, tag)) return;
  if (TDataElement* element = Element(dataset, tag)) element->AddInteger(value);
}

void SetDateTimeIfEmpty(TDicomDataset& dataset, std::uint32_t tag, double value) {
  if (!Empty(dataset, tag)) return;
  if (TDataElement* element = Element(dataset, tag)) element->AddDateTime(value);
}

// The row's value of `column` in place of the dataset's; a column that is
// unset or empty leaves the element present and empty.
void SetFromRow(TDicomDataset& dataset, std::uint32_t tag, const TBaseDataset& row, std::string_view column,
                bool timeOfDay = false) {
  TDataElement* element = Element(dataset, tag);
  if (element == nullptr) return;
  element->Clear();
  const TRepDataItem* item = row.FindItem(column);
  if (item == nullptr || !item->IsSet()) return;
  if (item->Kind() == ftDateTime) {
    const double value = item->GetAsDateTime();
    element->AddDateTime(timeOfDay ? value - std::floor(value) : std::floor(value));
  } else if (item->Kind() == ftInteger) {
    element->AddInteger(item->GetAsInteger());
  } else if (const std::string text = item->GetAsString(); !text.empty()) {
    element->AddString(text);
  }
}

// A report filed into a stored study or series carries what the archive
// holds for it: the study's files then agree with each other and with
// what a query answers, whatever the message said of the study.
void TakeStoredStudyAndSeries(TDBInterface& db, TDicomDataset& dataset) {
  const std::string studyUid = Empty(dataset, tags::StudyInstanceUID)
                                   ? std::string()
                                   : dataset.FindElement(tags::StudyInstanceUID)->GetString(0);
  if (studyUid.empty()) return;
  if (const std::unique_ptr<TRepDataset> study = db.SelectFirstByField("study", "dcm20000D", studyUid)) {
    SetFromRow(dataset, tags::StudyDate, *study, "dcm080020");
    SetFromRow(dataset, tags::StudyTime, *study, "dcm080030", true);
    SetFromRow(dataset, tags::StudyID, *study, "dcm200010");
    SetFromRow(dataset, tags::AccessionNumber, *study, "dcm080050");
    SetFromRow(dataset, tags::StudyDescription, *study, "dcm081030");
    SetFromRow(dataset, tags::ReferringPhysicianName, *study, "dcm080090");
  }
  const std::string seriesUid = dataset.FindElement(tags::SeriesInstanceUID)->GetString(0);
  if (const std::unique_ptr<TRepDataset> series =
          db.SelectFirstByField("dicomseries", "dcm20000E", seriesUid)) {
    SetFromRow(dataset, tags::SeriesNumber, *series, "dcm200011");
    SetFromRow(dataset, tags::SeriesDate, *series, "dcm080021");
    SetFromRow(dataset, tags::SeriesTime, *series, "dcm080031", true);
    SetFromRow(dataset, tags::SeriesDescription, *series, "dcm08103e");
    const TRepDataItem* count = series->FindItem("dcm201209");
    const std::int64_t stored = count != nullptr && count->IsSet() ? count->GetAsInteger() : 0;
    SetIntegerIfEmpty(dataset, tags::InstanceNumber, stored + 1);
    return;
  }
  // A series of its own: numbered after the study's other series.
  std::int64_t highest = 0;
  db.ForEachRow("select max(dcm200011) from dicomseries where dcm20000d = ?", {studyUid}, 1,
                [&highest](const TBaseDataset& row) {
                  if (row.GetCount() > 0 && row.GetItem(0).IsSet()) highest = row.GetItem(0).GetAsInteger();
                });
  SetIntegerIfEmpty(dataset, tags::SeriesNumber, highest + 1);
}

// Attributes the object must carry, empty when nothing is known of them,
// since readers and validators of Encapsulated PDF objects require them.
constexpr std::uint32_t kRequiredEvenEmpty[] = {
    tags::PatientName,
    tags::PatientID,
    tags::PatientBirthDate,
    tags::PatientSex,
    tags::StudyDate,
    tags::StudyTime,
    tags::ReferringPhysicianName,
    tags::StudyID,
    tags::AccessionNumber,
    tags::Manufacturer,
    tags::ContentDate,
    tags::ContentTime,
    tags::AcquisitionDateTime,
    tags::DocumentTitle,
    tags::ConceptNameCodeSequence,
};

// "Report" in the partner's language; a language without a catalogue keeps
// the English text rather than the translator's complaint, which would be
// stored in the object.
std::string ReportText(const TSessionInfo* session) {
  const std::string text = "Report";
  const std::string code = session != nullptr ? session->Language : std::string();
  try {
    if (Translator().FindLanguage(code) != nullptr) return TranslateText(text, code);
  } catch (const std::exception&) {
  }
  return text;
}

}  // namespace

void THL7ORUHandler::Register(THL7MessageRouter& router) {
  router.Add("ORU", "R01", [this](const THL7Request& request, std::string& errorText) {
    return control_.HandleORU(request.message, request.context, errorText);
  });
  // Other result events carry nothing this server stores.
  router.SetOtherEvents("ORU", [](const THL7Request&, std::string&) { return mecMessageAccepted; });
}

THL7MessageErrorCodes THL7Control::StorePDFReport(const THL7Message& message, TSessionInfo* session,
                                                  std::string& errorText) {
  return StorePDFReport(message, NewContext(session), errorText);
}

THL7MessageErrorCodes THL7Control::HandleORU(const THL7Message& message, const TMessageContext& context,
                                             std::string& errorText) {
  int carriers = 0;
  for (int i = 0; i < message.SegmentCount(); ++i) {
    if (PDFCarrier(message.GetSegment(i)) != nullptr) ++carriers;
  }
  if (carriers == 0) {
    Fail(errorText, "Unable to find PDF Data.");
    return mecRequiredFieldMissing;
  }
  // One object holds one document: two PDF files one after the other in
  // one value are no PDF file.
  if (carriers > 1) {
    Fail(errorText, "More than one PDF document per message is not supported.");
    return mecApplicationInternalError;
  }
  return StorePDFReport(message, context, errorText);
}

THL7MessageErrorCodes THL7Control::StorePDFReport(const THL7Message& message, const TMessageContext& context,
                                                  std::string& errorText) {
  if (!CheckRequired(message, {"PID"}, {{106, 108}}, errorText)) return mecRequiredFieldMissing;
  const char escapeChar = hl7map::MessageEscapeChar(message);
  for (int i = 0; i < message.SegmentCount(); ++i) {
    if (const THL7Field* value = PDFCarrier(message.GetSegment(i))) CheckBase64(*value, escapeChar);
  }
  if (storageControler_ == nullptr) throw EHL7Exception("No storage is set for reports.");

  TEncapsulatedPDFDataset dataset;
  {
    // Its own mapping, always the built-in default: the worklist mapping
    // rule is made for orders.
    THL7ToDICOMPDFReportMapper mapper;
    (void)mapper.Map(message, dataset, 0);
  }
  SetTextIfEmpty(dataset, tags::SOPClassUID, kEncapsulatedPDFStorage);
  SetTextIfEmpty(dataset, tags::SeriesInstanceUID, NewDicomUID());
  SetTextIfEmpty(dataset, tags::SOPInstanceUID, NewDicomUID());
  const std::string sopInstanceUid = dataset.FindElement(tags::SOPInstanceUID)->GetString(0);
  const double now = platform::NowLocalDayCount();
  SetDateTimeIfEmpty(dataset, tags::InstanceCreationDate, std::floor(now));
  SetDateTimeIfEmpty(dataset, tags::InstanceCreationTime, now);
  SetTextIfEmpty(dataset, tags::Modality, "DOC");
  SetTextIfEmpty(dataset, tags::SeriesDescription, ReportText(context.session));
  // The message's texts were read in the character set MSH-18 declares and
  // are UTF-8 now, as they are in the patient and order records.
  SetText(dataset, tags::SpecificCharacterSet, "ISO_IR 192");
  TakeStoredStudyAndSeries(*db_, dataset);
  SetIntegerIfEmpty(dataset, tags::SeriesNumber, 1);
  SetIntegerIfEmpty(dataset, tags::InstanceNumber, 1);
  // A document made by a system and sent as a file, which shows the
  // patient's identity on its pages.
  SetTextIfEmpty(dataset, tags::ConversionType, "WSD");
  SetTextIfEmpty(dataset, tags::BurnedInAnnotation, "YES");
  SetDateTimeIfEmpty(dataset, tags::ContentDate, std::floor(now));
  SetDateTimeIfEmpty(dataset, tags::ContentTime, now);
  dataset.RemoveEmptyElements();
  for (std::uint32_t tag : kRequiredEvenEmpty) {
    if (dataset.FindElement(tag) == nullptr) dataset.AddNewElement(tag);
  }

  // One stream holds the encoded object; the storing path reads it from
  // its start.
  TMemoryStream stream;
  dataset.SaveToStream(stream, TExplicitVRLittleEndian);
  stream.SetPosition(0);

  TSaveDicomData save(
      *db_, *storageControler_,
      {.acceptDuplicates = true, .compress = false, .insertDates = true, .storeOverride = false});
  const TStoreResult result =
      save.SaveDicomData(stream, TExplicitVRLittleEndian, kEncapsulatedPDFStorage, sopInstanceUid, "");
  if (!result.Stored()) {
    errorText = "Failed to store DICOM data.";
    GlobalLog().WarningFmt(
        "%.*sNo success while storing data. Status message: %s. Transfer syntax: %s, SOP class UID: %s, SOP "
        "instance UID %s.",
        static_cast<int>(kLogTag.size()), kLogTag.data(),
        std::string(StoreOutcomeText(result.outcome)).c_str(),
        TransferSyntaxes().GetUID(TExplicitVRLittleEndian).c_str(), kEncapsulatedPDFStorage,
        platform::LogSafeText(sopInstanceUid).c_str());
    return mecApplicationInternalError;
  }
  AddAccess(context, save.ServerPatientID(), "store", atCreate, save.SeriesInstanceUID());
  return mecMessageAccepted;
}

/*
 * Prepares and updates the patient row that goes with a received object. The name is decoded into
 * the row's name column, the patient attributes are packed into its dataset blob, and an existing
 * patient can be looked up by name and birth date. The lookup reads the row's columns, not the
 * object, so these must be filled first. For a patient already stored, the update merges into the
 * stored blob and hands the row to the call's unit. Exceptions while building the blob or
 * preparing the update become warnings and do not reach the caller.
 */
#include <cstdio>
#include <string>

#include "archive/SaveDicomData.h"
#include "archive/detail/StoreCall.h"
#include "db/RowItems.h"
#include "dicom/data/Anonymiser.h"
#include "dicom/data/CharacterSets.h"
#include "dicom/data/DataElements.h"
#include "dicom/data/DatasetFill.h"
#include "dicom/data/TagUtils.h"
#include "dicom/dictionary/Tags.h"
#include "host/Log.h"
#include "platform/Text.h"

// Patient record upkeep, run while the patient's keys are held.

namespace {

using archive::detail::Column;
using archive::detail::SetDatasetBlob;

// Text of at most `size` UTF-8 characters (the length rule of the text
// columns), cut between characters.
std::string FirstCharacters(const std::string& text, std::size_t size) {
  std::size_t count = 0;
  for (std::size_t i = 0; i < text.size(); ++count) {
    if (count == size) return text.substr(0, i);
    const auto c = static_cast<unsigned char>(text[i]);
    // The lead byte gives the length of the whole character, so a cut never lands inside one. With
    // size 3, "Zoë^A" is cut at byte 4, after the two bytes of "ë", giving "Zoë".
    i += c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
  }
  return text;
}

// "YYYY-MM-DD hh:nn:ss" of a day count since 1899-12-30.
std::string FormatTimestamp(double value) {
  int year = 0;
  int month = 0;
  int day = 0;
  TDateTimeDataElement::DecodeCivilDate(value, year, month, day);
  double fraction = value - static_cast<double>(static_cast<std::int64_t>(value));
  if (fraction < 0) fraction += 1.0;
  // Rounds to the nearest second: 2.75 leaves 0.75, so 64800 seconds, printed as 18:00:00 on
  // 1900-01-01.
  auto seconds = static_cast<std::int64_t>(fraction * 86400.0 + 0.5);
  // The date is already decoded, so a fraction that rounds up to a full day is held at 23:59:59
  // instead of printing hour 24.
  if (seconds >= 86400) seconds = 86399;
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02lld:%02lld:%02lld", year, month, day,
                static_cast<long long>(seconds / 3600), static_cast<long long>(seconds / 60 % 60),
                static_cast<long long>(seconds % 60));
  return buf;
}

}  // namespace

// Writes the decoded name to the row. Trailing carets are dropped from the first value only,
// before further values are joined with backslashes: "DOE^JOHN^^" becomes "DOE^JOHN". Without a
// name value the column stays as it was.
void TSaveDicomData::NormalizePatientName(TPacsDatasetDBMap& map, TDicomDataset& dataset) {
  TDataElement* name = dataset.FindElement(tags::PatientName);
  if (name == nullptr || name->GetValueCount() == 0) return;
  const TDicomCharsets charsets = GetDatasetCharsets(dataset);
  std::string text = DecodeDicomString(name->GetString(0), VR_PN, charsets);
  while (!text.empty() && text.back() == '^') text.pop_back();
  for (int i = 1; i < name->GetValueCount(); ++i) {
    text += '\\';
    text += DecodeDicomString(name->GetString(i), VR_PN, charsets);
  }
  TRepDataItem& column = Column(map.PatientRow(), "dcm100010");
  // Longer names are cut to the column, as the map cuts every text, rather
  // than making the insert and with it the whole object fail.
  if (column.Size() > 0) text = FirstCharacters(text, static_cast<std::size_t>(column.Size()));
  column.SetAsString(text);
}

void TSaveDicomData::BuildPatientDataset(TPacsDatasetDBMap& map, TDicomDataset& dataset) {
  try {
    std::unique_ptr<TDicomDataset> extract = ExtractPatientAttributes(dataset);
    SetDatasetBlob(map.PatientRow(), *extract);
  } catch (const std::exception& e) {
    // The row then goes on without a newly built blob; the caller is not told.
    Warning(
        std::string("[SaveDicomData] TSaveDicomData.BuildPatientDataset - Exception while building patient "
                    "dataset. Message: ") +
        e.what());
  }
}

// Leaves serverPatientId untouched when nothing matches, so the caller's earlier value survives.
// The name is bound as a parameter because it comes from the sender.
void TSaveDicomData::FindPatientByNameAndBirthDate(std::string& serverPatientId, TPacsDatasetDBMap& map) {
  TRepDataset& row = map.PatientRow();
  TRepDataItem& birthDate = Column(row, "dcm100030");
  TRepDataItem& birthTime = Column(row, "dcm100032");
  // The texts come from date-time values, never from the object's text.
  const double birthDateValue = birthDate.IsSet() ? birthDate.GetAsDateTime() : 0.0;
  std::string sql = "select id from patients where (dcm100010 = :1) and (dcm100030 = cast('" +
                    FormatTimestamp(birthDateValue) + "' as timestamp))";
  if (birthTime.IsSet()) {
    sql += " and (dcm100032 = cast('" + FormatTimestamp(birthTime.GetAsDateTime()) + "' as timestamp))";
  } else {
    // In SQL a comparison with null is never true, so a missing time needs its own test.
    sql += " and (dcm100032 is null)";
  }
  const std::string name = Column(row, "dcm100010").GetAsString();
  auto rows = db_.OpenSQL(sql, {name}, 1);
  if (rows->GetCount() == 0) return;
  serverPatientId = rows->GetItem(0).GetItem(0).GetAsString();
  if (TBufferedEventLog* log = Log()) {
    log->InfoFmt(
        "[SaveDicomData] Found patient by name and birthdate. Name: %s; Birthdate: %s; ServerPatID: %s.",
        platform::LogSafeText(name).c_str(), FormatTimestamp(birthDateValue).substr(0, 10).c_str(),
        serverPatientId.c_str());
  }
}

// Needs serverPatientId_ to be set already. Without storeOverride only the blob changes, by the
// added IDs; with it the columns are refilled from the merged dataset too.
void TSaveDicomData::AddPatientUpdate(TCall& call, bool addIds) {
  if (!addIds && !options_.storeOverride) return;
  try {
    std::unique_ptr<TRepDataset> row = db_.GetDatasetByID("patients", serverPatientId_);
    if (!row) return;
    std::unique_ptr<TDicomDataset> stored = DicomDatasetFromBlob(*row, "dicomdataset");
    if (!stored) stored = std::make_unique<TDicomDataset>();
    // Runs before the merge; the added IDs survive it because the identifier tags are taken out of
    // the received set.
    if (addIds) AddOtherPatientIDs(*stored, call.dataset);
    if (options_.storeOverride) {
      // The sender's patient attributes overwrite the stored ones, except
      // the patient's identifiers, which a sender never overwrites.
      std::unique_ptr<TDicomDataset> received = ExtractPatientAttributes(call.dataset);
      const std::string storedName = TrimmedValue(*stored, tags::PatientName);
      const std::string receivedName = TrimmedValue(*received, tags::PatientName);
      if (storedName != receivedName) {
        if (TBufferedEventLog* log = Log()) {
          log->InfoFmt("[SaveDicomData] Changing patients name form \"%s\" to \"%s\".",
                       platform::LogSafeText(storedName).c_str(),
                       platform::LogSafeText(receivedName).c_str());
        }
      }
      for (std::uint32_t tag :
           {tags::PatientID, tags::IssuerOfPatientID, tags::OtherPatientIDs, tags::OtherPatientIDsSequence}) {
        if (TDataElement* element = received->FindElement(tag)) received->RemoveElement(element);
      }
      stored->Merge(*received, 1);
      // Kept in the call, like patientRow below, so that the row given to the unit outlives this
      // method.
      call.patientMap = std::make_unique<TPacsDatasetDBMap>(db_);
      (void)call.patientMap->FillFromDataset(*stored);
      TRepDataset& patient = call.patientMap->PatientRow();
      // The map was filled from DICOM attributes alone, so the row must be given the id of the
      // existing patient.
      patient.GetItem(0).SetAsString(serverPatientId_);
      SetDatasetBlob(patient, *stored);
      call.unit->Update("Patients", patient, PatientCountColumns());
      return;
    }
    SetDatasetBlob(*row, *stored);
    call.patientRow = std::move(row);
    call.unit->Update("Patients", *call.patientRow, PatientCountColumns());
  } catch (const std::exception& e) {
    Warning(std::string(
                "[SaveDicomData] TSaveDicomData.UpdatePatientDataset - Exception while updating patient IDs. "
                "Message: ") +
            e.what());
  }
}

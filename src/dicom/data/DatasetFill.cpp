/*
 * Looks up, completes and copies attribute values in a dataset that the caller owns. The fill
 * functions get their target through FilledElement, whose reference points into that dataset, and
 * they change it in place. GenerateStorePatientID lets errors out, while AddMissingDates turns
 * them into a message; in both, values written before the error stay. ExtractPatientAttributes
 * instead builds a separate dataset from clones.
 */
#include "dicom/data/DatasetFill.h"

#include "dicom/data/CharacterSets.h"
#include "dicom/data/DataElements.h"
#include "dicom/data/DicomDatasetDefs.h"
#include "dicom/data/DicomIdentifiers.h"
#include "dicom/data/TagUtils.h"
#include "dicom/dictionary/Tags.h"
#include "platform/Text.h"

std::string TrimmedValue(const TDicomDataset& dataset, std::uint32_t tag) {
  return std::string(platform::Trim(FirstValue(dataset, tag)));
}

bool HasValue(const TDicomDataset& dataset, std::uint32_t tag) {
  TDataElement* element = dataset.FindElement(tag);
  return element != nullptr && element->GetValueCount() > 0;
}

TDataElement& FilledElement(TDicomDataset& dataset, std::uint32_t tag) {
  TDataElement* element = FindOrAdd(dataset, tag);
  if (element == nullptr) throw EDicomException("Unable to add element " + FormatTag(tag) + ".");
  return *element;
}

bool IsPathSafeUID(std::string_view uid) {
  if (uid.empty() || uid.size() > kMaxUIDLength || uid.front() == '.' || uid.back() == '.') return false;
  // Starting from a point lets one test cover the whole text: a point directly after a point
  // fails. "1.2.840" passes, "1..2" fails at its second point, so no ".." can get through.
  char previous = '.';
  for (char c : uid) {
    if (c == '.') {
      if (previous == '.') return false;
    } else if (c < '0' || c > '9') {
      return false;
    }
    previous = c;
  }
  return true;
}

void GenerateStorePatientID(TDicomDataset& dataset, const std::string& issuer) {
  std::string id;
  if (TDataElement* name = dataset.FindElement(tags::PatientName); name && name->GetValueCount() > 0) {
    id += name->GetString(0);
  }
  // The day number is encoded as YYYYMMDD because GetString on a date gives the display form of
  // the thread's locale, which would make the ID depend on that locale.
  if (TDataElement* birth = dataset.FindElement(tags::PatientBirthDate);
      birth && birth->GetValueCount() > 0) {
    id += TDateTimeDataElement::EncodeDate(birth->GetDateTime(0));
  }
  if (TDataElement* sex = dataset.FindElement(tags::PatientSex); sex && sex->GetValueCount() > 0) {
    id += sex->GetString(0);
  }
  if (id.empty())
    id = HasValue(dataset, tags::StudyInstanceUID) ? TrimmedValue(dataset, tags::StudyInstanceUID)
                                                   : std::string("UnableToGeneratePatID");
  if (id.size() > 64) id.resize(64);
  TDataElement& patientId = FilledElement(dataset, tags::PatientID);
  // Clearing first makes the new ID the element's one value instead of a further one behind those
  // already there.
  patientId.Clear();
  patientId.AddString(id);
  TDataElement& issuerElement = FilledElement(dataset, tags::IssuerOfPatientID);
  issuerElement.Clear();
  issuerElement.AddString(issuer);
}

bool AddMissingDates(TDicomDataset& dataset, const std::tm& now, std::string& failure,
                     const TStoredStudyDates* stored) {
  bool added = false;
  try {
    std::optional<double> date;
    TDataElement& studyDate = FilledElement(dataset, tags::StudyDate);
    if (studyDate.GetValueCount() > 0) {
      date = studyDate.GetDateTime(0);
    } else {
      // A stored study wins even when its date is unset: `date` then stays empty and today is not
      // used, so one study does not end up with differing dates.
      date = stored != nullptr
                 ? stored->date
                 : TDateTimeDataElement::EncodeCivilDate(now.tm_year + 1900, now.tm_mon + 1, now.tm_mday);
      if (date) {
        studyDate.AddDateTime(*date);
        added = true;
      }
    }
    std::optional<double> time;
    TDataElement& studyTime = FilledElement(dataset, tags::StudyTime);
    if (studyTime.GetValueCount() > 0) {
      time = studyTime.GetDateTime(0);
    } else {
      // Time is a fraction of a day: 18:00:00 is 64800 / 86400 = 0.75.
      time = stored != nullptr ? stored->time
                               : (now.tm_hour * 3600.0 + now.tm_min * 60.0 + now.tm_sec) / 86400.0;
      if (time) {
        studyTime.AddDateTime(*time);
        added = true;
      }
    }
    TDataElement& seriesDate = FilledElement(dataset, tags::SeriesDate);
    // `date` is by now the study's value, whether it was present, stored or taken from `now`.
    if (seriesDate.GetValueCount() == 0 && date) {
      seriesDate.AddDateTime(*date);
      added = true;
    }
    TDataElement& seriesTime = FilledElement(dataset, tags::SeriesTime);
    if (seriesTime.GetValueCount() == 0 && time) {
      seriesTime.AddDateTime(*time);
      added = true;
    }
  } catch (const std::exception& e) {
    failure = e.what();
  }
  return added;
}

std::unique_ptr<TDicomDataset> ExtractPatientAttributes(TDicomDataset& dataset) {
  auto extract = std::make_unique<TDicomDataset>();
  const TDicomDataset& patientTemplate = RISPatientTemplate();
  for (int i = 0; i < patientTemplate.GetCount(); ++i) {
    if (TDataElement* element = dataset.FindElement(patientTemplate.GetElement(i).GetTag())) {
      extract->AddElement(element->Clone());
    }
  }
  // The conversion works on the clones, so the source dataset keeps its own encoding.
  ConvertDatasetToUTF8(*extract);
  extract->RemoveEmptyElements();
  return extract;
}

// The rule test of a routing job: which rows and files a candidate series
// is judged on, and how each condition of the route's rule is decided.
#include <cmath>
#include <cstdlib>
#include <string>

#include "db/DBInterface.h"
#include "db/RepDataset.h"
#include "dicom/data/DataElements.h"
#include "dicom/data/DicomIdentifiers.h"
#include "dicom/data/FileDicomDataset.h"
#include "dicom/data/PatientID.h"
#include "host/Fuzzy.h"
#include "host/Log.h"
#include "platform/SqlDateTime.h"
#include "platform/Stream.h"
#include "platform/Text.h"
#include "services/AutoRouting.h"
#include "services/detail/RoutingRuleCodec.h"
#include "store/StorageControler.h"

using services::detail::ReadDateTime;
using services::detail::ReadFloat;
using services::detail::ReadInteger;

namespace {

// A condition on this tag is not read from a single column. SeriesAppliesToRule tests it against
// every patient ID mapped to the study's server patient ID.
constexpr const char* kPatientIDTag = "00100020";
// One comparison on this tag makes CompareFieldsApply read all comparisons of the rule from an
// instance file instead of from the database rows.
constexpr const char* kSliceThicknessTag = "00180050";

// A missing column and an unset item both come back as empty text, so callers cannot tell them
// apart.
std::string Text(const TBaseDataset& row, std::string_view column) {
  const TRepDataItem* item = row.FindItem(column);
  return item != nullptr && item->IsSet() ? item->GetAsString() : std::string();
}

// The column of a condition's tag text, or empty for text that is no tag.
std::string ColumnOf(const std::string& tag) {
  // The exception ends here so that one malformed tag does not abort the whole analysis.
  // AnalyseRule skips the empty name, and FindValueItem answers nullptr for it, which fails the
  // condition.
  try {
    return TagPathToDBColumnName(tag);
  } catch (const std::exception&) {
    return {};
  }
}

// An operator outside these six answers false, so the condition fails and the series does not
// match. Equality is exact, with no tolerance for rounding.
bool Compare(double left, double right, const std::string& op) {
  if (op == "=") return left == right;
  if (op == "<") return left < right;
  if (op == ">") return left > right;
  if (op == "<=") return left <= right;
  if (op == ">=") return left >= right;
  if (op == "!=") return left != right;
  return false;
}

}  // namespace

// Decides which extra rows and files a series test has to load, by looking up each field's column
// in new datasets of the two tables. Flags are only ever raised here, so it must run after the
// rule is decoded and before the first series is tested.
void TAutoRoutingJob::AnalyseRule() {
  if (rule_.GetDicomFieldCount() > 0) {
    std::unique_ptr<TRepDataset> patients = db_->NewDataset("patients");
    std::unique_ptr<TRepDataset> instances = db_->NewDataset("dicominstan");
    for (int i = 0; i < rule_.GetDicomFieldCount(); ++i) {
      const std::string column = ColumnOf(rule_.GetDicomFieldTag(i));
      if (column.empty()) continue;
      if (patients->FindItem(column) != nullptr) needsPatient_ = true;
      if (instances->FindItem(column) != nullptr) needsInstance_ = true;
    }
  }
  for (int i = 0; i < rule_.GetCompareFieldCount(); ++i) {
    if (rule_.GetCompareFieldTag(i) == kSliceThicknessTag) {
      needsFile_ = true;
      // The file's name comes from the instance row, so needing the file implies needing the row.
      needsInstance_ = true;
      break;
    }
  }
}

const TRepDataItem* TAutoRoutingJob::FindValueItem(const std::string& tag, const TBaseDataset& series,
                                                   const TBaseDataset& study, const TBaseDataset* patient,
                                                   const TBaseDataset* instance) const {
  const std::string column = ColumnOf(tag);
  if (column.empty()) return nullptr;
  // The order decides when several rows share a column: the study's value wins over the series'
  // value. The first row that has the column ends the search even if its item is unset, and
  // callers then treat the condition as failed.
  for (const TBaseDataset* row : {&study, &series, patient, instance}) {
    if (row == nullptr) continue;
    if (const TRepDataItem* item = row->FindItem(column)) return item;
  }
  return nullptr;
}

std::unique_ptr<TBaseDataset> TAutoRoutingJob::LoadPatientRow(const TBaseDataset& study) {
  // The patient row's ID is the server patient ID.
  return db_->SelectFirst("patients", {"id"}, {Text(study, "serverpatid")});
}

std::unique_ptr<TBaseDataset> TAutoRoutingJob::LoadInstanceRow(const TBaseDataset& series) {
  return db_->SelectFirst("dicominstan", {"dcm20000e"}, {Text(series, "dcm20000e")});
}

// The tests run from cheap to costly: title, time of day, weekday, field texts, then comparisons.
// All must hold, and the first failure ends the test before later rows or files are loaded.
bool TAutoRoutingJob::SeriesAppliesToRule(const TBaseDataset& series, const TBaseDataset& study) {
  // A route without rule text takes every series. This comes before the validity check, which
  // concerns only text that was present.
  if (ruleText_.empty()) return true;
  if (!ruleValid_) return false;
  try {
    if (!rule_.AETitle().empty() && rule_.AETitle() != Text(series, "aetitle")) return false;

    const double localNow = LocalNow();
    if (rule_.HasActiveTime() && !rule_.GetRouteWholeDay()) {
      // Day counts keep the time in the fraction. At 14:00 local time (0.583), a series updated
      // one hour ago gives 0.542, which is 13:00; one updated 20 hours ago gives -0.25, which is
      // 18:00 the day before. Without a set LASTUPDATE the current local time is tested.
      double t = localNow - std::floor(localNow);
      const TRepDataItem* changed = series.FindItem("lastupdate");
      // The series' local time of arrival, whole days back for earlier days.
      if (changed != nullptr && changed->IsSet()) t = t - UtcNow() + changed->GetAsDateTime();
      if (!rule_.IsInActivityRange(t)) return false;
    }

    if (!rule_.Weekdays().empty()) {
      // The weekday is that of the test, not of the series' arrival. Day 0 gives (0 + 13) % 7 + 1
      // = 7 and day 1 gives 1; the added 7 keeps the remainder from going negative for days before
      // day 0.
      const auto days = static_cast<long long>(std::floor(localNow));
      // 1899-12-30 was a Saturday (7); Sunday is 1.
      const std::string weekday = std::to_string(((days % 7) + 7 + 6) % 7 + 1);
      bool listed = false;
      for (const std::string& day : rule_.Weekdays()) listed = listed || day == weekday;
      if (!listed) return false;
    }

    if (rule_.GetDicomFieldCount() > 0) {
      // Both rows are loaded once, ahead of the loop, so that several fields share one query each.
      std::unique_ptr<TBaseDataset> instance = needsInstance_ ? LoadInstanceRow(series) : nullptr;
      std::unique_ptr<TBaseDataset> patient = needsPatient_ ? LoadPatientRow(study) : nullptr;
      for (int i = 0; i < rule_.GetDicomFieldCount(); ++i) {
        const std::string tag = rule_.GetDicomFieldTag(i);
        const std::string value = rule_.GetDicomFieldValue(i);
        // An empty text is no condition that anything meets.
        if (value.empty()) return false;
        if (tag == kPatientIDTag) {
          TArrayOfPatientID ids;
          db_->GetMappedPatientIDs(ids, Text(study, "serverpatid"));
          bool found = false;
          // One mapped ID containing the text is enough: "123" is met by "A1234". With no mapped
          // IDs the condition fails.
          for (const TDICOMPatID& id : ids) found = found || id.PatientID.find(value) != std::string::npos;
          if (!found) return false;
          continue;
        }
        const TRepDataItem* item = FindValueItem(tag, series, study, patient.get(), instance.get());
        if (item == nullptr || !item->IsSet()) return false;
        const std::string found = item->GetAsString();
        const int percent = rule_.GetDicomFieldPercent(i);
        // A negative percentage selects a plain, case-sensitive substring test. Otherwise the
        // fuzzy score is scaled to 100 and must reach the percentage: a score of 0.75 passes at 75
        // and fails at 80.
        if (percent < 0) {
          if (found.find(value) == std::string::npos) return false;
        } else if (FuzzyMatchScore(value, found) * 100.0 < percent) {
          return false;
        }
      }
    }
    // Stays inside the try block because the comparisons raise when a file cannot be opened or
    // loaded; the handler logs that and answers no match.
    return CompareFieldsApply(series, study);
  } catch (const std::exception& e) {
    if (TBufferedEventLog* log = Log()) {
      log->Error(
          std::string("[AutoRouting] TAutoRoutingJob.SeriesAppliesToRule - Exception while sending data. "
                      "Message:") +
          e.what());
    }
    return false;
  }
}

// Decides the numeric and date conditions, all of which must hold. A value that is missing or of
// another type fails the series rather than being skipped.
bool TAutoRoutingJob::CompareFieldsApply(const TBaseDataset& series, const TBaseDataset& study) {
  if (rule_.GetCompareFieldCount() == 0) return true;
  const std::string seriesUid = Text(series, "dcm20000e");
  std::unique_ptr<TBaseDataset> instance;
  if (needsInstance_) {
    std::unique_ptr<TBaseDataList> rows =
        db_->SelectWhere("dicominstan", {"dcm20000e"}, {seriesUid}, 10, "dcm200013 asc");
    if (rows->GetCount() > 0) {
      // Takes the middle of at most ten rows ordered by dcm200013: index 5 of ten, index 1 of
      // three, index 0 of one. The chosen row is then read again by its ID.
      const std::string id = Text(rows->GetItem(rows->GetCount() / 2), "id");
      instance = db_->GetDatasetByID("dicominstan", id);
    }
  }
  std::unique_ptr<TBaseDataset> patient = needsPatient_ ? LoadPatientRow(study) : nullptr;
  std::unique_ptr<TFileDicomDataset> file;
  if (needsFile_) {
    // A series without instance rows simply does not match, whereas a missing storage or an
    // unreadable file raises below and is logged by the caller.
    if (!instance) return false;
    const std::string url = Text(series, "urlpath") + Text(*instance, "filename");
    std::unique_ptr<TStream> stream = storage_ != nullptr ? storage_->OpenFile(url) : nullptr;
    if (!stream) throw Exception("Unable to open the file " + url);
    file = std::make_unique<TFileDicomDataset>();
    file->LoadFileFromStream(*stream, false);
    if (file->Status() == TDicomDataset::kReadStopped) throw Exception("Unable to load the file " + url);
  }

  for (int i = 0; i < rule_.GetCompareFieldCount(); ++i) {
    const std::string tag = rule_.GetCompareFieldTag(i);
    const std::string text = rule_.GetCompareFieldValue(i);
    const std::string op = rule_.GetCompareFieldOperator(i);
    double left = 0.0;
    double right = 0.0;
    // The source is chosen for the whole rule, not per tag: once a file is loaded, even tags that
    // have a database column are read from it.
    if (file) {
      char* end = nullptr;
      const unsigned long number = std::strtoul(tag.c_str(), &end, 16);
      // The tag must be exactly eight characters, all consumed as hexadecimal; a longer tag path
      // or stray characters fail the condition.
      if (tag.size() != 8 || end != tag.c_str() + tag.size()) return false;
      TDataElement* element = file->FindElement(static_cast<std::uint32_t>(number));
      if (element == nullptr || element->GetValueCount() == 0) return false;
      // The element's type decides how the rule's text is parsed, so both sides are the same kind
      // of number. Only the first value counts: a float of 1.25 with "<" and "1.5" passes.
      if (auto* floating = dynamic_cast<TFloatDataElement*>(element)) {
        left = floating->GetFloat(0);
        right = ReadFloat(text);
      } else if (auto* integer = dynamic_cast<TIntegerDataElement*>(element)) {
        left = static_cast<double>(integer->GetInteger(0));
        right = ReadInteger(text);
      } else if (auto* dateTime = dynamic_cast<TDateTimeDataElement*>(element)) {
        left = dateTime->GetDateTime(0);
        right = ReadDateTime(text);
      } else {
        return false;
      }
    } else {
      const TRepDataItem* item = FindValueItem(tag, series, study, patient.get(), instance.get());
      if (item == nullptr || !item->IsSet()) return false;
      // Here the column's type picks the parser in the same way; a column of any other type, such
      // as text, fails the series.
      if (dynamic_cast<const TRepDataDouble*>(item) != nullptr) {
        left = item->GetAsDouble();
        right = ReadFloat(text);
      } else if (dynamic_cast<const TRepDataInteger*>(item) != nullptr) {
        left = static_cast<double>(item->GetAsInteger());
        right = ReadInteger(text);
      } else if (dynamic_cast<const TRepDataDateTime*>(item) != nullptr) {
        left = item->GetAsDateTime();
        right = ReadDateTime(text);
      } else {
        return false;
      }
    }
    if (!Compare(left, right, op)) return false;
  }
  return true;
}

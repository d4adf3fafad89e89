#include "services/RadiationExposureMonitor.h"

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <vector>

#include "archive/DicomDBFind.h"
#include "db/DBInterface.h"
#include "dicom/data/DataElement.h"
#include "dicom/data/FileDicomDataset.h"
#include "dicom/dictionary/Tags.h"
#include "host/Log.h"
#include "platform/SqlDateTime.h"
#include "platform/Text.h"
#include "services/detail/ServiceLog.h"
#include "store/StorageControler.h"

namespace {

// The embedded database engine runs each query on the calling thread's
// stack, so a thread that reaches the database needs as much as a
// connection thread of the listeners.
constexpr std::size_t kStackSize = 2 * 1024 * 1024;
// One tick of the database's time stamps (1/10000 s), as a day count.
constexpr double kOneTick = 1.0 / 864000000.0;

// The cursor as a timestamp literal to the tick the database keeps: cut to
// the second, a burst of more than a page within one second was read from
// its start again on every pass and its tail never reached.
std::string CursorText(double value) { return platform::DayCountTimestampTextToTick(value); }

std::string Text(const TBaseDataset& row, const char* column) {
  const TRepDataItem* item = row.FindItem(column);
  return item != nullptr && item->IsSet() ? item->GetAsString() : std::string();
}

double Time(const TBaseDataset& row, const char* column) {
  const TRepDataItem* item = row.FindItem(column);
  return item != nullptr && item->IsSet() ? item->GetAsDateTime() : 0.0;
}

// The first `count` characters of UTF-8 text, never cutting one in two.
std::string CutCharacters(const std::string& text, std::size_t count) {
  std::size_t characters = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) {
      if (characters == count) return text.substr(0, i);
      ++characters;
    }
  }
  return text;
}

// The element's first value, or empty when it has none.
std::string FirstValue(TFileDicomDataset& dataset, std::uint32_t tag) {
  TDataElement* element = dataset.FindElement(tag);
  if (element == nullptr || element->GetValueCount() == 0) return {};
  return std::string(platform::Trim(element->GetString(0)));
}

}  // namespace

// ------------------------------------------------------------- calculator

TBufferedEventLog* TDoseCalculator::Log() const { return services::detail::ResolveLog(log_, db_); }

std::unique_ptr<TFileDicomDataset> TDoseCalculator::LoadFile(const std::string& url) {
  std::unique_ptr<TStream> stream = storage_->OpenFile(url);
  if (!stream) return nullptr;
  auto dataset = std::make_unique<TFileDicomDataset>();
  dataset->LoadFileFromStream(*stream, false);
  // A damaged file is left out whole: part of its values may be wrong.
  if (dataset->Status() == TDicomDataset::kReadStopped || dataset->Status() == TDicomDataset::kElementError) {
    if (TBufferedEventLog* log = Log()) log->Warning("[REM]  - TDoseCalculator - Damaged file: " + url);
    return nullptr;
  }
  return dataset;
}

std::unique_ptr<TFileDicomDataset> TDoseCalculator::GetDicomDataset(const std::string& sopInstanceUid) {
  try {
    std::unique_ptr<TBaseDataList> rows = db_->OpenSQL(
        "select se.urlpath||i.filename as url from dicominstan i inner join dicomseries se on (se.dcm20000e "
        "= "
        "i.dcm20000e) where i.dcm080018 = :0",
        {sopInstanceUid}, 1);
    if (rows->GetCount() == 0) {
      if (TBufferedEventLog* log = Log()) {
        log->Warning("[REM]  - TDoseCalculator.GetDicomDataset - File not found: " + sopInstanceUid);
      }
      return nullptr;
    }
    return LoadFile(Text(rows->GetItem(0), "url"));
  } catch (const std::exception& e) {
    if (TBufferedEventLog* log = Log()) {
      log->Warning(std::string("[REM]  - Exception in TDoseCalculator.GetDicomDataset. Message: ") +
                   e.what());
    }
    return nullptr;
  }
}

double TDXDoseCalculator::Calculate() {
  newestInstanceTime_ = 0.0;
  protocolNames_.clear();
  if (studyUid_.empty()) return 0.0;
  // Only instances stamped before every write still under way: one that
  // commits later has a stamp above the newest time recorded here, so it
  // has the study calculated again when the monitor reaches it.
  const double settled = db_->SettledRowStamp();
  std::unique_ptr<TBaseDataList> rows = db_->OpenSQL(
      "SELECT i.lastupdate, i.DCM080018, ser.urlpath||i.filename as url FROM DICOMSERIES ser left join "
      "DICOMINSTAN i on (Ser.DCM20000E = i.DCM20000E and i.lastupdate < cast('" +
          CursorText(settled) + "' as timestamp)) where ser.DCM20000D = :0 ",
      {studyUid_}, INT_MAX);
  double sum = 0.0;
  std::string names;
  for (int i = 0; i < rows->GetCount(); ++i) {
    const TBaseDataset& row = rows->GetItem(i);
    if (Text(row, "dcm080018").empty()) continue;  // a series without instances
    try {
      if (std::unique_ptr<TFileDicomDataset> dataset = LoadFile(Text(row, "url"))) {
        const std::string dose = FirstValue(*dataset, tags::ImageAndFluoroscopyAreaDoseProduct);
        if (!dose.empty()) {
          char* end = nullptr;
          const double value = std::strtod(dose.c_str(), &end);
          if (end != dose.c_str()) sum += value;
        }
        const std::string protocol = FirstValue(*dataset, tags::ProtocolName);
        if (!protocol.empty() && names.find(protocol) == std::string::npos) {
          if (!names.empty()) names += " / ";
          names += protocol;
        }
      } else if (TBufferedEventLog* log = Log()) {
        log->Warning("[REM]  - TDoseCalculator.GetDicomDataset - File not found: " + Text(row, "dcm080018"));
      }
    } catch (const std::exception& e) {
      if (TBufferedEventLog* log = Log()) {
        log->Warning(std::string("[REM]  - Exception in TDoseCalculator.GetDicomDataset. Message: ") +
                     e.what());
      }
    }
    newestInstanceTime_ = std::max(newestInstanceTime_, Time(row, "lastupdate"));
  }
  protocolNames_ = CutCharacters(names, kMaxProtocolNamesLength);
  return sum;
}

// ---------------------------------------------------------------- monitor

TRadiationExposureMonitor::TRadiationExposureMonitor() : TWorkerThread("RadExpMonitor", kStackSize) {}

TRadiationExposureMonitor::~TRadiationExposureMonitor() {
  Terminate();
  WaitFor();
}

TBufferedEventLog* TRadiationExposureMonitor::Log() const { return services::detail::ResolveLog(log_, db_); }

void TRadiationExposureMonitor::LoadLastState() {
  cursorSeen_ = false;
  // The rows at the kept cursor's own time stamp are read again: a few
  // look-ups that find the studies unchanged.
  if (db_->GetLocalTime(kCursorName, cursor_)) return;
  std::unique_ptr<TBaseDataList> rows = db_->SelectWhere("RadiationExposure", {}, {}, 1, "lastupdate desc");
  const double last = rows->GetCount() > 0 ? Time(rows->GetItem(0), "lastupdateofstudy") : 0.0;
  cursor_ = last - kLookBackDays;
}

std::chrono::milliseconds TRadiationExposureMonitor::Step() {
  try {
    if (!loaded_) {
      LoadLastState();
      loaded_ = true;
    }
    RunPass();
    // Pausing after every batch let a steady ingest outrun the monitor
    // without bound: while rows wait, the next pass follows at once.
    if (!caughtUp_) return std::chrono::milliseconds(0);
  } catch (const std::exception& e) {
    if (TBufferedEventLog* log = Log()) {
      log->Error(
          std::string("[REM] TRadiationExposureMonitor.Execute - Exception while sending data. Message:") +
          e.what());
    }
  }
  return idleWait_;
}

void TRadiationExposureMonitor::Execute() {
  const TDBInterface::TUnhurriedReads unhurried;
  while (!Terminated()) {
    const std::chrono::milliseconds pause = Step();
    if (pause.count() > 0 && !Sleep(pause)) return;
  }
}

bool TRadiationExposureMonitor::RunPass() {
  // Instance rows, oldest change first, from the cursor on: a study is
  // looked at whenever it receives instances, and however many studies
  // change at once, each is reached in turn. Rows are stamped before they
  // commit, and with several writers one stamped earlier may commit after
  // one stamped later: the pass reads only below the oldest stamp still
  // under way, so the cursor never passes a row that may yet come.
  const double settled = db_->SettledRowStamp();
  std::unique_ptr<TBaseDataList> rows = db_->OpenSQL(
      "select first " + std::to_string(rowsPerPass_) +
          " i.lastupdate, ser.dcm20000d from dicominstan i inner join dicomseries ser on (ser.dcm20000e = "
          "i.dcm20000e) where i.lastupdate " +
          (cursorSeen_ ? ">" : ">=") + " cast('" + CursorText(cursor_) +
          "' as timestamp) and i.lastupdate < cast('" + CursorText(settled) +
          "' as timestamp) order by i.lastupdate asc",
      {}, rowsPerPass_);
  std::vector<std::string> studies;
  std::set<std::string> seen;
  double last = cursor_;
  for (int i = 0; i < rows->GetCount(); ++i) {
    const std::string uid = Text(rows->GetItem(i), "dcm20000d");
    last = std::max(last, Time(rows->GetItem(i), "lastupdate"));
    if (!uid.empty() && seen.insert(uid).second) studies.push_back(uid);
  }
  // Idle passes come every few seconds; only a pass that found something
  // is worth a line.
  if (TBufferedEventLog* log = studies.empty() ? nullptr : Log()) {
    log->DebugFmt("[REM]  - Found %d studies since %s.", static_cast<int>(studies.size()),
                  TDicomDBBasicFind::FormatSQLDateTime(cursor_).c_str());
  }
  caughtUp_ = false;
  bool processed = false;
  for (const std::string& uid : studies) {
    if (Terminated()) return processed;
    std::unique_ptr<TBaseDataList> modalities = db_->OpenSQL(
        "SELECT List(DISTINCT ser.dcm080060, '\\') as dcm080060 from dicomseries ser where ser.dcm20000d = "
        ":0",
        {uid}, 1);
    const std::string text =
        modalities->GetCount() > 0 ? Text(modalities->GetItem(0), "dcm080060") : std::string();
    if (ProcessStudy(uid, text) == 1) processed = true;
  }
  const double before = cursor_;
  if (rows->GetCount() < rowsPerPass_) {
    // Everything up to the newest row read has been looked at: the next
    // pass starts after it, so an idle monitor finds nothing again.
    if (rows->GetCount() > 0) {
      cursor_ = last;
      cursorSeen_ = true;
    }
    caughtUp_ = true;
  } else if (last <= cursor_) {
    // A full page of one time stamp would be read again for ever: step past it.
    cursor_ = cursor_ + kOneTick;
    cursorSeen_ = false;
  } else {
    // A full page may end inside the rows of its newest time stamp: the
    // next pass reads that time stamp again.
    cursor_ = last;
    cursorSeen_ = false;
  }
  // Kept for a restart, which would otherwise read again from an hour
  // before the newest recorded dose, or from the start of an archive that
  // has none. A failed write (logged) costs only that repetition.
  if (cursor_ != before) (void)db_->SetLocalTime(kCursorName, cursor_);
  return processed;
}

int TRadiationExposureMonitor::ProcessStudy(const std::string& studyUid, const std::string& modalities) {
  std::unique_ptr<TRepDataset> row = db_->SelectFirst("RadiationExposure", {"dcm20000d"}, {studyUid});
  if (row) {
    std::unique_ptr<TBaseDataList> newest = db_->OpenSQL(
        "SELECT first 1 i.LASTUPDATE FROM DICOMSERIES ser left join DICOMINSTAN i on (Ser.DCM20000E = "
        "i.DCM20000E) where ser.DCM20000D = :0 order by i.LASTUPDATE desc nulls last",
        {studyUid}, 1);
    const double newestTime = newest->GetCount() > 0 ? Time(newest->GetItem(0), "lastupdate") : 0.0;
    if (newestTime <= Time(*row, "lastupdateofstudy")) return 0;
  }
  const std::string upper = platform::UpperAscii(modalities);
  if (upper != "DX" && upper != "CR") return 0;
  UpdateDose(studyUid);
  return 1;
}

void TRadiationExposureMonitor::UpdateDose(const std::string& studyUid) {
  TDXDoseCalculator calculator;
  calculator.SetDB(db_);
  calculator.SetStorage(storage_);
  calculator.SetLog(log_);
  calculator.SetStudyUID(studyUid);
  const double dose = calculator.Calculate();
  std::unique_ptr<TRepDataset> row = db_->SelectFirst("RadiationExposure", {"dcm20000d"}, {studyUid});
  const bool exists = row != nullptr;
  if (!exists) row = db_->NewDataset("RadiationExposure");
  if (!row) throw Exception("No RADIATIONEXPOSURE row.");
  row->FindItem("dcm20000d")->SetAsString(studyUid);
  row->FindItem("lastupdateofstudy")->SetAsDateTime(calculator.NewestInstanceTime());
  row->FindItem("dcm181030")->SetAsString(calculator.ProtocolNames());
  row->FindItem("doseproduct")->SetAsDouble(dose);
  const bool written =
      exists ? db_->UpdateDataset("RadiationExposure", *row) : db_->InsertDataset("RadiationExposure", *row);
  if (!written) throw Exception("Unable to write the RADIATIONEXPOSURE row of study " + studyUid + ".");
}

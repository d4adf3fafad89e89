// The series preview builder against a real embedded database and a disk
// store: the quiet test under an injected clock, the PREVIEW value of each
// kind of object and outcome, the builder thread (scan, queue, stop), and
// the video path with the real FFmpeg while objects keep being stored.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "archive/SaveDicomData.h"
#include "dicom/data/DicomRegistries.h"
#include "imaging/VideoConverter.h"
#include "platform/ChildProcess.h"
#include "platform/SqlDateTime.h"
#include "services/DBPreviewCreator.h"
#include "services/SecondaryStoreMover.h"
#include "store/DiskFileStore.h"
#include "store/StorageControler.h"
#include "support/TempDir.h"
#include "support/WaitUntil.h"
#include "support/db/DBInterfaceFixture.h"
#include "support/db/SchemaFixture.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kStudy = "1.2.826.0.1.3680043.2.1125.77";

// Day count of 2026-01-01 plus `ms` milliseconds (exact ticks).
double DayCount(std::int64_t ms) {
  return platform::MakeDayCount(platform::CivilToDays(2026, 1, 1), ms * 10);
}

// "2026-01-01 hh:nn:ss.ffff" of 2026-01-01 plus `ticks` of 1/10000 s.
std::string TimestampOfTicks(std::int64_t ticks) {
  char text[40];
  const std::int64_t s = ticks / 10000;
  std::snprintf(text, sizeof text, "2026-01-01 %02d:%02d:%02d.%04d", static_cast<int>(s / 3600),
                static_cast<int>(s / 60 % 60), static_cast<int>(s % 60), static_cast<int>(ticks % 10000));
  return text;
}

// The size of a JPEG file, read by ffprobe.
std::string ProbeSize(const std::string& path) {
  TChildOptions options;
  options.output = TChildStream::Capture();
  const TChildResult probe = TChildProcess::Run(
      {"/usr/bin/ffprobe", "-v", "error", "-show_entries", "stream=width,height", "-of", "csv=p=0:s=x", path},
      std::move(options));
  std::string size = probe.output;
  while (!size.empty() && (size.back() == '\n' || size.back() == 'x')) size.pop_back();
  return size;
}

// A store whose writes of new files always fail.
class TRefusingStorage : public TStorageControler {
 public:
  bool WriteStream(TStream&, const std::string&, std::string&) override { return false; }
};

// Answers a fixed picture, or none, for any video; runs `whileMaking`
// first, while the picture is being made.
class TStubConverter : public TVideoConverter {
 public:
  explicit TStubConverter(bool answer, std::function<void()> whileMaking = {})
      : TVideoConverter("stub"), answer_(answer), whileMaking_(std::move(whileMaking)) {}
  std::unique_ptr<TMemoryStream> CreateThumbnail(const std::string&, const std::string&, int) override {
    if (whileMaking_) whileMaking_();
    return answer_ ? std::make_unique<TMemoryStream>(std::string_view("thumbnail")) : nullptr;
  }

 private:
  bool answer_;
  std::function<void()> whileMaking_;
};

// Sets the process-wide converter for one scope.
class TConverterScope {
 public:
  explicit TConverterScope(TVideoConverter* converter) { SetGlobalVideoConverter(converter); }
  ~TConverterScope() { SetGlobalVideoConverter(nullptr); }
};

class DBPreviewCreatorTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { CreateDicomRegistries(); }

  DBPreviewCreatorTest()
      : storage_(dir_.Path() + "storage/"), secondary_(dir_.Path() + "second/"), input_(dir_.Path() + "in/") {
    fs::create_directories(storage_);
    fs::create_directories(secondary_);
    fs::create_directories(input_);
    for (TStorageControler* controler : {&controler_, static_cast<TStorageControler*>(&refusing_)}) {
      auto store = std::make_unique<TDiskFileStore>();
      store->SetBasePath(storage_);
      store->SetPathID("0001");
      store->PathList().push_back("0001=" + storage_);
      store->PathList().push_back("0002=" + secondary_);
      controler->AddFileStore(std::move(store));
    }
    creator_.SetDB(&db_.DB());
    creator_.SetStorage(&controler_);
    creator_.SetPreviewSize(128);
    creator_.SetQuietPause(1ms);
  }

  // Writes an object of make_preview_fixtures.py and stores it.
  void Store(const std::string& kind, const std::string& series, const std::string& instance,
             TDBInterface* db = nullptr) {
    const std::string path = input_ + instance + ".dcm";
    TChildOptions options;
    options.output = TChildStream::Capture();
    options.errorsToOutput = true;
    const TChildResult made = TChildProcess::Run(
        {"/usr/bin/python3", VR_PREVIEW_FIXTURES, path, kind, series, instance}, std::move(options));
    ASSERT_TRUE(made.Succeeded()) << kind << ": " << made.output;
    TSaveDicomData save(db ? *db : db_.DB(), controler_);
    TFileStream stream(path, TFileMode::OpenRead);
    ASSERT_EQ(save.SaveDicomFileData(stream, "MODALITY").outcome, TStoreOutcome::kStored) << kind;
  }

  std::optional<std::string> Preview(const std::string& series) {
    auto rows = db_.Query("select preview from dicomseries where dcm20000e = '" + series + "'");
    if (rows.empty()) return std::nullopt;
    return rows[0][0];
  }

  // The local path of the series folder.
  std::string SeriesFolder(const std::string& series) {
    return controler_.GetLocalFileName(
        db_.QueryValue("select urlpath from dicomseries where dcm20000e = '" + series + "'"));
  }

  void Sql(const std::vector<std::string>& statements) { schematest::RunStatements(db_.Path(), statements); }

  bool Logged(const std::string& text) { return !db_.Log().Matching(text).empty(); }

  testsupport::TTempDir dir_;
  std::string storage_;
  std::string secondary_;
  std::string input_;
  dbitest::TTestDatabase db_;
  TStorageControler controler_;
  TRefusingStorage refusing_;
  TDBPreviewCreator creator_;
};

TEST_F(DBPreviewCreatorTest, QuietTestReadsTheTwoNewestInstancesInWholeMilliseconds) {
  struct Case {
    const char* name;
    std::vector<std::int64_t> agesInTicks;  // of the instance rows, 1/10000 s before now
    bool quiet;
    std::int64_t singleQuietMs = TDBPreviewCreator::kSingleInstanceQuietMs;
  };
  const Case cases[] = {
      {"no instance row", {}, false},
      {"one row, 5 s old", {50000}, false},
      {"one row, exactly 20 s old", {200000}, false},
      {"one row, 20.0004 s rounds to 20000 ms", {200004}, false},
      {"one row, 20.0005 s rounds to 20001 ms", {200005}, true},
      {"two rows, 5 s old, 2 s apart", {50000, 70000}, false},
      {"two rows, 5 s old, 1 s apart", {50000, 60000}, true},
      {"two rows, 5 s old, 1667 ms apart", {50000, 66670}, false},
      {"two rows, 5 s old, 1666 ms apart", {50000, 66660}, true},
      {"only the two newest count", {50000, 60000, 900000}, true},
      {"rows given out of order", {60000, 50000}, true},
      {"two rows at the same time, just stored", {0, 0}, false},
      {"one row, 2.9 s old, with a quiet time of 3 s", {29000}, false, 3000},
      {"one row, 3.1 s old, with a quiet time of 3 s", {31000}, true, 3000},
  };
  const std::int64_t nowMs = 12 * 3600 * 1000;  // 12:00 on the test day
  creator_.SetUtcClock([&] { return DayCount(nowMs); });
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string series = "1.2.826.0.1.3680043.2.1125.78." + std::to_string(++n);
    std::vector<std::string> inserts;
    int row = 0;
    for (std::int64_t age : c.agesInTicks) {
      // 38 digits of the case, 2 of the row: a 40-character key.
      std::string id = std::to_string(n);
      id.insert(0, 38 - id.size(), '0');
      ++row;
      id += (row < 10 ? "0" : "") + std::to_string(row);
      inserts.push_back("insert into dicominstan (id, lastupdate, dcm20000e) values ('" + id + "', '" +
                        TimestampOfTicks(nowMs * 10 - age) + "', '" + series + "')");
    }
    if (!inserts.empty()) Sql(inserts);
    creator_.SetSingleInstanceQuiet(std::chrono::milliseconds(c.singleQuietMs));
    EXPECT_EQ(creator_.IsSeriesQuiet(series), c.quiet);
  }
}

TEST_F(DBPreviewCreatorTest, PreviewValueForEachKindOfObjectAndOutcome) {
  TStubConverter picturing(true), failing(false);
  auto missing = CreateVideoConverter("/nonexistent/ffmpeg");
  struct Case {
    const char* name;
    const char* kind;
    std::string expected;                  // "<jpg>" for the series UID + ".jpg"
    std::string pictureSize;               // of the file in the series folder; empty: no file
    TStorageControler* storage = nullptr;  // nullptr: the working one
    TVideoConverter* converter = nullptr;
    bool fileLeftBefore = false;
    const char* logged = "";
  };
  const Case cases[] = {
      {"image saved", "ct512", "<jpg>", "128x128"},
      {"wide image fitted", "wide", "<jpg>", "128x32"},
      {"icon at its own size", "icon64", "<jpg>", "64x64"},
      {"structured report", "sr", "SR", ""},
      {"encapsulated PDF", "pdf", "PDF", ""},
      {"damaged pixel data", "damaged", "IMAGE", "", nullptr, nullptr, false,
       "[DBPreviewCreator] Failed to build dicom preview. SeriesUID: "},
      {"unknown SOP class keeps the mark", "unknown", "IMAGE", ""},
      {"save failed, no file", "ct512", "IMAGE", "", &refusing_, nullptr, false,
       "[DBPreviewCreator] Unable to save dicom preview. Path: "},
      {"save failed, file left by an earlier run", "ct512", "<jpg>", "earlier", nullptr, nullptr, true,
       "\" already exists."},
      {"video, converter gives a picture", "video", "<jpg>", "thumbnail", nullptr, &picturing},
      {"video, converter fails", "video", "VIDEO", "", nullptr, &failing, false,
       "[DBPreviewCreator] Failed to build dicom preview. SeriesUID: "},
      {"video, converter program missing", "video", "VIDEO", "", nullptr, missing.get(), false,
       "[DBPreviewCreator] Failed to build dicom preview. SeriesUID: "},
      {"video, no converter", "video", "VIDEO", ""},
  };
  // Every series is quiet at once: its instances are a day old by this clock.
  creator_.SetUtcClock([] { return platform::NowUtcDayCount() + 1.0; });
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    db_.Log().Clear();
    const std::string series = "1.2.826.0.1.3680043.2.1125.79." + std::to_string(++n);
    const std::string jpg = series + ".jpg";
    Store(c.kind, series, series + ".1");
    if (c.fileLeftBefore) testsupport::WriteFile(SeriesFolder(series) + jpg, "earlier");
    creator_.SetStorage(c.storage ? c.storage : &controler_);
    TConverterScope scope(c.converter);
    creator_.HandleSeries(series);

    EXPECT_EQ(Preview(series), c.expected == "<jpg>" ? jpg : c.expected);
    const std::string file = SeriesFolder(series) + jpg;
    if (c.pictureSize.empty()) {
      EXPECT_FALSE(fs::exists(file));
    } else if (c.pictureSize == "earlier" || c.pictureSize == "thumbnail") {
      EXPECT_EQ(testsupport::ReadFile(file), c.pictureSize);
    } else {
      EXPECT_EQ(ProbeSize(file), c.pictureSize);
    }
    if (*c.logged) {
      EXPECT_TRUE(Logged(c.logged));
    }
  }
}

TEST_F(DBPreviewCreatorTest, APictureLandsBesideItsSeriesWhenTheSeriesMovesWhileItIsMade) {
  dbitest::AddStoragePathRow(db_.DB(), "0001", storage_, "prim");
  dbitest::AddStoragePathRow(db_.DB(), "0002", secondary_, "second");
  TSecondaryStoreMover mover;
  mover.SetDB(&db_.DB());
  mover.SetStorage(&controler_);
  ASSERT_TRUE(mover.LoadPaths());
  const std::string video = "1.2.826.0.1.3680043.2.1125.83.1";
  Store("video", video, video + ".1");
  const std::string oldFolder = SeriesFolder(video);
  bool moved = false;
  // The mover takes the series to the secondary path while its picture is
  // being made.
  TStubConverter converter(true, [&] {
    moved =
        mover.MoveSeries(db_.QueryValue("select id from dicomseries where dcm20000e = '" + video + "'"),
                         db_.QueryValue("select urlpath from dicomseries where dcm20000e = '" + video + "'"));
  });
  TConverterScope scope(&converter);
  creator_.SetUtcClock([] { return platform::NowUtcDayCount() + 1.0; });
  creator_.HandleSeries(video);

  ASSERT_TRUE(moved);
  EXPECT_EQ(db_.QueryValue("select pathid from dicomseries where dcm20000e = '" + video + "'"), "0002");
  EXPECT_EQ(Preview(video), video + ".jpg");
  // Beside its series, where the readers look for it (the series folder
  // followed by the PREVIEW value), and nothing left at the old place.
  const std::string url =
      db_.QueryValue("select urlpath || preview from dicomseries where dcm20000e = '" + video + "'");
  EXPECT_EQ(controler_.GetLocalFileName(url).rfind(secondary_, 0), 0u) << url;
  std::unique_ptr<TStream> picture = controler_.OpenFile(url);
  ASSERT_TRUE(picture) << url;
  EXPECT_EQ(picture->GetSize(), 9);
  EXPECT_FALSE(fs::exists(oldFolder));
}

TEST_F(DBPreviewCreatorTest, SeriesWithoutInstancesOrRowsAfterItsThirtyTests) {
  Sql(
      {"insert into dicomseries (id, lastupdate, dcm20000e, urlpath) values "
       "('0000000000000000000000000000000000000091', current_timestamp, '1.2.826.0.1.3680043.2.1125.80.1', "
       "'0001:x/')"});
  creator_.HandleSeries("1.2.826.0.1.3680043.2.1125.80.1");
  EXPECT_EQ(Preview("1.2.826.0.1.3680043.2.1125.80.1"), "IMAGE");
  // No series row: nothing is written anywhere.
  creator_.HandleSeries("1.2.826.0.1.3680043.2.1125.80.2");
  EXPECT_EQ(Preview("1.2.826.0.1.3680043.2.1125.80.2"), std::nullopt);
  EXPECT_EQ(db_.QueryValue("select count(*) from dicomseries"), "1");
}

TEST_F(DBPreviewCreatorTest, ThreadScansOnItsFirstWakeBuildsQueuedSeriesAndStopsPromptly) {
  creator_.SetUtcClock([] { return platform::NowUtcDayCount() + 1.0 / 86400 * 30; });
  // Stored before the start: one of the last day without preview, one
  // whose preview is known, one older than a day.
  const std::string fresh = "1.2.826.0.1.3680043.2.1125.81.1";
  const std::string known = "1.2.826.0.1.3680043.2.1125.81.2";
  const std::string old = "1.2.826.0.1.3680043.2.1125.81.3";
  for (const auto& s : {fresh, known, old}) Store("sr", s, s + ".1");
  Sql({"update dicomseries set preview = null",
       "update dicomseries set preview = 'PDF' where dcm20000e = '" + known + "'",
       "update dicomseries set lastupdate = dateadd(-3 day to current_timestamp) where dcm20000e = '" + old +
           "'"});
  creator_.Resume();
  EXPECT_TRUE(testsupport::WaitUntil([&] { return Preview(fresh) == "SR"; }));
  EXPECT_EQ(Preview(known), "PDF");
  EXPECT_EQ(Preview(old), "<null>");

  // Queued UIDs are built in order, one after another; an empty UID only
  // wakes the thread; the same UID queued twice is built twice.
  const std::string later = "1.2.826.0.1.3680043.2.1125.81.4";
  Store("pdf", later, later + ".1");
  creator_.AddSeries("");
  creator_.AddSeries(later);
  creator_.AddSeries(later);
  EXPECT_TRUE(testsupport::WaitUntil([&] { return Preview(later) == "PDF" && creator_.QueuedCount() == 0; }));

  const auto before = std::chrono::steady_clock::now();
  creator_.Stop();
  EXPECT_LT(std::chrono::steady_clock::now() - before, 3s);
}

TEST_F(DBPreviewCreatorTest, VideoThumbnailWhileObjectsAreStoredOnNewConnections) {
  // FFmpeg behind a script that says when it runs and waits for the test.
  const std::string started = dir_.Path() + "started";
  const std::string proceed = dir_.Path() + "proceed";
  const std::string script = dir_.Path() + "slow-ffmpeg";
  testsupport::WriteFile(script, "#!/bin/sh\ntouch '" + started + "'\nwhile [ ! -e '" + proceed +
                                     "' ]; do sleep 0.05; done\nexec /usr/bin/ffmpeg \"$@\"\n");
  fs::permissions(script, fs::perms::owner_all);
  auto converter = CreateVideoConverter(script);
  TConverterScope scope(converter.get());
  creator_.SetUtcClock([] { return platform::NowUtcDayCount() + 1.0; });
  const std::string video = "1.2.826.0.1.3680043.2.1125.82.1";
  Store("video", video, video + ".1");

  std::thread builder([&] { creator_.HandleSeries(video); });
  ASSERT_TRUE(testsupport::WaitUntil([&] { return fs::exists(started); }));
  {
    // A database object of its own makes new connections while the child
    // lives.
    auto fresh = dbitest::OpenDatabase(db_.Path(), nullptr);
    Store("ct512", "1.2.826.0.1.3680043.2.1125.82.2", "1.2.826.0.1.3680043.2.1125.82.2.1", fresh.get());
    Store("sr", "1.2.826.0.1.3680043.2.1125.82.3", "1.2.826.0.1.3680043.2.1125.82.3.1", fresh.get());
  }
  testsupport::WriteFile(proceed, "");
  builder.join();
  EXPECT_EQ(db_.QueryValue("select count(*) from dicominstan"), "3");
  EXPECT_EQ(Preview(video), video + ".jpg");
  EXPECT_EQ(ProbeSize(SeriesFolder(video) + video + ".jpg"), "128x96");
}

}  // namespace

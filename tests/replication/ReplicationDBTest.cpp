// The replication front on a server without peers: row stamps, local tries
// with their log lines and pauses, tombstones, failure counting, and
// parallel stores into one study.
#include <gtest/gtest.h>

#include <cctype>
#include <mutex>
#include <thread>

#include "db/DicomServerDB.h"
#include "host/Log.h"
#include "platform/SqlConnection.h"
#include "platform/SqlDateTime.h"
#include "replication/ReplicationDB.h"
#include "support/Background.h"
#include "support/TempDir.h"

namespace {

// Keeps every line instead of writing it anywhere.
class TMemoryLog : public TBufferedEventLog {
 public:
  // The parallel test logs from several threads at once, so appending takes the lock. The text is
  // copied into a string because a string_view does not own its characters.
  void Log(TEventType type, std::string_view message) override {
    std::scoped_lock lock(lock_);
    lines_.emplace_back(type, std::string(message));
  }
  // Returns a copy made under the lock, so callers can walk the result while other threads keep
  // logging.
  std::vector<std::pair<TEventType, std::string>> Lines() const {
    std::scoped_lock lock(lock_);
    return lines_;
  }
  // Reads through Lines() and must not take lock_ itself: std::mutex is not recursive. The match
  // is a plain substring search, so "Local insert of dataset failed" finds both the numbered tries
  // and the closing error, while adding " (" finds the tries alone.
  std::vector<std::pair<TEventType, std::string>> Matching(std::string_view text) const {
    std::vector<std::pair<TEventType, std::string>> found;
    for (const auto& line : Lines()) {
      if (line.second.find(text) != std::string::npos) found.push_back(line);
    }
    return found;
  }

 private:
  mutable std::mutex lock_;
  std::vector<std::pair<TEventType, std::string>> lines_;
};

// Gives each test a newly created database in its own temporary directory. Tests write through
// front_ and use local_ to look at, or change, the same database without going through the front.
class ReplicationDBTest : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = dir_.Path() + "server.fdb";
    TSqlConnection::CreateDatabase("", path_, "SYSDBA", "");
    auto database = std::make_unique<TDicomServerDB>();
    // The raw pointer has to be taken before the move below, which leaves database null. front_
    // owns the object from then on, so local_ must not be deleted here.
    local_ = database.get();
    front_ = std::make_unique<TReplicationDB>(std::move(database));
    front_->SetDatabase(path_);
    front_->SetUser("SYSDBA");
    front_->SetLogger(&log_);
    // Stands in for the real pause: it records the length and returns at once, so retries cost no
    // time. The hook runs after the push, so it sees its own pause already counted in sleeps_.
    front_->SetSleep([this](std::chrono::milliseconds pause) {
      sleeps_.push_back(static_cast<int>(pause.count()));
      if (onSleep_) onSleep_();
    });
  }

  // Needs an active front, since NewDataset returns null before that. Item 0 is the row ID; an
  // empty one makes the insert generate it.
  std::unique_ptr<TRepDataset> NewRole(const std::string& id, const std::string& name) {
    auto row = front_->NewDataset("roles");
    row->GetItem(0).SetAsString(id);
    row->FindItem("name")->SetAsString(name);
    return row;
  }

  // Declared ahead of front_ and therefore destroyed after it, as is log_, which front_ refers to
  // by pointer.
  testsupport::TTempDir dir_;
  std::string path_;
  TMemoryLog log_;
  TDicomServerDB* local_ = nullptr;
  std::unique_ptr<TReplicationDB> front_;
  std::vector<int> sleeps_;
  std::function<void()> onSleep_;
};

// An empty text passes too, so the caller checks the length separately.
bool IsUpperHex(const std::string& text) {
  for (char c : text) {
    if (!std::isdigit(static_cast<unsigned char>(c)) && (c < 'A' || c > 'F')) return false;
  }
  return true;
}

TEST_F(ReplicationDBTest, InsertStampsTheRow) {
  EXPECT_EQ(front_->NewDataset("roles"), nullptr) << "inactive";
  front_->SetActive(true);

  auto row = NewRole("", "Readers");
  ASSERT_TRUE(front_->InsertDataset("roles", *row));
  const std::string id = row->GetItem(0).GetAsString();
  EXPECT_EQ(id.size(), 40u);
  EXPECT_TRUE(IsUpperHex(id)) << id;
  // The stamp is counted in days, so 2.0 / 86400 allows a difference of two seconds.
  EXPECT_NEAR(row->GetItem(2).GetAsDateTime(), platform::NowUtcDayCount(), 2.0 / 86400) << "UTC";
  // Recalculating on a clone leaves the row's own hash in place for comparison. Equality shows
  // that the hash was taken over the final values, including the ID the insert filled in.
  auto copy = row->Clone();
  copy->CalcHash();
  EXPECT_EQ(row->GetItem(1).GetAsString(), copy->GetItem(1).GetAsString());

  // Stored as stamped: the row read back has the same hash.
  auto stored = local_->GetDatasetByID("ROLES", id);
  ASSERT_NE(stored, nullptr);
  EXPECT_EQ(stored->GetItem(1).GetAsString(), row->GetItem(1).GetAsString());
  // Saved first because CalcHash overwrites item 1.
  const std::string storedHash = stored->GetItem(1).GetAsString();
  stored->CalcHash();
  EXPECT_EQ(stored->GetItem(1).GetAsString(), storedHash);

  // A 40-character ID is kept; any other is replaced.
  const std::string fixed(40, 'A');
  auto kept = NewRole(fixed, "Kept");
  ASSERT_TRUE(front_->InsertDataset("ROLES", *kept));
  EXPECT_EQ(kept->GetItem(0).GetAsString(), fixed);
  auto shortId = NewRole("SHORT", "Replaced");
  ASSERT_TRUE(front_->InsertDataset("Roles", *shortId));
  EXPECT_NE(shortId->GetItem(0).GetAsString(), "SHORT");
  EXPECT_EQ(shortId->GetItem(0).GetAsString().size(), 40u);
  EXPECT_TRUE(sleeps_.empty()) << "no pause without a failed try";
  EXPECT_EQ(front_->FailureCount(), 0);
}

TEST_F(ReplicationDBTest, FailingInsertIsTriedFiveTimesThenReported) {
  front_->SetActive(true);
  const std::string id(40, 'B');
  auto first = NewRole(id, "First");
  ASSERT_TRUE(front_->InsertDataset("roles", *first));
  // A 40-character ID is kept as given, so every try meets the same conflict with the first row.
  auto duplicate = NewRole(id, "Second");
  EXPECT_FALSE(front_->InsertDataset("roles", *duplicate));

  auto tries = log_.Matching("Local insert of dataset failed (");
  ASSERT_EQ(tries.size(), 5u);
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(tries[i].first, etInfo);
    // rfind with position 0 can match only at the start, so a result of 0 means the line begins
    // with this prefix. Tries are numbered from 0 to 4.
    EXPECT_EQ(
        tries[i].second.rfind(
            "[ReplicationDB] Local insert of dataset failed (" + std::to_string(i) + "). Error message: ", 0),
        0u)
        << tries[i].second;
    EXPECT_NE(tries[i].second.find(". Table: ROLES."), std::string::npos) << tries[i].second;
  }
  // The pause after try i is i * 100 ms, and the last failing try is followed by one as well.
  EXPECT_EQ(sleeps_, (std::vector<int>{0, 100, 200, 300, 400}));
  auto final = log_.Matching("Local insert of dataset failed. Error message: ");
  ASSERT_EQ(final.size(), 1u);
  EXPECT_EQ(final[0].first, etError);
  EXPECT_NE(final[0].second.find(". Table: ROLES. Dataset: "), std::string::npos) << final[0].second;
  EXPECT_NE(final[0].second.find("Second"), std::string::npos);
}

TEST_F(ReplicationDBTest, InsertThatSucceedsOnItsThirdTry) {
  front_->SetActive(true);
  const std::string id(40, 'C');
  auto first = NewRole(id, "First");
  ASSERT_TRUE(front_->InsertDataset("roles", *first));
  // The conflicting row goes away during the second pause.
  onSleep_ = [&] {
    // Two recorded pauses mean tries 0 and 1 have failed. Deleting the row now lets try 2 succeed,
    // which adds no further pause.
    if (sleeps_.size() == 2) {
      std::string error;
      ASSERT_TRUE(local_->DeleteDataset("ROLES", id, error, true)) << error;
    }
  };
  auto second = NewRole(id, "Second");
  EXPECT_TRUE(front_->InsertDataset("roles", *second));
  EXPECT_EQ(log_.Matching("Local insert of dataset failed (").size(), 2u);
  EXPECT_EQ(sleeps_, (std::vector<int>{0, 100}));
}

TEST_F(ReplicationDBTest, UpdateMovesTheStampAndMissingRowsFail) {
  front_->SetActive(true);
  auto row = NewRole("", "Before");
  ASSERT_TRUE(front_->InsertDataset("roles", *row));
  const std::string id = row->GetItem(0).GetAsString();
  // Copied before the update, which writes a new hash into the same row object.
  const std::string oldHash = row->GetItem(1).GetAsString();
  row->FindItem("name")->SetAsString("After");
  ASSERT_TRUE(front_->UpdateDataset("roles", *row));
  EXPECT_EQ(row->GetItem(0).GetAsString(), id);
  EXPECT_NE(row->GetItem(1).GetAsString(), oldHash);
  auto stored = local_->GetDatasetByID("ROLES", id);
  EXPECT_EQ(stored->FindItem("name")->GetAsString(), "After");
  EXPECT_EQ(stored->GetItem(1).GetAsString(), row->GetItem(1).GetAsString());

  // No stored row has this ID. An update that finds nothing to change is a failure and goes
  // through the same five tries as an insert.
  row->GetItem(0).SetAsString(std::string(40, 'D'));
  EXPECT_FALSE(front_->UpdateDataset("roles", *row));
  EXPECT_EQ(log_.Matching("Local update of dataset failed (").size(), 5u);
  EXPECT_EQ(log_.Matching("Local update of dataset failed. Error message: ").size(), 1u);
}

TEST_F(ReplicationDBTest, DeleteRecordsTheDeletion) {
  front_->SetActive(true);
  auto study = front_->NewDataset("study");
  ASSERT_TRUE(front_->InsertDataset("study", *study));
  const std::string id = study->GetItem(0).GetAsString();
  ASSERT_TRUE(front_->DeleteDataset("study", id));
  // The deletion is recorded under the upper-case table name, although the caller passed "study".
  auto tombstones = local_->SelectWhere("SYS_REP_DELETE", {"deltable", "delid"}, {"STUDY", id}, 10, "");
  EXPECT_EQ(tombstones->GetCount(), 1);

  // The row is already gone, so a repeated delete reports failure.
  EXPECT_FALSE(front_->DeleteDataset("study", id));
  auto failed = log_.Matching("Local delete of dataset failed. Error message: ");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].first, etError);
  EXPECT_NE(failed[0].second.find(". Table: STUDY. ID: " + id), std::string::npos) << failed[0].second;
}

TEST_F(ReplicationDBTest, WithoutPeersRequiredAcknowledgementsCountAsFailures) {
  front_->SetSecureCommitCount(0);
  EXPECT_EQ(front_->SecureCommitCount(), 1) << "values below 1 are ignored";
  // With no peers a second acknowledgement can't arrive, so each push fails even though the local
  // write succeeds.
  front_->SetSecureCommitCount(2);
  front_->SetBind("127.0.0.1");
  front_->SetPort(std::to_string(testsupport::FreePort()));
  front_->SetActive(true);

  // Each row is stored here: the write answers true, and only the push is
  // counted as failed.
  for (int i = 1; i <= 11; ++i) {
    auto row = NewRole("", "Role " + std::to_string(i));
    EXPECT_TRUE(front_->InsertDataset("roles", *row)) << i;
    EXPECT_EQ(front_->FailureCount(), i);
    // The new database already holds three roles, so the count runs from 4 after the first insert
    // to 14 after the eleventh.
    EXPECT_EQ(local_->CountRows("ROLES"), 3 + i) << "the local row stays";
  }
  // The spelling "Failture" is part of the logged text and has to match it exactly.
  auto failures = log_.Matching("Replication failed to insert dataset. Failture Count: ");
  ASSERT_EQ(failures.size(), 11u);
  EXPECT_EQ(failures.back().first, etWarning);
  EXPECT_EQ(failures.back().second,
            "[ReplicationDB] Replication failed to insert dataset. Failture Count: 11");

  // The eleventh failure was still attempted and counted; with the count at 11, this twelfth
  // insert skips replication. It still stores the row and returns true, and the count stays put.
  auto row = NewRole("", "Skipped");
  EXPECT_TRUE(front_->InsertDataset("roles", *row));
  EXPECT_EQ(log_.Matching("Skipping replication, Max failture count reached.").size(), 1u);
  EXPECT_EQ(front_->FailureCount(), 11);
}

TEST_F(ReplicationDBTest, ParallelStoresIntoOneStudyKeepExactCounts) {
  front_->SetActive(true);
  // Called from four threads at once; each call builds its own row, and only front_ is shared.
  auto insert = [&](const std::string& table, std::vector<std::pair<std::string, std::string>> values) {
    auto row = front_->NewDataset(table);
    for (const auto& [column, value] : values) row->FindItem(column)->SetAsString(value);
    return front_->InsertDataset(table, *row);
  };
  auto patient = front_->NewDataset("patients");
  ASSERT_TRUE(front_->InsertDataset("patients", *patient));
  const std::string patientId = patient->GetItem(0).GetAsString();
  // Parents go in first: the study points to the patient's generated ID, each series to the
  // study's dcm20000d, and each instance below to its series' dcm20000e.
  ASSERT_TRUE(insert("study", {{"serverpatid", patientId}, {"dcm20000d", "1.2.3"}}));
  ASSERT_TRUE(insert("dicomseries", {{"dcm20000d", "1.2.3"}, {"dcm20000e", "1.2.3.1"}}));
  ASSERT_TRUE(insert("dicomseries", {{"dcm20000d", "1.2.3"}, {"dcm20000e", "1.2.3.2"}}));

  std::atomic<int> failed{0};
  auto store = [&](const std::string& series) {
    for (int i = 0; i < 50; ++i) {
      // Both threads of a series produce the same dcm080018 values, such as 1.2.3.1.0, yet their
      // rows don't collide because each gets its own generated ID. Every one of them counts
      // towards the totals.
      if (!insert("dicominstan", {{"dcm20000e", series}, {"dcm080018", series + "." + std::to_string(i)}})) {
        ++failed;
      }
    }
  };
  // Four stores at once, as from four associations, two per series.
  std::vector<std::thread> threads;
  for (const char* series : {"1.2.3.1", "1.2.3.2", "1.2.3.1", "1.2.3.2"}) threads.emplace_back(store, series);
  // The threads use insert and failed by reference, so they must end before either goes out of
  // scope and before the results are read.
  for (auto& thread : threads) thread.join();

  EXPECT_EQ(failed.load(), 0);
  // Without the " (" this also rules out a conflict that a later try would have hidden.
  EXPECT_TRUE(log_.Matching("Local insert of dataset failed").empty());
  auto counts = local_->OpenSQL(
      "select st.DCM201208, p.DCM201204, st.DCM201206 from STUDY st join PATIENTS p on p.ID = st.SERVERPATID",
      {}, 1);
  ASSERT_EQ(counts->GetCount(), 1);
  // Four threads times 50 inserts give 200 for both the study and the patient. The 2 is the number
  // of series inserted above. The test never sets these columns itself, so a lost parallel update
  // would show here.
  EXPECT_EQ(counts->GetItem(0).GetItem(0).GetAsInteger(), 200);
  EXPECT_EQ(counts->GetItem(0).GetItem(1).GetAsInteger(), 200);
  EXPECT_EQ(counts->GetItem(0).GetItem(2).GetAsInteger(), 2);
}

}  // namespace

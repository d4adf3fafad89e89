/*
 * Fills the test database and supplies a handler type that records its deliveries instead of
 * sending them. AddNode and AddRoute write real rows, while MakeRow only builds one for a test to
 * pass on. The recording handler gathers rows of one series through AddData, and Fire gives each
 * receiver a worker that appends a line to the shared TDeliveries or reports a failure.
 */
#include "NotifierTestSupport.h"

#include <gtest/gtest.h>

namespace notifiertest {

std::string AddNode(dbitest::TTestDatabase& db, const std::string& login, const std::string& aeTitle,
                    const std::string& ipAddress, const std::string& port,
                    const std::vector<std::string>& notifications, const std::string& userType, int authType,
                    bool useTLS) {
  TUserDetails user;
  user.LoginName = login;
  user.Password = "secret-" + login;
  user.AETitle = aeTitle;
  user.IPAddress = ipAddress;
  user.IPPort = port;
  user.UseTLS = useTLS;
  user.UserType = userType;
  user.DicomAuthType = authType;
  user.Status = 1;
  EXPECT_TRUE(db.DB().AddUser(user, notifications, {}));
  // The ID is read back by login name, so each login may be used only once per database.
  return db.QueryValue("select id from users where loginname = '" + login + "'");
}

std::string AddRoute(dbitest::TTestDatabase& db, const std::string& partyID, const std::string& rule,
                     bool active) {
  auto row = db.DB().NewDataset("routing");
  row->FindItem("name")->SetAsString("route");
  row->FindItem("receiver")->SetAsString(partyID);
  row->FindItem("status")->SetAsString(active ? "t" : "f");
  row->FindItem("rule")->SetAsString(rule);
  EXPECT_TRUE(db.DB().InsertDataset("routing", *row));
  return row->GetItem(0).GetAsString();
}

std::unique_ptr<TRepDataset> MakeRow(dbitest::TTestDatabase& db, const std::string& table,
                                     const std::vector<std::pair<std::string, std::string>>& columns) {
  auto row = db.DB().NewDataset(table);
  for (const auto& [name, value] : columns) {
    TRepDataItem* item = row->FindItem(name);
    // A misspelt column is reported by name and skipped, so the test fails without dereferencing
    // null.
    EXPECT_NE(item, nullptr) << name;
    if (item) item->SetAsString(value);
  }
  return row;
}

namespace {

class TRecordingWorker : public TEventHandlerWorkerThread {
 public:
  TRecordingWorker(TDeliveries* deliveries, std::string line)
      : deliveries_(deliveries), line_(std::move(line)) {}
  std::string_view ClassName() const override { return "TRecordingWorker"; }

 protected:
  void DoWork() override {
    // Port "0" stands for a party that cannot be reached: the worker returns before it records
    // anything.
    if (Receiver().IPPort == "0") {
      SetStatus(wsNoConnection, "Unable to connect. Receiver: " + Receiver().GetDescription());
      return;
    }
    // Workers of several receivers share one list, so each line is added under its lock.
    std::scoped_lock lock(deliveries_->lock);
    deliveries_->lines.push_back(Receiver().ID + " " + line_);
    SetStatus(wsDelivered);
  }

 private:
  // Not owned; it must outlive the workers.
  TDeliveries* deliveries_;
  std::string line_;
};

// A missing column and an unset one both read as an empty string.
std::string Column(const TBaseDataset& row, std::string_view name) {
  const TRepDataItem* item = row.FindItem(name);
  return item && item->IsSet() ? item->GetAsString() : std::string();
}

}  // namespace

TRecordingHandler::TRecordingHandler(TDeliveries* deliveries, bool fireRaises)
    : deliveries_(deliveries), fireRaises_(fireRaises) {
  name_ = "Recorder";
  transactionIDs_ = {"TEST-1"};
  transactionNames_ = {"Test delivery"};
  triggerTables_ = {"dicominstan"};
  watchedTables_ = {"DICOMINSTAN"};
  changeKinds_ = kChangeInsert;
}

std::shared_ptr<TCustomEventHandler> TRecordingHandler::Create() const {
  // The new job shares the delivery list and the raise flag but starts with no series and a row
  // count of 0.
  return std::make_shared<TRecordingHandler>(deliveries_, fireRaises_);
}

void TRecordingHandler::Fire() {
  // Thrown before any worker exists, so nothing is recorded.
  if (fireRaises_) throw ENotifyException("the recorder cannot send");
  std::vector<std::unique_ptr<TEventHandlerWorkerThread>> workers;
  for (const auto& receiver : receivers_) {
    // The text is fixed when the job fires: three rows of series SE1 give "SE1 3", before which
    // the worker puts the receiver's ID.
    auto worker = std::make_unique<TRecordingWorker>(deliveries_, series_ + " " + std::to_string(rows_));
    worker->SetReceiver(receiver.get());
    workers.push_back(std::move(worker));
  }
  StartWorkers(std::move(workers));
}

bool TRecordingHandler::HasData(const TBaseDataset& row) const { return Column(row, "dcm20000e") == series_; }

std::string TRecordingHandler::MergeKey(const TBaseDataset& row) const { return Column(row, "dcm20000e"); }

std::string TRecordingHandler::GetTransactionID(const TBaseDataset& /*row*/) { return "TEST-1"; }

// Every call counts, even for a row seen before, and moves the due time: rows at 0 and 4 seconds
// make the job due at 14.
void TRecordingHandler::AddData(const TBaseDataset& row) {
  series_ = Column(row, "dcm20000e");
  ++rows_;
  dueTime_ = Now() + 10.0 / 86400.0;
}

}  // namespace notifiertest

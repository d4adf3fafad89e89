// REST "dicomsend" against the real server: parties and nodes inserted
// while it is stopped, a study stored with storescu, jobs started and
// followed with curl, storescp and a dcmjs-dimse peer receiving, the
// access rows read with isql-fb after the stop.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "InstanceProcess.h"
#include "db/DBInterface.h"
#include "platform/IDGenerator.h"
#include "support/Background.h"
#include "support/NodePeers.h"
#include "support/Shell.h"
#include "support/SmtpSink.h"
#include "support/WaitUntil.h"
#include "support/db/DBInterfaceFixture.h"

namespace {

namespace fs = std::filesystem;
using testsupport::ReadFile;
using testsupport::Shell;
using testsupport::TRun;
using testsupport::WriteFile;

constexpr const char* kModalityRole = "CD013EE6C0516B687FA0A414E3799F7DA8AD4A33";
constexpr const char* kStudy = "1.2.826.0.1.3680043.2.1125.57.41";
constexpr const char* kSeriesA = "1.2.826.0.1.3680043.2.1125.57.41.1";
constexpr const char* kSeriesB = "1.2.826.0.1.3680043.2.1125.57.41.2";

struct THttp {
  int code = 0;
  std::string body;
  bool Has(const std::string& text) const { return body.find(text) != std::string::npos; }
};

// The data set of a Part 10 file as dcmdump prints it, without the meta
// header (which each writer fills with its own names).
std::string DatasetDump(const std::string& file) {
  TRun run = Shell("dcmdump -q +L '" + file + "'");
  std::string out;
  std::size_t start = 0;
  while (start < run.output.size()) {
    std::size_t end = run.output.find('\n', start);
    if (end == std::string::npos) end = run.output.size();
    const std::string line = run.output.substr(start, end - start);
    if (line.rfind("(0002,", 0) != 0 && line.rfind("#", 0) != 0 && !line.empty()) out += line + "\n";
    start = end + 1;
  }
  return out;
}

std::vector<std::string> Files(const std::string& folder) {
  std::vector<std::string> files;
  if (!fs::exists(folder)) return files;
  for (const auto& entry : fs::recursive_directory_iterator(folder)) {
    if (entry.is_regular_file() && entry.file_size() > 0) files.push_back(entry.path().string());
  }
  std::sort(files.begin(), files.end());
  return files;
}

/// One server with a web and a DICOM instance, a study of series A (three
/// CT objects) and B (one), and these parties (password "pw-" + login):
///   sender  web_access, web_forward, pacs_fullread
///   plain   web_access, pacs_fullread (no web_forward)
///   ruled   web_access, web_forward and a rule that admits series B only
class DicomSendProcess : public servertest::TInstanceProcess {
 protected:
  void SetUp() override {
    if (!fs::exists(VIDERIVOZA_EXE)) GTEST_SKIP() << "the server is not built";
    if (Shell("which storescu storescp dcmdump isql-fb curl").status != 0)
      GTEST_SKIP() << "tools are missing";
    webPort_ = testsupport::FreePort();
    dicomPort_ = testsupport::FreePort();
    rxPort_ = testsupport::FreePort();
    base_ = "http://127.0.0.1:" + std::to_string(webPort_) + "/rest/";
    WriteConfig("<Web><Server0 Bind=\"127.0.0.1\" Port=\"" + std::to_string(webPort_) +
                "\"/></Web><Dicom AETitle=\"ARCHIVE\"><Server0 Bind=\"127.0.0.1\" Port=\"" +
                std::to_string(dicomPort_) + "\"/></Dicom>");
    certificate_ = testsupport::MakeTestCertificate(dir_.Path() + "certs/");
    environment_ = {"SSL_CERT_FILE=" + certificate_.certFile};
    Start(environment_);
    Stop();
    {
      CreateGlobalIDGenerator();
      auto db = dbitest::OpenDatabase(data_ + "rorivavore.vav", nullptr);
      TUserDetails modality;
      modality.AETitle = "MOD";
      modality.IPAddress = "127.0.0.1";
      modality.RoleID = kModalityRole;
      modality.UserType = "DICOMModality";
      modality.Status = 1;
      EXPECT_TRUE(db->AddUser(modality, {}, {}));
      users_["sender"] =
          servertest::AddWebUser(*db, "sender", {"web_access", "web_forward", "pacs_fullread"});
      users_["plain"] = servertest::AddWebUser(*db, "plain", {"web_access", "pacs_fullread"});
      users_["ruled"] = servertest::AddWebUser(*db, "ruled", {"web_access", "web_forward"},
                                               {std::string("se.dcm20000E = '") + kSeriesB + "'"});
      nodes_["RX"] = AddNode(*db, "RX", rxPort_, 0, false);
      nodes_["DEAF"] = AddNode(*db, "DEAF", testsupport::FreePort(), 0, false);
      db->SetConnected(false);
    }
    Start(environment_);
    std::vector<std::string> files;
    for (const char* n : {"1", "2", "3"})
      files.push_back(servertest::WriteCTObject(dir_.Path() + "in/", n, kSeriesA, kStudy));
    files.push_back(servertest::WriteCTObject(dir_.Path() + "in/", "4", kSeriesB, kStudy));
    TRun store = servertest::StoreSCU(dicomPort_, "-aet MOD -aec ARCHIVE", files);
    ASSERT_EQ(store.status, 0) << store.output;
    ASSERT_EQ(servertest::ReportedStored({store}).size(), 4u) << store.output;
    for (const char* user : {"sender", "plain", "ruled"}) Login(user);
  }

  static std::string AddNode(TDBInterface& db, const std::string& login, int port, int authType, bool tls) {
    TUserDetails node;
    node.LoginName = login;
    node.Password = "node-pw";
    node.AETitle = login;
    node.IPAddress = "127.0.0.1";
    node.IPPort = std::to_string(port);
    node.UseTLS = tls;
    node.UserType = "DICOMModality";
    node.DicomAuthType = authType;
    node.Status = 1;
    EXPECT_TRUE(db.AddUser(node, {}, {}));
    std::unique_ptr<TBaseDataList> rows = db.OpenSQL("select id from users where loginname = :1", {login}, 1);
    return rows->GetCount() > 0 ? rows->GetItem(0).GetItem(0).GetAsString() : std::string();
  }

  THttp Curl(const std::string& args, const std::string& path) {
    const std::string body = dir_.Path() + "body.txt";
    TRun run = Shell("curl -s -o " + body + " -w '%{http_code}' " + args + " '" + base_ + path + "'");
    THttp answer;
    answer.code = std::atoi(run.output.c_str());
    answer.body = ReadFile(body);
    return answer;
  }

  THttp Get(const std::string& user, const std::string& path) {
    return Curl("-b zevodaduvadu=" + sessions_[user], path);
  }

  THttp Post(const std::string& user, const std::string& body, const std::string& method = "POST") {
    WriteFile(dir_.Path() + "request.txt", body);
    return Curl("-b zevodaduvadu=" + sessions_[user] + " -X " + method +
                    " -H 'Content-Type: application/json' --data-binary @" + dir_.Path() + "request.txt",
                "json/dicomsend");
  }

  void Login(const std::string& user) {
    THttp answer = Curl("", "json/login?loginname=" + user + "&passwd=pw-" + user);
    std::smatch m;
    std::regex_search(answer.body, m, std::regex("\"zevodaduvadu\"\\s*:\\s*\"([0-9A-F]{40})\""));
    sessions_[user] = m.size() > 1 ? m[1].str() : std::string();
    ASSERT_FALSE(sessions_[user].empty()) << answer.body;
  }

  static std::string Body(const std::string& receiver, const std::vector<std::string>& instances,
                          const std::vector<std::string>& series) {
    auto list = [](const std::vector<std::string>& uids) {
      std::string text;
      for (const auto& uid : uids) text += (text.empty() ? "\"" : ",\"") + uid + "\"";
      return "[" + text + "]";
    };
    return "{\"dataset\":{\"receiver\":\"" + receiver + "\",\"instanceuids\":" + list(instances) +
           ",\"seriesuids\":" + list(series) + "}}";
  }

  // The job's ID from a 201 answer.
  std::string Started(const THttp& answer) {
    EXPECT_EQ(answer.code, 201) << answer.body;
    std::smatch m;
    std::regex_search(answer.body, m, std::regex("\"id\":\"([^\"]*)\""));
    return m.size() > 1 ? m[1].str() : std::string();
  }

  // Polls the job's status until its progress is 100; the distinct
  // progress figures seen on the way go to `seen`.
  std::string FinalText(const std::string& user, const std::string& id, std::vector<int>* seen = nullptr) {
    std::string text;
    EXPECT_TRUE(testsupport::WaitUntil(
        [&] {
          THttp status = Get(user, "json/dicomsend/" + id);
          std::smatch m;
          if (!std::regex_search(status.body, m, std::regex(R"re("sendstatus":"(.*)","progress":(\d+))re")))
            return false;
          const int progress = std::stoi(m[2].str());
          if (seen != nullptr && (seen->empty() || seen->back() != progress)) seen->push_back(progress);
          // The text as the JSON string carries it, unescaped.
          text.clear();
          const std::string raw = m[1].str();
          for (std::size_t i = 0; i < raw.size(); ++i)
            text += raw[i] == '\\' && i + 1 < raw.size() ? raw[++i] : raw[i];
          return progress == 100;
        },
        std::chrono::seconds(60)));
    return text;
  }

  std::string base_;
  int webPort_ = 0;
  int dicomPort_ = 0;
  int rxPort_ = 0;
  testsupport::TTestCertificate certificate_;
  std::vector<std::string> environment_;
  std::map<std::string, std::string> users_;
  std::map<std::string, std::string> sessions_;
  std::map<std::string, std::string> nodes_;
};

TEST_F(DicomSendProcess, SendsASeriesAndKeepsItsStatusForAMinute) {
  const std::string rx = dir_.Path() + "rx/";
  fs::create_directories(rx);
  testsupport::TBackground storescp("storescp -od " + rx + " -aet RX " + std::to_string(rxPort_),
                                    dir_.Path() + "rx.log");
  ASSERT_TRUE(testsupport::WaitForListener(rxPort_));

  const std::string id = Started(Post("sender", Body(nodes_["RX"], {}, {kSeriesA})));
  EXPECT_TRUE(std::regex_match(id, std::regex("^[0-9A-F]{8}(-[0-9A-F]{4}){3}-[0-9A-F]{12}$"))) << id;
  std::vector<int> seen;
  EXPECT_EQ(FinalText("sender", id, &seen), "Success: All instances sent.");
  const std::vector<int> order = {0, 1, 0, 33, 66, 99, 100};
  std::size_t at = 0;
  for (int figure : seen) {
    while (at < order.size() && order[at] != figure) ++at;
    EXPECT_LT(at, order.size()) << "unexpected progress " << figure;
  }

  // The received data sets are the stored ones.
  const std::vector<std::string> received = Files(rx);
  ASSERT_EQ(received.size(), 3u);
  std::vector<std::string> receivedDumps, storedDumps;
  for (const auto& f : received) receivedDumps.push_back(DatasetDump(f));
  for (const std::string& file : Files(dir_.Path() + "storage/")) {
    const std::string dump = DatasetDump(file);
    if (dump.find(std::string("[") + kSeriesA + "]") != std::string::npos) storedDumps.push_back(dump);
  }
  ASSERT_EQ(storedDumps.size(), 3u);
  std::sort(receivedDumps.begin(), receivedDumps.end());
  std::sort(storedDumps.begin(), storedDumps.end());
  EXPECT_EQ(receivedDumps, storedDumps);

  // The final status stays for about a minute, then the name is unknown.
  EXPECT_TRUE(Get("sender", "json/dicomsend/" + id).Has("Success: All instances sent."));
  const auto finished = std::chrono::steady_clock::now();
  EXPECT_TRUE(testsupport::WaitUntil(
      [&] {
        return Get("sender", "json/dicomsend/" + id)
            .Has("Unable to find status for email with ID " + id + ".");
      },
      std::chrono::seconds(90)));
  EXPECT_GE(std::chrono::steady_clock::now() - finished, std::chrono::seconds(50));
  EXPECT_TRUE(Get("sender", "json/dicomsend/" + id).Has("\"progress\":0"));

  Stop();
  TRun rows = Sql("select module || '/' || submodule || '/' || accesstype from accesslist where userid = '" +
                  nodes_["RX"] + "';");
  EXPECT_NE(rows.output.find("dicom/websend/3"), std::string::npos) << rows.output;
}

TEST_F(DicomSendProcess, RightsBodiesRulesAndFailures) {
  {
    SCOPED_TRACE("no web_forward");
    for (const char* method : {"POST", "PUT"}) {
      THttp answer = Post("plain", Body(nodes_["RX"], {}, {kSeriesA}), method);
      EXPECT_EQ(answer.code, 401);
      EXPECT_TRUE(answer.Has("\"stat\":\"fail\"") && answer.Has("Missing user right: web_forward."))
          << answer.body;
    }
    EXPECT_EQ(Get("plain", "json/dicomsend/receivers").code, 401);
    EXPECT_EQ(Get("plain", "json/dicomsend/1234").code, 401);
  }
  {
    SCOPED_TRACE("not JSON");
    THttp answer = Post("sender", "{\"dataset\":");
    EXPECT_EQ(answer.code, 500);
    EXPECT_TRUE(answer.Has("parse error")) << answer.body;
  }
  {
    SCOPED_TRACE("access rules");
    EXPECT_EQ(FinalText("ruled", Started(Post("ruled", Body(nodes_["RX"], {}, {kSeriesA})))),
              "No instances to send!.");
    EXPECT_EQ(
        FinalText("ruled", Started(Post("ruled", Body(nodes_["RX"], {servertest::ObjectUID("1")}, {})))),
        "No instances to send!.");
  }
  {
    SCOPED_TRACE("nobody listens");
    EXPECT_EQ(
        FinalText("sender", Started(Post("sender", Body(nodes_["DEAF"], {}, {kSeriesA})))),
        "Unable to connect or send data. Receiver: \"Loginname: DEAF, AETitle: DEAF, IP Address: 127.0.0.1, "
        "ID: " +
            nodes_["DEAF"] + ".\". Status message: Failure - Unable to process.");
  }
  if (testsupport::EnsureNodePeers()) {
    SCOPED_TRACE("duplicates");
    testsupport::TBackground peer(
        "node " + testsupport::NodePeersDir() + "store-status-scp.js " + std::to_string(rxPort_) + " 0111",
        dir_.Path() + "dup.log");
    ASSERT_TRUE(peer.WaitForOutput("LISTENING"));
    EXPECT_EQ(FinalText("sender", Started(Post("sender", Body(nodes_["RX"], {}, {kSeriesA})))),
              "Success: All instances sent.");
  }
}

TEST_F(DicomSendProcess, TLSReceiversAndIdentities) {
  Stop();
  {
    auto db = dbitest::OpenDatabase(data_ + "rorivavore.vav", nullptr);
    nodes_["SECURE"] = AddNode(*db, "SECURE", rxPort_, 2, true);
    nodes_["NAMED"] = AddNode(*db, "NAMED", rxPort_, 2, false);
    db->SetConnected(false);
  }
  Start(environment_);
  for (const char* user : {"sender"}) Login(user);
  {
    SCOPED_TRACE("usetls t");
    const std::string rx = dir_.Path() + "secure/";
    fs::create_directories(rx);
    testsupport::TBackground storescp("storescp +tls " + certificate_.keyFile + " " + certificate_.certFile +
                                          " -ic -od " + rx + " -aet SECURE " + std::to_string(rxPort_),
                                      dir_.Path() + "secure.log");
    ASSERT_TRUE(testsupport::WaitForListener(rxPort_));
    EXPECT_EQ(FinalText("sender", Started(Post("sender", Body(nodes_["SECURE"], {}, {kSeriesA})))),
              "Success: All instances sent.");
    EXPECT_EQ(Files(rx).size(), 3u);
  }
  {
    SCOPED_TRACE("passcode without TLS");
    const std::string rx = dir_.Path() + "named/";
    fs::create_directories(rx);
    testsupport::TBackground storescp("storescp -d -od " + rx + " -aet NAMED " + std::to_string(rxPort_),
                                      dir_.Path() + "named.log");
    ASSERT_TRUE(testsupport::WaitForListener(rxPort_));
    EXPECT_EQ(FinalText("sender", Started(Post("sender", Body(nodes_["NAMED"], {}, {kSeriesB})))),
              "Success: All instances sent.");
    EXPECT_EQ(Files(rx).size(), 1u);
    EXPECT_TRUE(
        WaitForLog("[RESTJSONSend] Receiver Loginname: NAMED, AETitle: NAMED, IP Address: 127.0.0.1, ID: " +
                   nodes_["NAMED"] + ". has no TLS: its user name is sent without passcode."))
        << Log();
    const std::string log = storescp.Output();
    EXPECT_NE(log.find("Authentication mode 1: Username"), std::string::npos) << log;
    EXPECT_NE(log.find("Username: [NAMED]"), std::string::npos) << log;
    EXPECT_EQ(log.find("Authentication mode 2"), std::string::npos) << log;
  }
}

}  // namespace

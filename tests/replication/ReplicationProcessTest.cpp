// Three server processes that replicate with each other over TLS: objects
// stored on two of them reach all three, also when the third is killed
// midway and comes back, and the five tables of the archive end equal in the
// three database files; a fourth server with a certificate of another CA
// gets nothing. Two servers answer a patient merged on one of them alike,
// by findscu and by QIDO-RS through curl.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "db/DBInterface.h"
#include "support/PeerCertificate.h"
#include "support/Shell.h"
#include "support/TempDir.h"
#include "support/WaitUntil.h"
#include "support/db/StoredSeriesFixture.h"
#include "support/process/InstanceProcess.h"

namespace {

using namespace std::chrono_literals;

// The right pacs_fullread.
constexpr const char* kFullRead = "84ACED1685D9683A0E57DF474363DD15989B7BD7";

const std::vector<std::string> kTables = {"PATIENTS", "STUDY", "DICOMSERIES", "DICOMINSTAN",
                                          "SYS_REP_DELETE"};

// The TLS files of a server: the CA it trusts, its certificate and key.
struct TTlsFiles {
  std::string CAFile;
  std::string CertificateFile;
  std::string KeyFile;
};

struct TReplicaProcess {
  TReplicaProcess(std::string address, std::vector<std::string> peers, TTlsFiles tls)
      : Address(std::move(address)), Peers(std::move(peers)), Tls(std::move(tls)) {}

  std::string Address;
  std::vector<std::string> Peers;
  TTlsFiles Tls;
  // The comparison of every table runs this often.
  std::string MaintenanceMinutes = "1";
  // A server made from a copy of this one's (stopped) database, else from
  // a database of its own.
  const TReplicaProcess* CopyOf = nullptr;
  // MOD may query (C-FIND) as well as store.
  bool ModalityFinds = false;
  // Non-empty: a web listener too, and this web user (password "pw-" and
  // the name), an administrator with full PACS read. Servers that replicate
  // from databases of their own name theirs apart.
  std::string WebUser;
  int DicomPort = 0;
  int WebPort = 0;
  servertest::TServerInstance Instance;

  void Configure() {
    std::string peers;
    for (const std::string& peer : Peers) peers += peer + ":6598;";
    // Without TLS files the peers speak plain TCP.
    const std::string ssl = Tls.CAFile.empty()
                                ? std::string()
                                : "<SSL Enable=\"true\" CAFile=\"" + Tls.CAFile + "\" CertificateFile=\"" +
                                      Tls.CertificateFile + "\" PrivateKeyFile=\"" + Tls.KeyFile + "\"/>";
    std::vector<int*> ports{&DicomPort};
    if (!WebUser.empty()) ports.push_back(&WebPort);
    Instance.ListenOn(ports, [this, peers, ssl] {
      const std::string web = !WebUser.empty() ? "<Web><Server0 Bind=\"127.0.0.1\" Port=\"" +
                                                     std::to_string(WebPort) + "\"/></Web>"
                                               : "";
      Instance.WriteConfig(web + "<Dicom AETitle=\"ARCHIVE\"><Server0 Bind=\"127.0.0.1\" Port=\"" +
                           std::to_string(DicomPort) + "\"/></Dicom><DB><Replication Bind=\"" + Address +
                           "\" Port=\"6598\" SecureCommitCount=\"2\" MaintenanceInterval=\"" +
                           MaintenanceMinutes + "\" Peers=\"" + peers + "\">" + ssl + "</Replication></DB>");
    });
    if (CopyOf != nullptr) {
      std::filesystem::copy_file(CopyOf->Instance.data_ + "rorivavore.vav",
                                 Instance.data_ + "rorivavore.vav");
      return;
    }
    std::unique_ptr<TDBInterface> db = Instance.NewDatabase();
    ASSERT_TRUE(db->AddUser(servertest::ModalityNode("MOD"), {}, {}));
    if (ModalityFinds) {
      auto relation = db->NewDataset("relrolesrights");
      relation->FindItem("roleid")->SetAsString(servertest::ModalityNode("MOD").RoleID);
      relation->FindItem("rightid")->SetAsString(kFullRead);
      ASSERT_TRUE(db->InsertDataset("relrolesrights", *relation));
    }
    if (!WebUser.empty())
      servertest::AddWebUser(*db, WebUser, {"web_access", "admin_isadmin", "pacs_fullread"});
    db->SetConnected(false);
  }

  std::string Base() const { return "http://127.0.0.1:" + std::to_string(WebPort); }

  std::string Dump() const {
    std::string statements;
    for (const std::string& table : kTables)
      statements += "select 'ROW=" + table + "/' || id || '/' || hash from " + table + " order by id;\n";
    return Instance.Sql(statements).output;
  }
};

// The objects `first` .. `last` - 1 of one patient (UIDs below `digit`),
// written into `folder`.
std::vector<std::string> Objects(const std::string& folder, const std::string& digit, int first, int last) {
  std::vector<std::string> files;
  for (int n = first; n < last; ++n) {
    files.push_back(servertest::WriteCTObject(folder, digit + "." + std::to_string(n),
                                              "1.2.3.77." + digit + ".1", "1.2.3.77." + digit, "P" + digit));
  }
  return files;
}

bool Stored(const testsupport::TRun& run) { return run.status == 0; }

// TABLE/ID -> HASH of a dump's rows.
std::map<std::string, std::string> Rows(const std::string& dump) {
  std::map<std::string, std::string> rows;
  std::istringstream lines(dump);
  for (std::string line; std::getline(lines, line);) {
    const std::size_t start = line.find("ROW=");
    if (start == std::string::npos) continue;
    std::string row = line.substr(start + 4);
    row.erase(row.find_last_not_of(" \r") + 1);
    const std::size_t cut = row.rfind('/');
    if (cut != std::string::npos) rows[row.substr(0, cut)] = row.substr(cut + 1);
  }
  return rows;
}

// Only the rows that differ: "TABLE/ID: hash on one, hash on other" ("-"
// where a server lacks the row); empty when the dumps hold the same rows.
std::string RowDifferences(const std::string& one, const std::string& other) {
  const std::map<std::string, std::string> left = Rows(one);
  const std::map<std::string, std::string> right = Rows(other);
  std::string text;
  auto note = [&](const std::string& key) {
    const auto l = left.find(key);
    const auto r = right.find(key);
    const std::string lh = l == left.end() ? "-" : l->second;
    const std::string rh = r == right.end() ? "-" : r->second;
    if (lh != rh) text += key + ": " + lh + " " + rh + "\n";
  };
  for (const auto& [key, hash] : left) note(key);
  for (const auto& [key, hash] : right)
    if (!left.count(key)) note(key);
  return text;
}

// Milliseconds of a log line's stamp ("[2026-12-15 01:27:33.299 Debug]"),
// -1 for a line without one.
std::int64_t StampMs(const std::string& line) {
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0, ms = 0;
  const std::size_t open = line.find('[');
  if (open == std::string::npos || std::sscanf(line.c_str() + open + 1, "%d-%d-%d %d:%d:%d.%d", &year, &month,
                                               &day, &hour, &minute, &second, &ms) != 7)
    return -1;
  const auto days = std::chrono::sys_days(std::chrono::year(year) / month / day).time_since_epoch().count();
  return ((static_cast<std::int64_t>(days) * 24 + hour) * 60 + minute) * 60000 + second * 1000 + ms;
}

// One comparison run of a server, read from its log: when it began and
// last wrote, what it found for the archive's tables, and whether it saw
// them all equal with every request answered.
struct TComparison {
  std::int64_t Start = 0;
  std::int64_t End = 0;
  std::string Found;  // "PATIENTS 0, STUDY 2, ..."
  std::size_t EqualTables = 0;
  bool Trouble = false;
  bool Clean() const { return !Trouble && EqualTables == kTables.size(); }
};

std::vector<TComparison> Comparisons(const std::string& log) {
  std::vector<TComparison> runs;
  std::string table;
  auto archiveTable = [](const std::string& name) {
    return std::find(kTables.begin(), kTables.end(), name) != kTables.end();
  };
  std::istringstream lines(log);
  for (std::string line; std::getline(lines, line);) {
    if (line.find("[DBRepCommunication]") == std::string::npos) continue;
    const std::int64_t at = StampMs(line);
    // Each run compares the deletion records first.
    const std::string begins = "Test for unequal DB hash nodes for table: \"";
    const std::size_t named = line.find(begins);
    if (named != std::string::npos) {
      table = line.substr(named + begins.size());
      table = table.substr(0, table.find('"'));
      if (table == "SYS_REP_DELETE") runs.push_back({at, at, "", 0, false});
    }
    if (runs.empty()) continue;
    TComparison& run = runs.back();
    // The lines of the comparison itself, not the pings between runs.
    if (line.find("Compare") != std::string::npos || line.find("differnces") != std::string::npos ||
        line.find("HashNode") != std::string::npos)
      run.End = at;
    if (!archiveTable(table)) continue;
    const std::size_t found = line.find("CompareDatabase - Found ");
    if (found != std::string::npos) {
      const int count = std::atoi(line.c_str() + found + 24);
      run.Found += (run.Found.empty() ? "" : ", ") + table + " " + std::to_string(count);
      if (count == 0)
        ++run.EqualTables;
      else
        run.Trouble = true;
    }
    if (line.find("Failed") != std::string::npos || line.find("Exception") != std::string::npos)
      run.Trouble = true;
  }
  return runs;
}

// Rows that a comparison fetches land after its last log line; one that
// began this much later sees them.
constexpr std::int64_t kLandingMs = 5000;

// True when each server ran a comparison that found the archive's tables
// equal and began after the last change anywhere: `changedAt`, or the end
// of the last comparison that found a difference (and fetched or deleted
// rows) or failed to ask. Each such comparison found its server equal to
// one peer, and three servers that each equal another are all equal. A
// comparison that found 0 tells nothing about a peer that changes after it:
// the one that came back may still fetch rows from the third server.
bool Settled(const std::vector<std::string>& logs, std::int64_t changedAt) {
  std::int64_t last = changedAt;
  for (const std::string& log : logs)
    for (const TComparison& run : Comparisons(log))
      if (run.Trouble) last = std::max(last, run.End);
  for (const std::string& log : logs) {
    const std::vector<TComparison> runs = Comparisons(log);
    if (std::none_of(runs.begin(), runs.end(),
                     [&](const TComparison& run) { return run.Clean() && run.Start > last + kLandingMs; }))
      return false;
  }
  return true;
}

// The most peers a server's log ever counted as active.
int MostActivePeers(const std::string& log) {
  int most = 0;
  const std::string text = "Known nodes after PingAll (passive, active): (";
  for (std::size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) {
    const std::size_t comma = log.find(", ", at + text.size());
    if (comma != std::string::npos) most = std::max(most, std::atoi(log.c_str() + comma + 2));
  }
  return most;
}

// When a server's last start was activated, from its log.
std::int64_t ActivatedAt(const std::string& log) {
  const std::size_t at = log.rfind("Server successfully activated.");
  if (at == std::string::npos) return 0;
  const std::size_t begin = log.rfind('\n', at);
  return StampMs(log.substr(begin == std::string::npos ? 0 : begin + 1, at));
}

// Per patient, study and series of a stopped server: the relation counts
// its row carries and the rows the counting triggers count,
// "P <patient ID>: 1/1/2 rows 1/1/2".
std::vector<std::string> CountLines(const servertest::TServerInstance& instance) {
  const std::string output =
      instance
          .Sql(
              "select 'CNT=P ' || p.dcm100020 || ': ' || coalesce(p.dcm201200, 0) || '/' || "
              "coalesce(p.dcm201202, 0) "
              "|| '/' || coalesce(p.dcm201204, 0) || ' rows ' || "
              "(select count(*) from study st where st.serverpatid = p.id) || '/' || "
              "(select count(*) from dicomseries se join study st on st.dcm20000d = se.dcm20000d "
              " where st.serverpatid = p.id) || '/' || "
              "(select count(*) from dicominstan i join dicomseries se on se.dcm20000e = i.dcm20000e "
              " join study st on st.dcm20000d = se.dcm20000d where st.serverpatid = p.id) from patients p "
              "union all select 'CNT=S ' || st.dcm20000d || ': ' || coalesce(st.dcm201206, 0) || '/' || "
              "coalesce(st.dcm201208, 0) || ' rows ' || "
              "(select count(*) from dicomseries se where se.dcm20000d = st.dcm20000d) || '/' || "
              "(select count(*) from dicominstan i join dicomseries se on se.dcm20000e = i.dcm20000e "
              " where se.dcm20000d = st.dcm20000d) from study st "
              "union all select 'CNT=E ' || se.dcm20000e || ': ' || coalesce(se.dcm201209, 0) || ' rows ' || "
              "(select count(*) from dicominstan i where i.dcm20000e = se.dcm20000e) from dicomseries se "
              "order by 1;\n")
          .output;
  std::vector<std::string> lines;
  std::istringstream in(output);
  for (std::string line; std::getline(in, line);) {
    const std::size_t start = line.find("CNT=");
    if (start == std::string::npos) continue;
    line = line.substr(start + 4);
    line.erase(line.find_last_not_of(" \r") + 1);
    lines.push_back(line);
  }
  return lines;
}

std::string Joined(const std::vector<std::string>& lines) {
  std::string text;
  for (const std::string& line : lines) text += line + "\n";
  return text;
}

// The lines whose counts differ from their rows.
std::string Miscounted(const std::vector<std::string>& lines) {
  std::string text;
  for (const std::string& line : lines) {
    const std::size_t colon = line.find(": ");
    const std::size_t rows = line.find(" rows ");
    if (colon == std::string::npos || rows == std::string::npos ||
        line.substr(colon + 2, rows - colon - 2) != line.substr(rows + 6))
      text += line + "\n";
  }
  return text;
}

// The comparisons of a log, one line each, for a failure message.
std::string ComparisonText(const std::string& log) {
  std::string text;
  for (const TComparison& run : Comparisons(log)) {
    const std::int64_t second = run.Start / 1000 % 86400;
    char stamp[16];
    std::snprintf(stamp, sizeof(stamp), "%02d:%02d:%02d", static_cast<int>(second / 3600),
                  static_cast<int>(second / 60 % 60), static_cast<int>(second % 60));
    text += std::string("  ") + stamp + (run.Trouble ? " (trouble) " : " ") + run.Found + "\n";
  }
  return text;
}

// True when the server's C-FIND answers the study.
bool Finds(const TReplicaProcess& server, const std::string& study) {
  const testsupport::TRun find = testsupport::Shell(
      "findscu -v -S -aet MOD -aec ARCHIVE -k QueryRetrieveLevel=STUDY -k StudyInstanceUID=" + study +
      " 127.0.0.1 " + std::to_string(server.DicomPort));
  return find.status == 0 && servertest::Count(find.output, "(Pending)") == 1;
}

// The studies a findscu or QIDO-RS answer names, sorted, each as
// "<study UID> <Patient ID> <Other Patient IDs>".
using TAnswers = std::vector<std::string>;

// What C-FIND answers at STUDY level for the Patient ID key `id`.
TAnswers FoundByCFind(const TReplicaProcess& server, const std::string& id) {
  const testsupport::TRun find = testsupport::Shell(
      "findscu -v -S -aet MOD -aec ARCHIVE -k QueryRetrieveLevel=STUDY -k StudyInstanceUID -k PatientID=" +
      id + " -k 0010,1000 127.0.0.1 " + std::to_string(server.DicomPort));
  EXPECT_NE(find.output.find("Final Find Response (Success)"), std::string::npos) << find.output;
  TAnswers answers;
  static const std::regex value(R"(\((0010,0020|0010,1000|0020,000d)\) (?:LO|UI) \[([^\]]*)\])");
  std::size_t at = find.output.find("(Pending)");
  while (at != std::string::npos) {
    const std::size_t next = find.output.find("(Pending)", at + 1);
    const std::string block =
        find.output.substr(at, next == std::string::npos ? std::string::npos : next - at);
    std::map<std::string, std::string> values;
    for (auto it = std::sregex_iterator(block.begin(), block.end(), value); it != std::sregex_iterator();
         ++it) {
      std::string text = (*it)[2].str();
      // An odd-length UID shows its padding byte.
      text.erase(text.find_last_not_of(std::string(" \0", 2)) + 1);
      values[(*it)[1].str()] = text;
    }
    answers.push_back(values["0020,000d"] + " " + values["0010,0020"] + " " + values["0010,1000"]);
    at = next;
  }
  std::sort(answers.begin(), answers.end());
  return answers;
}

// Reads a DICOM JSON array on its standard input and prints one line per
// object as FoundByCFind's answers.
constexpr const char* kQidoReader = R"PY(
import json, sys
def text(o, tag):
    return '\\'.join(str(v) for v in o.get(tag, {}).get('Value', []))
for o in json.load(sys.stdin):
    print('ANSWER=' + ' '.join([text(o, '0020000D'), text(o, '00100020'), text(o, '00101000')]))
)PY";

// What QIDO-RS answers for studies of the Patient ID `id`, asked by curl in
// a REST session of the server's web user.
TAnswers FoundByQido(const TReplicaProcess& server, const std::string& id) {
  const std::string folder = server.Instance.dir_.Path();
  const testsupport::TRun login =
      testsupport::Shell("curl -s '" + server.Base() + "/rest/json/login?loginname=" + server.WebUser +
                         "&passwd=pw-" + server.WebUser + "'");
  std::smatch session;
  EXPECT_TRUE(
      std::regex_search(login.output, session, std::regex("\"zevodaduvadu\"\\s*:\\s*\"([0-9A-F]{40})\"")))
      << login.output;
  testsupport::WriteFile(folder + "qido.py", kQidoReader);
  const testsupport::TRun qido = testsupport::Shell(
      "curl -s -f -b zevodaduvadu=" + (session.size() > 1 ? session[1].str() : std::string()) + " '" +
      server.Base() + "/rest/json/pacs/rs/studies?PatientID=" + id +
      "&includefield=00101000' | /usr/bin/python3 " + folder + "qido.py");
  EXPECT_EQ(qido.status, 0) << qido.output;
  TAnswers answers;
  std::istringstream lines(qido.output);
  for (std::string line; std::getline(lines, line);)
    if (line.rfind("ANSWER=", 0) == 0) answers.push_back(line.substr(7));
  std::sort(answers.begin(), answers.end());
  return answers;
}

}  // namespace

// Over TLS, with the group's certificates signed by one test CA. A fourth
// server D, which the three name as a peer and which names them, presents a
// certificate of another CA: it receives no row, neither pushed nor by a
// comparison, and none of the three ever counts it as active.
TEST(ReplicationProcessTest, ThreeServersEndEqual) {
  if (!std::filesystem::exists(VIDERIVOZA_EXE)) GTEST_SKIP() << "the server is not built";
  testsupport::TTempDir certificates;
  const std::string group = certificates.Path() + "group/";
  const std::string other = certificates.Path() + "other/";
  std::filesystem::create_directories(group);
  std::filesystem::create_directories(other);
  const testsupport::TRun made =
      testsupport::MakePeerCertificate(group, "ReplicationCA", {"127.0.0.2", "127.0.0.3", "127.0.0.4"});
  ASSERT_EQ(made.status, 0) << made.output;
  const testsupport::TRun madeOther = testsupport::MakePeerCertificate(other, "OtherCA", {"127.0.0.5"});
  ASSERT_EQ(madeOther.status, 0) << madeOther.output;
  const TTlsFiles groupFiles{group + "ca.pem", group + "peer.pem", group + "peer.key"};
  // D trusts the group's CA but has a certificate of its own CA.
  const TTlsFiles otherFiles{group + "ca.pem", other + "peer.pem", other + "peer.key"};

  TReplicaProcess a{"127.0.0.2", {"127.0.0.3", "127.0.0.4", "127.0.0.5"}, groupFiles};
  TReplicaProcess b{"127.0.0.3", {"127.0.0.2", "127.0.0.4", "127.0.0.5"}, groupFiles};
  TReplicaProcess c{"127.0.0.4", {"127.0.0.2", "127.0.0.3", "127.0.0.5"}, groupFiles};
  TReplicaProcess d{"127.0.0.5", {"127.0.0.2", "127.0.0.3", "127.0.0.4"}, otherFiles};
  for (TReplicaProcess* server : {&d, &a, &b, &c}) {
    server->Configure();
    ASSERT_NO_FATAL_FAILURE(server->Instance.Start());
  }
  const std::string folder = a.Instance.dir_.Path() + "in/";
  const std::vector<std::string> onA = Objects(folder, "1", 0, 60);
  const std::vector<std::string> onC = Objects(folder, "2", 0, 60);
  auto half = [](const std::vector<std::string>& files, bool second) {
    return second ? std::vector<std::string>(files.begin() + 30, files.end())
                  : std::vector<std::string>(files.begin(), files.begin() + 30);
  };
  ASSERT_TRUE(Stored(servertest::StoreSCU(a.DicomPort, "-aet MOD -aec ARCHIVE", half(onA, false))));
  ASSERT_TRUE(Stored(servertest::StoreSCU(c.DicomPort, "-aet MOD -aec ARCHIVE", half(onC, false))));
  b.Instance.Kill();
  ASSERT_TRUE(Stored(servertest::StoreSCU(a.DicomPort, "-aet MOD -aec ARCHIVE", half(onA, true))));
  ASSERT_TRUE(Stored(servertest::StoreSCU(c.DicomPort, "-aet MOD -aec ARCHIVE", half(onC, true))));
  ASSERT_NO_FATAL_FAILURE(b.Instance.Start());

  auto logs = [&] { return std::vector<std::string>{a.Instance.Log(), b.Instance.Log(), c.Instance.Log()}; };
  const std::int64_t restarted = ActivatedAt(b.Instance.Log());
  EXPECT_TRUE(
      testsupport::WaitUntil([&] { return Settled(logs(), restarted); }, 8min, testsupport::kProgramPoll))
      << "comparisons of A:\n"
      << ComparisonText(a.Instance.Log()) << "B:\n"
      << ComparisonText(b.Instance.Log()) << "C:\n"
      << ComparisonText(c.Instance.Log());
  for (TReplicaProcess* server : {&a, &b, &c, &d}) server->Instance.Stop();

  const std::string dumpA = a.Dump();
  EXPECT_EQ(servertest::Count(dumpA, "ROW="), 2u * (1 + 1 + 1 + 60)) << dumpA;
  const std::string dumpB = b.Dump();
  const std::string dumpC = c.Dump();
  EXPECT_EQ(RowDifferences(dumpA, dumpB), "") << "rows: A B";
  EXPECT_EQ(RowDifferences(dumpA, dumpC), "") << "rows: A C";
  if (HasFailure()) {
    for (TReplicaProcess* server : {&a, &b, &c})
      ADD_FAILURE() << "comparisons of " << server->Address << ":\n"
                    << ComparisonText(server->Instance.Log());
  }
  for (TReplicaProcess* server : {&a, &b, &c}) {
    const std::string log = server->Instance.Log();
    EXPECT_NE(log.find("[DBRepCommunication]"), std::string::npos) << server->Address;
    EXPECT_EQ(log.find("[ReplicationDB] Exception"), std::string::npos) << server->Address;
    EXPECT_EQ(log.find("neither encrypted nor authenticated"), std::string::npos) << server->Address;
    EXPECT_LE(MostActivePeers(log), 2) << server->Address << " took D for a peer";
  }
  EXPECT_EQ(servertest::Count(d.Dump(), "ROW="), 0u);
  EXPECT_EQ(MostActivePeers(d.Instance.Log()), 0);
  EXPECT_NE(d.Instance.Log().find("Known nodes after PingAll"), std::string::npos);
}

// Objects of new patients, studies and series stored on A, each over an
// association of its own (side by side) and all over one: B holds their
// rows, and its patient, study and series counts equal A's and the rows.
TEST(ReplicationProcessTest, PeerCountsEqualTheRows) {
  if (!std::filesystem::exists(VIDERIVOZA_EXE)) GTEST_SKIP() << "the server is not built";
  TReplicaProcess a{"127.0.0.2", {"127.0.0.3"}, {}};
  TReplicaProcess b{"127.0.0.3", {"127.0.0.2"}, {}};
  // B first: A's switch-on finds it and pushes to it from the first object.
  for (TReplicaProcess* server : {&b, &a}) {
    server->Configure();
    ASSERT_NO_FATAL_FAILURE(server->Instance.Start());
  }
  const std::string folder = a.Instance.dir_.Path() + "in/";
  struct TCase {
    const char* digit;
    int objects;
    bool ownAssociations;
  };
  std::size_t instances = 0;
  for (const TCase& c :
       {TCase{"3", 2, true}, TCase{"4", 2, false}, TCase{"5", 25, true}, TCase{"6", 25, false}}) {
    SCOPED_TRACE(std::string("patient P") + c.digit);
    const std::vector<std::string> files = Objects(folder, c.digit, 0, c.objects);
    instances += files.size();
    if (!c.ownAssociations) {
      EXPECT_TRUE(Stored(servertest::StoreSCU(a.DicomPort, "-aet MOD -aec ARCHIVE", files)));
      continue;
    }
    std::vector<testsupport::TRun> runs(files.size());
    std::vector<std::thread> senders;
    for (std::size_t i = 0; i < files.size(); ++i) {
      senders.emplace_back(
          [&, i] { runs[i] = servertest::StoreSCU(a.DicomPort, "-aet MOD -aec ARCHIVE", {files[i]}); });
    }
    for (std::thread& sender : senders) sender.join();
    for (const testsupport::TRun& run : runs) EXPECT_TRUE(Stored(run)) << run.output;
  }
  // A's stop commits and pushes what is pending, while B still takes it.
  a.Instance.Stop();
  b.Instance.Stop();

  EXPECT_EQ(RowDifferences(a.Dump(), b.Dump()), "") << "rows: A B";
  const std::vector<std::string> onA = CountLines(a.Instance);
  const std::vector<std::string> onB = CountLines(b.Instance);
  // Four patients, each with one study and one series.
  EXPECT_EQ(onA.size(), 12u) << Joined(onA);
  EXPECT_EQ(Miscounted(onA), "");
  EXPECT_EQ(Miscounted(onB), "");
  EXPECT_EQ(Joined(onB), Joined(onA));
  EXPECT_EQ(servertest::Count(a.Dump(), "ROW=DICOMINSTAN/"), instances);
}

// Two servers that compare their tables only once an hour, B made from a
// copy of A's stopped database: B, started after A, is pushed to within seconds of
// its start; stopped while A takes in studies and started again, it answers
// them within a minute of its start, before any periodic comparison.
TEST(ReplicationProcessTest, APeerThatStartsOrComesBackIsCaughtUpAtOnce) {
  if (!std::filesystem::exists(VIDERIVOZA_EXE)) GTEST_SKIP() << "the server is not built";
  TReplicaProcess a{"127.0.0.2", {"127.0.0.3"}, {}};
  TReplicaProcess b{"127.0.0.3", {"127.0.0.2"}, {}};
  a.MaintenanceMinutes = b.MaintenanceMinutes = "60";
  a.ModalityFinds = true;
  b.CopyOf = &a;
  // B is made as a site makes a new peer: from a copy of A's database once
  // A has run (it records its storage path, which B shares).
  a.Configure();
  ASSERT_NO_FATAL_FAILURE(a.Instance.Start());
  a.Instance.Stop();
  b.Configure();
  ASSERT_NO_FATAL_FAILURE(a.Instance.Start());
  ASSERT_NO_FATAL_FAILURE(b.Instance.Start());
  const std::string folder = a.Instance.dir_.Path() + "in/";

  // B's start pings A, which pings back and counts B as active.
  EXPECT_TRUE(a.Instance.WaitForLog("Catch-up with peer 127.0.0.3:6598 ran", 1, 20s)) << a.Instance.Log();
  EXPECT_TRUE(b.Instance.WaitForLog("Catch-up with peer 127.0.0.2:6598 ran", 1, 20s)) << b.Instance.Log();
  const std::size_t failedPushes = servertest::Count(a.Instance.Log(), "Replication failed");
  ASSERT_TRUE(Stored(servertest::StoreSCU(a.DicomPort, "-aet MOD -aec ARCHIVE", Objects(folder, "7", 0, 2))));
  EXPECT_TRUE(testsupport::WaitUntil([&] { return Finds(b, "1.2.3.77.7"); }, 10s, testsupport::kProgramPoll))
      << "a study stored on A is not found on B";
  EXPECT_EQ(servertest::Count(a.Instance.Log(), "Replication failed"), failedPushes)
      << "pushed, not compared";

  b.Instance.Stop();
  for (const std::string digit : {"8", "9"}) {
    ASSERT_TRUE(
        Stored(servertest::StoreSCU(a.DicomPort, "-aet MOD -aec ARCHIVE", Objects(folder, digit, 0, 3))));
  }
  ASSERT_NO_FATAL_FAILURE(b.Instance.Start());
  EXPECT_TRUE(testsupport::WaitUntil([&] { return Finds(b, "1.2.3.77.8") && Finds(b, "1.2.3.77.9"); }, 60s,
                                     testsupport::kProgramPoll))
      << "B does not answer the studies A took in while it was down\n"
      << b.Instance.Log();
  EXPECT_TRUE(b.Instance.WaitForLog("Catch-up with peer 127.0.0.2:6598 ran", 2, 1s));
  // A counts B as active again (it never went passive, or B's ping made A
  // ping it back) and pushes to it.
  ASSERT_TRUE(Stored(servertest::StoreSCU(a.DicomPort, "-aet MOD -aec ARCHIVE", Objects(folder, "6", 0, 1))));
  EXPECT_TRUE(testsupport::WaitUntil([&] { return Finds(b, "1.2.3.77.6"); }, 10s, testsupport::kProgramPoll))
      << "a study stored on A after B came back is not found on B";
  a.Instance.Stop();
  b.Instance.Stop();
  // Also a change whose push failed while B was up and A did not know yet:
  // A's ping after the failure made B compare with A.
  EXPECT_EQ(RowDifferences(a.Dump(), b.Dump()), "") << "rows: A B";
  for (TReplicaProcess* server : {&a, &b})
    EXPECT_EQ(server->Instance.Log().find("[ReplicationDB] Exception"), std::string::npos) << server->Address;
}

// Two servers: S8DUP1 and S8DUP2 (one name, one birth date, one study
// each) stored on A, then merged by the administrator's Merge dublicated
// Patients page on A. Both servers hold
// the same rows, and both answer the merged patient alike, by either of its
// IDs: under the surviving row's own ID S8DUP2 with S8DUP1 as Other Patient
// ID, by C-FIND and QIDO-RS, also after each was restarted.
TEST(ReplicationProcessTest, BothServersAnswerAMergedPatientAlike) {
  if (!std::filesystem::exists(VIDERIVOZA_EXE)) GTEST_SKIP() << "the server is not built";
  TReplicaProcess a{"127.0.0.2", {"127.0.0.3"}, {}};
  TReplicaProcess b{"127.0.0.3", {"127.0.0.2"}, {}};
  a.MaintenanceMinutes = b.MaintenanceMinutes = "60";
  a.ModalityFinds = b.ModalityFinds = true;
  a.WebUser = "admin-a";
  b.WebUser = "admin-b";
  // B first: A's switch-on finds it and pushes to it from the first object.
  for (TReplicaProcess* server : {&b, &a}) {
    server->Configure();
    ASSERT_NO_FATAL_FAILURE(server->Instance.Start());
  }

  const std::string root = "1.2.826.0.1.3680043.2.1125.98.";
  std::vector<servicestest::TObject> objects;
  for (const std::string n : {"1", "2"}) {
    servicestest::TObject& o = objects.emplace_back();
    o.sop = root + "3." + n;
    o.study = root + "1." + n;
    o.series = root + "2." + n;
    o.patientId = "S8DUP" + n;
    o.patientName = "TWIN^REPLICA";
    o.birthDate = "19600101";
  }
  const std::string folder = a.Instance.dir_.Path() + "in/";
  servicestest::WriteObjects(folder, objects);
  // S8DUP2 in an association of its own, after S8DUP1: the merge keeps the
  // patient updated last.
  for (const servicestest::TObject& o : objects)
    ASSERT_TRUE(
        Stored(servertest::StoreSCU(a.DicomPort, "-aet MOD -aec ARCHIVE", {folder + o.sop + ".dcm"})));
  ASSERT_TRUE(testsupport::WaitUntil([&] { return Finds(b, root + "1.1") && Finds(b, root + "1.2"); }, 30s,
                                     testsupport::kProgramPoll));

  {
    SCOPED_TRACE("the merge on A's page");
    const std::string jar = a.Instance.dir_.Path() + "jar";
    auto page = [&](const std::string& path) {
      return testsupport::Shell("curl -s -g -b " + jar + " -c " + jar + " '" + a.Base() + path + "'").output;
    };
    ASSERT_EQ(testsupport::Shell("curl -s -o /dev/null -w '%{http_code}' -c " + jar +
                                 " --data-urlencode loginname=admin-a --data-urlencode passwd=pw-admin-a " +
                                 a.Base() + "/login/verify")
                  .output,
              "303");
    const std::string token = servertest::PageToken(page("/admin/tools/mergedublicatedpatients"));
    ASSERT_FALSE(token.empty());
    page("/admin/tools/mergedublicatedpatients?a=start&token=" + token);
    std::string status;
    EXPECT_TRUE(testsupport::WaitUntil(
        [&] {
          status = page("/admin/tools/mergedublicatedpatients");
          return status.find("Finished with merging") != std::string::npos;
        },
        60s, testsupport::kProgramPoll))
        << status;
    EXPECT_NE(status.find("Finished with merging of 1 patients."), std::string::npos) << status;
  }

  const TAnswers merged = {root + "1.1 S8DUP2 S8DUP1", root + "1.2 S8DUP2 S8DUP1"};
  // Replication has carried the merge once B answers both studies under
  // one patient.
  EXPECT_TRUE(testsupport::WaitUntil([&] { return FoundByCFind(b, "S8DUP2").size() == 2; }, 30s,
                                     testsupport::kProgramPoll))
      << "B has not taken the merge\n"
      << b.Instance.Log();
  auto answersAlike = [&](const std::string& when) {
    for (TReplicaProcess* server : {&a, &b}) {
      for (const std::string id : {"S8DUP1", "S8DUP2"}) {
        SCOPED_TRACE(when + ", " + server->Address + ", Patient ID " + id);
        EXPECT_EQ(FoundByCFind(*server, id), merged) << "C-FIND";
        EXPECT_EQ(FoundByQido(*server, id), merged) << "QIDO-RS";
      }
    }
  };
  answersAlike("after the merge");

  // Both hold the same patient and archive rows; each answers the same
  // after a restart.
  a.Instance.Stop();
  b.Instance.Stop();
  std::string rows;
  for (const std::string table : {"PATIENTS", "PATIENTIDMAP", "STUDY", "DICOMSERIES", "DICOMINSTAN"})
    rows += "select 'ROW=" + table + "/' || id || '/' || hash from " + table + " order by id;\n";
  EXPECT_EQ(RowDifferences(a.Instance.Sql(rows).output, b.Instance.Sql(rows).output), "") << "rows: A B";
  ASSERT_NO_FATAL_FAILURE(a.Instance.Start());
  ASSERT_NO_FATAL_FAILURE(b.Instance.Start());
  answersAlike("after a restart");
}

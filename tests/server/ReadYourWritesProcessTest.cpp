// The real server answers a C-STORE once the object's file and its redo
// record are on the disk and commits the rows behind the answer. A reader
// must still never miss an object whose answer has arrived: a C-FIND and a
// WADO-URI GET sent the instant each C-STORE response arrives, over one
// and over four storing associations, each find the object.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "RawAssociation.h"
#include "db/DBInterface.h"
#include "dicom/data/DicomRegistries.h"
#include "support/TempDir.h"
#include "support/process/InstanceProcess.h"
#include "web/framework/HttpTestClient.h"

namespace {

using namespace rawdimse;

const std::string kRoot = "1.2.826.0.1.3680043.2.1125.91";

// A reader that missed an object: what each read saw.
struct TMiss {
  std::string uid;
  int findStatus = 0;
  int findMatches = 0;
  std::string wado;
};

// What one sender saw.
struct TSenderRun {
  int stored = 0;
  std::vector<TMiss> misses;
  std::vector<std::string> failures;  // exchanges that broke or were refused
};

class ReadYourWritesProcess : public servertest::TWebInstanceProcess {
 protected:
  void SetUp() override {
    CreateDicomRegistries();
    WriteWebConfig();
    {
      auto db = NewDatabase();
      // One role for the web reader and the DICOM node, which stores over
      // some associations and queries over others.
      servertest::AddWebUser(*db, "reader", {"web_access", "pacs_fullread", "pacs_writeto"});
      auto roles = db->OpenSQL("select id from roles where name = 'role-reader'", {}, 1);
      ASSERT_TRUE(roles && roles->GetCount() == 1);
      TUserDetails node;
      node.AETitle = "RYW";
      node.IPAddress = "127.0.0.1";
      node.RoleID = roles->GetItem(0).GetItem(0).GetAsString();
      node.UserType = "DICOMModality";
      node.DicomAuthType = datDicom;
      node.Status = 1;
      ASSERT_TRUE(db->AddUser(node, {}, {}));
      db->SetConnected(false);
    }
    Start();
    ASSERT_EQ(SignIn("reader"), "303");
    cookie_ = CookieHeader(Jar("reader"));
    ASSERT_FALSE(cookie_.empty());
  }
  void TearDown() override {
    TWebInstanceProcess::TearDown();
    DestroyDicomRegistries();
  }

  // "Cookie: a=b; c=d" from a curl cookie jar.
  static std::string CookieHeader(const std::string& jar) {
    std::istringstream in(testsupport::ReadFile(jar));
    std::string cookies;
    for (std::string line; std::getline(in, line);) {
      if (line.rfind("#HttpOnly_", 0) == 0) line.erase(0, 10);
      if (line.empty() || line[0] == '#') continue;
      std::vector<std::string> fields;
      std::istringstream parts(line);
      for (std::string field; std::getline(parts, field, '\t');) fields.push_back(field);
      if (fields.size() < 7) continue;
      cookies += (cookies.empty() ? "" : "; ") + fields[5] + "=" + fields[6];
    }
    return cookies.empty() ? cookies : "Cookie: " + cookies;
  }

  // One sender: `count` objects of study `study` stored one by one over
  // one association (a new series every ten objects, a new patient and
  // study every fifty); the moment each answer arrives, the object is
  // looked for by a C-FIND on another association and by a WADO-URI GET
  // on one keep-alive connection.
  TSenderRun Send(const std::string& prefix, int count) {
    TSenderRun run;
    TAssociation store(dicomPort_, "RYW", kCTImage);
    TAssociation find(dicomPort_, "RYW", kStudyRootFind);
    if (!store.Ready() || !find.Ready()) {
      run.failures.push_back(prefix + ": no association");
      return run;
    }
    std::unique_ptr<webtest::THttpTestClient> http;
    for (int i = 0; i < count; ++i) {
      TPlace place;
      place.patient = "RYW" + prefix + "-" + std::to_string(i / 50);
      place.study = kRoot + "." + prefix + "." + std::to_string(i / 50 + 1);
      place.series = place.study + "." + std::to_string(i / 10 + 1);
      const std::string uid = place.series + "." + std::to_string(i + 1);
      const int stored = store.Store(uid, CTObject(uid, place));
      if (stored != 0) {
        run.failures.push_back(uid + ": C-STORE answered " + std::to_string(stored));
        continue;
      }
      ++run.stored;
      TMiss seen;
      seen.uid = uid;
      seen.findStatus = find.Find(ImageQuery(uid, place), uid, seen.findMatches);
      if (!http || !http->Connected()) http = std::make_unique<webtest::THttpTestClient>(webPort_);
      const bool sent =
          http->Send("GET /pacs/wado?objectUID=" + uid +
                     "&contentType=application/dicom HTTP/1.1\r\nHost: 127.0.0.1\r\n" + cookie_ + "\r\n\r\n");
      const webtest::THttpAnswer answer = sent ? http->Read() : webtest::THttpAnswer{};
      const bool wadoFound = answer.complete && answer.statusLine.find(" 200 ") != std::string::npos &&
                             answer.body.find(uid) != std::string::npos;
      seen.wado = answer.complete ? answer.statusLine : "no whole answer";
      // An answer that closes its connection (an error page) leaves the
      // next read a new one.
      if (!answer.complete || answer.Header("Connection") == "close") http.reset();
      if (seen.findStatus != 0 || seen.findMatches != 1 || !wadoFound) run.misses.push_back(seen);
    }
    return run;
  }

  // The runs of `senders` concurrent senders of `perSender` objects each.
  std::vector<TSenderRun> SendConcurrently(const std::string& phase, int senders, int perSender) {
    std::vector<TSenderRun> runs(senders);
    std::vector<std::thread> threads;
    for (int s = 0; s < senders; ++s)
      threads.emplace_back([&, s] { runs[s] = Send(phase + std::to_string(s + 1), perSender); });
    for (auto& t : threads) t.join();
    return runs;
  }

  static std::string Describe(const std::vector<TMiss>& misses) {
    std::string text;
    for (std::size_t i = 0; i < misses.size() && i < 10; ++i) {
      const TMiss& m = misses[i];
      text += m.uid + ": C-FIND status " + std::to_string(m.findStatus) + ", " +
              std::to_string(m.findMatches) + " matches; WADO " + m.wado + "\n";
    }
    return text;
  }

  std::string cookie_;
};

// 500 rounds over one storing association, then 500 in all over four at
// once: no C-FIND and no WADO-URI GET misses an object whose C-STORE
// response has arrived.
TEST_F(ReadYourWritesProcess, EveryReadFindsTheObjectTheMomentItsAnswerArrives) {
  struct TCase {
    const char* name;
    int senders;
    int perSender;
  };
  const TCase cases[] = {
      {"one association", 1, 500},
      {"four associations", 4, 125},
  };
  int phase = 0;
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.name);
    const auto started = std::chrono::steady_clock::now();
    const std::vector<TSenderRun> runs = SendConcurrently(std::to_string(++phase), c.senders, c.perSender);
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started)
            .count();
    RecordProperty(std::string("Milliseconds ") + c.name, static_cast<int>(ms));
    int stored = 0;
    for (const TSenderRun& run : runs) {
      stored += run.stored;
      EXPECT_TRUE(run.failures.empty()) << run.failures.front();
      EXPECT_TRUE(run.misses.empty()) << run.misses.size() << " objects missed, the first:\n"
                                      << Describe(run.misses);
    }
    EXPECT_EQ(stored, c.senders * c.perSender);
  }
}

}  // namespace

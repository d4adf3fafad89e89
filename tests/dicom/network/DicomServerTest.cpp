// The service provider against the DCMTK tools: verification, storage
// through the data stream (a large object through its temporary file),
// called-AE checks, pending C-FIND responses and C-GET sub-operations.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "DimseTestSupport.h"
#include "dicom/data/FileDicomDataset.h"
#include "dicom/network/DicomServer.h"
#include "support/TempDir.h"
#include "support/WaitUntil.h"

namespace {

using dimsetest::Shell;
using dimsetest::TRun;

// Any failure of stat counts as absence, and a directory counts as present. The spool check below
// polls this until the path is gone.
bool FileExists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

class DicomServerTest : public ::testing::Test {
 protected:
  // Port "0" lets the system pick a free port, so runs side by side do not collide. The server is
  // left stopped here: each test binds its handlers first and then calls Start.
  void SetUp() override {
    server_.SetBindAddress("127.0.0.1");
    server_.SetPort("0");
    server_.SetAETitle("ARCHIVE");
  }
  void TearDown() override { server_.Stop(); }
  // The real port is known only once the server listens, so it is read back here for the tools'
  // command lines. Start must therefore precede the first Tool call.
  void Start() {
    ASSERT_TRUE(server_.Start());
    port_ = server_.GetListenPort();
  }
  // A DCMTK tool against the server, calling ARCHIVE unless told otherwise.
  TRun Tool(const std::string& tool, const std::string& options, const std::string& files = "") {
    // The time limit turns a hanging tool into a non-zero status instead of a stuck test. Options
    // go before the host and port and file names after them, which is the order the DCMTK tools
    // expect.
    return Shell("timeout 60 " + tool + " -aec ARCHIVE " + options + " 127.0.0.1 " + std::to_string(port_) +
                 " " + files);
  }

  TDicomServer server_;
  int port_ = 0;
  testsupport::TTempDir dir_;
};

TEST_F(DicomServerTest, EchoAndAnnouncedMaximumLength) {
  Start();
  TRun plain = Tool("echoscu", "-v");
  EXPECT_EQ(plain.status, 0) << plain.output;

  // The acceptor announces the requestor's smaller maximum, else its own.
  TRun small = Tool("echoscu", "-d -pdu 8192");
  EXPECT_EQ(small.status, 0) << small.output;
  EXPECT_NE(small.output.find("Their Max PDU Receive Size:  8192"), std::string::npos) << small.output;
  // 65536 is above the server's own maximum, so 16384 comes back; 8192 above was below it and was
  // echoed.
  TRun large = Tool("echoscu", "-d -pdu 65536");
  EXPECT_EQ(large.status, 0);
  EXPECT_NE(large.output.find("Their Max PDU Receive Size:  16384"), std::string::npos) << large.output;
}

TEST_F(DicomServerTest, NewServerOffersVerificationOnly) {
  // Bit 3 is Verification, the one service a server has before a handler is bound, as the list
  // checked next confirms.
  EXPECT_EQ(server_.Services(), 1u << 3);
  EXPECT_EQ(server_.SupportedAbstractSyntaxes(), std::vector<std::string>{dimsetest::kVerification});
  Start();
  std::string file = dimsetest::MakeCTFile(dir_.Path(), "ct", "1.2.826.0.1.3680043.2.1125.9.3.1", 8192);
  ASSERT_FALSE(file.empty());
  // With no store handler bound, the CT context is refused during the association. The debug
  // option makes the tool print the reason the next check looks for.
  TRun store = Tool("storescu", "-d", file);
  EXPECT_NE(store.status, 0);
  EXPECT_NE(store.output.find("Abstract Syntax Not Supported"), std::string::npos) << store.output;
}

TEST_F(DicomServerTest, StoredDataSetsReachTheHandlerByteExact) {
  struct TStored {
    std::string bytes;
    int mode = 0;
    std::string spoolFile;
  };
  std::mutex mutex;  // guards stored
  std::vector<TStored> stored;
  // Runs on a connection thread. Mode, spool file name and bytes are taken here, while the handler
  // holds the stream, because the temporary file is expected to vanish afterwards. The lock is
  // taken only for the push, after the slow read.
  server_.SetOnStore([&](TDicomThrd& sender, THugeStream& data) {
    TStored s;
    s.mode = data.Mode();
    s.spoolFile = data.FileName();
    // ReadRest starts at the current position, so the whole data set is captured only if the
    // stream arrives rewound.
    EXPECT_EQ(data.GetPosition(), 0);
    EXPECT_EQ(sender.TransferSyntax(), TExplicitVRLittleEndian);
    s.bytes = data.ReadRest();
    std::scoped_lock lock(mutex);
    stored.push_back(std::move(s));
    return DSSuccess;
  });
  Start();
  std::vector<std::string> files;
  // Size arguments 8192, 16384 and 24576 differ, so swapped data sets would show, and stay far
  // below the limit for memory.
  for (int i = 0; i < 3; ++i)
    files.push_back(dimsetest::MakeCTFile(dir_.Path(), "small" + std::to_string(i),
                                          "1.2.826.0.1.3680043.2.1125.9.4." + std::to_string(i),
                                          8192 * (i + 1)));
  // Beyond the 16 MiB the data stream keeps in memory.
  files.push_back(dimsetest::MakeCTFile(dir_.Path(), "large", "1.2.826.0.1.3680043.2.1125.9.4.9", 17u << 20));
  std::string list;
  // The list order is the sending order over one association, which is why the results can be
  // compared by index further down.
  for (const std::string& f : files) {
    ASSERT_FALSE(f.empty());
    list += f + " ";
  }
  TRun store = Tool("storescu", "-xs", list);  // explicit VR little endian as the files
  ASSERT_EQ(store.status, 0) << store.output;

  std::scoped_lock lock(mutex);
  ASSERT_EQ(stored.size(), files.size());
  for (std::size_t i = 0; i < files.size(); ++i) {
    SCOPED_TRACE(files[i]);
    // The file's data set part is what travels in a C-STORE; the expected bytes are therefore cut
    // from the file before comparing.
    std::string expected = dimsetest::DatasetBytes(testsupport::ReadFile(files[i]));
    EXPECT_EQ(stored[i].bytes.size(), expected.size());
    // Compared inside EXPECT_TRUE so that a mismatch in the 17 MiB object does not print both
    // strings; the size check above gives the first hint.
    EXPECT_TRUE(stored[i].bytes == expected);
    // Mode 1 goes with the object spooled to a file, here index 3; the three small ones report 0.
    EXPECT_EQ(stored[i].mode, i == 3 ? 1 : 0);
  }
  // The tool can exit before the server has removed the file, so its disappearance is polled
  // rather than checked once.
  ASSERT_FALSE(stored[3].spoolFile.empty());
  EXPECT_TRUE(testsupport::WaitUntil([&] { return !FileExists(stored[3].spoolFile); }));
}

TEST_F(DicomServerTest, CalledAETitleCheck) {
  server_.SetAETitle2("ARCHIVE2");
  server_.SetCheckCalledAETitle(true);
  std::atomic<int> checks{0};
  std::string called;
  std::mutex mutex;  // guards called
  server_.SetOnAssociate([&](TDULThrd& thread) {
    std::scoped_lock lock(mutex);
    called = thread.CalledAETitle();
    ++checks;
    return csConnected;
  });
  Start();
  // Shell is called directly because Tool would put -aec ARCHIVE on the command line.
  TRun other = Shell("timeout 30 echoscu -aec OTHER 127.0.0.1 " + std::to_string(port_));
  EXPECT_NE(other.status, 0);
  EXPECT_NE(other.output.find("Called AE Title Not Recognized"), std::string::npos) << other.output;
  // The title check comes before the handler: a refused title leaves the count at 0, and the
  // accepted second title below raises it to 1.
  EXPECT_EQ(checks.load(), 0);

  TRun second = Shell("timeout 30 echoscu -aec ARCHIVE2 127.0.0.1 " + std::to_string(port_));
  EXPECT_EQ(second.status, 0) << second.output;
  EXPECT_EQ(checks.load(), 1);
  std::scoped_lock lock(mutex);
  EXPECT_EQ(called, "ARCHIVE2");
}

TEST_F(DicomServerTest, RejectionReasonsOfTheAssociationCheck) {
  struct TCase {
    TDULConnectionStatus status;
    std::string text;
  };
  const std::vector<TCase> cases = {
      {csConnectionFailedNoReason, "No Reason"},
      {csConnectionFailedUnknownCallingAE, "Calling AE Title Not Recognized"},
      {csConnectionFailedUnknownCalledAE, "Called AE Title Not Recognized"},
  };
  // Written by the test and read on connection threads, hence atomic. Each case stores its answer
  // before the tool connects, so one server serves the whole table.
  std::atomic<int> answer{csConnected};
  server_.SetOnAssociate([&](TDULThrd&) { return static_cast<TDULConnectionStatus>(answer.load()); });
  Start();
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.text);
    answer = c.status;
    TRun echo = Tool("echoscu", "");
    EXPECT_NE(echo.status, 0);
    EXPECT_NE(echo.output.find(c.text), std::string::npos) << echo.output;
  }
}

TEST_F(DicomServerTest, FindSendsPendingResponses) {
  std::atomic<int> calls{0};
  server_.SetOnQueryRetrieve([&](TDicomThrd& sender, TDicomDataset& query) {
    ++calls;
    EXPECT_TRUE(query.QueryMode());
    TDatasetList results;
    for (int i = 0; i < 3; ++i) {
      auto match = std::make_unique<TDicomDataset>();
      match->AddNewElement(0x00080052)->AddString("STUDY");
      match->AddNewElement(0x0020000D)->AddString("1.2.3." + std::to_string(i));
      results.Add(std::move(match));
    }
    // Sends a pending response per data set in the list; the value returned from the handler then
    // becomes the final status.
    EXPECT_TRUE(sender.SendFindPending(results));
    return DSSuccess;
  });
  Start();
  TRun find = Tool("findscu", "-v -S -k QueryRetrieveLevel=STUDY -k StudyInstanceUID");
  EXPECT_EQ(find.status, 0) << find.output;
  EXPECT_EQ(calls.load(), 1);
  for (int i = 0; i < 3; ++i)
    EXPECT_NE(find.output.find("1.2.3." + std::to_string(i)), std::string::npos) << find.output;
  std::size_t pending = 0;
  // Counts occurrences of the word: after a hit at position p the search goes on from p + 1.
  for (std::size_t at = 0; (at = find.output.find("Pending", at)) != std::string::npos; ++at) ++pending;
  EXPECT_EQ(pending, 3u) << find.output;
}

TEST_F(DicomServerTest, GetSendsSubOperationsOnTheSameAssociation) {
  std::vector<std::string> files = {
      dimsetest::MakeCTFile(dir_.Path(), "get0", "1.2.826.0.1.3680043.2.1125.9.5.1", 8192),
      dimsetest::MakeCTFile(dir_.Path(), "get1", "1.2.826.0.1.3680043.2.1125.9.5.2", 3 * 8192),
  };
  std::atomic<int> completed{0};
  server_.SetOnStore([](TDicomThrd&, THugeStream&) { return DSSuccess; });  // storage contexts for the roles
  server_.SetOnQueryRetrieve([&](TDicomThrd& sender, TDicomDataset&) {
    // The counts travel in the pending responses. For two files Remaining goes 2, 1, 0 while
    // Completed goes 0, 1, 2.
    sender.SetRemaining(static_cast<std::int32_t>(files.size()));
    for (const std::string& path : files) {
      TFileDicomDataset dataset;
      TFileStream stream(path, TFileMode::OpenRead);
      dataset.LoadFileFromStream(stream);
      bool cancelled = false;
      int result = sender.StoreSubOperation(dataset, cancelled, false);
      EXPECT_FALSE(cancelled);
      if (result == kSubOperationCompleted) {
        ++completed;
        sender.SetCompleted(sender.Completed() + 1);
      } else {
        sender.SetFailed(sender.Failed() + 1);
      }
      // Lowered before the pending response is sent, so that response already accounts for the
      // file just handled.
      sender.SetRemaining(sender.Remaining() - 1);
      sender.SendGetPending();
    }
    return DSSuccess;
  });
  Start();
  const std::string out = dir_.Path() + "out/";
  ASSERT_EQ(Shell("mkdir -p " + out).status, 0);
  TRun get = Tool("getscu",
                  "-d -S -k QueryRetrieveLevel=STUDY -k StudyInstanceUID=1.2.826.0.1.3680043.2.1125.9.1 "
                  "-od " +
                      out);
  EXPECT_EQ(get.status, 0) << get.output;
  EXPECT_EQ(completed.load(), 2);
  // The AC confirms the roles the requestor proposed for its storage classes.
  std::size_t ac = get.output.find("A-ASSOCIATE-AC");
  ASSERT_NE(ac, std::string::npos) << get.output;
  std::size_t ct = get.output.find("=CTImageStorage", ac);
  ASSERT_NE(ct, std::string::npos);
  // Equal positions mean that the first role printed after the CT class is SCP. Both searches
  // failing would be equal as well, which the next check rules out.
  EXPECT_EQ(get.output.find("Accepted SCP/SCU Role: SCP", ct), get.output.find("Accepted SCP/SCU Role:", ct));
  EXPECT_NE(get.output.find("Accepted SCP/SCU Role: SCP", ct), std::string::npos);
  for (std::size_t i = 0; i < files.size(); ++i) {
    // The tool names a received file by its SOP instance UID; index 0 maps to the UID ending in
    // .1.
    const std::string received =
        testsupport::ReadFile(out + "CT.1.2.826.0.1.3680043.2.1125.9.5." + std::to_string(i + 1));
    ASSERT_FALSE(received.empty()) << i;
    // Same syntax: sent unchanged.
    EXPECT_TRUE(dimsetest::DatasetBytes(received) == dimsetest::DatasetBytes(testsupport::ReadFile(files[i])))
        << i;
  }
}

}  // namespace

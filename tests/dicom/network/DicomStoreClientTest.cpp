// Store client and pool against an in-process storage peer: what each
// sending option proposes, when a file goes out unchanged or converted,
// association reuse and release, lost associations and the pool's counts.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "StoreTestSupport.h"
#include "dicom/network/DicomStoreClient.h"
#include "platform/Stream.h"

namespace {

using storetest::DatasetOf;
using storetest::kBasicTextSR;
using storetest::kCTImage;
using storetest::kMRImage;
using storetest::MakeFile;
using storetest::TStoreSink;

// Text forms, because the sink reports proposals as UIDs, while files and stored results are
// described by TTransferSyntax values.
constexpr const char* kImplicit = "1.2.840.10008.1.2";
constexpr const char* kExplicit = "1.2.840.10008.1.2.1";
constexpr const char* kJPEGBaseline = "1.2.840.10008.1.2.4.50";

// The number is the last UID component, so the pool test can parse it back and find the file a
// stored object came from.
std::string Uid(int n) { return "1.2.826.0.1.3680043.2.1125.78." + std::to_string(n); }

// Returned as the write left it, without a rewind. Ownership goes to the caller, as the pool's
// Send needs a unique_ptr it can empty.
std::unique_ptr<TStream> StreamOf(const std::string& bytes) {
  auto stream = std::make_unique<TMemoryStream>();
  stream->Write(bytes.data(), bytes.size());
  return stream;
}

// Only fills in settings; the association is opened by the first Send that can tell what to
// propose. Options that shape the proposal must therefore be set between this call and that Send.
void Configure(TDicomStoreClient& client, int port) {
  client.Host = "127.0.0.1";
  client.Port = std::to_string(port);
  client.SetCallingAETitle("ARCHIVE");
  client.SetCalledAETitle("SINK");
  client.TimeOut = 10000;
}

// The client borrows the stream for the length of the call and returns the final status, unlike
// the pool, which takes the stream over and works later.
TDimseStatus Send(TDicomStoreClient& client, const std::string& bytes) {
  auto stream = StreamOf(bytes);
  return client.StoreStream(*stream);
}

// Checks the pure rule, without a connection. The file's own syntax leads; native non-image files
// add implicit little endian; images the library can decode without loss add implicit and explicit
// little endian. A syntax already listed is not repeated, so a native explicit MR gives two
// entries and a big endian CT three. Lossy or undecodable images stand alone.
TEST(DicomStoreClient, ThriftyProposalsByClassAndSyntax) {
  struct TCase {
    std::string name;
    std::string sopClass;
    TTransferSyntax file;
    // Order counts in the comparison, since it is the order of preference in the proposal.
    std::vector<TTransferSyntax> expected;
  };
  const std::vector<TCase> cases = {
      {"class outside the storage registry", "1.2.3.4", TExplicitVRLittleEndian, {TExplicitVRLittleEndian}},
      {"non-image class, native",
       kBasicTextSR,
       TExplicitVRLittleEndian,
       {TExplicitVRLittleEndian, TImplicitVRLittleEndian}},
      {"non-image class, implicit: no repeats",
       kBasicTextSR,
       TImplicitVRLittleEndian,
       {TImplicitVRLittleEndian}},
      {"non-image class, deflated (compressed)",
       kBasicTextSR,
       TDeflatedExplicitVRLittleEndian,
       {TDeflatedExplicitVRLittleEndian}},
      {"image, native",
       kMRImage,
       TExplicitVRLittleEndian,
       {TExplicitVRLittleEndian, TImplicitVRLittleEndian}},
      {"image, big endian",
       kCTImage,
       TExplicitVRBigEndian,
       {TExplicitVRBigEndian, TImplicitVRLittleEndian, TExplicitVRLittleEndian}},
      {"image, lossless and decodable",
       kCTImage,
       TDeflatedExplicitVRLittleEndian,
       {TDeflatedExplicitVRLittleEndian, TImplicitVRLittleEndian, TExplicitVRLittleEndian}},
      {"image, lossless, not decodable",
       kCTImage,
       TJPEGLosslessNonHierarchicalFirstOrderPredictionProcess14,
       {TJPEGLosslessNonHierarchicalFirstOrderPredictionProcess14}},
      {"image, lossy", kCTImage, TJPEGBaselineProcess1, {TJPEGBaselineProcess1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(TDicomStoreClient::ThriftySyntaxes(c.sopClass, c.file), c.expected);
  }
}

TEST(DicomStoreClient, ProposalsOfTheSendingOptions) {
  struct TCase {
    std::string name;
    bool thrifty = false;
    bool compatibility = false;
    // Empty means no preference; otherwise a transfer syntax UID.
    std::string preferred;
    std::string sopClass;
    TTransferSyntax fileSyntax;
    // The first proposed context; empty syntaxes: not the file's class.
    std::vector<std::string> first;
    bool only = false;  // nothing else proposed
    TDimseStatus status = DSSuccess;
  };
  const std::vector<TCase> cases = {
      {"plain: the file's own syntax first",
       false,
       false,
       "",
       kCTImage,
       TExplicitVRLittleEndian,
       {kExplicit}},
      {"preferred syntax in place of the file's",
       false,
       false,
       kImplicit,
       kCTImage,
       TExplicitVRLittleEndian,
       {kImplicit}},
      {"compatibility mode: the standard proposal only",
       false,
       true,
       "",
       kMRImage,
       TExplicitVRLittleEndian,
       {}},
      {"thrifty, lossy image: that syntax alone",
       true,
       false,
       "",
       kCTImage,
       TJPEGBaselineProcess1,
       {kJPEGBaseline},
       true},
      {"thrifty, native image",
       true,
       false,
       "",
       kMRImage,
       TExplicitVRLittleEndian,
       {kExplicit, kImplicit},
       true},
      {"thrifty, preferred moved to the front",
       true,
       false,
       kImplicit,
       kMRImage,
       TExplicitVRLittleEndian,
       {kImplicit, kExplicit},
       true},
      // The node takes the preferred syntax, into which JPEG cannot be decoded.
      {"thrifty, preferred put in front",
       true,
       false,
       kExplicit,
       kCTImage,
       TJPEGBaselineProcess1,
       {kExplicit, kJPEGBaseline},
       true,
       DSFailureUnableToProcess},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The sink is told to take JPEG baseline as well, so a lossy image can go out without
    // conversion.
    TStoreSink sink({kJPEGBaseline});
    TDicomStoreClient client;
    Configure(client, sink.Port());
    client.SetThriftyConnect(c.thrifty);
    client.SetCompatibilityMode(c.compatibility);
    client.SetPreferredTransferSyntax(c.preferred);
    const std::string file = MakeFile(c.sopClass, Uid(1), c.fileSyntax);
    // The proposal exists only after this call, as sending the file is what opens the association.
    EXPECT_EQ(Send(client, file), c.status);
    const auto associations = sink.Associations();
    ASSERT_EQ(associations.size(), 1u);
    const auto& proposal = associations[0];
    ASSERT_FALSE(proposal.empty());
    // In compatibility mode the first context is not built from the file. It is recognised by
    // offering more than one syntax, where the plain modes lead with a single one.
    if (c.first.empty()) {
      EXPECT_GT(proposal[0].second.size(), 1u) << proposal[0].first;
    } else {
      EXPECT_EQ(proposal[0].first, c.sopClass);
      EXPECT_EQ(proposal[0].second, c.first);
    }
    if (c.only) {
      EXPECT_EQ(proposal.size(), 1u);
    } else {
      // Outside thrifty mode the standard list of storage classes follows the file's context.
      // Context IDs are the odd numbers 1 to 255, so an association holds at most 128 contexts.
      EXPECT_GT(proposal.size(), 100u);
    }
  }
}

TEST(DicomStoreClient, FilesGoOutUnchangedOverOneAssociation) {
  TStoreSink sink;
  std::vector<std::string> files;
  // Size arguments 4096, 8192 and 12288 keep the three files distinguishable by length as well as
  // by UID.
  for (int i = 0; i < 3; ++i)
    files.push_back(MakeFile(kCTImage, Uid(10 + i), TExplicitVRLittleEndian, 4096 * (i + 1)));
  {
    // The client lives in its own block, so its association is over before the sink's records are
    // examined.
    TDicomStoreClient client;
    Configure(client, sink.Port());
    for (const auto& f : files) EXPECT_EQ(Send(client, f), DSSuccess);
    // Names the file sent last: the UIDs run from 10 to 12.
    EXPECT_EQ(client.CurrentSOPInstanceUID(), Uid(12));
    EXPECT_EQ(client.Status(), csConnected);
  }
  EXPECT_EQ(sink.Associations().size(), 1u);
  const auto stored = sink.Stored();
  ASSERT_EQ(stored.size(), files.size());
  for (std::size_t i = 0; i < files.size(); ++i) {
    EXPECT_EQ(stored[i].sopInstanceUID, Uid(10 + static_cast<int>(i)));
    EXPECT_EQ(stored[i].transferSyntax, TExplicitVRLittleEndian);
    EXPECT_TRUE(stored[i].bytes == DatasetOf(files[i])) << i;
  }
}

TEST(DicomStoreClient, OtherSyntaxOnTheSameContextIsConvertedOrFails) {
  {
    SCOPED_TRACE("explicit then JPEG baseline, no preference: the second cannot be decoded");
    TStoreSink sink({kJPEGBaseline});
    TDicomStoreClient client;
    Configure(client, sink.Port());
    EXPECT_EQ(Send(client, MakeFile(kCTImage, Uid(20), TExplicitVRLittleEndian)), DSSuccess);
    // The association made for the first file is kept, and there the CT context was settled on
    // explicit little endian. The JPEG file would have to be decoded into that, for which no codec
    // exists.
    EXPECT_EQ(Send(client, MakeFile(kCTImage, Uid(21), TJPEGBaselineProcess1)), DSFailureUnableToProcess);
    EXPECT_EQ(client.StepStatus(), dcssFailedDecoding);
    // A decoding failure stays local: the association remains open, and the sink still holds one
    // object.
    EXPECT_EQ(client.Status(), csConnected);
    EXPECT_EQ(sink.Stored().size(), 1u);
  }
  {
    SCOPED_TRACE("preferred implicit: an explicit file is converted");
    TStoreSink sink;
    TDicomStoreClient client;
    Configure(client, sink.Port());
    client.SetPreferredTransferSyntax(kImplicit);
    // The preference replaces the file's syntax in the proposal, so the accepted context is
    // implicit and the explicit file has to be re-encoded on its way out.
    EXPECT_EQ(Send(client, MakeFile(kCTImage, Uid(22), TExplicitVRLittleEndian)), DSSuccess);
    const auto stored = sink.Stored();
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_EQ(stored[0].transferSyntax, TImplicitVRLittleEndian);
  }
}

TEST(DicomStoreClient, ReleaseOnSOPClassChange) {
  for (bool release : {false, true}) {
    SCOPED_TRACE(release ? "on: a new association for MR" : "off: one association");
    TStoreSink sink;
    TDicomStoreClient client;
    Configure(client, sink.Port());
    client.SetReleaseOnSOPClassChange(release);
    EXPECT_EQ(Send(client, MakeFile(kCTImage, Uid(30), TExplicitVRLittleEndian)), DSSuccess);
    EXPECT_EQ(Send(client, MakeFile(kCTImage, Uid(31), TExplicitVRLittleEndian)), DSSuccess);
    EXPECT_EQ(Send(client, MakeFile(kMRImage, Uid(32), TExplicitVRLittleEndian)), DSSuccess);
    const auto associations = sink.Associations();
    // With the option on, the two CT files share an association and MR opens the second. With it
    // off, the standard classes proposed at the start already cover MR.
    ASSERT_EQ(associations.size(), release ? 2u : 1u);
    if (release) {
      // The new association is proposed from the file that caused it, so MR leads its contexts.
      EXPECT_EQ(associations[1][0].first, kMRImage);
    }
    EXPECT_EQ(sink.Stored().size(), 3u);
  }
}

TEST(DicomStoreClient, FilesWithoutMetaHeader) {
  TStoreSink sink;
  TDicomStoreClient client;
  Configure(client, sink.Port());
  // Cut down to the data set, the file no longer states its class and syntax up front, which the
  // client needs for a proposal.
  const std::string bare = DatasetOf(MakeFile(kCTImage, Uid(40), TExplicitVRLittleEndian));
  // Not associated yet: nothing tells which association to open.
  EXPECT_EQ(Send(client, bare), DSFailureUnableToProcess);
  // The failure comes before any connection is tried, and the current instance UID stays empty.
  EXPECT_TRUE(sink.Associations().empty());
  EXPECT_EQ(client.CurrentSOPInstanceUID(), "");
  // Associated from an earlier file: the data set is read whole and sent.
  EXPECT_EQ(Send(client, MakeFile(kCTImage, Uid(41), TExplicitVRLittleEndian)), DSSuccess);
  EXPECT_EQ(Send(client, bare), DSSuccess);
  const auto stored = sink.Stored();
  // Only the files sent after the failure count: UID 41 opened the association and the bare data
  // set, UID 40, followed it.
  ASSERT_EQ(stored.size(), 2u);
  EXPECT_EQ(stored[1].sopInstanceUID, Uid(40));
}

TEST(DicomStoreClient, UnreachableAndAbortingNodes) {
  {
    SCOPED_TRACE("nobody listens");
    int port = 0;
    {
      // Opening a sink and destroying it yields a port that was free a moment ago and where nobody
      // listens now.
      TStoreSink gone;
      port = gone.Port();
    }
    TDicomStoreClient client;
    Configure(client, port);
    EXPECT_EQ(Send(client, MakeFile(kCTImage, Uid(50), TExplicitVRLittleEndian)), DSFailureUnableToProcess);
    EXPECT_NE(client.Status(), csConnected);
  }
  {
    SCOPED_TRACE("the node aborts during the store");
    TStoreSink sink;
    // The abort leaves from inside the handler, so the success returned after it cannot reach the
    // client as a response. The client must report a failure and drop its connected state.
    sink.SetOnStore([](TDicomThrd& thread) {
      thread.SendAbort(0);
      return DSSuccess;
    });
    TDicomStoreClient client;
    Configure(client, sink.Port());
    EXPECT_NE(Send(client, MakeFile(kCTImage, Uid(51), TExplicitVRLittleEndian)), DSSuccess);
    EXPECT_NE(client.Status(), csConnected);
  }
}

// ---------------------------------------------------------------------------
// Pool

void ConfigurePool(TDicomStorePool& pool, int port) {
  // The pool only stores these settings; the tests apply them before the first Send, because the
  // workers connect with them.
  pool.SetHost("127.0.0.1");
  pool.SetPort(std::to_string(port));
  pool.SetCallingAETitle("ARCHIVE");
  pool.SetCalledAETitle("SINK");
}

TEST(DicomStorePool, WorkerCountIsTheSettingUpToEight) {
  // Settings below 1 are raised to 1 and settings above 8 lowered to 8: -3 gives 1 worker, 50
  // gives 8.
  const std::vector<std::pair<int, int>> cases = {{-3, 1}, {0, 1}, {1, 1}, {3, 3}, {8, 8}, {50, 8}};
  for (const auto& [setting, workers] : cases) {
    SCOPED_TRACE(setting);
    TDicomStorePool pool(setting);
    EXPECT_EQ(pool.WorkerCount(), workers);
    EXPECT_TRUE(pool.IsIdle());  // no file handed over yet
  }
}

TEST(DicomStorePool, SendsInParallelWithinTheLimitAndCountsEveryFile) {
  TStoreSink sink;
  std::vector<std::string> files;
  for (int i = 0; i < 24; ++i)
    files.push_back(MakeFile(kCTImage, Uid(100 + i), TExplicitVRLittleEndian, 65536));
  {
    TDicomStorePool pool(4);
    ConfigurePool(pool, sink.Port());
    for (const auto& f : files) {
      auto stream = StreamOf(f);
      // Send takes the unique_ptr by reference and empties it on acceptance. A null pointer
      // afterwards is therefore the sign that the pool owns the stream.
      pool.Send(stream);
      EXPECT_EQ(stream, nullptr);
    }
    // Send returns before the file is transferred, so the counters are final only after this wait.
    EXPECT_TRUE(pool.WaitIdle(std::chrono::seconds(30)));
    // Processed is the sum of the outcomes: 24 completed, 0 failed and 0 with a warning.
    EXPECT_EQ(pool.Processed(), 24);
    EXPECT_EQ(pool.Completed(), 24);
    EXPECT_EQ(pool.Failed(), 0);
    EXPECT_EQ(pool.Warning(), 0);
    EXPECT_FALSE(pool.Stopped());
  }
  // An upper bound only; how many workers really overlap depends on timing.
  EXPECT_LE(sink.MaxActive(), 4);
  // Associations are kept across files: one per worker at most.
  EXPECT_LE(sink.Associations().size(), 4u);
  const auto stored = sink.Stored();
  ASSERT_EQ(stored.size(), files.size());
  for (const auto& s : stored) {
    // Parallel workers deliver in no fixed order, so the source file is found from the UID: one
    // ending in .123 belongs to index 23. The range checks keep a foreign UID from indexing
    // outside the vector.
    const int n = std::stoi(s.sopInstanceUID.substr(s.sopInstanceUID.rfind('.') + 1)) - 100;
    ASSERT_GE(n, 0);
    ASSERT_LT(n, 24);
    EXPECT_TRUE(s.bytes == DatasetOf(files[static_cast<std::size_t>(n)])) << n;
  }
}

TEST(DicomStorePool, LostAssociationStopsThePool) {
  struct TCase {
    std::string name;
    bool reachable;
  };
  for (const TCase& c : {TCase{"node aborts", true}, TCase{"node unreachable", false}}) {
    SCOPED_TRACE(c.name);
    auto sink = std::make_unique<TStoreSink>();
    // Read before the sink may be destroyed, as the unreachable case still needs the number.
    const int port = sink->Port();
    sink->SetOnStore([](TDicomThrd& thread) {
      thread.SendAbort(0);
      return DSSuccess;
    });
    // Destroying the sink closes its port, which turns the same test into a refused connection.
    if (!c.reachable) sink.reset();
    TDicomStorePool pool(2);
    ConfigurePool(pool, port);
    auto first = StreamOf(MakeFile(kCTImage, Uid(200), TExplicitVRLittleEndian));
    // Accepted, because the pool learns of the dead node only when a worker tries to send.
    pool.Send(first);
    EXPECT_EQ(first, nullptr);
    EXPECT_TRUE(pool.WaitIdle(std::chrono::seconds(30)));
    EXPECT_TRUE(pool.Stopped());
    // The file whose association was lost still counts: 1 processed, 1 failed.
    EXPECT_EQ(pool.Processed(), 1);
    EXPECT_EQ(pool.Failed(), 1);
    auto second = StreamOf(MakeFile(kCTImage, Uid(201), TExplicitVRLittleEndian));
    // A stopped pool refuses the file and leaves the pointer alone, so the caller can see that
    // nothing took it over.
    pool.Send(second);
    EXPECT_NE(second, nullptr);  // stays with the caller
    // Lets the caller book a file the pool never sent. Both totals go from 1 to 2, which also
    // shows that the refused Send had counted nothing.
    pool.CountFailedLoad();
    EXPECT_EQ(pool.Processed(), 2);
    EXPECT_EQ(pool.Failed(), 2);
  }
}

TEST(DicomStorePool, DestroyedWhileJobsRun) {
  TStoreSink sink;
  auto pool = std::make_unique<TDicomStorePool>(8);
  ConfigurePool(*pool, sink.Port());
  // Eight files of a mebibyte for eight workers, and no WaitIdle, so that work is likely still
  // going on when the pool is destroyed.
  for (int i = 0; i < 8; ++i) {
    auto stream = StreamOf(MakeFile(kCTImage, Uid(300 + i), TExplicitVRLittleEndian, 1 << 20));
    pool->Send(stream);
  }
  pool.reset();  // waits for the jobs in progress, releases the associations
  EXPECT_EQ(sink.Stored().size(), 8u);
}

}  // namespace

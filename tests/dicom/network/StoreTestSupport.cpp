/*
 * Builds DICOM files in memory and runs a storage server that records what senders deliver to it.
 * The sink installs its handlers, starts listening on a free loopback port and keeps proposals,
 * received objects and the peak number of open associations. Handlers and accessors share that
 * record under one mutex, and the accessors return copies, so a test can look at them while
 * transfers go on. A test can also install a hook that chooses the status of a store.
 */
#include "StoreTestSupport.h"

#include <gtest/gtest.h>

#include <memory>

#include "dicom/data/DataElements.h"
#include "dicom/data/FileDicomDataset.h"
#include "dicom/data/SOPClasses.h"

namespace storetest {

namespace {

void AddText(TDicomDataset& ds, std::uint32_t tag, TValueRep vr, const std::string& value) {
  auto element = std::make_unique<TStringDataElement>(tag, vr);
  element->AddString(value);
  ds.AddElement(std::move(element));
}

void AddUS(TDicomDataset& ds, std::uint32_t tag, int value) {
  auto element = std::make_unique<TIntegerDataElement>(tag, VR_US);
  element->AddInteger(value);
  ds.AddElement(std::move(element));
}

}  // namespace

std::string MakeFile(const std::string& sopClassUID, const std::string& instanceUID, TTransferSyntax ts,
                     std::size_t pixelBytes) {
  TFileDicomDataset file;
  AddText(file, 0x00080016, VR_UI, sopClassUID);
  AddText(file, 0x00080018, VR_UI, instanceUID);
  AddText(file, 0x00100010, VR_PN, "Sink^Test");
  AddText(file, 0x00100020, VR_LO, "PID1");
  AddText(file, 0x0020000D, VR_UI, "1.2.826.0.1.3680043.2.1125.77.1");
  AddText(file, 0x0020000E, VR_UI, "1.2.826.0.1.3680043.2.1125.77.1.1");
  const TSOPClass* sopClass = StorageSOPClasses().FindSOPClass(sopClassUID);
  // Pixel data is added only for a known image class and a non-zero size; other files carry just
  // the identifying elements.
  if (sopClass != nullptr && sopClass->MediaType == mtImage && pixelBytes > 0) {
    AddUS(file, 0x00280002, 1);
    AddText(file, 0x00280004, VR_CS, "MONOCHROME2");
    AddUS(file, 0x00280010, 32);
    // 32 rows of 2-byte pixels take 64 bytes per column, so 8192 bytes make 128 columns. Sizes
    // should be multiples of 64 for the dimensions to match the data.
    AddUS(file, 0x00280011, static_cast<int>(pixelBytes / 64));
    AddUS(file, 0x00280100, 16);
    AddUS(file, 0x00280101, 16);
    AddUS(file, 0x00280102, 15);
    AddUS(file, 0x00280103, 0);
    std::vector<std::uint8_t> pixels(pixelBytes);
    for (std::size_t i = 0; i < pixels.size(); ++i) pixels[i] = static_cast<std::uint8_t>(i * 7);
    // Relies on the enumeration's order: the syntaxes from this one on are treated as
    // encapsulated.
    const bool encapsulated = ts >= TJPEGBaselineProcess1;
    auto element = std::make_unique<TImageDataElement>(0x7FE00010, encapsulated ? VR_OB : VR_OW);
    if (encapsulated) {
      element->SetEncapsulated(true);
      // Split into two halves, the second taking the spare byte of an odd size.
      element->AddFrame(std::span(pixels).first(pixelBytes / 2));
      element->AddFrame(std::span(pixels).subspan(pixelBytes / 2));
    } else {
      element->AddFrame(pixels);
    }
    file.AddElement(std::move(element));
  }
  TMemoryStream out;
  file.SaveFileToStreamAs(out, sopClassUID, instanceUID, ts);
  out.SetPosition(0);
  return out.ReadRest();
}

std::string DatasetOf(const std::string& fileBytes) {
  TMemoryStream stream;
  stream.Write(fileBytes.data(), fileBytes.size());
  stream.SetPosition(0);
  TFileDicomDataset meta;
  // Leaves the stream just behind the meta header, so its position is where the data set starts.
  if (!meta.ReadMetaHeader(stream)) return {};
  return fileBytes.substr(static_cast<std::size_t>(stream.GetPosition()));
}

TStoreSink::TStoreSink(const std::vector<std::string>& extraSyntaxes) {
  server_.SetBindAddress("127.0.0.1");
  server_.SetPort("0");
  server_.SetAETitle("SINK");
  for (const auto& uid : extraSyntaxes) server_.AcceptedTransferSyntaxes().push_back(uid);
  server_.SetOnAssociate([this](TDULThrd& thread) {
    TProposal proposal;
    const auto& contexts = thread.RequestContexts();
    for (std::size_t i = 0; i < contexts.GetCount(); ++i) {
      proposal.emplace_back(contexts.GetItem(i).AbstractSyntax, contexts.GetItem(i).TransferSyntaxes);
    }
    std::scoped_lock lock(mutex_);
    associations_.push_back(std::move(proposal));
    // Counts the new association first, so the peak includes it.
    maxActive_ = std::max(maxActive_, ++active_);
    return csConnected;
  });
  server_.SetOnRelease([this](TDULThrd&) {
    std::scoped_lock lock(mutex_);
    --active_;
    return true;
  });
  server_.SetOnStore([this](TDicomThrd& sender, THugeStream& data) {
    // The hook is copied under the lock but called without it, so a slow hook does not hold up
    // other associations, and one that calls Stored() does not deadlock.
    std::function<TDimseStatus(TDicomThrd&)> hook;
    {
      std::scoped_lock lock(mutex_);
      hook = hook_;
    }
    const TDimseStatus status = hook ? hook(sender) : DSSuccess;
    TStored stored;
    stored.sopInstanceUID = sender.Message().AffectedSOPInstanceUID();
    stored.transferSyntax = sender.TransferSyntax();
    stored.bytes = data.ReadRest();
    std::scoped_lock lock(mutex_);
    // Recorded whatever the hook's status was, so refused objects show up in Stored() too.
    stored_.push_back(std::move(stored));
    return status;
  });
  // Started last, when the handlers are in place for the first connection.
  EXPECT_TRUE(server_.Start());
  port_ = server_.GetListenPort();
}

// Stops the server before the members its handlers use are destroyed.
TStoreSink::~TStoreSink() { server_.Stop(); }

std::vector<TStoreSink::TStored> TStoreSink::Stored() {
  std::scoped_lock lock(mutex_);
  return stored_;
}

std::vector<TStoreSink::TProposal> TStoreSink::Associations() {
  std::scoped_lock lock(mutex_);
  return associations_;
}

int TStoreSink::MaxActive() {
  std::scoped_lock lock(mutex_);
  return maxActive_;
}

// Takes effect from the next store; one already running keeps the hook it copied.
void TStoreSink::SetOnStore(std::function<TDimseStatus(TDicomThrd&)> hook) {
  std::scoped_lock lock(mutex_);
  hook_ = std::move(hook);
}

}  // namespace storetest

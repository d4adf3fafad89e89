#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "dicom/data/TransferSyntax.h"
#include "dicom/network/DicomServer.h"

namespace storetest {

inline constexpr const char* kCTImage = "1.2.840.10008.5.1.4.1.1.2";
inline constexpr const char* kMRImage = "1.2.840.10008.5.1.4.1.1.4";
inline constexpr const char* kBasicTextSR = "1.2.840.10008.5.1.4.1.1.88.11";

/// A Part 10 file of the class and syntax with a few patient and study
/// attributes and, for image classes, `pixelBytes` of pixel data
/// (encapsulated as two fragments in a compressed syntax).
std::string MakeFile(const std::string& sopClassUID, const std::string& instanceUID, TTransferSyntax ts,
                     std::size_t pixelBytes = 2048);
/// What follows the meta header of a Part 10 file.
std::string DatasetOf(const std::string& fileBytes);

/// An in-process storage peer on 127.0.0.1, AE "SINK": keeps every stored
/// data set, the contexts each association proposed and the most
/// associations it saw open at once.
class TStoreSink {
 public:
  struct TStored {
    std::string sopInstanceUID;
    TTransferSyntax transferSyntax = TUnkownTS;
    std::string bytes;
  };
  using TProposal = std::vector<std::pair<std::string, std::vector<std::string>>>;

  /// `extraSyntaxes` are accepted besides the decodable ones.
  explicit TStoreSink(const std::vector<std::string>& extraSyntaxes = {});
  ~TStoreSink();

  int Port() const { return port_; }
  std::vector<TStored> Stored();
  std::vector<TProposal> Associations();
  int MaxActive();
  /// Decides each store's status before it is kept; may abort the
  /// association through the thread.
  void SetOnStore(std::function<TDimseStatus(TDicomThrd&)> hook);

 private:
  TDicomServer server_;
  int port_ = 0;
  std::mutex mutex_;  // guards everything below
  std::vector<TStored> stored_;
  std::vector<TProposal> associations_;
  int active_ = 0;
  int maxActive_ = 0;
  std::function<TDimseStatus(TDicomThrd&)> hook_;
};

}  // namespace storetest

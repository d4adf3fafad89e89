#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "dicom/data/DicomDataset.h"

/// A dataset in the DICOM file format: a 128-byte preamble, "DICM", the file
/// meta information (group 0002, explicit VR little endian) and the dataset
/// in the transfer syntax the meta information names. Files without a
/// preamble or without meta information are read too. Reading never raises
/// for bad data: Status and ErrorText report what was wrong. Not
/// thread-safe, like every dataset.
class TFileDicomDataset : public TDicomDataset {
 public:
  /// Statuses of the file layer, besides the dataset's own.
  static constexpr int kMetaNoTransferSyntax = 1;
  static constexpr int kMetaPrivateTransferSyntax = 2;
  /// A file without meta information whose pixel data are smaller than
  /// its image attributes ask for.
  static constexpr int kPixelDataTooSmall = 2;
  static constexpr int kMetaIncomplete = 5;
  static constexpr int kNoTransferSyntax = 6;

  static constexpr std::size_t kPreambleSize = 128;

  /// Empty, with a zero preamble, magic "DICM" and no transfer syntax.
  TFileDicomDataset();
  ~TFileDicomDataset() override;

  /// Reads a whole file from the stream's position (normally 0). The class
  /// UID, instance UID and transfer syntax of an earlier read are dropped
  /// first. With `lazy` the bulk data stay in the stream (see
  /// TDicomDataset::LoadFromStream).
  virtual void LoadFileFromStream(TStream& stream, bool lazy = false);
  /// Writes preamble, magic, meta information and the dataset. Raises
  /// EDicomDatasetException "Inadequate information for meta header." when
  /// the class UID, the instance UID or the transfer syntax is missing.
  virtual void SaveFileToStream(TStream& stream);
  /// Takes the three values, then SaveFileToStream. (0008,0016) and
  /// (0008,0018) of the dataset are not changed.
  virtual void SaveFileToStreamAs(TStream& stream, std::string_view sopClassUID,
                                  std::string_view sopInstanceUID, TTransferSyntax transferSyntax);
  /// Reads the meta information only: empties the class UID, forgets the
  /// transfer syntax, then ParseMetaHeader.
  bool ReadMetaHeader(TStream& stream);
  /// Reads preamble, magic and group 0002 and leaves the stream at the
  /// dataset's first element; true when a registered transfer syntax was
  /// named. A stream under 140 bytes is not read.
  bool ParseMetaHeader(TStream& stream);
  /// Reads a bare dataset (no preamble, no meta information) in the given
  /// syntax, with the UIDs the caller knows.
  void LoadDatasetFromStream(TStream& stream, std::string_view sopClassUID, std::string_view sopInstanceUID,
                             TTransferSyntax transferSyntax, bool lazy = false);
  /// Takes the transfer syntax, then writes the dataset alone.
  void SaveDatasetToStream(TStream& stream, TTransferSyntax transferSyntax, bool leaveOutSkipped = false);
  /// Writes the file meta information (explicit VR little endian).
  void WriteMetaHeader(TStream& stream);
  /// When the stream stands at 0, reads past the meta information first,
  /// then loads the elements a lazy read left in the stream.
  void LoadLazyElements(TStream& stream, TTransferSyntax ts) override;

  /// Stores a changed UID and writes it into (0008,0018) (respectively
  /// (0008,0016)) when the dataset holds that element; never adds it.
  void SetSOPInstanceUID(std::string_view uid);
  void SetSOPClassUID(std::string_view uid);
  void SetTransferSyntax(TTransferSyntax transferSyntax) { transferSyntax_ = transferSyntax; }

  const std::string& SOPInstanceUID() const { return sopInstanceUID_; }
  const std::string& SOPClassUID() const { return sopClassUID_; }
  TTransferSyntax TransferSyntax() const { return transferSyntax_; }
  /// The UID text read from (0002,0010).
  const std::string& TransferSyntaxUID() const { return transferSyntaxUID_; }
  const std::array<std::uint8_t, kPreambleSize>& Preamble() const { return preamble_; }
  const std::string& Magic() const { return magic_; }

 private:
  void CheckPixelDataSize();

  std::string sopInstanceUID_;
  std::array<std::uint8_t, kPreambleSize> preamble_{};
  std::string magic_ = "DICM";
  std::string sopClassUID_;
  TTransferSyntax transferSyntax_ = TUnkownTS;
  std::string transferSyntaxUID_;
  // Where the last meta read ended, and whether it found any group 0002
  // element at all.
  std::int64_t datasetStart_ = 0;
  bool metaRead_ = false;
};

/// An owning list of datasets (query results, lists to sort).
class TDatasetList {
 public:
  TDatasetList();
  ~TDatasetList();
  TDatasetList(const TDatasetList&) = delete;
  TDatasetList& operator=(const TDatasetList&) = delete;

  /// Takes ownership; answers the index.
  int Add(std::unique_ptr<TDicomDataset> dataset);
  /// Raises EDicomDatasetException "Index out of range." for a bad index.
  TDicomDataset& GetItem(int index) const;
  int GetCount() const { return static_cast<int>(items_.size()); }
  /// Takes the dataset out of the list; the caller owns it.
  std::unique_ptr<TDicomDataset> Extract(int index);

 private:
  // A deque, so that taking results from the head (the result pages hand
  // out groups from there) costs no shift of the rest.
  std::deque<std::unique_ptr<TDicomDataset>> items_;
};

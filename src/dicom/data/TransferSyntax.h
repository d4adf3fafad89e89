#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/Exception.h"

/// Failures of the fixed registries: an index outside a list, a process-wide
/// registry used before it was created.
VR_DECLARE_EXCEPTION(ERegistryException, Exception);

/// Transfer syntaxes in registry order. TUnkownTS: no transfer syntax UID
/// was given; TPrivateUnableToHandleTS: a UID that is not registered. Every
/// value from TJPEGBaselineProcess1 on is an encapsulated syntax.
enum TTransferSyntax : std::int32_t {
  TUnkownTS,
  TImplicitVRLittleEndian,
  TExplicitVRLittleEndian,
  TDeflatedExplicitVRLittleEndian,
  TExplicitVRBigEndian,
  TJPEGBaselineProcess1,
  TJPEGExtendedProcess24,
  TJPEGExtendedProcess35,
  TJPEGSpectralSelectionNonhierarchicalProcess68,
  TJPEGSpectralSelectionNonhierarchicalProcess,
  TJPEGFullProgressionNonhierarchicalProcess1012,
  JTPEGFullProgressionNonhierarchicalProcess1113,
  TJPEGLosslessNonhierarchicalProcess14,
  TJPEGLosslessNonhierarchicalProcess15,
  TJPEGExtendedHierarchicalProcess1618,
  JTPEGExtendedHierarchicalProcess1719,
  TJPEGSpectralSelectionHierarchicalProcess2022,
  TJPEGSpectralSelectionHierarchicalProcess2123,
  TJPEGFullProgressionHierarchicalProcess2426,
  TJPEGFullProgressionHierarchicalProcess2527,
  TJPEGLosslessHierarchicalProcess28,
  TJPEGLosslessHierarchicalProcess29,
  TJPEGLosslessNonHierarchicalFirstOrderPredictionProcess14,
  TJPEGLSLosslessImageCompression,
  TJPEGLSLossyImageCompression,
  TJPEG2000ImageCompressionLosslessOnly,
  TJPEG2000ImageCompression,
  TJPEG2000Part2MultiComponentImageCompressionLosslessOnly,
  TJPEG2000Part2MultiComponentImageCompression,
  TJPIPReferenced,
  TJPIPReferencedDeflate,
  TMPEG2MainProfileMainLevel,
  TMPEG2MainProfileHighLevel,
  TMPEG4AVCH264HighProfile,
  TMPEG4AVCH264BDCompatibleHighProfile,
  TMPEG4AVCH264HighProfile42,
  TMPEG4AVCH264HighProfile423D,
  TMPEG4AVCH264StereoHighProfile42,
  THEVCH265MainProfile51,
  THEVCH265Main10Profile51,
  TRLELossless,
  TRFC2557MIMEEncapsulation,
  TXMLEncoding,
  TSiemensGZip,
  TPrivateUnableToHandleTS
};

/// What the system can do with a transfer syntax.
enum TTransferSyntaxCapability { tcCanDecode, tcCanEncode };
/// A set of capabilities: bit 0 tcCanDecode, bit 1 tcCanEncode.
using TTransferSyntaxCapabilities = std::uint32_t;
constexpr TTransferSyntaxCapabilities CapabilityBit(TTransferSyntaxCapability c) { return 1u << c; }

/// One registered transfer syntax.
class TTransferSyntaxObject {
 public:
  TTransferSyntaxObject(std::string uid, std::string name, TTransferSyntax transferSyntax, bool compressed,
                        bool littleEndian, bool lossless, TTransferSyntaxCapabilities capabilities);

  /// Adds one capability (a set union). Start-up only: the registry is read
  /// without a lock afterwards.
  void AddCapability(TTransferSyntaxCapability capability) { Capabilities |= CapabilityBit(capability); }

  bool Compressed;  ///< encapsulated pixel data, or a deflated dataset
  bool LittleEndian;
  bool Lossless;
  std::string Name;
  TTransferSyntaxCapabilities Capabilities;
  std::string UID;
  TTransferSyntax TransferSyntax;
};

/// The transfer syntaxes the system knows, in enumeration order, with the
/// properties encoders and decoders ask about. A UID matches only byte for
/// byte over its whole length (nothing is trimmed; an empty text matches
/// nothing). Unregistered syntaxes answer as compressed, little endian,
/// lossy, neither decodable nor encodable. Read-only after start-up, so
/// every thread may look up without a lock.
class TTransferSyntaxList {
 public:
  TTransferSyntaxList();
  ~TTransferSyntaxList();
  TTransferSyntaxList(const TTransferSyntaxList&) = delete;
  TTransferSyntaxList& operator=(const TTransferSyntaxList&) = delete;

  bool IsCompressedUID(std::string_view uid) const noexcept;
  bool IsCompressed(TTransferSyntax ts) const noexcept;
  bool IsLosslessUID(std::string_view uid) const noexcept;
  bool IsLossless(TTransferSyntax ts) const noexcept;
  bool IsLittleEndianUID(std::string_view uid) const noexcept;
  bool IsLittleEndian(TTransferSyntax ts) const noexcept;
  bool CanDecodeUID(std::string_view uid) const noexcept;
  bool CanDecode(TTransferSyntax ts) const noexcept;
  bool CanEncodeUID(std::string_view uid) const noexcept;
  bool CanEncode(TTransferSyntax ts) const noexcept;

  /// TUnkownTS for an empty text, TPrivateUnableToHandleTS for any text that
  /// is not a registered UID.
  TTransferSyntax GetTransferSyntax(std::string_view uid) const noexcept;
  /// The UID; empty for TUnkownTS, TPrivateUnableToHandleTS and any value
  /// not registered.
  const std::string& GetUID(TTransferSyntax ts) const noexcept;

  std::size_t GetCount() const noexcept { return items_.size(); }
  /// Raises ERegistryException for an index not below GetCount().
  const TTransferSyntaxObject& GetItem(std::size_t index) const;
  TTransferSyntaxObject& GetItem(std::size_t index);

 private:
  const TTransferSyntaxObject* Find(std::string_view uid) const noexcept;
  const TTransferSyntaxObject* Find(TTransferSyntax ts) const noexcept;

  std::vector<std::unique_ptr<TTransferSyntaxObject>> items_;
};

/// The process-wide transfer-syntax registry, created by
/// CreateDicomRegistries (dicom/data/DicomRegistries.h). Raises
/// ERegistryException before creation. Read-only: any thread may use it
/// without a lock.
const TTransferSyntaxList& TransferSyntaxes();

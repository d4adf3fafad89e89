/*
 * Holds the input handling for pixel codecs, the factories that produce them and the pass that
 * asks those factories which transfer syntaxes they serve. An input array is kept by shared
 * ownership, with InSize and InPointer describing the same buffer. The base decode and encode
 * methods answer false, so a codec has to override the one it supports.
 */
#include "dicom/data/DicomCodec.h"

TDicomDecoder::~TDicomDecoder() = default;

void TDicomDecoder::SetInData(TCodecBytes data) {
  InData = std::move(data);
  InSize = InData ? InData->size() : 0;
  InPointer = InSize ? InData->data() : nullptr;
}

TDicomEncoder::~TDicomEncoder() = default;

// A non-empty array also sets InPointer, so a second, different array is refused; a caller with
// several frames needs a new encoder for each.
void TDicomEncoder::SetInData(TCodecBytes data) {
  if (data == InData) return;
  // An address set through SetInPointer belongs to another buffer; taking an
  // array as well would leave the two disagreeing about the input.
  if (InPointer) throw EDicomCodecException("In Pointer is already assigned!");
  InData = std::move(data);
  InSize = InData ? InData->size() : 0;
  InPointer = InSize ? InData->data() : nullptr;
}

void TDicomEncoder::SetInPointer(const std::uint8_t* pointer) {
  if (pointer == InPointer) return;
  if (InData && !InData->empty()) throw EDicomCodecException("In data array is already assigned!");
  InPointer = pointer;
}

bool TDicomDecoder::DecodeDataset(TDicomDataset& /*dataset*/) { return false; }

bool TDicomDecoder::DecodeFrame(TBytes& /*frame*/) { return false; }

bool TDicomEncoder::EncodeFrame(TBytes& /*encoded*/) { return false; }

std::unique_ptr<TDicomDecoder> CreateDicomDecoder(TTransferSyntax) { return nullptr; }

std::unique_ptr<TDicomEncoder> CreateDicomEncoder(TTransferSyntax) { return nullptr; }

// Keeps a reference, so the registry must outlive this list.
TDicomCodecList::TDicomCodecList(TTransferSyntaxList& transferSyntaxes)
    : transferSyntaxes_(transferSyntaxes) {
  Fill();
}

void TDicomCodecList::Fill() {
  if (filled_) return;
  for (std::size_t i = 0; i < transferSyntaxes_.GetCount(); ++i) {
    TTransferSyntaxObject& item = transferSyntaxes_.GetItem(i);
    if (auto decoder = CreateDicomDecoder(item.TransferSyntax); decoder && decoder->IsUsable()) {
      item.AddCapability(tcCanDecode);
    }
    if (auto encoder = CreateDicomEncoder(item.TransferSyntax); encoder && encoder->IsUsable()) {
      item.AddCapability(tcCanEncode);
    }
  }
  // Set last, so an exception above leaves the fill repeatable.
  filled_ = true;
}

/*
 * Moves the pixel data of a dataset between encapsulated and native form, one frame at a time.
 * Both directions read the image attributes, obtain a codec where one is needed, put an empty
 * pixel data element in the dataset and then fill it from the old element, which stays alive until
 * the operation returns. Failures are recorded in the status instead of thrown by this code, and
 * the checks that can refuse the work come before the swap. The frame loops share pixelData_,
 * which is pointed at the old or the new element depending on who reads it.
 */
#include "dicom/data/DicomConverter.h"

#include <charconv>
#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "dicom/data/DataElements.h"
#include "dicom/data/DicomCodec.h"
#include "dicom/data/FileDicomDataset.h"
#include "dicom/dictionary/Tags.h"
#include "platform/Text.h"

namespace {

// Value 0 of an integer, float or numeric text element, when there is one;
// attributes come from any sender, so anything else counts as absent.
void ReadInt(const TDicomDataset& dataset, std::uint32_t tag, int& field) {
  TDataElement* element = dataset.FindElement(tag);
  if (element == nullptr || element->GetValueCount() < 1) return;
  if (auto* integer = dynamic_cast<TIntegerDataElement*>(element)) {
    field = static_cast<int>(integer->GetInteger(0));
  } else if (auto* number = dynamic_cast<TFloatDataElement*>(element)) {
    // Converting NaN or infinity to int is undefined, so such a value leaves the field alone; 2.9
    // becomes 2.
    if (std::isfinite(number->GetFloat(0))) field = static_cast<int>(number->GetFloat(0));
  } else if (auto* text = dynamic_cast<TStringDataElement*>(element)) {
    const std::string raw = text->GetString(0);
    const std::string_view trimmed = platform::Trim(raw);
    int parsed = 0;
    auto [end, ec] = std::from_chars(trimmed.data(), trimmed.data() + trimmed.size(), parsed);
    // The whole trimmed text must be a number: " 12 " gives 12, while "12a" or "1.5" leaves the
    // field as it was.
    if (ec == std::errc() && end == trimmed.data() + trimmed.size()) field = parsed;
  }
}

// A new pixel data element in the dataset's place of the old one, which the
// caller gets back to free when the conversion ends.
std::unique_ptr<TDataElement> SwapPixelData(TFileDicomDataset& dataset, TImageDataElement* old,
                                            std::unique_ptr<TImageDataElement> replacement) {
  // Extracting hands ownership to the returned pointer, so the old frames stay readable after the
  // new element takes their place. With no old element the result is null.
  std::unique_ptr<TDataElement> taken = old ? dataset.ExtractElement(old) : nullptr;
  dataset.AddElement(std::move(replacement));
  return taken;
}

}  // namespace

void TDicomConverter::ReadAttributes(TDicomDataset& dataset) {
  // These two fall back to 1 on each call, whereas rows, columns and bits allocated keep their
  // former values when the dataset lacks them.
  samplesPerPixel_ = 1;
  numberOfFrames_ = 1;
  ReadInt(dataset, tags::SamplesPerPixel, samplesPerPixel_);
  ReadInt(dataset, tags::NumberOfFrames, numberOfFrames_);
  ReadInt(dataset, tags::Rows, rows_);
  ReadInt(dataset, tags::Columns, columns_);
  ReadInt(dataset, tags::BitsAllocated, bitsAllocated_);
  pixelData_ = nullptr;
  pixelValueCount_ = 0;
  // An element of another class or without values counts as missing, which leaves pixelData_ null
  // for the callers to test.
  if (auto* pixels = dynamic_cast<TImageDataElement*>(dataset.FindElement(tags::PixelData));
      pixels != nullptr && pixels->GetValueCount() > 0) {
    pixelData_ = pixels;
    pixelValueCount_ = pixels->GetValueCount();
  }
}

void TDicomConverter::SetInteger(TDicomDataset& dataset, std::uint32_t tag, int value) {
  TDataElement* element = dataset.FindElement(tag);
  if (element == nullptr) element = dataset.AddNewElement(tag);
  if (element->GetValueCount() > 0) {
    element->SetInteger(0, value);
  } else {
    element->AddInteger(value);
  }
}

void TDicomConverter::SetPhotometricInterpretation(TDicomDataset& dataset, std::string_view text) {
  TDataElement* element = dataset.FindElement(tags::PhotometricInterpretation);
  if (element == nullptr) element = dataset.AddNewElement(tags::PhotometricInterpretation);
  if (element->GetValueCount() > 0) {
    element->SetString(0, text);
  } else {
    element->AddString(text);
  }
}

void TDicomConverter::SetBitsAllocated(TDicomDataset& dataset, int value) {
  SetInteger(dataset, tags::BitsAllocated, value);
  bitsAllocated_ = value;
}

void TDicomConverter::SetBitsStored(TDicomDataset& dataset, int value) {
  SetInteger(dataset, tags::BitsStored, value);
}

void TDicomConverter::SetHighBit(TDicomDataset& dataset, int value) {
  SetInteger(dataset, tags::HighBit, value);
}

void TDicomConverter::SetPlanarConfiguration(TDicomDataset& dataset, int value) {
  SetInteger(dataset, tags::PlanarConfiguration, value);
}

void TDicomConverter::ApplyChanges(TDicomDataset& dataset, TImageDataElement& element, int photometricKind,
                                   int bitDepth, int planarConfiguration) {
  if (photometricKind == 1) SetPhotometricInterpretation(dataset, "MONOCHROME2");
  if (photometricKind == 2) SetPhotometricInterpretation(dataset, "RGB");
  // A reported depth of 16 gives 16 bits allocated, 16 stored, high bit 15 and OW; a depth of 8
  // gives 8, 8, 7 and OB.
  if (bitDepth != -1) {
    SetBitsAllocated(dataset, bitDepth);
    SetBitsStored(dataset, bitDepth);
    SetHighBit(dataset, bitDepth - 1);
    element.SetValueRep(bitDepth > 8 ? VR_OW : VR_OB);
  }
  if (planarConfiguration != -1) SetPlanarConfiguration(dataset, planarConfiguration);
}

bool TDicomConverter::NativeFrame(int index, std::int64_t frameBytes,
                                  std::vector<std::uint8_t>& bytes) const {
  // Handles pixel data that keeps all frames back to back in value 0.
  const TFrame value = pixelData_->GetFrame(0);
  // The offset is counted in bits and then divided by 8, in 64 bits because the product can exceed
  // an int. With 512 rows, 512 columns, 16 bits and 1 sample, frame 2 starts at 2 * 512 * 512 * 16
  // / 8 = 1048576.
  const std::int64_t start =
      (static_cast<std::int64_t>(index) * rows_ * columns_ * bitsAllocated_ * samplesPerPixel_ +
       bitsAllocated_ % 8) /
      8;
  // Rows, columns and the other factors come from the dataset and may be negative or too large for
  // the value, so the range is checked before any iterator is formed.
  if (frameBytes < 0 || start < 0 || static_cast<std::int64_t>(value->size()) < start + frameBytes)
    return false;
  bytes.assign(value->begin() + start, value->begin() + start + frameBytes);
  return true;
}

void TDicomConverter::Decode(TFileDicomDataset& dataset) {
  const TTransferSyntax syntax = dataset.TransferSyntax();
  // An unknown syntax passes this test and then leaves at the next one as native, with the status
  // still kOK.
  if (!TransferSyntaxes().CanDecode(syntax) && syntax != TUnkownTS) {
    SetStatus(kUnsupportedReadTransferSyntax);
    return;
  }
  if (IsNativeTransferSyntax(syntax)) return;
  ReadAttributes(dataset);
  if (pixelData_ == nullptr) {
    SetStatus(kMissingPixelData);
    return;
  }
  // The element's own syntax decides whether a codec is needed, as it can differ from the
  // dataset's.
  const TTransferSyntax source = pixelData_->TransferSyntax();
  const bool encoded = !IsNativeTransferSyntax(source);
  // The registry marks syntaxes decodable that no codec here decodes (the
  // video syntaxes); the dataset may change only once a decoder is there.
  std::unique_ptr<TDicomDecoder> decoder;
  if (encoded) {
    decoder = CreateDicomDecoder(source);
    if (!decoder) {
      SetStatus(kUnsupportedReadTransferSyntax);
      return;
    }
    // Such a decoder works on the dataset as it stands, so this path returns before the pixel data
    // element is swapped.
    if (decoder->DecodesWholeDataset()) {
      decoder->SetDataset(&dataset);
      if (decoder->DecodeDataset(dataset)) {
        pixelData_->SetValueRep(bitsAllocated_ > 8 ? VR_OW : VR_OB);
      } else {
        SetStatus(kFailedDecompress);
      }
      // One value per frame can be copied at any depth, but cutting frames out of value 0 needs 8
      // or 16 bits. Testing this before the swap leaves a refused dataset unchanged.
      return;
    }
  } else if (bitsAllocated_ != 8 && bitsAllocated_ != 16 && pixelValueCount_ != numberOfFrames_) {
    SetStatus(kUnsufficiantRawData);
    return;
  }

  auto created = std::make_unique<TImageDataElement>(tags::PixelData, bitsAllocated_ <= 8 ? VR_OB : VR_OW);
  created->SetTransferSyntax(TExplicitVRLittleEndian);
  created->SetEncapsulated(false);
  TImageDataElement* target = created.get();
  TImageDataElement* old = pixelData_;
  // Holding the result keeps the old element alive to the end of the method; the loop reads its
  // frames through old.
  std::unique_ptr<TDataElement> taken = SwapPixelData(dataset, old, std::move(created));
  dataset.SetTransferSyntax(TExplicitVRLittleEndian);
  pixelData_ = target;

  for (int i = 0; i < numberOfFrames_ && status_ == kOK; ++i) {
    std::vector<std::uint8_t> bytes;
    if (encoded) {
      // The first frame uses the decoder created before the swap; later frames get a fresh one,
      // whose reported changes start out as none.
      if (!decoder) decoder = CreateDicomDecoder(source);
      if (!decoder) {
        SetStatus(kUnsupportedReadTransferSyntax);
        break;
      }
      if (decoder->DecodesWholeDataset()) {
        SetStatus(kFailedDecompress);
        break;
      }
      decoder->SetDataset(&dataset);
      auto input = std::make_shared<std::vector<std::uint8_t>>();
      if (pixelValueCount_ == numberOfFrames_) {
        const TFrame value = old->GetFrame(i);
        input->assign(value->begin(), value->end());
      } else {
        // Several values make up one frame, shared out evenly and joined in order: 6 values for 3
        // frames give k = 2, so frame 1 is built from values 2 and 3.
        const int k = pixelValueCount_ / numberOfFrames_;
        for (int f = i * k; f < (i + 1) * k && f < pixelValueCount_; ++f) {
          const TFrame value = old->GetFrame(f);
          input->insert(input->end(), value->begin(), value->end());
        }
      }
      decoder->SetInData(input);
      TBytes frame;
      if (!decoder->DecodeFrame(frame)) {
        SetStatus(kFailedDecompress);
        break;
      }
      ApplyChanges(dataset, *target, decoder->NewPhotometricKind, decoder->NewBitDepth,
                   decoder->NewPlanarConfiguration);
      target->AddFrame(frame);
      decoder.reset();
    } else if (pixelValueCount_ == numberOfFrames_) {
      const TFrame value = old->GetFrame(i);
      target->AddFrame(*value);
    } else {
      const std::int64_t size =
          static_cast<std::int64_t>(rows_) * columns_ * samplesPerPixel_ * (bitsAllocated_ / 8);
      // NativeFrame reads through pixelData_, which already points at the new, still unfilled
      // element, so it is turned to the old one for this call and back right after.
      pixelData_ = old;
      const bool ok = (bitsAllocated_ == 8 || bitsAllocated_ == 16) && NativeFrame(i, size, bytes);
      pixelData_ = target;
      if (!ok) {
        SetStatus(kUnsufficiantRawData);
        break;
      }
      target->AddFrame(bytes);
    }
  }
}

bool TDicomConverter::Encode(TFileDicomDataset& dataset, TTransferSyntax target) {
  // Asked before the native shortcut, so a native target also has to be marked encodable in the
  // registry.
  if (!TransferSyntaxes().CanEncode(target)) {
    SetStatus(kUnsupportedWriteTransferSyntax);
    return false;
  }
  if (IsNativeTransferSyntax(target)) return true;
  ReadAttributes(dataset);
  if (pixelData_ == nullptr) {
    SetStatus(kMissingPixelData);
    return false;
  }
  // Without an encoder the dataset stays as it was.
  std::unique_ptr<TDicomEncoder> encoder = CreateDicomEncoder(target);
  if (!encoder) {
    SetStatus(kUnsupportedWriteTransferSyntax);
    return false;
  }
  auto created = std::make_unique<TImageDataElement>(tags::PixelData, VR_OB);
  created->SetTransferSyntax(target);
  created->SetEncapsulated(true);
  TImageDataElement* element = created.get();
  TImageDataElement* old = pixelData_;
  // As in Decode, the returned owner keeps the old element readable while the new one is filled.
  std::unique_ptr<TDataElement> taken = SwapPixelData(dataset, old, std::move(created));
  dataset.SetTransferSyntax(target);

  // Computed once, before any codec can report a new bit depth. For 512 by 512 pixels with 16 bits
  // and 1 sample it is 524288.
  const std::int64_t frameBytes =
      static_cast<std::int64_t>(rows_) * columns_ * bitsAllocated_ * samplesPerPixel_ / 8;
  for (int i = 0; i < numberOfFrames_; ++i) {
    if (!encoder) encoder = CreateDicomEncoder(target);
    if (!encoder) {
      SetStatus(kUnsupportedWriteTransferSyntax);
      break;
    }
    encoder->SetDataset(&dataset);
    auto input = std::make_shared<std::vector<std::uint8_t>>();
    if (pixelValueCount_ == numberOfFrames_) {
      const TFrame value = old->GetFrame(i);
      input->assign(value->begin(), value->end());
    } else {
      pixelData_ = old;
      const bool ok = NativeFrame(i, frameBytes, *input);
      pixelData_ = element;
      if (!ok) {
        SetStatus(kUnsufficiantRawData);
        break;
      }
    }
    // The encoder is new for this frame, so its InPointer is still null and the array is accepted.
    encoder->SetInData(input);
    TBytes encoded;
    if (!encoder->EncodeFrame(encoded)) {
      SetStatus(kUnsupportedWriteTransferSyntax);
      break;
    }
    ApplyChanges(dataset, *element, encoder->NewPhotometricKind, encoder->NewBitDepth,
                 encoder->NewPlanarConfiguration);
    element->AddFrame(encoded);
    encoder.reset();
  }
  // Set on success and after a break alike, so PixelData() answers the element now in the dataset.
  pixelData_ = element;
  // False here also follows a successful encoding; callers learn the outcome from Status().
  return false;
}

TTransferSyntax DecodeForNativeSyntax(TFileDicomDataset& dataset, TTransferSyntax nativeTarget) {
  // Relies on the enumeration placing the compressed syntaxes from TJPEGBaselineProcess1 upwards.
  if (dataset.TransferSyntax() < TJPEGBaselineProcess1) return nativeTarget;
  TDicomConverter converter;
  converter.Decode(dataset);
  // Missing pixel data counts as success yet leaves the dataset's syntax unchanged, so the syntax
  // is tested as well as the status.
  if (!converter.Succeeded() || dataset.TransferSyntax() >= TJPEGBaselineProcess1)
    return dataset.TransferSyntax();
  return nativeTarget;
}

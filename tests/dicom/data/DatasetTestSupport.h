#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "dicom/data/DicomDataset.h"

namespace dstest {

/// Bytes from hexadecimal pairs ("10 00 10 00"); blanks are ignored.
std::string Hex(std::string_view text);
/// Hexadecimal pairs of bytes, upper case, separated by blanks.
std::string ToHex(std::string_view bytes);

/// The bytes an element writes in a transfer syntax.
std::string Write(TDataElement& element, TTransferSyntax ts);
/// The bytes a dataset writes (SaveToStream).
std::string Write(TDicomDataset& dataset, TTransferSyntax ts, bool leaveOut = false);
/// A dataset read from bytes.
std::unique_ptr<TDicomDataset> Read(std::string_view bytes, TTransferSyntax ts, bool lazy = false);

/// An explicit VR little endian element with a short-form or long-form header.
std::string ExplicitLE(std::uint32_t tag, std::string_view vr, std::string_view value);
/// An explicit VR big endian element (the value bytes as given).
std::string ExplicitBE(std::uint32_t tag, std::string_view vr, std::string_view value);
/// An implicit VR little endian element.
std::string ImplicitLE(std::uint32_t tag, std::string_view value);
/// An implicit VR little endian element of undefined length (no value).
std::string ImplicitUndefined(std::uint32_t tag);
/// Item, item delimiter and sequence delimiter tags with their lengths.
std::string Item(std::uint32_t length, bool bigEndian = false);
std::string ItemDelimiter(bool bigEndian = false);
std::string SequenceDelimiter(bool bigEndian = false);
/// A 16- or 32-bit little-endian number.
std::string U16(std::uint16_t v);
std::string U32(std::uint32_t v);

}  // namespace dstest

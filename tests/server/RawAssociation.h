#pragma once
// A DICOM node made of a raw association: C-STOREs of small CT images and
// image-level C-FINDs whose bytes are written here, so that a test or a
// bench can store and look an object up many times a second in process,
// where starting storescu and findscu each time would cost more than the
// exchange.
#include <cstdint>
#include <exception>
#include <memory>
#include <string>

#include "dicom/network/DicomClient.h"
#include "platform/Stream.h"

namespace rawdimse {

inline constexpr const char* kCTImage = "1.2.840.10008.5.1.4.1.1.2";
inline constexpr const char* kStudyRootFind = "1.2.840.10008.5.1.4.1.2.2.1";
inline constexpr const char* kExplicitLE = "1.2.840.10008.1.2.1";

inline std::string Le16(std::uint16_t v) { return {static_cast<char>(v & 0xFF), static_cast<char>(v >> 8)}; }
inline std::string Le32(std::uint32_t v) { return Le16(v & 0xFFFF) + Le16(v >> 16); }

/// An explicit VR little endian element with a 16-bit length, padded to an
/// even length (UIDs with a zero byte, texts with a blank).
inline std::string Element(std::uint16_t group, std::uint16_t element, const char* vr, std::string value) {
  if (value.size() % 2 != 0) value += std::string(vr) == "UI" ? '\0' : ' ';
  return Le16(group) + Le16(element) + vr + Le16(static_cast<std::uint16_t>(value.size())) + value;
}
inline std::string US(std::uint16_t group, std::uint16_t element, std::uint16_t value) {
  return Element(group, element, "US", Le16(value));
}

/// Where an object belongs.
struct TPlace {
  std::string patient;
  std::string study;
  std::string series;
};

/// A CT image of 2 x 2 pixels, as a data set in explicit VR little endian.
inline std::string CTObject(const std::string& uid, const TPlace& place) {
  return Element(0x0008, 0x0016, "UI", kCTImage) + Element(0x0008, 0x0018, "UI", uid) +
         Element(0x0008, 0x0060, "CS", "CT") + Element(0x0010, 0x0010, "PN", "READ^" + place.patient) +
         Element(0x0010, 0x0020, "LO", place.patient) + Element(0x0020, 0x000D, "UI", place.study) +
         Element(0x0020, 0x000E, "UI", place.series) + US(0x0028, 0x0002, 1) +
         Element(0x0028, 0x0004, "CS", "MONOCHROME2") + US(0x0028, 0x0010, 2) + US(0x0028, 0x0011, 2) +
         US(0x0028, 0x0100, 16) + US(0x0028, 0x0101, 16) + US(0x0028, 0x0102, 15) + US(0x0028, 0x0103, 0) +
         Le16(0x7FE0) + Le16(0x0010) + "OW" + Le16(0) + Le32(8) + Le16(1) + Le16(2) + Le16(3) + Le16(4);
}

/// An image-level study root identifier that asks for the object by its SOP
/// Instance UID (with the unique keys of the levels above it).
inline std::string ImageQuery(const std::string& uid, const TPlace& place) {
  return Element(0x0008, 0x0018, "UI", uid) + Element(0x0008, 0x0052, "CS", "IMAGE") +
         Element(0x0020, 0x000D, "UI", place.study) + Element(0x0020, 0x000E, "UI", place.series);
}

/// One association with one presentation context (explicit VR little
/// endian) to the node "ARCHIVE", kept open: C-STOREs of CT data sets or
/// C-FINDs of identifiers, as bytes. A broken connection (the node killed)
/// raises nothing: the exchange answers -1. One thread uses it at a time.
class TAssociation {
 public:
  TAssociation(int port, const std::string& aeTitle, const std::string& abstractSyntax) {
    client_.Host = "127.0.0.1";
    client_.Port = std::to_string(port);
    client_.SetCallingAETitle(aeTitle);
    client_.SetCalledAETitle("ARCHIVE");
    auto context = std::make_unique<TRQPresantationContext>(abstractSyntax);
    context->TransferSyntaxes = {kExplicitLE};
    try {
      connected_ = client_.Connect(crkCStore, cfNone, std::move(context), false);
      contextID_ = client_.FindContextID(abstractSyntax);
    } catch (const std::exception&) {
      connected_ = false;
    }
  }
  bool Ready() const { return connected_ && contextID_ != 0; }

  /// The status code of the response, -1 when the exchange broke.
  int Store(const std::string& uid, const std::string& dataset) {
    TMemoryStream data;
    data.Write(dataset.data(), dataset.size());
    data.SetPosition(0);
    try {
      const TDimseStatus status = client_.SendCStore(contextID_, kCTImage, uid, data);
      const bool broke =
          client_.StepStatus() == dcssFailedToSendDUL || client_.StepStatus() == dcssFailedToReceiveDUL;
      return broke ? -1 : DimseStatusCode(status);
    } catch (const std::exception&) {
      return -1;
    }
  }

  /// The final status code of a C-FIND (-1 when the exchange broke);
  /// `matches` counts the pending responses whose identifier names `uid`.
  int Find(const std::string& identifier, const std::string& uid, int& matches) {
    matches = 0;
    try {
      return Exchange(identifier, uid, matches);
    } catch (const std::exception&) {
      return -1;
    }
  }

 private:
  int Exchange(const std::string& identifier, const std::string& uid, int& matches) {
    TDicomMessage request;
    request.SetCommand(dcCFindRQ);
    request.SetMessageID(++messageID_);
    request.SetAffectedSOPClassUID(kStudyRootFind);
    request.SetPriority(dpMedium);
    request.SetNoDataSet(false);
    TMemoryStream command;
    request.SaveToStream(command);
    command.SetPosition(0);
    TMemoryStream data;
    data.Write(identifier.data(), identifier.size());
    data.SetPosition(0);
    if (!client_.SendPData(command, &data, contextID_)) return -1;
    auto count = [&](TMemoryStream& identifierBytes) {
      std::string bytes(static_cast<std::size_t>(identifierBytes.GetSize()), '\0');
      identifierBytes.SetPosition(0);
      identifierBytes.Read(bytes.data(), bytes.size());
      if (bytes.find(uid) != std::string::npos) ++matches;
    };
    for (;;) {
      TMemoryStream answer;
      TMemoryStream answerData;
      std::uint8_t context = 0;
      if (!client_.ReceiveMessage(answer, answerData, context)) return -1;
      // A match's identifier may come as a message of its own.
      if (answer.GetSize() == 0) {
        count(answerData);
        continue;
      }
      TDicomMessage response;
      answer.SetPosition(0);
      response.LoadFromStream(answer);
      const int status = response.StatusCode();
      if (status != 0xFF00 && status != 0xFF01) return status;
      if (answerData.GetSize() > 0) count(answerData);
    }
  }

  TDicomClient client_;
  bool connected_ = false;
  std::uint8_t contextID_ = 0;
  std::uint16_t messageID_ = 0;
};

}  // namespace rawdimse

#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "dicom/data/DicomDataset.h"
#include "dicom/data/SOPClasses.h"
#include "dicom/data/TransferSyntax.h"
#include "imaging/ImageConverter.h"
#include "web/framework/HtmlObject.h"

class TBaseDataset;
class TDataCache;
class TDicomImage;
class TFileDicomDataset;
class TRequestParams;

/// The rendering and selection parameters of one WADO-URI request.
class TWadoParams {
 public:
  /// The marker of an integer parameter that was given but did not convert.
  static constexpr std::int32_t kUnset = -2147483647;

  /// Fills the fields from the request's parameters (an absent parameter
  /// reads as empty). Raises EConvertError ("\"<value>\" is an invalid
  /// float") for a "region" value that is not a finite decimal number.
  void LoadFromRequest(const TRequestParams& params);

  std::string Annotation;
  bool Anonymize = false;
  std::int32_t Columns = kUnset;
  std::string ContentType;
  bool EmbedOverlays = false;
  /// -1 when not given or empty; kUnset when not an integer.
  std::int32_t FrameNumber = -1;
  double HistogramScaleFactor = 2.0;
  std::string ObjectUID;
  TRawByteSelector RawByteSelector = rbsAllFirstHi;
  TFloatRect Region;
  std::int32_t Rows = kUnset;
  TTransferSyntax TransferSyntax = TExplicitVRLittleEndian;
  std::int32_t WindowCenter = kUnset;
  std::int32_t WindowWidth = kUnset;
};

/// The lookup keys of one stored object: its SOP Instance UID alone.
class TWadoDataset : public TDicomDataset {
 public:
  explicit TWadoDataset(const std::string& sopInstanceUID);
};

/// "/pacs/wado": WADO-URI for a logged-in session. Answers one stored
/// object that the session's PACS access rules let it see, by
/// "objectUID", as a Part 10 file, a rendered frame (JPEG, PNG, raw,
/// header, histogram), an MP4 video, its embedded PDF or CDA document, or
/// a structured report as an HTML fragment; "TESTINSTANCE…" UIDs render
/// the built-in test images. Every lookup that found the object leaves an
/// access record (pacs / wado / read). One object per request.
class TWadoHtmlObject : public TDynamicHtmlObject {
 public:
  explicit TWadoHtmlObject(TDynamicHtmlObject* parent);
  ~TWadoHtmlObject() override;

  /// "" and "main" run GetFile (1 answered, 2 not, 3 raised); anything
  /// else is 2 with "Function not found: <command>".
  const TPageCommands* CommandTable() const override;

  /// Reads the parameters, finds the object and produces the answer.
  bool GetFile();
  bool WantsDicom(TMediaType mediaType) const;

  bool SendDicom(const std::string& url, const TBaseDataset& row);
  bool SendImage(const std::string& url);
  bool SendTestImage(const std::string& uid);
  bool SendVideo(const std::string& url);
  bool SendEncapsulatedDocument(const std::string& url, TMediaType mediaType);
  bool SendStructuredReport(const std::string& url);

  TWadoParams WadoParams;
  /// The decoded-image cache; the server's unless a test sets another.
  TDataCache* Cache = nullptr;

 private:
  /// GetFile as a command: 1 answered, 2 not.
  int AnswerFile();
  /// Renders the image as the parameters ask; false for a content type no
  /// renderer answers, and for a frame that cannot be drawn (the answer's
  /// status and error message then say why).
  bool RenderImage(TDicomImage& image);
  /// Answers the stored file as it lies in the store (behind the patient
  /// hand-out) when it is in `target` already; false, with nothing
  /// answered, when it is not or cannot be opened.
  bool SendStoredFile(const std::string& url, const TBaseDataset& row, TTransferSyntax target);
  /// The stored file as a dataset; nullptr when it cannot be opened.
  std::unique_ptr<TFileDicomDataset> LoadStoredFile(const std::string& url);
  void SetAttachment(const std::string& extension);
};

/// Registers the page classes "TWadoHtmlObject" and
/// "TRadExpoMonitorHtmlObject" for the PACS page.
void RegisterWadoPages();

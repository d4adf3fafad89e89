#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "rest/RESTSendObjects.h"
#include "web/jobs/PrintDicomJob.h"

class TStream;

/// "dicomprint" below "rest/json": lists printers, answers a JPEG preview
/// of one film page, starts DICOM print jobs and answers their status.
///
///   GET  receivers    the receivers ("usertype=DicomPrinter" for printers)
///   GET  preview      the JPEG of page "filmindex" (from 0) of the
///                     instances "instanceuids" and the series "seriesuids"
///                     (comma-separated lists) laid out as "filmrows" x
///                     "filmcolumns" with "annotationpos"
///   GET  {job id}     the job's status
///   POST or PUT       {"dataset":{"receiver":id,"imagepolarity":text,
///                     "filmoriantation":text,"filmrows":n,"filmcolumns":n,
///                     "annotationpos":text,"instanceuids":[...],
///                     "seriesuids":[...]}} starts a job; 201 with its ID
///
/// Rows and columns outside 1 .. 10 are refused with 400. Named instances
/// that the user's PACS access rules hide are treated as unknown ones.
class TRESTDICOMPrintObject : public TRESTCommonDICOMSendObject {
 public:
  /// Most instances one preview lays out.
  static constexpr std::size_t kMaxPreviewInstances = 10000;

  TRESTDICOMPrintObject();

  const TPageCommands* CommandTable() const override;
  void StartPrintJob();
  void SendPreview();
  /// Page `page` of the URLs (a free cell for each empty one) as a JPEG, or
  /// nullptr when the page has no tile.
  std::unique_ptr<TStream> ComposePreview(int page, int rows, int columns,
                                          const std::vector<std::string>& urls,
                                          TPrintAnnotationPosition position);
  static TPrintAnnotationPosition AnnotationPositionFromText(std::string_view text) {
    return ::AnnotationPositionFromText(text);
  }

 private:
  /// The 400 answer for a layout outside 1 .. 10; true when it was given.
  bool RefuseLayout(int rows, int columns);
};

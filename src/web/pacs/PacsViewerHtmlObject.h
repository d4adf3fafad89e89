#pragma once

#include <cstdint>
#include <string>

#include "dicom/data/DicomDataset.h"
#include "dicom/data/SOPClasses.h"
#include "platform/FormatSettings.h"
#include "web/framework/WebPage.h"

class TDataElement;

namespace pugi {
class xml_node;
}

/// True when the viewer setting names the built-in viewer: "WebGL"
/// anywhere in it, letter case counting.
bool IsWebGLViewer(const std::string& value);

/// The row (from 0) of a series' n instance rows whose object stands for the
/// series: the integer nearest to n * 3 / 10, halves to the even one; 0 for
/// n below 1.
int RepresentativeRow(int count);

/// The window index listed beside the "reset" entry for an image with
/// `windows` Window Center/Width pairs and `luts` VOI LUTs: the first window
/// when there is a LUT, else the second; -1 when no second choice exists.
int ExtraWindowIndex(int windows, int luts);

/// Media type words of the series list ("IMAGE") and of the instance list
/// ("mtImage"; empty for mtNone, which leaves the attribute out).
std::string SeriesMediaTypeText(TMediaType type);
std::string InstanceMediaTypeText(TMediaType type);
/// The media type the storage registry gives the SOP class; mtNone for a
/// class it does not hold.
TMediaType MediaTypeOfSOPClass(const std::string& sopClassUID);

/// The first value of an element as the viewer shows it: person names by
/// `namePattern`, dates and times as date and time text, ages as stored,
/// numbers in decimal (floating values with the format's separator);
/// empty without a value, for byte values and for sequences.
std::string TagValueText(TDataElement& element, const std::string& namePattern,
                         const TFormatSettings& format);

/// The keys of the viewer's series query: only the first non-empty one of
/// server patient ID, study UID and series UID is set.
class TAjaxSeriesDataset : public TDicomDataset {
 public:
  TAjaxSeriesDataset(const std::string& patientID, const std::string& studyUID, const std::string& seriesUID);
};

/// The keys of the viewer's instance queries: series and instance UID when
/// given, and the Instance Number to sort by.
class TAjaxInstanceDataset : public TDicomDataset {
 public:
  TAjaxInstanceDataset(const std::string& seriesUID, const std::string& instanceUID);
};

/// "/pacs/viewer" with the built-in viewer: the document that loads the
/// viewer's scripts, and the XML, picture and text answers of its calls.
/// Every query runs under the user's PACS access rules. One object per
/// request.
class TPacsViewerHtmlObject : public TWebPage {
 public:
  explicit TPacsViewerHtmlObject(TDynamicHtmlObject* parent);

  /// The viewer document (IsViewerDocumentCommand) and the "ajax…" calls.
  const TPageCommands* CommandTable() const override;

  void ShowMain();
  void AjaxGetSeries();
  void AjaxGetInstances();
  void AjaxGetSerPreview();
  void GetNewSeriesPreview();
  void AjaxGetSettings();
  void AjaxTranslate();

  /// The series list of the keys; empty text when all three are empty.
  std::string GetSeriesXML(const std::string& patientID, const std::string& studyUID,
                           const std::string& seriesUID);
  /// The instance list of the series in Instance Number order.
  std::string GetInstancesXML(const std::string& seriesUID);
  /// The file-store URL and media type of the series' representative
  /// instance; empty and mtNone without instances.
  void GetSeriesPreviewSource(const std::string& seriesUID, std::string& url, TMediaType& mediaType);
  /// Adds "framecount" and the "voilist" of the decoded image behind the
  /// URL; nothing when it cannot be decoded.
  void AddImageInfo(pugi::xml_node& serie, const std::string& url);
  /// True when a query under the user's access rules returns `url` as the
  /// preview or file of an instance row (a series preview or object file
  /// the user may see).
  bool IsVisibleFileURL(const std::string& url);

 private:
  std::string Param(const std::string& name) const;
  std::string Setting(const std::string& key) const;
  void AddTags(pugi::xml_node& parent, TDicomDataset& dataset);
  void AnswerStream(std::unique_ptr<TStream> stream);
  int ShowViewerDocument(const std::string& command);
};

/// "/pacs/viewer" with the OHIF viewer: every viewer route answers that
/// viewer's index.html from the data folder.
class TPacsViewerOHIFHtmlObject : public TDynamicHtmlObject {
 public:
  explicit TPacsViewerOHIFHtmlObject(TDynamicHtmlObject* parent);

  /// The viewer document for IsViewerDocumentCommand; an exception reads
  /// "Exception in TPacsViewerHtmlObject.ShowMain. Message: ...".
  const TPageCommands* CommandTable() const override;
  void ShowMain();

 private:
  int ShowViewerDocument(const std::string& command);
};

/// True for the commands that answer the viewer document: "main", empty,
/// and any beginning with "viewer" or "1." (a UID as path segment).
bool IsViewerDocumentCommand(const std::string& command);

/// Registers the viewer page classes "TPacsViewerHtmlObject" and
/// "TPacsViewerOHIFHtmlObject", the PACS page's "viewer".
void RegisterPacsViewerPages();

#pragma once

#include <memory>
#include <string>
#include <vector>

#include "web/framework/WebPage.h"

class TBaseDataList;
class TDBInterface;
struct TFormatSettings;

/// The dose rows a date filter text selects: from and to dates (days since
/// 1899-12-30, -1 for none) and the range mode of ParseDateRangeText (0 one
/// day, 1 from, 2 until, 3 from-to). `ok` false for a text that does not
/// convert, relative periods (D, W, M, Y) included.
struct TExposureDateFilter {
  bool Ok = true;
  double From = -1;
  double To = -1;
  int Mode = 0;
};
TExposureDateFilter ParseExposureDateFilter(const std::string& text, const TFormatSettings& format);

/// The statement of QueryExposures, its parameter lines and row limit.
struct TExposureQuery {
  std::string SQL;
  std::vector<std::string> Params;
  int MaxRows = 500;
};
TExposureQuery BuildExposureQuery(const std::string& serverPatID, double fromDate, double toDate, int mode);

/// The dose rows of RADIATIONEXPOSURE joined with their study and patient,
/// newest study first: columns LASTUPDATE, DCM100010, DCM181030, STUDYDATE,
/// DOSEPRODUCT and DCM20000D. At most 500 rows without a filter, 10000 with
/// a range or a patient, all of a single day. The patient ID is bound as a
/// parameter.
std::unique_ptr<TBaseDataList> QueryExposures(TDBInterface& db, const std::string& serverPatID,
                                              double fromDate, double toDate, int mode);

/// One dose list as a ";"-separated CSV document (CR LF lines, header line
/// first): study date, formatted patient name, protocol name, dose product.
std::string ExposuresToCsv(const TBaseDataList& rows);

/// "/pacs/rem": the dose values the radiation exposure monitor collected,
/// newest study first, filtered by a date range and optionally one patient
/// ("SERVERPATID"), with a CSV download ("download") of the same list. A
/// session without "pacs_fullread" sees only the rows of studies its PACS
/// access rules admit. One object per request.
class TRadExpoMonitorHtmlObject : public TWebPage {
 public:
  explicit TRadExpoMonitorHtmlObject(TDynamicHtmlObject* parent);

  /// "" shows the list, "download" sends the CSV; an exception goes up to
  /// the server's handler.
  const TPageCommands* CommandTable() const override;
  void RenderBeforeChildren() override;

 private:
  void ShowPage();
  void Download();
  /// The rows of the filter that the session may see, names formatted.
  std::unique_ptr<TBaseDataList> GetRows(const TExposureDateFilter& filter, const std::string& serverPatID);
  /// Drops the rows whose study the session's PACS access rules hide.
  void ApplyAccessRules(TBaseDataList& rows);
  std::string Param(const std::string& name) const;
};

#pragma once

#include <string>
#include <vector>

#include "web/tools/detail/ToolPage.h"

class TBaseDataset;

/// "admin/accesslog" and "pacs/accesslog": the access log, newest first,
/// filtered by party, by date (a day, from, until or a range, typed in the
/// session's format) and by server patient. The parent page decides who
/// sees it: the administration root for administrators, the PACS page for
/// sessions holding "web_accesslog".
class TAccessLogHtmlObject : public TToolPage {
 public:
  static constexpr int kDefaultRows = 500;
  static constexpr int kFilteredRows = 10000;
  static constexpr int kDayRows = 2147483647;

  explicit TAccessLogHtmlObject(TDynamicHtmlObject* parent);
  const TPageCommands* CommandTable() const override;
  /// The "Access Log" entry of the second menu row.
  void RenderBeforeChildren() override;

  /// The statement, its parameter lines ("n=value"), the row limit and the
  /// error text for the request's "userid", "date" and "SERVERPATID".
  struct TQuery {
    std::string Sql;
    std::vector<std::string> Params;
    int MaxRows = kDefaultRows;
    std::string Error;
  };
  TQuery BuildQuery(const std::string& userId, const std::string& date, const std::string& serverPatId) const;

  /// The name a party goes by: AE title of a DICOM node, sending
  /// application of an HL7 partner, else the formatted real name (the
  /// login name when there is none). Not escaped.
  static std::string PartyDisplayName(const TBaseDataset& row, const std::string& personNamePattern);

 private:
  void ShowLog();
};

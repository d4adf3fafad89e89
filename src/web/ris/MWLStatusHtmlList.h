#pragma once

#include <string>
#include <string_view>

#include "dicom/dictionary/DicomDic.h"
#include "platform/FormatSettings.h"

class TDBInterface;
class TSessionInfo;

/// The status a Performed Procedure Step Status (0040,0252) text stands
/// for, compared in upper case; any other text, and none, is not started.
TMPPSStatus MPPSStatusFromText(std::string_view text);

/// The status of the one MPPS reported for a scheduled procedure step;
/// not started for an empty ID, for no MPPS and for more than one.
TMPPSStatus GetMPPSStatusBySPSID(const std::string& spsID, TDBInterface& db);
/// The furthest status among the MPPS of a study; not started for an empty
/// UID or none.
TMPPSStatus GetMPPSStatusByStudyUID(const std::string& studyUID, TDBInterface& db);
/// The furthest status among the studies of the requested procedures with
/// this accession number (taken as given, also when empty).
TMPPSStatus GetMPPSStatusByAccessionNumber(const std::string& accessionNumber, TDBInterface& db);

/// The box of scheduled procedure steps with a status icon each, as the
/// RIS start page (recent steps of all patients) and the RIS patient page
/// (the steps of one patient) show it. Made for one request; owns nothing.
/// Database errors reach the caller.
class TMWLStatusHtmlList {
 public:
  /// Most rows the statement reads.
  static constexpr int kMaxRows = 10000;
  /// The limit that shows every row.
  static constexpr int kNoLimit = 2147483647;

  TMWLStatusHtmlList();

  /// Put before every link: the page's path back to the application root.
  void SetBaseURL(const std::string& value) { baseURL_ = value; }
  /// Carried percent-encoded as "backurl" by every step link when set.
  void SetBackURL(const std::string& value) { backURL_ = value; }
  /// Stored cut to its day; a changed value turns the date filter on.
  void SetFromDate(double value);
  /// The server patient ID to list; empty: every patient.
  void SetPatientID(const std::string& value) { patientID_ = value; }
  /// Links show date and time (true) or the time alone.
  void SetShowDate(bool value) { showDate_ = value; }
  /// The request's session (not owned); a different one also takes its
  /// language and a copy of its format record.
  void SetSession(TSessionInfo* session);

  double FromDate() const { return fromDate_; }
  bool UseDateFilter() const { return useDateFilter_; }
  const std::string& Language() const { return language_; }
  const TFormatSettings& FormatSettings() const { return formatSettings_; }

  /// The current local day; set at creation.
  double Today = 0.0;

  /// The translated title of a status and its icon below the web folder
  /// (the session's layout folder and the icon file); both outputs keep
  /// their values for a status outside the table.
  void GetStatusIcon(int status, std::string& title, std::string& iconPath) const;
  /// The box: one statement, the rows sorted latest first and cut to the
  /// window `limit` gives (kNoLimit: all). Lines end with CR LF.
  std::string GetProcedureStepListHtml(TDBInterface& db, int limit) const;

 private:
  std::string baseURL_;
  std::string backURL_;
  double fromDate_ = 0.0;
  bool useDateFilter_ = false;
  std::string patientID_;
  bool showDate_ = true;
  TSessionInfo* session_ = nullptr;
  std::string language_;
  TFormatSettings formatSettings_;
};

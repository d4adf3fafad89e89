#pragma once

#include <string>

#include "rest/base/CommonDBRESTHtmlObject.h"

/// The module family of the PACS module's web services below "rs"
/// (DICOMweb), created for a request whose path goes there.
inline constexpr const char* kPacsRESTServices = "rest/pacs";

/// The archive's tables (patients, studies, series, instances), read only.
/// A session without "pacs_fullread" but with PACS access rules reads them
/// through its rules.
class TPacsRESTHtmlObject : public TCommonDBRESTHtmlObject {
 public:
  TPacsRESTHtmlObject();
  /// The table routes, then storing and fetching objects, series with their
  /// instances, viewer corner texts and the built-in test series.
  const TPageCommands* CommandTable() const override;
  /// Adds the services of kPacsRESTServices below "rs" (DICOMweb, for a
  /// logged-in session).
  int HandleRequest(THttpThrd* thread) override;

  void StoreObject();
  void GetInstance(const std::string& uid);
  void GetSeriesWithInstances(const std::string& uid);
  void GetAnnotations(const std::string& uid);
  void GetTestSeries();
  void GetTestSeriesWithInstances(const std::string& uid);

 private:
  // The commands that take the rest of the path, or the segment, as a UID.
  void SeriesWithInstancesOfPath();
  void AnnotationsOfPath();
  void TestSeriesWithInstancesOfPath();
  int InstanceOfSegment(const std::string& command);
  /// True when the session may read that series or instance: the read
  /// right, or its access rules admit it.
  bool MayReadThroughRules(const std::string& seriesUID, const std::string& instanceUID);
};

/// The RIS tables: patients, requests, steps, episodes, visits.
class TRisRESTHtmlObject : public TCommonDBRESTHtmlObject {
 public:
  TRisRESTHtmlObject();
};

/// The stored hanging protocols. It names no delete right, so deleting is
/// refused although its table allows it.
class THangProtRESTHtmlObject : public TCommonDBRESTHtmlObject {
 public:
  THangProtRESTHtmlObject();
};

/// Parties, roles, rights, settings and the other administration tables;
/// every operation needs "admin_isadmin".
class TAdminRESTHtmlObject : public TCommonDBRESTHtmlObject {
 public:
  TAdminRESTHtmlObject();
};

/// The registries of the modules: constant tables built once.
const TTableRESTRegistry& PacsRESTRegistry();
const TTableRESTRegistry& RisRESTRegistry();
const TTableRESTRegistry& HangProtRESTRegistry();
const TTableRESTRegistry& AdminRESTRegistry();
const TTableRESTRegistry& SettingsRESTRegistry();

// The REST "admin" module's own command: the test hook that ages a series.
#include <charconv>
#include <string>

#include "db/DBInterface.h"
#include "db/RepDataset.h"
#include "db/RowItems.h"
#include "platform/Exception.h"
#include "platform/Text.h"
#include "rest/RESTModulePages.h"
#include "web/framework/Http.h"

const TPageCommands* TAdminRESTHtmlObject::CommandTable() const {
  using P = TAdminRESTHtmlObject;
  static constexpr TPageCommand kRows[] = {
      {kGet | kPost | kPut | kDelete, "db", "", RunMember<&P::DispatchTableRequest>, ""},
      {kGet, "autotestingsetserieslastupdate", "", RunMember<&P::SetSeriesLastUpdate>, ""},
      // Another method is not found, as any other name of no table.
      {kEveryMethod, "autotestingsetserieslastupdate", "", RunMember<&P::DispatchTableRequest>, ""},
      {kEveryMethod, kAnySegment, "", RunMember<&P::DispatchTableRequest>, ""},
  };
  static constexpr TPageCommands kTable{"", kRows, ""};
  return &kTable;
}

void TAdminRESTHtmlObject::SetSeriesLastUpdate() {
  BeginAnswer(htOK);
  // Moving a series' last change back ages it towards removal: the hook is
  // for administrators, although any session reaches this module.
  if (!SessionHasRight(WriteRight)) {
    AnswerError(fcUnauthorized, htUnauthorized, "");
    return;
  }
  const std::string seriesUid =
      Request().Params != nullptr ? Request().Params->Value("seriesuid") : std::string();
  const std::string daysText = Request().Params != nullptr ? Request().Params->Value("days") : std::string();
  int days = 0;
  const auto [end, ec] = std::from_chars(daysText.data(), daysText.data() + daysText.size(), days);
  // Escapes the handler: the framework answers it as a failed request.
  if (daysText.empty() || ec != std::errc() || end != daysText.data() + daysText.size())
    throw Exception("Invalid days: " + platform::LogSafeText(daysText));
  std::unique_ptr<TRepDataset> series =
      Request().DB->SelectFirstByField("dicomseries", "DCM20000E", seriesUid);
  if (!series) {
    AnswerError(fcNoDataset, htNotFound, "");
    return;
  }
  const TRepDataItem* lastUpdate = series->FindItem("lastupdate");
  const bool moved = lastUpdate != nullptr && lastUpdate->IsSet() &&
                     Request().DB->SetLastUpdate("dicomseries", archive::detail::RowText(*series, "id"),
                                                 lastUpdate->GetAsDateTime() - days);
  if (!moved) {
    AnswerError(fcFailedUpdate, htInternalServerError, "");
    return;
  }
  Answer().Text = NamedValueText("setserieslastupdate", "ok");
  Answer().Status = htOK;
}

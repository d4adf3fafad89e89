#pragma once

#include <functional>
#include <memory>
#include <string>

#include "web/ris/CommonRisHtmlObject.h"

class TDatasetList;

/// "mpps": the performed procedure steps the modalities reported, as a
/// searchable list, and the read-only view of one. Without search values
/// the list widens its window until it holds enough steps.
class TRISMPPSHtmlObject : public TCommonRisHtmlObject {
 public:
  explicit TRISMPPSHtmlObject(TDynamicHtmlObject* parent);

  /// Loads the search fields of "mpps", then logs the access.
  void BeforeCommand(const std::string& command) override;
  const TPageCommands* CommandTable() const override;
  void RenderBeforeChildren() override;

  void ShowList();
  void ShowDetails();
  /// One entry of the result list.
  std::string GetMPPSResult(TDicomDataset& dataset);

  /// Runs one search with the key dataset; the database finder unless a
  /// test sets another.
  std::function<std::unique_ptr<TDatasetList>(TDicomDataset& keys)> Finder;
  /// Today as a day serial; set at construction.
  double Today = 0.0;
  /// The searches the last list ran.
  int SearchCount = 0;

  /// A default search stops widening at this many steps.
  static constexpr int kEnoughSteps = 50;

 private:
  std::unique_ptr<TDatasetList> Find(TDicomDataset& keys);
};

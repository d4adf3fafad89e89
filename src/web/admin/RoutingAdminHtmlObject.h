#pragma once

#include <string>

#include "platform/FormatSettings.h"
#include "web/admin/UserAdminHtmlObject.h"

/// "admin/routing": the auto-routing rules with their last result, the
/// status history of each, starting and stopping, and the rule form. The
/// page only writes the ROUTING table; the routing service picks the
/// changes up from there.
class TRoutingAdminHtmlObject : public TCatalogueAdminHtmlObject {
 public:
  explicit TRoutingAdminHtmlObject(TDynamicHtmlObject* parent);

  const TPageCommands* CommandTable() const override;
  void RenderBeforeChildren() override;

  void ShowRoutingList();
  void ShowRoutingStatus();
  void ToggleRouting();
  void AskDeleteRouting();
  void DeleteRouting();
  void AddRouting();
  void EditRouting();
  void SaveRouting();
  void ShowRoutingForm(const std::string& message, const std::string& name, const std::string& description,
                       const std::string& receiverId, const std::string& ruleText,
                       const std::string& enhanced, int retryMinutes, bool fromBeginning,
                       bool storageCommitment);

  /// A compare value as the session typed it into the stored form the
  /// routing service reads ("." decimals, "yyyy-mm-dd hh:nn:ss"); false
  /// and `value` unchanged when the attribute is no number or date or the
  /// text does not read.
  bool ShownToStoredCompareValue(const std::string& tagKey, std::string& value) const;
  /// A stored compare value in the session's format; empty when it does
  /// not read.
  std::string StoredToShownCompareValue(const std::string& tagKey, const std::string& stored) const;

 private:
  TFormatSettings SessionFormat() const;
};

/// Registers "TRoutingAdminHtmlObject".
void RegisterRoutingAdminPage();

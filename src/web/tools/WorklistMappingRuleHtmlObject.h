#pragma once

#include <string>

#include "web/tools/detail/ToolPage.h"

/// "admin/tools/worklistmappingrule": edits the rule that maps HL7 orders
/// to worklist entries, a JSON text in the USERDATA row ("worklist",
/// "mappingrule"). A text is tried on a mapper of its own before it is
/// stored; the HL7 server reads the stored rule when its services start,
/// so a save leads to the offer to restart them.
class TEditWorklistMappingRuleHtmlObject : public TToolPage {
 public:
  explicit TEditWorklistMappingRuleHtmlObject(TDynamicHtmlObject* parent);
  const TPageCommands* CommandTable() const override;

 private:
  void ShowMain();
  void Save();
  void Restart();
  void Show(const std::string& error, std::string id, std::string rule);
  std::string PageUrl() const;
};

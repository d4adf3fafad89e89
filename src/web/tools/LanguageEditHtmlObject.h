#pragma once

#include <string>

#include "web/tools/detail/ToolPage.h"

/// "admin/tools/langedit": the user-interface catalogues of the translator.
/// Lists the loaded languages, shows the entries of one catalogue (the
/// untranslated ones, or those of one first letter) as a form with one
/// field per source text, and stores what is posted. A source text travels
/// in a field name as "lang." + its bytes in hexadecimal, so any text makes
/// a valid name.
class TLanguageEditHtmlObject : public TToolPage {
 public:
  explicit TLanguageEditHtmlObject(TDynamicHtmlObject* parent);
  const TPageCommands* CommandTable() const override;

 private:
  void ShowLanguages();
  void Edit();
  void InsertMulti();
  void Translate();
  void Insert();
  void RedirectToList();
};

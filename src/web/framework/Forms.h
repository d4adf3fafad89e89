#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "web/framework/FormFields.h"

// The forms: field sets and the form kinds of the pages, holding the form
// fields. Like the fields, a form appends its Bootstrap markup to the text
// it is given; titles, descriptions and legends are HTML the page made.
// Lines end with CR LF.

/// A fieldset of fields, which it owns; renderable wherever a field is.
class THtmlFieldSet : public TBasicHtmlFormField {
 public:
  THtmlFieldSet();
  void GetHtml(std::string& html) override;
  void SetCssClass(const std::string& value) { CssClass = value; }
  void SetLegend(const std::string& value) { Legend = value; }
  void SetSwitchable(bool value) { Switchable = value; }
  void SetToggleTitle(const std::string& value) { ToggleTitle = value; }
  /// Takes the field; answers its index.
  int AddField(std::unique_ptr<TBasicHtmlFormField> field);
  TBasicHtmlFormField* GetField(int index) const { return Fields.at(static_cast<std::size_t>(index)).get(); }
  int FieldCount() const { return static_cast<int>(Fields.size()); }

  std::string CssClass;
  std::string Legend;
  std::vector<std::unique_ptr<TBasicHtmlFormField>> Fields;
  bool Switchable = false;
  std::string ToggleTitle;
};

/// A Bootstrap form of field sets, hidden fields and submit buttons. It
/// appends its submit buttons while it renders, so render it once.
class THtmlForm {
 public:
  THtmlForm();
  virtual ~THtmlForm() = default;
  THtmlForm(const THtmlForm&) = delete;
  THtmlForm& operator=(const THtmlForm&) = delete;

  virtual void GetHtml(std::string& html);
  /// Puts the field into the first field set (made when there is none);
  /// answers its index there.
  virtual int AddField(std::unique_ptr<TBasicHtmlFormField> field);

  void SetAction(const std::string& value) { Action = value; }
  void SetSecondButtonAction(const std::string& value) { SecondButtonAction = value; }
  void SetDescription(const std::string& value) { Description = value; }
  void SetEnctype(const std::string& value) { Enctype = value; }
  void SetTitle(const std::string& value) { Title = value; }
  void SetId(const std::string& value) { Id = value; }
  void SetMethod(const std::string& value) { Method = value; }
  void SetSubmitCaption(const std::string& value) { SubmitCaption = value; }
  void SetSecondButtonCaption(const std::string& value) { SecondButtonCaption = value; }
  void SetContainerClass(const std::string& value) { ContainerClass = value; }
  void SetColumnClass(const std::string& value) { ColumnClass = value; }

  THtmlFieldSet* AddFieldSet(std::unique_ptr<THtmlFieldSet> fieldSet);
  /// Appends name=value; the value is escaped when rendered.
  void AddHidden(const std::string& name, const std::string& value);
  /// Field of the first field set.
  TBasicHtmlFormField* GetField(int index) const;
  THtmlFieldSet* GetFieldSet(int index) const { return FieldSets.at(static_cast<std::size_t>(index)).get(); }
  int FieldSetCount() const { return static_cast<int>(FieldSets.size()); }

  std::string Action;
  std::string SecondButtonAction;
  std::string Description;
  std::string Enctype;
  std::string Title;
  std::string Id;
  std::vector<std::unique_ptr<THtmlFieldSet>> FieldSets;
  std::vector<std::string> HiddenFields;
  std::string Method = "post";
  std::string Name = "form";
  std::unique_ptr<TMultiSubmitButtonHtmlFormField> Buttons;
  std::string ColumnClass = "mx-auto col-10 col-md-8 col-lg-6";
  std::string SubmitCaption;
  std::string SecondButtonCaption;
  std::string ContainerClass;

 protected:
  void AppendHiddenFields(std::string& html) const;
};

/// The form of administration, tool and PACS job pages ("adminform").
class TAdminForm : public THtmlForm {
 public:
  TAdminForm();
};

/// The form of RIS and editing pages ("risform").
class TRISForm : public THtmlForm {
 public:
  TRISForm();
};

/// The compact search form: the first field set's fields in ColumnCount
/// columns, method "get", an optional error box.
class TMultiColumnsHtmlForm : public THtmlForm {
 public:
  TMultiColumnsHtmlForm();
  void GetHtml(std::string& html) override;
  void SetColumnCount(std::int32_t value) { ColumnCount = value; }
  void SetErrorMessage(const std::string& value) { ErrorMessage = value; }

  std::int32_t ColumnCount = 2;
  std::string ErrorMessage;
};

/// The sort-order form of the PACS lists.
class TPACSOrderByForm : public THtmlForm {
 public:
  TPACSOrderByForm();
};

#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "web/tools/detail/ToolPage.h"

class TRepDataset;

/// "admin/tools/contextgroups": the coded-value groups of the RIS select
/// boxes (CONTEXTGROUP), their items (CONTEXTGROUPITEM) and the tags mapped
/// to them (CONTEXTGROUPMAP), edited one row at a time or loaded in bulk
/// from semicolon-separated files. Every change empties the coded-value
/// cache, so the RIS pages read it anew at their next lookup.
class TContextGroupsHtmlObject : public TToolPage {
 public:
  /// Largest upload read; a larger file is refused whole.
  static constexpr std::int64_t kMaxUploadSize = 16 * 1024 * 1024;

  explicit TContextGroupsHtmlObject(TDynamicHtmlObject* parent);
  const TPageCommands* CommandTable() const override;

 private:
  void ShowGroups();
  void ShowItems();
  void ShowMaps();
  // The rows of one group, either its coded items or its tag maps, with
  // the link that adds one and the table's edit and delete links.
  struct TGroupRowColumn {
    const char* Caption;
    const char* Field;
    bool Translate;
  };
  struct TGroupRowList {
    const char* Sql;
    const char* AddCommand;
    const char* AddCaption;
    const char* EditCommand;
    const char* DeleteCommand;
    std::vector<TGroupRowColumn> Columns;
  };
  void ShowGroupRows(const TGroupRowList& list);
  void AddGroup();
  void EditGroup();
  void SaveGroup();
  void AskDeleteGroup();
  void DeleteGroup();
  void AddItem();
  void EditItem();
  void SaveItem();
  void AskDeleteItem();
  void DeleteItem();
  void AddMap();
  void EditMap();
  void SaveMap();
  void AskDeleteMap();
  void DeleteMap();
  void ShowGroupUpload();
  void UploadGroupList();
  void ShowTagMapUpload();
  void UploadTagMapList();

  std::string GetGroupForm(const std::string& error);
  std::string GetItemForm(const std::string& error, const std::vector<std::string>& values);
  std::string GetMapForm(const std::string& error, const std::string& tag);
  std::string GetUploadForm(bool tagMap, const std::string& error, const std::string& info) const;
  /// The group name of a list: from its first row, else from the group.
  std::string ListGroupName(const std::vector<std::string>& firstRowName, const std::string& groupId) const;
  /// The uploaded file's text; false (with the error) without a file or
  /// past kMaxUploadSize.
  bool ReadUpload(std::string& text, std::string& error) const;
  void AnswerMissingRow();
  void Redirect(const std::string& target);

  std::string groupId_;
  std::string groupName_;
};

namespace webtools {

/// The values of one line of a context group file: ";" separates values; a
/// value in double quotes may hold ";" and blanks, and a doubled quote in
/// it stands for one; outside quotes, characters at or below the blank
/// around values are skipped and end an unquoted value (so a blank between
/// two words separates two values); an empty value between two ";" is an
/// empty text. A line of nothing but blanks has no value.
std::vector<std::string> SplitContextGroupValues(std::string_view line);

/// The lines of a text split at CR LF, LF or CR; a last line break ends the
/// last line without adding an empty one.
std::vector<std::string> SplitTextLines(std::string_view text);

}  // namespace webtools

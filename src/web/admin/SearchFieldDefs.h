#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/Exception.h"

class TBaseDataset;
class TDBInterface;

/// A catalogue asked to delete a line it does not hold.
VR_DECLARE_EXCEPTION(ESearchFieldDefsException, Exception);

/// A catalogue of selectable attributes for the settings forms: lines of a
/// key, "=" and a description, in insertion order, duplicates allowed. The
/// attribute catalogues take their lines from the columns the archive
/// tables have (key: the tag as eight upper-case hexadecimal digits,
/// description: the dictionary name, untranslated, empty for an unknown
/// tag); the saved-query catalogue from the saved queries. A caller may put
/// lines of its own in front before Fill. Not thread-safe; one per form.
class TSearchFieldDefs {
 public:
  TSearchFieldDefs() = default;
  virtual ~TSearchFieldDefs() = default;
  TSearchFieldDefs(const TSearchFieldDefs&) = delete;
  TSearchFieldDefs& operator=(const TSearchFieldDefs&) = delete;

  /// Adds a line per column of the row whose name is a plain tag (no
  /// sequence member, not ID, HASH or LASTUPDATE) not listed yet.
  virtual void AddTableFields(const TBaseDataset& row);
  /// Fills the catalogue; nothing in the base. Database errors pass on,
  /// the lines added before them stay.
  virtual void Fill(TDBInterface& db);

  /// Adds the line of a tag without checking for duplicates.
  void AddTag(std::uint32_t tag);
  void Add(const std::string& line) { Lines.push_back(line); }
  /// The index of the first line whose key equals `key` (letter case
  /// ignored), or -1.
  int IndexOfName(std::string_view key) const;
  /// Removes the first line of that key; raises ESearchFieldDefsException
  /// when there is none.
  void DeleteKey(std::string_view key);
  int Count() const { return static_cast<int>(Lines.size()); }

  std::vector<std::string> Lines;

 protected:
  /// AddTableFields with a test of the tag's dictionary VR before adding.
  void AddTableFieldsIf(const TBaseDataset& row, bool (*accept)(std::uint32_t tag));
  /// AddTableFields of the empty row of `table`.
  void AddColumnsOf(TDBInterface& db, std::string_view table);
};

/// The saved PACS queries: "id=name" per row of "pacsqueryshortcuts".
class TQueryShortcuts : public TSearchFieldDefs {
 public:
  void Fill(TDBInterface& db) override;
};
/// Search fields of the PACS query page.
class TQuerySearchFieldDefs : public TSearchFieldDefs {
 public:
  void Fill(TDBInterface& db) override;
};
/// Result columns of the patient level.
class TPACSPatientsSearchFieldDefs : public TSearchFieldDefs {
 public:
  void Fill(TDBInterface& db) override;
};
/// Result columns of the study level.
class TPACSStudySearchFieldDefs : public TSearchFieldDefs {
 public:
  void Fill(TDBInterface& db) override;
};
/// Result columns of the series level.
class TPACSSeriesSearchFieldDefs : public TSearchFieldDefs {
 public:
  void Fill(TDBInterface& db) override;
};
/// Search fields of the RIS patient search.
class TRISPatientsSearchFieldDefs : public TSearchFieldDefs {
 public:
  void Fill(TDBInterface& db) override;
};
/// Text attributes a routing rule can test.
class TAutoRoutingStringFieldDefs : public TSearchFieldDefs {
 public:
  void AddTableFields(const TBaseDataset& row) override;
  void Fill(TDBInterface& db) override;
};
/// Number and date attributes a routing rule can test.
class TAutoRoutingNumAndDateFieldDefs : public TSearchFieldDefs {
 public:
  void AddTableFields(const TBaseDataset& row) override;
  void Fill(TDBInterface& db) override;
};

/// True when the tag's dictionary VR is one the routing catalogues count as
/// text: IsStringVR (AE, CS, LO, LT, PN, SH, ST, UC, UI, UR, UT).
bool IsTextValueRep(std::uint32_t tag);

#pragma once

#include <cstdint>
#include <string>
#include <vector>

class TDBInterface;
class TDicomDataset;

/// The fields of a template dataset a user can place, hide and count on
/// the RIS and PACS entity forms: lines of a translated caption, "=" and a
/// field key (tag texts of the enclosing sequences and of the attribute,
/// joined by "_"; a coded-value row is its sequence's path followed by "_"),
/// in display order. Subclasses name the template, the required keys and
/// the excluded keys. Not thread-safe; one per page.
class TDisplayFieldDefs {
 public:
  explicit TDisplayFieldDefs(std::string language) : Language(std::move(language)) {}
  virtual ~TDisplayFieldDefs() = default;
  TDisplayFieldDefs(const TDisplayFieldDefs&) = delete;
  TDisplayFieldDefs& operator=(const TDisplayFieldDefs&) = delete;

  /// Fills the lists; nothing in the base. Subclasses set their excluded
  /// and required keys, then add the fields of a fresh template.
  virtual void Fill(TDBInterface& db);
  /// Orders the template by FieldOrder (when it has lines) and walks it.
  /// Coded-value look-ups of the walk may raise (database errors).
  void AddDatasetFields(TDicomDataset& dataset, TDBInterface& db);
  /// Adds the rows of `dataset`; `prefix` ends with "_" below the top and
  /// `sequenceTag` is the enclosing sequence's tag (0 at the top).
  void AddElements(const TDicomDataset& dataset, TDBInterface& db, const std::string& prefix,
                   std::uint32_t sequenceTag);

  bool IsRequired(const std::string& key) const;
  bool IsExcluded(const std::string& key) const;

  /// caption=key lines.
  std::vector<std::string> Lines;
  /// Keys that cannot be hidden.
  std::vector<std::string> RequiredKeys;
  /// key=stored display value, the order the template is arranged by.
  std::vector<std::string> FieldOrder;
  /// Keys that get no row; an excluded sequence keeps its own row.
  std::vector<std::string> ExcludedKeys;
  std::string Language;
};

/// The patient's fields (RIS patient and PACS patient edit pages).
class TRISPatientDisplayFieldDefs : public TDisplayFieldDefs {
 public:
  using TDisplayFieldDefs::TDisplayFieldDefs;
  void Fill(TDBInterface& db) override;
};
class TRISVisitDisplayFieldDefs : public TDisplayFieldDefs {
 public:
  using TDisplayFieldDefs::TDisplayFieldDefs;
  void Fill(TDBInterface& db) override;
};
class TRISServEpiDisplayFieldDefs : public TDisplayFieldDefs {
 public:
  using TDisplayFieldDefs::TDisplayFieldDefs;
  void Fill(TDBInterface& db) override;
};
class TRISImgServReqDisplayFieldDefs : public TDisplayFieldDefs {
 public:
  using TDisplayFieldDefs::TDisplayFieldDefs;
  void Fill(TDBInterface& db) override;
};
class TRISReqProcedureDisplayFieldDefs : public TDisplayFieldDefs {
 public:
  using TDisplayFieldDefs::TDisplayFieldDefs;
  void Fill(TDBInterface& db) override;
};
class TRISSchedProcStepDisplayFieldDefs : public TDisplayFieldDefs {
 public:
  using TDisplayFieldDefs::TDisplayFieldDefs;
  void Fill(TDBInterface& db) override;
};

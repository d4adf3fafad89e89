#pragma once

#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/Exception.h"

/// Errors of the translator: unreadable catalogues or names file, a
/// translation whose entry is not in the catalogue's one-line form.
VR_DECLARE_EXCEPTION(ETranslatorError, Exception);

/// One language: its catalogue file (PO text, UTF-8) and the table of source
/// texts to translations loaded from it. Lookups run on every thread at once
/// under a shared lock; appends and rewrites take the exclusive lock, which
/// also serialises the writes to the catalogue file.
class TLanguage {
 public:
  /// Result of Lookup.
  enum TLookup { lkTranslated = 0, lkUntranslated = 1, lkMissing = 2 };

  /// Loads `catalogueFile` (created empty when missing). Raises
  /// ETranslatorError when it cannot be read or created.
  TLanguage(std::string code, std::string catalogueFile);

  const std::string& Code() const { return code_; }
  const std::string& CatalogueFile() const { return catalogueFile_; }
  /// English and native name from the languages' names file; empty when the
  /// file does not name the language.
  std::string EnglishName() const;
  std::string NativeName() const;
  void SetNames(std::string englishName, std::string nativeName);

  /// Reads the catalogue again and replaces the table (names are cleared).
  /// On an error the table stays as it was.
  void Reload();

  /// Looks `source` up; `translation` is set only for lkTranslated.
  TLookup Lookup(const std::string& source, std::string& translation) const;
  /// Appends an entry to the catalogue file and the table, unless the table
  /// holds `source` already (another thread may have appended it). When the
  /// file cannot be written the pair still goes to the table, so the text is
  /// not tried again, and ETranslatorError is raised.
  void AppendEntry(const std::string& source, const std::string& translation);
  /// Sets the translation of `source` in the file and the table; appends the
  /// entry when it is missing. Raises ETranslatorError "Translate: expected
  /// string not found: " + source when the file holds no one-line msgid of
  /// it; file and table then stay unchanged.
  void SetTranslation(const std::string& source, const std::string& translation);
  /// SetTranslation for many (source, translation) pairs with one rewrite
  /// of the catalogue. A pair whose source text has no one-line msgid in
  /// the file is left out and its source text added to `skipped`; the
  /// others are stored. Raises ETranslatorError when the file cannot be
  /// read or written; file and table then stay unchanged.
  void SetTranslations(const std::vector<std::pair<std::string, std::string>>& entries,
                       std::vector<std::string>& skipped);
  /// Re-reads the catalogue and appends source text and translation of each
  /// matching entry to `list`: with ' ' the untranslated entries, else those
  /// whose source text begins with `letter` (a to z regardless of case).
  void GetEntriesByLetter(std::vector<std::string>& list, char letter) const;

 private:
  void ParseFile(std::unordered_map<std::string, std::string>* table, std::vector<std::string>* list,
                 char letter) const;

  std::string code_;
  std::string catalogueFile_;
  // Guards the names, table_ and the catalogue file. Lookups take it shared;
  // appends, rewrites and reloads take it exclusively, so an append never
  // races a reload into a second copy of the same entry.
  mutable std::shared_mutex mutex_;
  std::string englishName_;
  std::string nativeName_;
  std::unordered_map<std::string, std::string> table_;
};

/// The user-interface translator: one TLanguage per subfolder of the
/// languages folder ("<code>/<code>.po") and the names file "list".
/// Thread-safe. LoadLanguages publishes a new language list; a language
/// still in the folder keeps its object, which reloads its catalogue, and
/// languages handed out earlier stay valid for as long as their holders keep
/// them.
class TTranslator {
 public:
  using TLanguagePtr = std::shared_ptr<TLanguage>;

  /// Stores the folder, with a trailing "/" added when missing.
  void SetLanguagesDir(const std::string& folder);
  std::string LanguagesDir() const;

  /// Loads every language of the folder (subfolders whose names do not begin
  /// with "."), then the names file, and publishes them in place of the
  /// current list. On an error the languages loaded before it are published
  /// without names and the error (ETranslatorError) is raised.
  bool LoadLanguages();

  /// `text` in the language `code` (found regardless of case): its
  /// translation, or `text` itself when it has none; a text missing from the
  /// catalogue is appended to it once. An unknown code answers "Language " +
  /// code + " doesn't exits!". Never raises for a catalogue that cannot be
  /// written (that is logged).
  std::string Translate(const std::string& text, const std::string& code) const;
  /// Sets a translation when `source` is not empty and the language is
  /// loaded; see TLanguage::SetTranslation.
  void SetTranslation(const std::string& source, const std::string& translation, const std::string& code);
  /// TLanguage::SetTranslations for a loaded language; pairs with an empty
  /// source text are left out. Nothing for a code that names no language.
  void SetTranslations(const std::vector<std::pair<std::string, std::string>>& entries,
                       const std::string& code, std::vector<std::string>& skipped);

  /// The language of `code` (regardless of case), or nullptr.
  TLanguagePtr FindLanguage(std::string_view code) const;
  int GetLanguageCount() const;
  /// The language at `index` (0-based, folder listing order), or nullptr.
  TLanguagePtr GetLanguage(int index) const;

 private:
  using TList = std::vector<TLanguagePtr>;
  std::shared_ptr<const TList> Snapshot() const;

  // Guards folder_ and the languages_ pointer. A published list is never
  // changed, so readers use their snapshot without the lock.
  mutable std::shared_mutex mutex_;
  std::string folder_;
  std::shared_ptr<const TList> languages_ = std::make_shared<TList>();
};

/// The process-wide translator. Raises ETranslatorError before
/// CreateTranslator ran.
TTranslator& Translator();
/// Creates the process-wide translator (start-up, once) and frees it
/// (shut-down).
void CreateTranslator();
void DestroyTranslator();

/// `text` in the language `code`, through the process-wide translator.
std::string TranslateText(const std::string& text, const std::string& code);

/// Each byte of `text` as two upper-case hexadecimal digits.
std::string StrToHexStr(std::string_view text);
/// The bytes of a text made by StrToHexStr. A last odd digit is ignored;
/// conversion stops at the first pair that is not two hexadecimal digits.
std::string HexStrToStr(std::string_view hex);

/*
 * Translates user-interface texts through one PO catalogue per language, and converts bytes to and
 * from hexadecimal digits. Translate takes a snapshot of the language list, looks the text up in
 * that language's table, and appends it to the catalogue when it is missing. The table answers
 * lookups without touching the file, so the methods that write change both under one exclusive
 * lock. LoadLanguages builds its list aside and swaps it in whole, so readers carry on with the
 * old list meanwhile. CreateTranslator must run before TranslateText or Translator is used.
 */
#include "host/Translator.h"

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <pugixml.hpp>

#include "host/Log.h"
#include "platform/Paths.h"
#include "platform/Text.h"

namespace {

constexpr std::string_view kLogTag = "[Translator] ";

bool StartsWith(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

using platform::UpperAscii;

using platform::SameTextAscii;

// The value between the first double quote and the last character of a
// line, after blanks and control characters are cut from both ends.
std::string QuotedValue(std::string_view line) {
  std::size_t begin = 0;
  std::size_t end = line.size();
  while (begin < end && static_cast<unsigned char>(line[begin]) <= ' ') ++begin;
  while (end > begin && static_cast<unsigned char>(line[end - 1]) <= ' ') --end;
  line = line.substr(begin, end - begin);
  // In the 12-character line msgid "Open" the quote is at 6, so the 4 characters from 7 on are
  // taken. The value ends at the last character and not at the next quote, so escaped quotes
  // inside it survive.
  std::size_t quote = line.find('"');
  // A quote that ends the line has nothing after it, and the length computed below would wrap
  // around.
  if (quote == std::string_view::npos || quote + 1 >= line.size()) return {};
  return std::string(line.substr(quote + 1, line.size() - 1 - (quote + 1)));
}

// The PO escapes that msgfmt and translators' tools expect; a text with a
// raw line break would otherwise end its entry when read back.
std::string Escape(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 8);
  for (char c : text) {
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '"':
        out += "\\\"";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        out += c;
    }
  }
  return out;
}

// Undoes Escape; an unknown escape is kept as it stands.
std::string Unescape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  // Pairs are consumed from left to right, both characters at once. An escaped backslash followed
  // by n therefore gives a backslash and an n, not a line break.
  for (std::size_t i = 0; i < text.size(); ++i) {
    // A backslash at the very end has no partner and is copied as it is.
    if (text[i] != '\\' || i + 1 == text.size()) {
      out += text[i];
      continue;
    }
    switch (text[i + 1]) {
      case '\\':
        out += '\\';
        break;
      case '"':
        out += '"';
        break;
      case 'n':
        out += '\n';
        break;
      case 'r':
        out += '\r';
        break;
      case 't':
        out += '\t';
        break;
      default:
        out += text[i];
        out += text[i + 1];
    }
    ++i;
  }
  return out;
}

// This is also the search key of SetTranslation and SetTranslations, which compare whole lines
// with it. If the spacing or the escapes change here, entries already in the files are no longer
// found.
std::string MsgidLine(std::string_view source) { return "msgid \"" + Escape(source) + "\""; }
std::string MsgstrLine(std::string_view translation) { return "msgstr \"" + Escape(translation) + "\""; }

// What must precede a new entry so that it starts after an empty line, even
// when the file was edited by hand and lacks its final line ends.
std::string SeparatorBeforeAppend(const std::string& path) {
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  if (!in) return {};
  std::streamoff size = in.tellg();
  if (size <= 0) return {};
  // Four bytes are enough to hold two CRLF line ends. A tail of "ab\r\n" loses its line end,
  // leaves "ab" and needs one more; "\r\n\r\n" leaves "\r\n", which already shows an empty line.
  std::streamoff n = std::min<std::streamoff>(size, 4);
  std::string tail(static_cast<std::size_t>(n), '\0');
  in.seekg(size - n);
  in.read(tail.data(), n);
  if (tail.back() != '\n') return "\r\n\r\n";
  tail.pop_back();
  if (!tail.empty() && tail.back() == '\r') tail.pop_back();
  if (tail.empty() || tail.back() == '\n') return {};
  return "\r\n";
}

std::unique_ptr<TTranslator> globalTranslator;

}  // namespace

// ---------------------------------------------------------------- TLanguage

TLanguage::TLanguage(std::string code, std::string catalogueFile)
    : code_(std::move(code)), catalogueFile_(std::move(catalogueFile)) {
  // No lock is needed yet: no other thread can know the object before its constructor returns.
  ParseFile(&table_, nullptr, ' ');
}

void TLanguage::SetNames(std::string englishName, std::string nativeName) {
  std::unique_lock lock(mutex_);
  englishName_ = std::move(englishName);
  nativeName_ = std::move(nativeName);
}

std::string TLanguage::EnglishName() const {
  std::shared_lock lock(mutex_);
  return englishName_;
}

std::string TLanguage::NativeName() const {
  std::shared_lock lock(mutex_);
  return nativeName_;
}

void TLanguage::Reload() {
  // Held during the whole parse; otherwise an append could reach the file after it was read and
  // then vanish from the table with the swap.
  std::unique_lock lock(mutex_);
  std::unordered_map<std::string, std::string> table;
  // Parsed into a local table, so an exception leaves before table_ or the names are touched.
  ParseFile(&table, nullptr, ' ');
  table_.swap(table);
  englishName_.clear();
  nativeName_.clear();
}

// Serves two callers with one parser. With a table it fills that and ignores letter; without one,
// list must be given and receives key and value as two neighbouring elements for each match.
void TLanguage::ParseFile(std::unordered_map<std::string, std::string>* table, std::vector<std::string>* list,
                          char letter) const {
  if (!platform::FileExists(catalogueFile_)) {
    // Append mode creates the file without cutting one that appeared after the check.
    std::ofstream create(catalogueFile_, std::ios::binary | std::ios::app);
    if (!create) {
      throw ETranslatorError("Cannot create the catalogue " + catalogueFile_ + ". " + std::strerror(errno));
    }
  }
  std::ifstream in(catalogueFile_, std::ios::binary);
  if (!in) {
    throw ETranslatorError("Cannot read the catalogue " + catalogueFile_ + ". " + std::strerror(errno));
  }
  std::string source;
  std::string translation;
  bool extendSource = false;
  auto endEntry = [&] {
    // An entry without source text, such as the usual PO header, is dropped here. This also
    // guarantees that key[0] exists below.
    if (!source.empty()) {
      std::string key = Unescape(source);
      std::string value = Unescape(translation);
      if (table != nullptr) {
        table->emplace(std::move(key), std::move(value));  // the first entry wins
      } else if (letter == ' ' ? value.empty() : UpperAscii(key[0]) == UpperAscii(letter)) {
        list->push_back(std::move(key));
        list->push_back(std::move(value));
      }
    }
    source.clear();
    translation.clear();
  };
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    // Only an empty line or the end of the file closes an entry, which is why
    // SeparatorBeforeAppend makes sure of one before new text.
    if (line.empty()) {
      endEntry();
    } else if (StartsWith(line, "msgid")) {
      source = QuotedValue(line);
      // Tells where the following lines that begin with a quote belong. After msgid "" the lines
      // "Save " and "all" build the source text Save all; after a msgstr they would extend the
      // translation.
      extendSource = true;
    } else if (StartsWith(line, "msgstr")) {
      translation = QuotedValue(line);
      extendSource = false;
    } else if (line[0] == '"') {
      (extendSource ? source : translation) += QuotedValue(line);
    }
  }
  // getline stops in the same way at the end of the file and on a read error; bad() is set only
  // for the error.
  if (in.bad()) throw ETranslatorError("Cannot read the catalogue " + catalogueFile_);
  endEntry();  // the end of the file ends the last entry
}

TLanguage::TLookup TLanguage::Lookup(const std::string& source, std::string& translation) const {
  std::shared_lock lock(mutex_);
  auto it = table_.find(source);
  if (it == table_.end()) return lkMissing;
  if (it->second.empty()) return lkUntranslated;
  translation = it->second;
  return lkTranslated;
}

void TLanguage::AppendEntry(const std::string& source, const std::string& translation) {
  std::unique_lock lock(mutex_);
  // Two threads may meet the same new text; only the first appends it.
  if (table_.contains(source)) return;
  // The end of the file is inspected under the lock, so no other append through this object can
  // come between that look and the write.
  std::string entry = SeparatorBeforeAppend(catalogueFile_) + MsgidLine(source) + "\r\n" +
                      MsgstrLine(translation) + "\r\n\r\n";
  std::ofstream out(catalogueFile_, std::ios::binary | std::ios::app);
  out << entry;
  // Closing flushes the buffer, so a write that fails only then, on a full disk for instance,
  // still shows in the state tested below.
  out.close();
  table_.emplace(source, translation);
  if (!out) {
    throw ETranslatorError("Cannot write the catalogue " + catalogueFile_ + ". " + std::strerror(errno));
  }
}

void TLanguage::SetTranslation(const std::string& source, const std::string& translation) {
  std::string current;
  // Lookup gives back its shared lock before the exclusive one is taken further down; one thread
  // must not hold both on a shared_mutex. For an untranslated entry current stays empty, so
  // setting an empty translation there changes nothing.
  TLookup found = Lookup(source, current);
  if (found == lkMissing) {
    AppendEntry(source, translation);
    return;
  }
  if (current == translation) return;

  std::unique_lock lock(mutex_);
  std::vector<std::string> lines;
  {
    std::ifstream in(catalogueFile_, std::ios::binary);
    if (!in) throw ETranslatorError("Cannot read the catalogue " + catalogueFile_);
    std::string line;
    while (std::getline(in, line)) {
      // Without the carriage return, lines compare equal whether the file uses LF or CRLF. The
      // rewrite below ends every line with CRLF.
      if (!line.empty() && line.back() == '\r') line.pop_back();
      lines.push_back(std::move(line));
    }
  }
  const std::string wanted = MsgidLine(source);
  std::size_t i = 0;
  while (i < lines.size() && lines[i] != wanted) ++i;
  // Thrown before the file is opened for writing. The table can know a text that has no such line,
  // because ParseFile also joins texts split over several lines.
  if (i == lines.size()) throw ETranslatorError("Translate: expected string not found: " + source);
  // The translation is expected on the line right after the msgid; when the msgid is the last
  // line, one is added.
  if (i + 1 < lines.size()) {
    lines[i + 1] = MsgstrLine(translation);
  } else {
    lines.push_back(MsgstrLine(translation));
  }
  std::string text;
  for (const auto& l : lines) text += l + "\r\n";
  // Opening with trunc empties the file at once, so the complete new text has to be ready by now.
  std::ofstream out(catalogueFile_, std::ios::binary | std::ios::trunc);
  out << text;
  out.close();
  if (!out) throw ETranslatorError("Cannot write the catalogue " + catalogueFile_);
  // Comes after the check of the write, so the table does not take a translation whose write was
  // reported as failed.
  table_[source] = translation;
}

void TLanguage::SetTranslations(const std::vector<std::pair<std::string, std::string>>& entries,
                                std::vector<std::string>& skipped) {
  std::unique_lock lock(mutex_);
  std::vector<std::string> lines;
  {
    std::ifstream in(catalogueFile_, std::ios::binary);
    if (!in) throw ETranslatorError("Cannot read the catalogue " + catalogueFile_);
    std::string line;
    while (std::getline(in, line)) {
      if (!line.empty() && line.back() == '\r') line.pop_back();
      lines.push_back(std::move(line));
    }
  }
  // The first line of each msgid, as SetTranslation finds it.
  std::unordered_map<std::string, std::size_t> msgids;
  for (std::size_t i = lines.size(); i-- > 0;)
    if (lines[i].starts_with("msgid \"")) msgids[lines[i]] = i;
  std::unordered_map<std::string, std::string> stored;  // the table's new values
  std::vector<std::string> appended;                    // new texts, in the order posted
  for (const auto& [source, translation] : entries) {
    const auto known = table_.find(source);
    if (known == table_.end()) {
      // A new text posted twice is listed once and gets the last translation posted.
      if (!stored.contains(source)) appended.push_back(source);
      stored[source] = translation;
      continue;
    }
    const auto current = stored.find(source);
    // Compared with the pending value first. If the table holds A and the pairs set B and then A,
    // the second pair must be written; compared with the table alone it would be skipped and B
    // would stay.
    if ((current != stored.end() ? current->second : known->second) == translation) continue;
    const auto at = msgids.find(MsgidLine(source));
    if (at == msgids.end()) {
      skipped.push_back(source);
      continue;
    }
    if (at->second + 1 < lines.size()) {
      lines[at->second + 1] = MsgstrLine(translation);
    } else {
      lines.push_back(MsgstrLine(translation));
    }
    stored[source] = translation;
  }
  // When no pair changes anything, the file is not rewritten.
  if (stored.empty()) return;
  std::string text;
  for (const auto& l : lines) text += l + "\r\n";
  // Texts the catalogue did not hold go to its end, after an empty line.
  if (!appended.empty() && !lines.empty() && !lines.back().empty()) text += "\r\n";
  for (const std::string& source : appended)
    text += MsgidLine(source) + "\r\n" + MsgstrLine(stored[source]) + "\r\n\r\n";
  std::ofstream out(catalogueFile_, std::ios::binary | std::ios::trunc);
  out << text;
  out.close();
  if (!out) throw ETranslatorError("Cannot write the catalogue " + catalogueFile_);
  // Reached only after the write succeeded, so the pending values enter the table together.
  for (auto& [source, translation] : stored) table_[source] = std::move(translation);
}

void TLanguage::GetEntriesByLetter(std::vector<std::string>& list, char letter) const {
  std::shared_lock lock(mutex_);  // keeps appends and rewrites out while reading
  // Read from the file and not from the table, so entries come in file order, and a source text
  // that occurs twice is listed twice.
  ParseFile(nullptr, &list, letter);
}

// -------------------------------------------------------------- TTranslator

void TTranslator::SetLanguagesDir(const std::string& folder) {
  std::unique_lock lock(mutex_);
  folder_ = platform::IncludeTrailingDelimiter(folder);
}

std::string TTranslator::LanguagesDir() const {
  std::shared_lock lock(mutex_);
  return folder_;
}

std::shared_ptr<const TTranslator::TList> TTranslator::Snapshot() const {
  std::shared_lock lock(mutex_);
  return languages_;
}

bool TTranslator::LoadLanguages() {
  // LanguagesDir and Snapshot each release the lock before returning. None is held while
  // catalogues are parsed, so the list stays readable during a slow load.
  const std::string folder = LanguagesDir();
  const auto previous = Snapshot();
  auto list = std::make_shared<TList>();
  // Runs on success and on failure alike. The list must not change afterwards, because readers use
  // it without a lock.
  auto publish = [&] {
    std::unique_lock lock(mutex_);
    languages_ = list;
  };
  try {
    std::error_code ec;
    std::filesystem::directory_iterator it(folder, ec);
    // A missing folder is no error; it gives an empty language list.
    if (ec && ec != std::errc::no_such_file_or_directory) {
      throw ETranslatorError("Cannot list the languages folder " + folder + ". " + ec.message());
    }
    for (; !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
      std::string name = it->path().filename().string();
      std::error_code typeError;
      if (name.empty() || name[0] == '.' || !it->is_directory(typeError)) continue;
      const std::string catalogue = folder + name + "/" + name + ".po";
      TLanguagePtr language;
      for (const auto& old : *previous) {
        // The path has to match as well as the code: Reload reads the object's own file, so after
        // a move to another folder the old object would load the old catalogue.
        if (old->Code() == name && old->CatalogueFile() == catalogue) language = old;
      }
      if (language) {
        language->Reload();
      } else {
        language = std::make_shared<TLanguage>(name, catalogue);
      }
      list->push_back(std::move(language));
    }

    const std::string namesFile = folder + "list";
    if (platform::FileExists(namesFile)) {
      pugi::xml_document doc;
      pugi::xml_parse_result result = doc.load_file(namesFile.c_str());
      if (!result) {
        throw ETranslatorError("Cannot read the languages names file " + namesFile + ". " +
                               result.description());
      }
      // The names of "de" come from an element de below the root, with children en and de: en
      // holds the English name, de the native one. A missing child falls back to the code; without
      // the element both names stay empty.
      pugi::xml_node root = doc.document_element();
      for (const auto& language : *list) {
        const std::string& code = language->Code();
        pugi::xml_node entry = root.child(code.c_str());
        if (!entry) continue;
        pugi::xml_node english = entry.child("en");
        pugi::xml_node native = entry.child(code.c_str());
        language->SetNames(english ? english.text().get() : code, native ? native.text().get() : code);
      }
    }
  } catch (...) {
    publish();
    throw;
  }
  publish();
  return true;
}

TTranslator::TLanguagePtr TTranslator::FindLanguage(std::string_view code) const {
  auto list = Snapshot();
  for (const auto& language : *list) {
    if (SameTextAscii(language->Code(), code)) return language;
  }
  return nullptr;
}

int TTranslator::GetLanguageCount() const { return static_cast<int>(Snapshot()->size()); }

TTranslator::TLanguagePtr TTranslator::GetLanguage(int index) const {
  // The count a caller loops over came from another snapshot, and a reload in between may have
  // shortened the list. Such an index gives nullptr.
  auto list = Snapshot();
  if (index < 0 || static_cast<std::size_t>(index) >= list->size()) return nullptr;
  return (*list)[static_cast<std::size_t>(index)];
}

std::string TTranslator::Translate(const std::string& text, const std::string& code) const {
  if (text.empty()) return {};
  TLanguagePtr language = FindLanguage(code);
  if (!language) return "Language " + code + " doesn't exits!";
  std::string translation;
  switch (language->Lookup(text, translation)) {
    case TLanguage::lkTranslated:
      return translation;
    case TLanguage::lkUntranslated:
      return text;
    case TLanguage::lkMissing:
      break;
  }
  try {
    // The empty translation marks the text as known but untranslated, so the next call returns
    // above without writing. AppendEntry fills the table even when the file fails, so the warning
    // does not recur with every call.
    language->AppendEntry(text, "");
  } catch (const std::exception& e) {
    GlobalLog().WarningFmt("%sCannot add a text to the catalogue of %s. Message: %s", kLogTag.data(),
                           language->Code().c_str(), e.what());
  }
  return text;
}

void TTranslator::SetTranslation(const std::string& source, const std::string& translation,
                                 const std::string& code) {
  if (source.empty()) return;
  if (TLanguagePtr language = FindLanguage(code)) language->SetTranslation(source, translation);
}

void TTranslator::SetTranslations(const std::vector<std::pair<std::string, std::string>>& entries,
                                  const std::string& code, std::vector<std::string>& skipped) {
  TLanguagePtr language = FindLanguage(code);
  if (!language) return;
  // An empty source text would be written as msgid "", the form of the PO header, and ParseFile
  // would drop it on the next load.
  std::vector<std::pair<std::string, std::string>> wanted;
  wanted.reserve(entries.size());
  for (const auto& entry : entries)
    if (!entry.first.empty()) wanted.push_back(entry);
  language->SetTranslations(wanted, skipped);
}

// ---------------------------------------------------------- process-wide

TTranslator& Translator() {
  // No lock guards this pointer, so creating and destroying the translator must not overlap with
  // calls from other threads.
  if (!globalTranslator) throw ETranslatorError("The translator has not been created");
  return *globalTranslator;
}

void CreateTranslator() {
  // A second call keeps the existing translator and its loaded languages.
  if (!globalTranslator) globalTranslator = std::make_unique<TTranslator>();
}

// References obtained from Translator() are invalid from here on; languages still held through a
// shared_ptr live on.
void DestroyTranslator() { globalTranslator.reset(); }

std::string TranslateText(const std::string& text, const std::string& code) {
  return Translator().Translate(text, code);
}

std::string StrToHexStr(std::string_view text) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string hex;
  hex.reserve(text.size() * 2);
  // The unsigned type keeps c >> 4 between 0 and 15; a negative char would index before the
  // digits. Byte 0xE9 gives 14 and 9, hence "E9".
  for (unsigned char c : text) {
    hex += kDigits[c >> 4];
    hex += kDigits[c & 0x0F];
  }
  return hex;
}

std::string HexStrToStr(std::string_view hex) {
  auto value = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
  };
  std::string text;
  text.reserve(hex.size() / 2);
  // The bound i + 1 leaves out a last single digit: "4B7" gives the byte 0x4B, and the 7 is not
  // read.
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    int high = value(hex[i]);
    int low = value(hex[i + 1]);
    // Bytes decoded before the bad pair are still returned.
    if (high < 0 || low < 0) break;
    text += static_cast<char>(high * 16 + low);
  }
  return text;
}

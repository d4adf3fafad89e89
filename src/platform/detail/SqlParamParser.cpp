/*
 * Turns SQL with named parameters into text with "?" markers, and caches the result by exact
 * statement text. The parser scans once from left to right, copying literals, quoted names and
 * comments whole so that a colon or question mark inside them is not taken for a parameter.
 * ParsedSql shares the finished, constant results between threads.
 */
#include "platform/detail/SqlParamParser.h"

#include <mutex>
#include <shared_mutex>
#include <unordered_map>

#include "platform/Text.h"

namespace platform::detail {
namespace {

bool IsNameChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '$';
}

using platform::SameTextAscii;

char ClosingQuote(char open) {
  switch (open) {
    case '(':
      return ')';
    case '[':
      return ']';
    case '{':
      return '}';
    case '<':
      return '>';
    default:
      return open;
  }
}

// Answers the index of the name, adding it when new; the spelling first seen is kept. An empty
// name is always added, so each "?" is a parameter of its own: "a = :x or b = :X or c = ?" gives
// the names "x" and "" and the slots 0, 0, 1.
int AddName(TParsedSql& parsed, std::string_view name) {
  if (!name.empty()) {
    for (size_t i = 0; i < parsed.Names.size(); ++i) {
      if (SameTextAscii(parsed.Names[i], name)) return static_cast<int>(i);
    }
  }
  parsed.Names.emplace_back(name);
  return static_cast<int>(parsed.Names.size() - 1);
}

}  // namespace

TParsedSql ParseSqlParameters(std::string_view sql) {
  TParsedSql parsed;
  parsed.Text.reserve(sql.size());
  size_t i = 0;
  const size_t n = sql.size();
  // Copies the text from `i` up to `end` unchanged and moves `i` there.
  auto copyUntil = [&](size_t end) {
    parsed.Text.append(sql.substr(i, end - i));
    i = end;
  };
  while (i < n) {
    char c = sql[i];
    // A q that ends a longer word is part of that word and opens no alternative quoting, hence the
    // look at the character before it.
    if ((c == 'q' || c == 'Q') && i + 2 < n && sql[i + 1] == '\'' && (i == 0 || !IsNameChar(sql[i - 1]))) {
      // Alternative quoting q'<delim>...<delim>': no doubling inside.
      char close = ClosingQuote(sql[i + 2]);
      size_t end = i + 3;
      while (end + 1 < n && !(sql[end] == close && sql[end + 1] == '\'')) ++end;
      // A literal without its end runs to the end of the text, as unclosed quotes and comments do
      // below.
      copyUntil(end + 1 < n ? end + 2 : n);
    } else if (c == '\'' || c == '"') {
      // A doubled quote inside reads as the end and a new start, which
      // copies it unchanged all the same.
      size_t end = sql.find(c, i + 1);
      copyUntil(end == std::string_view::npos ? n : end + 1);
    } else if (c == '-' && i + 1 < n && sql[i + 1] == '-') {
      size_t end = sql.find('\n', i);
      copyUntil(end == std::string_view::npos ? n : end + 1);
    } else if (c == '/' && i + 1 < n && sql[i + 1] == '*') {
      size_t end = sql.find("*/", i + 2);
      copyUntil(end == std::string_view::npos ? n : end + 2);
    } else if (c == ':' && i + 1 < n && IsNameChar(sql[i + 1])) {
      size_t end = i + 1;
      while (end < n && IsNameChar(sql[end])) ++end;
      parsed.Slots.push_back(AddName(parsed, sql.substr(i + 1, end - i - 1)));
      parsed.Text += '?';
      i = end;
    } else if (c == '?') {
      parsed.Slots.push_back(AddName(parsed, {}));
      parsed.Text += '?';
      ++i;
    } else {
      parsed.Text += c;
      ++i;
    }
  }
  return parsed;
}

std::shared_ptr<const TParsedSql> ParsedSql(std::string_view sql) {
  // Guards `cache`; held for look-ups and inserts only, never while parsing.
  static std::shared_mutex mutex;
  static std::unordered_map<std::string, std::shared_ptr<const TParsedSql>> cache;
  // Statement texts are few in this server; the cap only bounds texts built
  // with inline values by callers' own code.
  constexpr size_t kMaxEntries = 4096;
  {
    std::shared_lock lock(mutex);
    auto it = cache.find(std::string(sql));
    if (it != cache.end()) return it->second;
  }
  // Two threads may parse the same new text at once. The first insert stays in the cache, and the
  // other thread returns its own equal result.
  auto parsed = std::make_shared<const TParsedSql>(ParseSqlParameters(sql));
  std::unique_lock lock(mutex);
  // Empties the whole cache rather than choosing an entry; results already handed out live on
  // through their shared pointers.
  if (cache.size() >= kMaxEntries) cache.clear();
  cache.emplace(std::string(sql), parsed);
  return parsed;
}

}  // namespace platform::detail

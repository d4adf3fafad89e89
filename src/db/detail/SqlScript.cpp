#include "db/detail/SqlScript.h"

#include <cctype>

#include "platform/Text.h"

namespace archive::detail {
namespace {

bool IsBlank(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }

// Position of the first character that is neither blank nor inside a
// comment, or text.size().
size_t SkipBlanksAndComments(std::string_view text, size_t pos) {
  while (pos < text.size()) {
    if (IsBlank(text[pos])) {
      ++pos;
    } else if (text.compare(pos, 2, "/*") == 0) {
      size_t end = text.find("*/", pos + 2);
      pos = end == std::string_view::npos ? text.size() : end + 2;
    } else if (text.compare(pos, 2, "--") == 0) {
      size_t end = text.find('\n', pos);
      pos = end == std::string_view::npos ? text.size() : end + 1;
    } else {
      break;
    }
  }
  return pos;
}

using platform::Trim;

bool StartsWithWordNoCase(std::string_view text, std::string_view word) {
  if (text.size() < word.size()) return false;
  for (size_t i = 0; i < word.size(); ++i) {
    if (platform::UpperAscii(text[i]) != word[i]) return false;
  }
  return text.size() == word.size() || IsBlank(text[word.size()]);
}

// The new terminator of a "SET TERM" command (its text without the old
// terminator), or empty when the statement is something else.
std::string SetTermArgument(std::string_view statement) {
  size_t pos = SkipBlanksAndComments(statement, 0);
  std::string_view rest = statement.substr(pos);
  if (!StartsWithWordNoCase(rest, "SET")) return {};
  rest = Trim(rest.substr(3));
  if (!StartsWithWordNoCase(rest, "TERM")) return {};
  return std::string(Trim(rest.substr(4)));
}

}  // namespace

std::vector<std::string> SplitSqlScript(std::string_view script) {
  std::vector<std::string> statements;
  std::string terminator = ";";
  size_t start = 0;
  size_t pos = 0;

  auto emit = [&](size_t end) {
    std::string_view statement = script.substr(start, end - start);
    if (SkipBlanksAndComments(statement, 0) >= statement.size()) return;
    std::string newTerminator = SetTermArgument(statement);
    if (!newTerminator.empty()) {
      terminator = newTerminator;
      return;
    }
    statements.emplace_back(Trim(statement));
  };

  while (pos < script.size()) {
    const char c = script[pos];
    if (c == '\'' || c == '"') {
      // A doubled quote inside the literal is part of it; scanning on to the
      // next quote handles that too.
      size_t end = script.find(c, pos + 1);
      pos = end == std::string_view::npos ? script.size() : end + 1;
    } else if (script.compare(pos, 2, "/*") == 0) {
      size_t end = script.find("*/", pos + 2);
      pos = end == std::string_view::npos ? script.size() : end + 2;
    } else if (script.compare(pos, 2, "--") == 0) {
      size_t end = script.find('\n', pos);
      pos = end == std::string_view::npos ? script.size() : end + 1;
    } else if (script.compare(pos, terminator.size(), terminator) == 0) {
      // Measured before emit(), which may change the terminator.
      const size_t length = terminator.size();
      emit(pos);
      pos += length;
      start = pos;
    } else {
      ++pos;
    }
  }
  if (start < script.size()) emit(script.size());
  return statements;
}

std::string StripTerminator(std::string_view statement) {
  std::string_view trimmed = Trim(statement);
  if (!trimmed.empty() && trimmed.back() == ';') trimmed = Trim(trimmed.substr(0, trimmed.size() - 1));
  return std::string(trimmed);
}

}  // namespace archive::detail

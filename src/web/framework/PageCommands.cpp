#include "web/framework/PageCommands.h"

#include <exception>
#include <utility>

#include "session/SessionInfo.h"
#include "web/framework/ConfirmToken.h"
#include "web/framework/HtmlObject.h"
#include "web/framework/Http.h"
#include "web/framework/ValueConversion.h"

namespace {

constexpr std::string_view kLogTag = "[Web] ";

}  // namespace

unsigned MethodBit(std::string_view method) {
  // A page run in process, without a request, has no method: it reads.
  if (method == "GET" || method.empty()) return kGet;
  if (method == "POST") return kPost;
  if (method == "PUT") return kPut;
  if (method == "DELETE") return kDelete;
  if (method == "HEAD") return kHead;
  return kOtherMethod;
}

std::string LastCommandSegment(const std::string& command) {
  std::string word = command;
  for (std::size_t slash = word.find('/'); slash != std::string::npos; slash = word.find('/')) {
    if (slash + 1 == word.size()) {
      word.resize(slash);
      break;
    }
    word.erase(0, slash + 1);
  }
  return word;
}

bool CommandChanges(const THtmlObject& page, const TPageCommand& row) {
  switch (row.Effect) {
    case kShows:
      return false;
    case kChanges:
      return true;
    case kChangesOnAction: {
      const std::string action =
          page.Request().Params != nullptr ? page.Request().Params->Value("a") : std::string();
      return action == "start" || action == "stop" || action == "terminate";
    }
  }
  return true;
}

bool CheckCommandToken(THtmlObject& page, const TPageCommand& row, const std::string& command) {
  if (!CommandChanges(page, row)) return true;
  const std::string& language =
      page.Language.empty() && page.Session != nullptr ? page.Session->Language : page.Language;
  return CheckPageConfirmToken(page, kLogTag, page.Name + "/" + command,
                               TranslateIfLoaded("The confirmation is missing or has expired.", language));
}

int DispatchPageCommand(THtmlObject& page, const TPageCommands& table, const std::string& fullCommand) {
  std::string segment;
  if (table.Match == kLastSegment) segment = LastCommandSegment(fullCommand);
  const std::string& command = table.Match == kLastSegment ? segment : fullCommand;
  if (!table.PageRight.empty() && !page.HasCommandRight(table.PageRight))
    return page.AnswerMissingRight(command, table.PageRight);

  // A named row wins over the catch-all, whatever their methods.
  const unsigned bit = MethodBit(page.Request().Method);
  const TPageCommand* named = nullptr;
  auto find = [&](std::string_view name) -> const TPageCommand* {
    for (const TPageCommand& row : table.Rows) {
      if (row.Command != name) continue;
      if (!named) named = &row;
      if ((row.Methods & bit) != 0) return &row;
    }
    return nullptr;
  };
  const TPageCommand* row = find(command);
  if (!named && !command.empty()) row = find(kAnySegment);
  if (!named) return page.AnswerUnknownCommand(command);
  // A HEAD must not change anything: link checkers and proxies send it
  // without a user's intent, with the token the link carries.
  if (row && bit == kHead && CommandChanges(page, *row)) row = nullptr;
  if (!row) {
    // A session that may not run the command learns no more of it than
    // of one it may not see at all.
    if (!named->Right.empty() && !page.HasCommandRight(named->Right))
      return page.AnswerMissingRight(command, named->Right);
    page.Answer().Status = htMethodNotAllowed;
    page.Answer().ErrorMessage = "Method not allowed: " + page.Request().Method + " " + command;
    return 2;
  }
  if (!row->Right.empty() && !page.HasCommandRight(row->Right))
    return page.AnswerMissingRight(command, row->Right);
  // Before the member: a page cannot forget it, and nothing has changed
  // when the refusal is answered.
  if (!CheckCommandToken(page, *row, command)) return 1;

  try {
    return row->Run(page, command);
  } catch (const std::exception& e) {
    if (table.PageName.empty()) return page.AnswerCommandException(e);
    std::string text = "Exception in ";
    text += table.PageName;
    if (!row->Operation.empty()) {
      text += '.';
      text += row->Operation;
    }
    text += ". Message: ";
    text += e.what();
    page.Answer().ErrorMessage = std::move(text);
    return 3;
  }
}

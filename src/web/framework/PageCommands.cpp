#include "web/framework/PageCommands.h"

#include <exception>
#include <utility>

#include "web/framework/HtmlObject.h"

unsigned MethodBit(std::string_view method) {
  if (method == "GET") return kGet;
  if (method == "POST") return kPost;
  if (method == "PUT") return kPut;
  if (method == "DELETE") return kDelete;
  return 0;
}

int DispatchPageCommand(THtmlObject& page, const TPageCommands& table, const std::string& command) {
  if (!table.PageRight.empty() && !page.HasCommandRight(table.PageRight))
    return page.AnswerMissingRight(command, table.PageRight);

  // A named row wins over the catch-all, whatever their methods.
  const unsigned bit = MethodBit(page.Method);
  bool known = false;
  auto find = [&](std::string_view name) -> const TPageCommand* {
    for (const TPageCommand& row : table.Rows) {
      if (row.Command != name) continue;
      known = true;
      if (row.Methods == kAnyMethod || (row.Methods & bit) != 0) return &row;
    }
    return nullptr;
  };
  const TPageCommand* row = find(command);
  if (!known && !command.empty()) row = find(kAnySegment);
  if (!known) return page.AnswerUnknownCommand(command);
  if (!row) {
    page.Status = htMethodNotAllowed;
    page.ErrorMessage = "Method not allowed: " + page.Method + " " + command;
    return 2;
  }
  if (!row->Right.empty() && !page.HasCommandRight(row->Right))
    return page.AnswerMissingRight(command, row->Right);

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
    page.ErrorMessage = std::move(text);
    return 3;
  }
}

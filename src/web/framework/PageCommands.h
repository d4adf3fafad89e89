#pragma once

#include <span>
#include <string>
#include <string_view>
#include <type_traits>

class THtmlObject;

/// The request methods a command answers, as a set of bits.
enum TMethodSet : unsigned {
  kGet = 1u << 0,
  kPost = 1u << 1,
  kPut = 1u << 2,
  kDelete = 1u << 3,
  /// What a GET shows, without the body (the HTTP layer leaves it out). A
  /// row that changes something (CommandChanges) answers it 405, whatever
  /// its methods.
  kHead = 1u << 4,
  /// A method without a bit of its own (OPTIONS, PATCH…).
  kOtherMethod = 1u << 5,
  /// What a page's links and forms send: GET and POST, and HEAD. PUT,
  /// DELETE and the other methods answer 405, so that a method no browser
  /// sends for a link never runs the command behind it.
  kAnyMethod = kGet | kPost | kHead,
  /// Every method, for a route whose member answers each method itself
  /// (the REST tables).
  kEveryMethod = ~0u,
};

/// The bit of a request method; kOtherMethod for a method without one of
/// its own.
unsigned MethodBit(std::string_view method);

/// The command name of a row that answers any non-empty segment that no
/// other row of the table names (an object ID, a file name): its member
/// reads the segment itself.
inline constexpr std::string_view kAnySegment = "{segment}";

/// A command's member, bound to its page class by RunMember: 1 handled,
/// 2 not found, 3 failed, as CallFunctionAndSetResultType answers.
using TPageCommandRun = int (*)(THtmlObject& page, const std::string& command);

/// What a command does, for the confirmation token (ConfirmToken.h).
enum TCommandEffect : unsigned char {
  /// Only shows: any link may open it.
  kShows = 0,
  /// Changes something (rows, files, settings, jobs, the server's state):
  /// the dispatcher asks for the session's confirmation token before the
  /// member runs.
  kChanges,
  /// Shows a job's page, and with the parameter a=start, a=stop or
  /// a=terminate starts, stops or ends the job: the token is asked for
  /// only with one of these actions.
  kChangesOnAction,
};

/// One row of a page's command table.
struct TPageCommand {
  unsigned Methods = kAnyMethod;
  /// The command, exactly as it follows the page's segment; kAnySegment
  /// for the catch-all row.
  std::string_view Command;
  /// The right the session must hold (THtmlObject::HasCommandRight);
  /// empty: none.
  std::string_view Right;
  TPageCommandRun Run = nullptr;
  /// The operation named in the exception text ("Exception in
  /// <page>.<operation>. Message: ..."); empty leaves out ".<operation>".
  std::string_view Operation;
  /// Whether the command changes something, and so needs the token.
  TCommandEffect Effect = kShows;
};

/// How the dispatcher finds a command's rows.
enum TCommandMatch : unsigned char {
  /// By the whole rest of the path.
  kWholeCommand = 0,
  /// By the last non-empty segment of the rest of the path, so that the
  /// same commands answer under any sub-path ("global/pacsquery" runs
  /// "pacsquery"); the member gets that segment.
  kLastSegment,
};

/// The last non-empty segment of `command` ("a/b/" and "a/b" give "b"),
/// as a kLastSegment table matches it.
std::string LastCommandSegment(const std::string& command);

/// What a page answers: its rows, looked up by THtmlObject's dispatcher.
///
/// The dispatcher first runs the page's BeforeCommand hook, then answers,
/// in this order (the command being the last segment for a kLastSegment
/// table):
/// - a session without PageRight: the page's AnswerMissingRight;
/// - a command no row names: 2, "Function not found: " + command;
/// - a command whose rows take other methods, or a HEAD of a row that
///   would change something (CommandChanges): the page's
///   AnswerMissingRight when the session lacks the first such row's Right,
///   else 2 with status 405 and "Method not allowed: " + method + " " +
///   command;
/// - a session without the row's Right: the page's AnswerMissingRight;
/// - a changing row (Effect) without the session's confirmation token: 1
///   with status 403 and the refusal (CheckCommandToken); the member does
///   not run;
/// - else the row's member. An exception it raises is answered with 3 and
///   "Exception in <PageName>[.<Operation>]. Message: <text>" when PageName
///   is set, else by the page's AnswerCommandException.
struct TPageCommands {
  std::string_view PageName;
  std::span<const TPageCommand> Rows;
  /// The right every command of the page needs, checked before the lookup;
  /// empty: none.
  std::string_view PageRight;
  TCommandMatch Match = kWholeCommand;
};

/// True when the request makes `row` change something: always for
/// kChanges, for kChangesOnAction with a=start, a=stop or a=terminate.
bool CommandChanges(const THtmlObject& page, const TPageCommand& row);

/// True when `row` may run: it only shows, or the request's "token" is the
/// session's confirmation token. Otherwise answers the refusal (status 403,
/// "The confirmation is missing or has expired.") and logs "[Web] Refused
/// \"<page name>/<command>\" without a valid confirmation token. IP: <ip>".
bool CheckCommandToken(THtmlObject& page, const TPageCommand& row, const std::string& command);

/// The base dispatcher: runs `command` on `page` by `table` (see
/// TPageCommands); THtmlObject::CallFunctionAndSetResultType calls it for a
/// page with a table.
int DispatchPageCommand(THtmlObject& page, const TPageCommands& table, const std::string& command);

namespace web::detail {

template <class T>
struct TMemberClass;
template <class TPage, class TResult, class... TArgs>
struct TMemberClass<TResult (TPage::*)(TArgs...)> {
  using Type = TPage;
};

template <class TResult>
int CommandCode(TResult code) {
  static_assert(std::is_same_v<TResult, int>, "a command member returns void or int");
  return code;
}

template <auto Member>
int RunMember(THtmlObject& page, const std::string& command) {
  using TPage = typename TMemberClass<decltype(Member)>::Type;
  auto& self = static_cast<TPage&>(page);
  if constexpr (std::is_invocable_v<decltype(Member), TPage&, const std::string&>) {
    if constexpr (std::is_void_v<std::invoke_result_t<decltype(Member), TPage&, const std::string&>>) {
      (self.*Member)(command);
      return 1;
    } else {
      return CommandCode((self.*Member)(command));
    }
  } else {
    if constexpr (std::is_void_v<std::invoke_result_t<decltype(Member), TPage&>>) {
      (self.*Member)();
      return 1;
    } else {
      return CommandCode((self.*Member)());
    }
  }
}

}  // namespace web::detail

/// The run function of a page member for a TPageCommand row: `void M()`
/// or `void M(const std::string& command)` answers 1, `int M()` or
/// `int M(const std::string& command)` its own code. Form it inside the
/// page class, where its private members are reachable.
template <auto Member>
inline constexpr TPageCommandRun RunMember = &web::detail::RunMember<Member>;

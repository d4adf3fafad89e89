#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace archive::detail {

/// Splits a script into its statements. Statements end with the current
/// terminator (";" at first) outside string literals, quoted names and
/// comments; "SET TERM <new> <old>" changes the terminator and is not a
/// statement itself, so trigger and procedure bodies can hold ";". Text
/// after the last terminator is a statement too; statements made only of
/// blanks and comments are dropped. The statements keep their comments and
/// lose the terminator.
std::vector<std::string> SplitSqlScript(std::string_view script);

/// The statement without trailing blanks and without a final ";": scripts
/// write statements with their terminator, the database's statement
/// interface takes them without.
std::string StripTerminator(std::string_view statement);

}  // namespace archive::detail

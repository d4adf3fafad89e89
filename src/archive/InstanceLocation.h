#pragma once

#include <string>

class TDBInterface;

/// Where the instance file that `url` named is now, as its rows say: the
/// series folder of its series row joined with its file name. The instance
/// is found by the file name the storing path gives every file (its SOP
/// Instance UID and ".dcm"), so that the look-up uses the UID's index;
/// empty for another file name, an instance without rows, or when the rows
/// still name `url`. Raises what the database raises.
std::string CurrentInstanceURL(TDBInterface& db, const std::string& url);

#pragma once

#include <optional>
#include <string_view>

// The kinds of worklist input rows the HL7 order handling writes and the
// worklist broker reads. The texts are stored in WORKLISTINPUTDATA's
// MESSAGETYPE column and compared exactly, case included.
enum class TOrderManagmentMessage { ommAdd, ommAddOrUpdate, ommDelete };

/// "add", "addorupdate" or "delete".
std::string_view OrderManagmentMessageText(TOrderManagmentMessage message);

/// "Add", "Add or update" or "Delete", for the administration pages.
std::string_view OrderManagmentMessageDisplayName(TOrderManagmentMessage message);

/// The kind whose stored text is exactly `text`; nothing for any other text.
std::optional<TOrderManagmentMessage> OrderManagmentMessageFromText(std::string_view text);

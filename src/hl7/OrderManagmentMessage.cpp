/*
 * Maps each message kind to its stored text and display name, and finds a kind by comparing
 * against those same stored texts.
 */
#include "OrderManagmentMessage.h"

std::string_view OrderManagmentMessageText(TOrderManagmentMessage message) {
  switch (message) {
    case TOrderManagmentMessage::ommAdd:
      return "add";
    case TOrderManagmentMessage::ommAddOrUpdate:
      return "addorupdate";
    case TOrderManagmentMessage::ommDelete:
      return "delete";
  }
  // Reached only by a value outside the enumerators, such as a cast integer.
  return {};
}

std::string_view OrderManagmentMessageDisplayName(TOrderManagmentMessage message) {
  switch (message) {
    case TOrderManagmentMessage::ommAdd:
      return "Add";
    case TOrderManagmentMessage::ommAddOrUpdate:
      return "Add or update";
    case TOrderManagmentMessage::ommDelete:
      return "Delete";
  }
  return {};
}

std::optional<TOrderManagmentMessage> OrderManagmentMessageFromText(std::string_view text) {
  // A new enumerator must join this list too, or its text yields nullopt.
  for (auto message : {TOrderManagmentMessage::ommAdd, TOrderManagmentMessage::ommAddOrUpdate,
                       TOrderManagmentMessage::ommDelete}) {
    if (OrderManagmentMessageText(message) == text) return message;
  }
  return std::nullopt;
}

/*
 * Keeps one table keyed by message type and trigger event and a second keyed by type alone, and a
 * look-up falls back to the second only when the exact pair is absent.
 */
#include "hl7/HL7MessageRouter.h"

THL7MessageHandler::~THL7MessageHandler() = default;

void THL7MessageRouter::Add(std::string_view messageType, std::string_view triggerEvent, THL7Route route) {
  // An existing entry is left as it is, so a duplicate raises with the first handler still in
  // place.
  const bool added =
      routes_.try_emplace({std::string(messageType), std::string(triggerEvent)}, std::move(route)).second;
  if (!added) {
    throw EHL7Exception("The message " + std::string(messageType) + "^" + std::string(triggerEvent) +
                        " has a handler already.");
  }
}

void THL7MessageRouter::SetOtherEvents(std::string_view messageType, THL7Route route) {
  otherEvents_.insert_or_assign(std::string(messageType), std::move(route));
}

const THL7Route* THL7MessageRouter::Find(std::string_view messageType, std::string_view triggerEvent) const {
  if (auto at = routes_.find(std::pair{messageType, triggerEvent}); at != routes_.end()) return &at->second;
  if (auto at = otherEvents_.find(messageType); at != otherEvents_.end()) return &at->second;
  return nullptr;
}

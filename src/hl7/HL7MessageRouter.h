#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "hl7/HL7DataDic.h"

class THL7Message;
class THL7ToDICOMMapper;
class TSessionInfo;

/// What the handlers of one message share: the sending partner's session
/// (nullptr when none) and the snapshot of the HL7-to-DICOM mapping taken
/// when the message arrived.
struct THL7MessageContext {
  TSessionInfo* session = nullptr;
  std::shared_ptr<const THL7ToDICOMMapper> mapper;
};

/// One parsed message on its way to its handler. Every member refers to
/// what the caller holds for the duration of the call.
struct THL7Request {
  const THL7Message& message;
  /// The message text as parsed (after a partner's forced character set
  /// was converted to UTF-8).
  std::string_view text;
  const THL7MessageContext& context;
};

/// A handler of one kind of message: answers the acknowledgement's
/// condition and, for any other than accepted, sets `errorText`.
using THL7Route = std::function<THL7MessageErrorCodes(const THL7Request& request, std::string& errorText)>;

/// The routing table of incoming HL7 messages: message type and trigger
/// event to the handler, and per message type the handler of the events
/// that have none of their own. Types and events match exactly; the
/// message gives them in upper case. Filled before the listener starts,
/// then only read, by several connection threads at once.
class THL7MessageRouter {
 public:
  /// Routes messages of `messageType` with `triggerEvent` to `route`.
  /// Raises EHL7Exception when the pair has a route already.
  void Add(std::string_view messageType, std::string_view triggerEvent, THL7Route route);
  /// Routes messages of `messageType` whose trigger event has no route of
  /// its own to `route` (replacing an earlier one).
  void SetOtherEvents(std::string_view messageType, THL7Route route);
  /// The route of the pair, else the type's route for other events, else
  /// nullptr: the message type is not handled at all.
  [[nodiscard]] const THL7Route* Find(std::string_view messageType, std::string_view triggerEvent) const;

 private:
  // Orders keys of strings and of views alike, so that a look-up builds no
  // key of its own.
  struct TKeyLess {
    using is_transparent = void;
    template <class A, class B>
    bool operator()(const A& a, const B& b) const {
      using TView = std::pair<std::string_view, std::string_view>;
      return TView(a.first, a.second) < TView(b.first, b.second);
    }
  };

  std::map<std::pair<std::string, std::string>, THL7Route, TKeyLess> routes_;
  std::map<std::string, THL7Route, std::less<>> otherEvents_;
};

/// The handlers of one message type: Register adds its routes to the
/// control's router. Handlers live as long as the control that owns them
/// and its router.
class THL7MessageHandler {
 public:
  THL7MessageHandler() = default;
  virtual ~THL7MessageHandler();
  THL7MessageHandler(const THL7MessageHandler&) = delete;
  THL7MessageHandler& operator=(const THL7MessageHandler&) = delete;

  virtual void Register(THL7MessageRouter& router) = 0;
};

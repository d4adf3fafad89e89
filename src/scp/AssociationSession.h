#pragma once

#include "net/ConnectionContext.h"

class TDBInterface;
class TDULThrd;
class TSessionInfo;

/// The calling node's session for one association, attached to its
/// connection: held from the session cache while the association is open
/// and given back when the context goes (release, abort, disconnect, or a
/// rejected request).
class TAssociationSession final : public TConnectionContext {
 public:
  /// Takes over one hold of `session` (from GetSessionForUser); `db` must
  /// outlive this object.
  TAssociationSession(TSessionInfo& session, TDBInterface& db);
  /// Gives the session back; a failure is logged, never raised.
  ~TAssociationSession() override;

  TSessionInfo& Session() const { return *session_; }

 private:
  TSessionInfo* session_;
  TDBInterface& db_;
};

/// The session of the association `thread` serves, or nullptr when none is
/// attached (a rejected node, or the local companion).
TSessionInfo* SessionOf(const TDULThrd& thread);

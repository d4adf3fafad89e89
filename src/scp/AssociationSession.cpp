/*
 * Ties one hold on a cached session to the life of a connection context, so that dropping the
 * context gives the session back, and lets handlers reach the session through their thread.
 */
#include "scp/AssociationSession.h"

#include <exception>
#include <string>

#include "dicom/network/DULServer.h"
#include "host/Log.h"
#include "session/SessionInfo.h"

TAssociationSession::TAssociationSession(TSessionInfo& session, TDBInterface& db)
    : session_(&session), db_(db) {}

TAssociationSession::~TAssociationSession() {
  // An exception that left this destructor would terminate the program.
  try {
    GlobalSessionCache().ReleaseSession(session_, db_);
  } catch (const std::exception& e) {
    GlobalLog().Warning(
        std::string("[DicomControl] Unable to give back the session of an association. Message: ") +
        e.what());
  }
}

TSessionInfo* SessionOf(const TDULThrd& thread) {
  const auto* context = thread.ContextAs<TAssociationSession>();
  return context != nullptr ? &context->Session() : nullptr;
}

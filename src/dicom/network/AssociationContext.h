#pragma once

/// What the association check attaches to an open association (the
/// calling node's session, for instance). The connection thread owns it
/// from the check until the association ends; handlers on that thread
/// reach it through TDULThrd::AssociationContextAs. Derive one class per
/// kind of context.
class TAssociationContext {
 public:
  TAssociationContext() = default;
  virtual ~TAssociationContext();
  TAssociationContext(const TAssociationContext&) = delete;
  TAssociationContext& operator=(const TAssociationContext&) = delete;
};

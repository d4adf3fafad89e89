#pragma once

/// What a protocol attaches to one connection (the calling partner's
/// session, for instance). The connection thread owns it from when the
/// protocol sets it until the connection ends, then destroys it, so nothing
/// of one connection reaches the next one served by the same pooled thread.
/// Each protocol derives its own context and reaches it through
/// TTCPServerThrd::ContextAs; only the connection thread touches it.
class TConnectionContext {
 public:
  TConnectionContext() = default;
  /// Runs on the connection thread; must not raise.
  virtual ~TConnectionContext();
  TConnectionContext(const TConnectionContext&) = delete;
  TConnectionContext& operator=(const TConnectionContext&) = delete;
};

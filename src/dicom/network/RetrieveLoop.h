#pragma once

#include <cstdint>

#include "dicom/network/DimseStatus.h"

class TDimseThrd;
class TRetrieveLoop;

/// The outcome of one sub-operation of a retrieve.
enum class TSubOperationResult { Completed, Warning, Failed };

/// The sub-operations of one C-MOVE or C-GET, run for a TRetrieveLoop on
/// the association's thread. A source sends the files its handler chose,
/// where they go, and reports each finished sub-operation to the loop.
class TSubOperationSource {
 public:
  virtual ~TSubOperationSource();
  /// The number of sub-operations the retrieve announces; asked once,
  /// before the first Next.
  virtual std::int32_t Count() = 0;
  /// Starts the next sub-operation and reports those that finished
  /// (TRetrieveLoop::Finished, Stop or Cancel); false once none is left.
  virtual bool Next(TRetrieveLoop& loop) = 0;
  /// After the last Next or a cancel: waits for the sub-operations still
  /// under way and reports them. Not called once the loop was stopped.
  virtual void Drain(TRetrieveLoop& /*loop*/) {}
};

/// The sub-operation loop of a retrieve: keeps the association's four
/// counters, sends a pending response after each finished sub-operation
/// but the last, honours a C-CANCEL and chooses the final status. The
/// handler checks the request, hands its source to Run and answers the
/// status Run gives. Lives on the association's thread, for one request.
class TRetrieveLoop {
 public:
  enum class TKind { Move, Get };

  TRetrieveLoop(TDimseThrd& thread, TKind kind);

  /// On: after each step that finished a sub-operation, a waiting
  /// C-CANCEL-RQ ends the loop (a C-MOVE, whose sub-operations go over
  /// another association). Off for a C-GET, whose sub-operations watch for
  /// it themselves and report it through Cancel.
  void SetCheckCancel(bool value) { checkCancel_ = value; }

  /// Sets the association's counters to 0; a handler does this first, so
  /// that a refusal carries no counts of an earlier request.
  static void ResetCounters(TDimseThrd& thread);

  /// Runs the source to its end, a cancel or a stop. Answers Cancel after
  /// a cancel; with failed sub-operations "out of resources" after a stop,
  /// else "complete with failures"; Success otherwise.
  [[nodiscard]] TDimseStatus Run(TSubOperationSource& source);

  // --- For the source --------------------------------------------------

  /// One sub-operation finished: one fewer remaining, its counter up, and,
  /// with `pending` and any remaining, a pending response.
  void Finished(TSubOperationResult result, bool pending = true);
  /// The destination was lost: every sub-operation not yet finished fails,
  /// the node is told at once, and the loop ends.
  void Stop();
  /// A C-CANCEL-RQ arrived during a sub-operation: the loop ends.
  void Cancel() { cancelled_ = true; }

  TDimseThrd& Thread() { return thread_; }
  bool Cancelled() const { return cancelled_; }
  bool Stopped() const { return stopped_; }

 private:
  void SendPending();

  TDimseThrd& thread_;
  TKind kind_;
  bool checkCancel_ = false;
  bool cancelled_ = false;
  bool stopped_ = false;
  std::int64_t finished_ = 0;  // sub-operations reported so far
};

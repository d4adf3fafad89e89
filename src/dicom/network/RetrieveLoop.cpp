#include "dicom/network/RetrieveLoop.h"

#include "dicom/network/DimseServer.h"

TSubOperationSource::~TSubOperationSource() = default;

TRetrieveLoop::TRetrieveLoop(TDimseThrd& thread, TKind kind) : thread_(thread), kind_(kind) {}

void TRetrieveLoop::ResetCounters(TDimseThrd& thread) {
  thread.SetCompleted(0);
  thread.SetFailed(0);
  thread.SetWarning(0);
  thread.SetRemaining(0);
}

TDimseStatus TRetrieveLoop::Run(TSubOperationSource& source) {
  thread_.SetRemaining(source.Count());
  while (!stopped_ && !cancelled_) {
    const std::int64_t before = finished_;
    if (!source.Next(*this)) break;
    if (stopped_ || cancelled_) break;
    // Only a finished sub-operation gives the node a moment to be heard.
    if (checkCancel_ && finished_ != before && thread_.CheckCancel()) cancelled_ = true;
  }
  // Sub-operations already under way still end, also after a cancel, and
  // are counted before the final answer.
  if (!stopped_) source.Drain(*this);
  if (cancelled_) return DSCancel;
  if (thread_.Failed() > 0) {
    return stopped_ ? DSFailureOutOfResourcesSubOperations : DSWarningSubOperationsCompleteWithFailures;
  }
  return DSSuccess;
}

void TRetrieveLoop::Finished(TSubOperationResult result, bool pending) {
  ++finished_;
  // A source that finds more than it announced never shows a negative
  // count.
  if (thread_.Remaining() > 0) thread_.SetRemaining(thread_.Remaining() - 1);
  switch (result) {
    case TSubOperationResult::Completed:
      thread_.SetCompleted(thread_.Completed() + 1);
      break;
    case TSubOperationResult::Warning:
      thread_.SetWarning(thread_.Warning() + 1);
      break;
    case TSubOperationResult::Failed:
      thread_.SetFailed(thread_.Failed() + 1);
      break;
  }
  if (pending && thread_.Remaining() > 0) SendPending();
}

void TRetrieveLoop::Stop() {
  thread_.SetFailed(thread_.Failed() + thread_.Remaining());
  thread_.SetRemaining(0);
  SendPending();
  stopped_ = true;
}

void TRetrieveLoop::SendPending() {
  // A pending response that cannot be sent is not retried: the final
  // response tells the same counts.
  if (kind_ == TKind::Move) {
    (void)thread_.SendMovePending();
  } else {
    (void)thread_.SendGetPending();
  }
}

// A C-MOVE of a 256 MiB multi-frame object streams from the store (the
// gigabyte case is the bench program bench_move_large).
#include "LargeMove.h"

namespace {

TEST(LargeMoveTest, AnObjectAboveTheMemoryBoundIsSentWithoutLoadingIt) { largemove::MoveWithoutLoading(256); }

}  // namespace

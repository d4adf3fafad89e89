// Moves a 1 GiB multi-frame object out of the archive with C-MOVE, with one
// sending thread and with four, and checks that the process's memory stays
// nearly flat while it is sent. Built with the tests, run by hand:
// build/bench/bench_move_large (GoogleTest prints the time). The test suite
// moves a 256 MiB object the same way (LargeMoveTest).
#include "LargeMove.h"

namespace {

TEST(LargeMoveBench, AGigabyteObjectIsSentWithoutLoadingIt) { largemove::MoveWithoutLoading(1024); }

}  // namespace

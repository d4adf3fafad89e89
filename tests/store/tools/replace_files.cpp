// Replaces the files f0.dcm .. f<COUNT-1>.dcm of the folder "r" of a disk
// store in rounds, for the tests that kill it in the middle of a
// replacement:
//   replace_files ROOT COUNT
// Round n writes every file with the content of round n: 300000 bytes of
// "a" in even rounds, 700000 bytes of "b" in odd ones. After each round
// "round n" is printed on standard output and flushed. Runs until killed;
// exit status 1 when a replacement fails, 2 for a usage failure.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform/Stream.h"
#include "store/DiskFileStore.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: replace_files ROOT COUNT\n");
    return 2;
  }
  std::string root = argv[1];
  if (root.back() != '/') root += '/';
  const int count = std::atoi(argv[2]);
  TDiskFileStore store;
  store.SetBasePath(root);
  store.SetPathID("0001");
  store.PathList() = {"0001=" + root};
  const std::string contents[2] = {std::string(300000, 'a'), std::string(700000, 'b')};
  for (long round = 0;; ++round) {
    for (int i = 0; i < count; ++i) {
      TMemoryStream source(contents[round % 2]);
      if (!store.ReplaceFile(source, "{P:0001}r\\f" + std::to_string(i) + ".dcm")) {
        std::fprintf(stderr, "replacing f%d.dcm failed\n", i);
        return 1;
      }
    }
    std::printf("round %ld\n", round);
    std::fflush(stdout);
  }
}

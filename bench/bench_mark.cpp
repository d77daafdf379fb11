// The program the command-order benchmarks start: appends its second argument and a line break
// to the file named by its first (one write, safe against other writers), then exits 0.
// Usage: bench_mark <file> <token>
#include <string>

#include "platform/os/files.h"

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  return zrv::os::AppendToFile(argv[1], std::string(argv[2]) + "\n") ? 0 : 1;
}

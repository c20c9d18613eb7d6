// Driver for afl-fuzz: one input on standard input per run. Build with afl-g++
// (AFL_CC_COMPILER=GCC) and -DCORVIND_FUZZ_ENGINE=ON. Debian's GCC-mode afl-g++
// does not link the persistent-mode runtime, so this stays a plain stdin driver.
#include <unistd.h>

#include <cstdint>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

int main() {
  std::vector<std::uint8_t> in;
  std::uint8_t chunk[4096];
  ssize_t n;
  while ((n = read(0, chunk, sizeof chunk)) > 0) in.insert(in.end(), chunk, chunk + n);
  LLVMFuzzerTestOneInput(in.data(), in.size());
  return 0;
}

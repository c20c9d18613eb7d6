// Persistent-mode driver for afl-fuzz; build with afl-g++ (AFL_CC_COMPILER=GCC) and
// -DCORVIND_FUZZ_ENGINE=ON.
#include <cstdint>
#include <cstdio>
#include <unistd.h>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

#ifdef __AFL_FUZZ_TESTCASE_LEN
__AFL_FUZZ_INIT();
int main() {
  __AFL_INIT();
  unsigned char* buf = __AFL_FUZZ_TESTCASE_BUF;
  while (__AFL_LOOP(10000)) {
    std::size_t len = __AFL_FUZZ_TESTCASE_LEN;
    std::vector<std::uint8_t> copy(buf, buf + len);
    LLVMFuzzerTestOneInput(copy.data(), copy.size());
  }
  return 0;
}
#else
int main() {
  std::vector<std::uint8_t> in;
  std::uint8_t chunk[4096];
  ssize_t n;
  while ((n = read(0, chunk, sizeof chunk)) > 0) in.insert(in.end(), chunk, chunk + n);
  LLVMFuzzerTestOneInput(in.data(), in.size());
  return 0;
}
#endif

// Reading a configuration of many top-level keys: the cost must grow with the
// size of the file, not its square. Compare the time per key across the sizes.
#include <benchmark/benchmark.h>

#include <string>

#include "corvind/config/config.hpp"

namespace {

std::string text_with_keys(std::int64_t keys) {
  std::string s;
  for (std::int64_t i = 0; i < keys; ++i) s += "key" + std::to_string(i) + " = " + std::to_string(i) + "\n";
  return s;
}

void BM_ConfigFromToml(benchmark::State& state) {
  const std::string text = text_with_keys(state.range(0));
  for (auto _ : state) {
    auto config = corvind::Config::from_toml(text);
    benchmark::DoNotOptimize(config);
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(text.size()));
}
BENCHMARK(BM_ConfigFromToml)->Arg(1000)->Arg(15000)->Arg(100000)->Unit(benchmark::kMillisecond);

}  // namespace

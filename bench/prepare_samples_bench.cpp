// Sample preparation per format, on one 20 ms chunk's worth of 48 kHz
// stereo at a time; items are samples, so items per second compares with
// the 96,000 samples per second that real time needs.
#include <benchmark/benchmark.h>

#include <vector>

#include "output/output.h"

namespace {

constexpr int64_t samplesPerBlock = 48000 / 50 * 2 * 4;  // four chunks, as a decoder block may hold

void prepare(benchmark::State& state) {
  const auto format = static_cast<base::sampleFormat>(state.range(0));
  const double gain = state.range(1) / 100.0;
  // The decoder delivers 32-bit samples for the 24-bit formats.
  const size_t width = format == base::sampleFormat::s16 ? 2 : 4;
  std::vector<std::byte> block(static_cast<size_t>(samplesPerBlock) * width);
  for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<std::byte>(i * 37);
  std::vector<std::byte> scratch;
  for (auto _ : state) {
    auto out = output::prepareSamples(block, format, scratch, gain);
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * samplesPerBlock);
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(block.size()));
}

}  // namespace

BENCHMARK(prepare)->ArgNames({"format", "gain%"})->ArgsProduct({{0, 1, 2, 3, 4}, {100, 50}});

BENCHMARK_MAIN();

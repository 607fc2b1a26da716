// Byte spans of views are asked for every operand of every kernel run, copy
// and transfer: their cost must follow the number of spans, not the shard.
#include <benchmark/benchmark.h>

#include "orvik/codegen/low.hpp"
#include "orvik/codegen/storage.hpp"

namespace {

using namespace orvik::codegen;
using low::LowShard;
using low::ShardView;
using mid::AmpOrder;
using mid::ElementOrder;

LowShard f16_shard(ElementOrder order, std::uint32_t rows, std::uint32_t cols) {
  const mid::Layout layout{std::move(order), mid::TensorTiling::replicated(1),
                           mid::MemoryClass::Ipu21Standard};
  return LowShard{low::LowShardId{0},
                  0,
                  mid::TensorType({rows, cols}, mid::Precision::F16{}, layout),
                  {{0, 0, rows, rows}, {1, 0, cols, cols}},
                  low::ShardDefinition::Staging{}};
}

ShardView block(const LowShard& shard, std::uint32_t row, std::uint32_t rows, std::uint32_t col,
                std::uint32_t cols) {
  return {shard.id, {{0, row, row + rows, row + rows}, {1, col, col + cols, col + cols}}};
}

ElementOrder order_of(int index) {
  switch (index) {
    case 0: return ElementOrder::RowMajor{};
    case 1: return ElementOrder::Amp{AmpOrder::Left};
    case 2: return ElementOrder::Amp{AmpOrder::Output};
    case 3: return ElementOrder::Amp{AmpOrder::Right};
    default: return ElementOrder::Amp{AmpOrder::RightK64};
  }
}

void run(benchmark::State& state, const LowShard& shard, const ShardView& view) {
  std::size_t spans = 0;
  for (auto _ : state) {
    auto result = storage::view_byte_spans(shard, view);
    spans = result->size();
    benchmark::DoNotOptimize(result);
  }
  state.counters["spans"] = static_cast<double>(spans);
}

// [64, 4096] F16: row-major, Amp(Left), Amp(Output).
void BM_ViewSpansFull64x4096(benchmark::State& state) {
  const LowShard shard = f16_shard(order_of(static_cast<int>(state.range(0))), 64, 4096);
  run(state, shard, block(shard, 0, 64, 0, 4096));
}
BENCHMARK(BM_ViewSpansFull64x4096)->Arg(0)->Arg(1)->Arg(2);

void BM_ViewSpansColumnBlock64x4096(benchmark::State& state) {
  const LowShard shard = f16_shard(order_of(static_cast<int>(state.range(0))), 64, 4096);
  run(state, shard, block(shard, 0, 64, 1024, 64));
}
BENCHMARK(BM_ViewSpansColumnBlock64x4096)->Arg(0)->Arg(1)->Arg(2);

// [1024, 4096] F16, Right and RightK64: a 64 x 64 block off the 64-row panel
// grid, so the panel fast path does not answer.
void BM_ViewSpansBlock1024x4096(benchmark::State& state) {
  const LowShard shard = f16_shard(order_of(static_cast<int>(state.range(0))), 1024, 4096);
  run(state, shard, block(shard, 32, 64, 1024, 64));
}
BENCHMARK(BM_ViewSpansBlock1024x4096)->Arg(3)->Arg(4);

}  // namespace

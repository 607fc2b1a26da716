#pragma once
// The tile-level program: every shard, every exchange phase, kernel run,
// local copy and repeat run, and one work list per tile. Later passes read
// it and never change it.

#include <cstdint>
#include <string>
#include <vector>

#include "orvik/codegen/graph/operation.hpp"
#include "orvik/codegen/low/shard.hpp"
#include "orvik/codegen/low/work.hpp"

namespace orvik::codegen::low {

// One program input and its canonical shards in tile order.
struct LowInput {
  std::string name;
  graph::GraphInputKind kind;
  MidValueId value;
  std::vector<LowShardId> shards;
  ORVIK_FIELDS(LowInput, name, kind, value, shards)
};

// One program output and its canonical shards in tile order.
struct LowValue {
  MidValueId value;
  std::vector<LowShardId> shards;
  ORVIK_FIELDS(LowValue, value, shards)
};

struct LowProgram {
  std::uint16_t tile_count = 0;
  // The record at position i has id i, in every list below.
  std::vector<LowShard> shards;
  std::vector<ExchangePhase> exchange_phases;
  std::vector<LowInput> inputs;
  // Top-level work lists; position t is tile t's.
  std::vector<TileWorkList> tiles;
  // Top level and repeat bodies alike.
  std::vector<KernelRun> kernel_runs;
  std::vector<LocalCopy> local_copies;
  std::vector<RepeatRun> repeat_runs;
  std::vector<LowValue> outputs;

  // The entries of `list` in order with their records resolved. `list` is a
  // top-level list or a repeat body of this program.
  [[nodiscard]] std::vector<TileWorkRef> work(const TileWorkList& list) const;
  // The top-level entries of tile `tile`.
  [[nodiscard]] std::vector<TileWorkRef> work(std::uint16_t tile) const;

  ORVIK_FIELDS(LowProgram, tile_count, shards, exchange_phases, inputs, tiles, kernel_runs,
               local_copies, repeat_runs, outputs)
};

}  // namespace orvik::codegen::low

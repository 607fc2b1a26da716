/*
 * Builds an emulated multi-tile machine from a compiled program and runs it. Loading writes each
 * tile's code and exchange rows into its memory, sets its pc and stack pointer, then encodes host
 * inputs into every placed input shard. Running alternates two steps: each tile executes until it
 * reaches an exchange or completes, then one shared exchange phase moves data between all tile
 * memories, after which every tile resumes at its call-return register. Outputs are decoded back
 * from shard storage once the run has finished.
 */
#include "orvik/emulator/machine.hpp"

#include <algorithm>
#include <map>

#include "orvik/codegen/program/registers.hpp"
#include "orvik/emulator/fabric.hpp"
#include "orvik/emulator/shard_io.hpp"
#include "orvik/exchange/encoding.hpp"

namespace orvik::emulator {
namespace {

using codegen::low::LowShard;

// The special register the exchange setup sets to 1 last.
constexpr std::uint8_t EXCHANGE_ENABLE_SPECIAL = 166;

// Copies bytes into the tile's memory at address, and reports a MemoryFault with the tile, address
// and length instead when the range falls outside tile memory.
[[nodiscard]] std::expected<void, EmulatorError> place_bytes(TileState& tile, std::uint32_t address,
                                                             std::span<const std::uint8_t> bytes) {
  if (!TileMemory::contains(address, bytes.size())) {
    return std::unexpected(
        EmulatorError::MemoryFault{tile.tile, address, static_cast<std::uint32_t>(bytes.size())});
  }
  std::ranges::copy(bytes,
                    tile.memory.bytes(address, static_cast<std::uint32_t>(bytes.size())).begin());
  return {};
}

[[nodiscard]] std::expected<void, EmulatorError> load_code(TileState& tile,
                                                           const codegen::GeneratedProgram& program,
                                                           std::uint32_t code_address,
                                                           std::uint32_t routines_start) {
  ORVIK_CHECK(place_bytes(tile, code_address, program.bytes));
  tile.code_start = code_address;
  tile.code_end = code_address + static_cast<std::uint32_t>(program.bytes.size());
  tile.pc = code_address;
  // Rounding down to a multiple of 8 aligns the stack top; for example, a routine start of 0x4A13
  // gives 0x4A10, unless the data base is lower.
  const std::uint32_t stack_top = std::min(routines_start, codegen::place::IPU21_DATA_BASE) & ~7u;
  for (const auto& row : program.exchange_rows) {
    std::vector<std::uint8_t> bytes;
    bytes.reserve(row.words.size() * 4);
    for (const std::uint32_t word : row.words) {
      // Words are written low byte first, so 0x11223344 is stored as the bytes 44 33 22 11.
      for (int i = 0; i < 4; ++i) bytes.push_back(static_cast<std::uint8_t>(word >> (8 * i)));
    }
    ORVIK_CHECK(place_bytes(tile, row.address, bytes));
  }
  // The stack grows down from the first routine above the code (or the
  // data), into the gap the code leaves.
  if (stack_top < tile.code_end + STACK_BYTES) {
    return std::unexpected<EmulatorError>(EmulatorError::InvalidProgram{
        "tile " + std::to_string(tile.tile) + " leaves no room for the stack above its code"});
  }
  // Exchange rows are already placed at this point, so a tile rejected for lack of stack space
  // still has its memory partly written.
  tile.registers[codegen::STACK_POINTER_REGISTER] = stack_top;
  return {};
}

// Every shard of one input holds the same layout of the same value, so
// shards of equal extents share their bytes.
[[nodiscard]] std::expected<void, EmulatorError> load_input(
    std::vector<TileState>& tiles, const codegen::pipeline::CompiledProgram& compiled,
    const codegen::low::LowInput& input, const Tensor& value) {
  // The key flattens each extent into its start, logical end and physical end. Two shards with
  // identical extents therefore share one encoding.
  std::map<std::vector<std::uint32_t>, std::vector<std::uint8_t>> encoded;
  for (const auto id : input.shards) {
    const LowShard& shard = compiled.program.shards.at(static_cast<std::uint32_t>(id.index()));
    const auto placed = compiled.placement.shard_addresses.find(id);
    if (placed == compiled.placement.shard_addresses.end() || shard.tile >= tiles.size()) {
      return std::unexpected<EmulatorError>(
          EmulatorError::UnplacedShard{static_cast<std::uint32_t>(id.index())});
    }
    std::vector<std::uint32_t> key;
    for (const auto& e : shard.extents)
      key.insert(key.end(), {e.start, e.logical_end, e.physical_end});
    auto at = encoded.find(key);
    if (at == encoded.end()) {
      // Encoding happens only on the first shard with a given key. Later shards reuse the cached
      // bytes.
      ORVIK_TRY(bytes, encode_shard(shard, value));
      at = encoded.emplace(std::move(key), std::move(bytes)).first;
    }
    // Each shard is written to its placed address on its own tile, even when its bytes came from
    // the cache.
    ORVIK_CHECK(place_bytes(tiles[shard.tile], placed->second, at->second));
  }
  return {};
}

}  // namespace

std::expected<Machine, EmulatorError> Machine::load(
    const codegen::pipeline::CompiledProgram& compiled, const codegen::SymbolTable& symbols,
    const Inputs& inputs) {
  ORVIK_TRY(routines, RoutineTable::create(symbols, compiled.build_plan));
  // The run loop depends on a completion routine, so a table without one is rejected before any
  // tile is built.
  if (!routines.complete_address()) {
    return std::unexpected(
        EmulatorError::InvalidProgram{"the routines have no completion routine"});
  }
  const std::size_t count = compiled.programs.size();
  // The per-tile program count must fit the c600 topology's logical-to-physical table and must
  // cover every tile the program uses.
  if (count > exchange::Topology::c600().logical_to_physical.size() ||
      count < compiled.program.tile_count) {
    return std::unexpected(
        EmulatorError::InvalidProgram{"the program runs on " + std::to_string(count) + " tiles"});
  }
  Machine machine(compiled, std::move(routines));
  machine.tiles_.resize(count);
  for (std::size_t t = 0; t < count; ++t) {
    auto& tile = machine.tiles_[t];
    tile.tile = static_cast<std::uint16_t>(t);
    // The first routine at or above the code.
    std::uint32_t routines_start = codegen::place::IPU21_DATA_BASE;
    // The code end is computed separately for each tile because per-tile programs differ in size.
    // The lowest symbol address at or past it becomes the routine start, capped at the data base.
    const auto code_end = compiled.code_address + compiled.programs[t].bytes.size();
    for (const auto& [symbol, address] : symbols) {
      if (address >= code_end) routines_start = std::min(routines_start, address);
    }
    ORVIK_CHECK(load_code(tile, compiled.programs[t], compiled.code_address, routines_start));
  }
  for (const auto& input : compiled.program.inputs) {
    const auto value = inputs.find(input.name);
    if (value == inputs.end())
      return std::unexpected<EmulatorError>(EmulatorError::MissingInput{input.name});
    const auto& shape = compiled.planned.values.at(input.value.index()).tensor_type.shape;
    // The input must match the planned shape exactly, and its value count must equal the shape's
    // element count, before encoding is allowed to read it.
    if (value->second.shape.extents != shape.extents ||
        value->second.values.size() != value->second.element_count()) {
      return std::unexpected(
          EmulatorError::InputShape{input.name, shape.extents, value->second.shape.extents});
    }
    ORVIK_CHECK(load_input(machine.tiles_, compiled, input, value->second));
  }
  return machine;
}

std::expected<RunStats, EmulatorError> Machine::run(const RunOptions& options) {
  const auto topology = exchange::Topology::c600();
  const SupervisorContext context{&routines_, compiled_->exchange_code_start,
                                  compiled_->exchange_code_end, options.step_limit};
  std::vector<TileMemory*> memories;
  // These pointers stay valid because tiles_ is never resized inside run.
  for (auto& tile : tiles_) memories.push_back(&tile.memory);
  RunStats stats;
  for (;;) {
    std::optional<std::uint32_t> row_address;
    std::optional<std::uint16_t> completed;
    for (auto& tile : tiles_) {
      // A tile that completed in an earlier round is not run again, but it is still recorded as
      // completed. As a result, the other tiles reaching an exchange afterwards is treated as a
      // mismatch.
      if (tile.completed) {
        completed = tile.tile;
        continue;
      }
      ORVIK_TRY(stop, run_until_stop(tile, context));
      if (const auto* exchange = stop.get_if<TileStop::Exchange>()) {
        // Every tile that stops at an exchange in the same round must name the same row address.
        // Otherwise the phases have drifted apart.
        if (row_address && *row_address != exchange->row_address) {
          return std::unexpected<EmulatorError>(
              EmulatorError::PhaseMismatch{tile.tile, stats.phases});
        }
        row_address = exchange->row_address;
      } else {
        completed = tile.tile;
      }
    }
    // When no tile stopped at an exchange, every tile has completed and the run is over.
    if (!row_address) break;
    // Some tiles waiting at an exchange while others have completed is a phase mismatch. It is
    // reported against the last tile that completed.
    if (completed)
      return std::unexpected<EmulatorError>(EmulatorError::PhaseMismatch{*completed, stats.phases});
    for (auto& tile : tiles_) {
      // A tile takes part in the exchange when its row word differs from the inactive instruction.
      // Such a tile must already have set special register 166 to 1.
      const bool active = tile.memory.word(*row_address) != exchange::SANS_INACTIVE_INSTRUCTION;
      const auto enable = tile.specials.find(EXCHANGE_ENABLE_SPECIAL);
      if (active && (enable == tile.specials.end() || enable->second != 1)) {
        return std::unexpected<EmulatorError>(
            EmulatorError::MissingExchangeSetup{tile.tile, stats.phases});
      }
    }
    // One phase runs over all tile memories together. Its moved words and cycles are added to the
    // totals before the phase count increases.
    ORVIK_TRY(phase, run_exchange_phase(memories, *row_address, stats.phases, topology));
    stats.words_exchanged += phase.words_moved;
    stats.exchange_cycles += phase.cycles;
    ++stats.phases;
    // The row returns through the call's return register.
    for (auto& tile : tiles_) tile.pc = tile.registers[codegen::CALL_RETURN_REGISTER];
  }
  // Instruction and routine-call counts are summed only once, after the last round.
  for (const auto& tile : tiles_) {
    stats.instructions += tile.executed;
    stats.routine_calls += tile.routine_calls;
  }
  return stats;
}

std::expected<std::vector<Tensor>, EmulatorError> Machine::outputs() const {
  std::vector<Tensor> result;
  const auto& program = compiled_->program;
  for (std::size_t o = 0; o < program.outputs.size(); ++o) {
    const auto& output = program.outputs[o];
    Tensor value;
    value.shape = compiled_->planned.values.at(output.value.index()).tensor_type.shape;
    // The tensor starts zero-filled. The filled flags track which elements some shard has written,
    // so the gaps can be detected afterwards.
    value.values.assign(value.element_count(), 0.0);
    std::vector<bool> filled(value.values.size(), false);
    for (const auto id : output.shards) {
      const LowShard& shard = program.shards.at(static_cast<std::uint32_t>(id.index()));
      const auto placed = compiled_->placement.shard_addresses.find(id);
      if (placed == compiled_->placement.shard_addresses.end() || shard.tile >= tiles_.size()) {
        return std::unexpected<EmulatorError>(
            EmulatorError::UnplacedShard{static_cast<std::uint32_t>(id.index())});
      }
      // The shard's storage size comes from its layout, and it must lie fully inside tile memory
      // before decode_shard reads that span.
      auto size = codegen::storage::shard_storage_bytes(shard);
      if (!size)
        return std::unexpected<EmulatorError>(
            EmulatorError::Storage{static_cast<std::uint32_t>(id.index()), size.error()});
      if (!TileMemory::contains(placed->second, *size)) {
        return std::unexpected<EmulatorError>(
            EmulatorError::MemoryFault{shard.tile, placed->second, *size});
      }
      ORVIK_CHECK(decode_shard(shard, tiles_[shard.tile].memory.bytes(placed->second, *size),
                               static_cast<std::uint32_t>(o), value, filled));
    }
    // Each element must be covered by at least one shard. Otherwise a zero left over from
    // initialization would pass for a real result.
    if (std::ranges::find(filled, false) != filled.end()) {
      return std::unexpected<EmulatorError>(EmulatorError::InvalidProgram{
          "output " + std::to_string(o) + " has elements in no shard"});
    }
    result.push_back(std::move(value));
  }
  return result;
}

}  // namespace orvik::emulator

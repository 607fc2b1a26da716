/*
 * Maps the kernel library's routine symbols to emulated behaviours and runs those routines against
 * one tile's memory. RoutineTable::create classifies each symbol by name and keys the result by
 * address; GEMM routines get their row count and precomputed packed-layout orders. run_routine
 * dispatches on the kind and takes its operands from registers r2 to r5. The amp_*_index functions
 * define the packed layouts those orders come from. Memory access goes through Operands, which
 * turns out-of-range addresses into memory faults and bad arguments into routine faults.
 */
#include "orvik/emulator/routines.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <vector>

#include "orvik/codegen/kernel/routines.hpp"
#include "orvik/codegen/program/registers.hpp"
#include "orvik/emulator/numeric.hpp"

namespace orvik::emulator {
namespace {

namespace kn = codegen::kernel;
using codegen::mid::GemmWeightLoad;
using codegen::mid::Precision;

// The column within a group of 16 that lane l holds, and its inverse.
constexpr std::array<std::uint32_t, 16> LANE_COLUMN{0, 1, 8,  9,  2, 3, 10, 11,
                                                    4, 5, 12, 13, 6, 7, 14, 15};
// Inverts LANE_COLUMN: since LANE_COLUMN[2] is 8, COLUMN_LANE[8] is 2. Each column 0–15 appears
// once in LANE_COLUMN, so every entry is set.
constexpr std::array<std::uint32_t, 16> COLUMN_LANE = [] {
  std::array<std::uint32_t, 16> lanes{};
  for (std::uint32_t l = 0; l < 16; ++l) lanes[LANE_COLUMN[l]] = l;
  return lanes;
}();

constexpr std::uint32_t BLOCK = kn::GEMM_ROUTINE_BLOCK;

// One family of GEMM routines, with the precision and weight load that select its row counts in
// the build plan.
struct GemmSet {
  const kn::GemmRoutines* routines;
  Precision precision;
  GemmWeightLoad weights;
};

// Non-GEMM routines carry no rows and no orders, and run_routine does not read their precision.
Routine runtime(std::string symbol, RoutineKind kind, std::uint8_t return_register) {
  return Routine{std::move(symbol), kind, Precision::F16{}, 0, nullptr, return_register};
}

Routine unsupported(std::string symbol) {
  return runtime(std::move(symbol), RoutineKind::Unsupported, codegen::CALL_RETURN_REGISTER);
}

// Precomputes, in row-major order of the logical matrices, where each element sits in the packed
// left (rows × BLOCK), right (BLOCK × BLOCK) and output (rows × BLOCK) layouts, so the GEMM
// routine indexes them directly.
std::shared_ptr<const GemmOrders> gemm_orders(std::uint32_t rows, std::uint32_t micro) {
  auto orders = std::make_shared<GemmOrders>();
  for (std::uint32_t i = 0; i < rows; ++i) {
    for (std::uint32_t j = 0; j < BLOCK; ++j) {
      orders->left.push_back(amp_left_index(rows, micro, i, j));
      orders->output.push_back(amp_output_index(rows, i, j));
    }
  }
  for (std::uint32_t k = 0; k < BLOCK; ++k) {
    for (std::uint32_t j = 0; j < BLOCK; ++j)
      orders->right.push_back(amp_right_index(BLOCK, micro, k, j));
  }
  return orders;
}

// What the routine named `symbol` is, from the library's symbols.
Routine classify(const std::string& symbol, const kn::KernelBuildPlan& plan) {
  const GemmSet sets[] = {
      {&kn::GEMM_F16_ROUTINES, Precision::F16{}, GemmWeightLoad::Standard},
      {&kn::GEMM_F16_INTERLEAVED_ROUTINES, Precision::F16{}, GemmWeightLoad::Interleaved},
      {&kn::GEMM_F32_ROUTINES, Precision::F32{}, GemmWeightLoad::Standard},
  };
  for (const auto& set : sets) {
    const auto& r = *set.routines;
    const bool init_small = symbol == r.init_small;
    const bool init_large = symbol == r.init_large;
    const bool accumulate_small = symbol == r.accumulate_small;
    const bool accumulate_large = symbol == r.accumulate_large;
    if (!(init_small || init_large || accumulate_small || accumulate_large)) continue;
    // A family whose precision and weight load have no rows in the plan is unsupported, even
    // though its symbol is recognised.
    const auto rows = plan.gemm_rows.find({set.precision, set.weights});
    if (rows == plan.gemm_rows.end() || rows->second.empty()) return unsupported(symbol);
    const bool small = init_small || accumulate_small;
    // Small variants take the first listed row count and large ones the last: counts {4, 16, 32}
    // give 4 and 32.
    const std::uint32_t count = small ? rows->second.front() : rows->second.back();
    // Width of the packing micro-tile along k: 16 elements for binary16, 8 for binary32.
    const std::uint32_t micro = set.precision.is<Precision::F16>() ? 16 : 8;
    return Routine{
        symbol,
        init_small || init_large ? RoutineKind::GemmInitialize : RoutineKind::GemmAccumulate,
        set.precision,
        count,
        gemm_orders(count, micro),
        codegen::CALL_RETURN_REGISTER};
  }
  const std::pair<std::string_view, RoutineKind> fixed[] = {
      {kn::GELU_EXACT_F16, RoutineKind::GeluExact},
      {kn::GELU_OUTPUT_TO_LEFT_F16, RoutineKind::GeluOutputToLeft},
      {kn::COPY_U64, RoutineKind::CopyU64},
      {kn::STATIC_COPY_U32, RoutineKind::CopyU32},
      {kn::STATIC_SAMPLE_CYCLE, RoutineKind::SampleCycle},
  };
  for (const auto& [name, kind] : fixed) {
    if (symbol == name) return runtime(symbol, kind, codegen::CALL_RETURN_REGISTER);
  }
  // Complete returns through register 0, and RoutineTable::create records its address.
  if (symbol == kn::STATIC_COMPLETE) return runtime(symbol, RoutineKind::Complete, 0);
  if (symbol == kn::STATIC_WORKER_BARRIER) {
    return runtime(symbol, RoutineKind::WorkerBarrier, codegen::BARRIER_RETURN_REGISTER);
  }
  if (symbol == kn::STATIC_HOST_RUN) {
    return runtime(symbol, RoutineKind::HostRun, codegen::HOST_RETURN_REGISTER);
  }
  if (symbol == kn::STATIC_REPEAT_CALL) {
    return runtime(symbol, RoutineKind::RepeatCall, codegen::HOST_RETURN_REGISTER);
  }
  // A symbol matching nothing still enters the table, so calling it faults with "no emulated
  // routine".
  return unsupported(symbol);
}

// Reads and writes of one routine call, with the faults named.
class Operands {
 public:
  Operands(const Routine& routine, std::uint16_t tile, TileMemory& memory)
      : routine_(routine), tile_(tile), memory_(memory) {}

  // Refuses any range outside tile memory; the fault reports the size saturated at UINT32_MAX.
  [[nodiscard]] std::expected<std::span<std::uint8_t>, EmulatorError> bytes(std::uint32_t address,
                                                                            std::uint64_t size) {
    if (!TileMemory::contains(address, size)) {
      return std::unexpected<EmulatorError>(EmulatorError::MemoryFault{
          tile_, address, static_cast<std::uint32_t>(std::min<std::uint64_t>(size, UINT32_MAX))});
    }
    return memory_.bytes(address, static_cast<std::uint32_t>(size));
  }

  [[nodiscard]] std::unexpected<EmulatorError> fault(std::string reason) const {
    return std::unexpected<EmulatorError>(
        EmulatorError::RoutineFault{tile_, routine_.symbol, std::move(reason)});
  }

 private:
  const Routine& routine_;
  std::uint16_t tile_;
  TileMemory& memory_;
};

// Every binary16 value, by its bits: GEMMs convert millions of operands.
const std::vector<float>& f16_values() {
  static const std::vector<float> values = [] {
    std::vector<float> all(0x10000);
    for (std::uint32_t bits = 0; bits < all.size(); ++bits) {
      all[bits] = static_cast<float>(from_f16_bits(static_cast<std::uint16_t>(bits)));
    }
    return all;
  }();
  return values;
}

// Element `index` of a binary16 or binary32 array; the caller has checked
// the array's extent.
float load(std::span<const std::uint8_t> bytes, std::uint32_t index, bool f16) {
  if (f16) {
    std::uint16_t bits = 0;
    std::memcpy(&bits, bytes.data() + std::size_t{index} * 2, 2);
    return f16_values()[bits];
  }
  float value = 0;
  std::memcpy(&value, bytes.data() + std::size_t{index} * 4, 4);
  return value;
}

// binary16 is written low byte first, binary32 in host byte order.
void store(std::span<std::uint8_t> bytes, std::uint32_t index, bool f16, double value) {
  if (f16) {
    const std::uint16_t bits = to_f16_bits(value);
    bytes[std::size_t{index} * 2] = static_cast<std::uint8_t>(bits);
    bytes[std::size_t{index} * 2 + 1] = static_cast<std::uint8_t>(bits >> 8);
    return;
  }
  const std::uint32_t bits = to_f32_bits(value);
  std::memcpy(bytes.data() + std::size_t{index} * 4, &bits, 4);
}

// Runs one block GEMM on packed operands in the routine's precision: left at r3 (rows × BLOCK),
// right at r4 (BLOCK × BLOCK) and output at r2 (rows × BLOCK). The accumulating form starts each
// output row from its stored value, the initializing form from zero.
std::expected<void, EmulatorError> gemm(const Routine& routine, Operands& operands,
                                        const Registers& r) {
  const bool f16 = routine.precision.is<Precision::F16>();
  const std::uint32_t size = f16 ? 2 : 4;
  const std::uint32_t rows = routine.rows;
  const std::uint64_t matrix = std::uint64_t{rows} * BLOCK * size;
  ORVIK_TRY(left, operands.bytes(r[3], matrix));
  ORVIK_TRY(right, operands.bytes(r[4], std::uint64_t{BLOCK} * BLOCK * size));
  ORVIK_TRY(output, operands.bytes(r[2], matrix));
  // Operands first, so an output over an input reads the input as it was.
  const GemmOrders& orders = *routine.orders;
  std::vector<float> a(std::size_t{rows} * BLOCK);
  std::vector<float> b(std::size_t{BLOCK} * BLOCK);
  for (std::size_t e = 0; e < a.size(); ++e) a[e] = load(left, orders.left[e], f16);
  for (std::size_t e = 0; e < b.size(); ++e) b[e] = load(right, orders.right[e], f16);
  // Each output row is read just before it is written, and the output order gives every (row,
  // column) its own element, so rows already stored never feed a later row's starting values.
  const bool accumulate = routine.kind == RoutineKind::GemmAccumulate;
  std::array<float, BLOCK> sums{};
  for (std::uint32_t i = 0; i < rows; ++i) {
    for (std::uint32_t j = 0; j < BLOCK; ++j) {
      sums[j] = accumulate ? load(output, orders.output[std::size_t{i} * BLOCK + j], f16) : 0.0f;
    }
    // Every output element sums its products in increasing inner order, each
    // product exact and each sum rounded: binary16 products are exact in
    // binary32 anyway, binary32 ones need the fused multiply-add.
    for (std::uint32_t k = 0; k < BLOCK; ++k) {
      const float left_value = a[std::size_t{i} * BLOCK + k];
      const float* right_row = &b[std::size_t{k} * BLOCK];
      if (f16) {
        for (std::uint32_t j = 0; j < BLOCK; ++j) sums[j] += left_value * right_row[j];
      } else {
        for (std::uint32_t j = 0; j < BLOCK; ++j)
          sums[j] = std::fma(left_value, right_row[j], sums[j]);
      }
    }
    for (std::uint32_t j = 0; j < BLOCK; ++j) {
      // binary16 routines round each binary32 sum once more, to binary16, on storing.
      store(output, orders.output[std::size_t{i} * BLOCK + j], f16, sums[j]);
    }
  }
  return {};
}

// Applies exact GELU to r4 binary16 elements from r3 into r2. All inputs are read before the
// output range is checked, so the output may overlap the input.
std::expected<void, EmulatorError> gelu(const Routine& routine, Operands& operands,
                                        const Registers& r) {
  const std::uint32_t count = r[4];
  const bool reorder = routine.kind == RoutineKind::GeluOutputToLeft;
  // Counts must fill whole 16-column rows for the reordering form and pairs of elements for the
  // plain one: 34 passes the plain form but faults the reordering one.
  if (count % (reorder ? 16 : 2) != 0) {
    return operands.fault("element count " + std::to_string(count) + " is not a multiple of " +
                          (reorder ? "16" : "2"));
  }
  ORVIK_TRY(input, operands.bytes(r[3], std::uint64_t{count} * 2));
  std::vector<double> values(count);
  for (std::uint32_t i = 0; i < count; ++i) values[i] = load(input, i, true);
  ORVIK_TRY(output, operands.bytes(r[2], std::uint64_t{count} * 2));
  for (std::uint32_t i = 0; i < count; ++i) {
    // From the output order, 16 columns a row in lane order, to the left
    // order, 16 columns a row in column order.
    const std::uint32_t to = reorder ? (i & ~15u) + LANE_COLUMN[i & 15u] : i;
    store(output, to, true, gelu_exact(values[i]));
  }
  return {};
}

// Both ranges are checked before any byte moves, and memmove keeps overlapping copies correct.
std::expected<void, EmulatorError> copy(Operands& operands, std::uint32_t destination,
                                        std::uint32_t source, std::uint64_t bytes) {
  ORVIK_TRY(from, operands.bytes(source, bytes));
  ORVIK_TRY(to, operands.bytes(destination, bytes));
  std::memmove(to.data(), from.data(), from.size());
  return {};
}

}  // namespace

// Packed left layout: columns split into groups of `micro`, each group stored as `rows` rows of
// `micro` consecutive elements. With rows 4 and micro 16, (1, 20) is in group 1: 64 + 16 + 4 = 84.
std::uint32_t amp_left_index(std::uint32_t rows, std::uint32_t micro, std::uint32_t row,
                             std::uint32_t column) noexcept {
  return (column / micro) * rows * micro + row * micro + column % micro;
}

// Packed right layout: columns come in groups of 16, and each group is split into blocks of
// `micro` rows. A block stores its 16 columns in lane order, each as `micro` consecutive rows.
// With rows 64 and micro 16, (17, 8) is block 1, lane 2: 256 + 32 + 1 = 289.
std::uint32_t amp_right_index(std::uint32_t rows, std::uint32_t micro, std::uint32_t row,
                              std::uint32_t column) noexcept {
  const std::uint32_t block = (column / 16) * (rows / micro) + row / micro;
  return block * 16 * micro + COLUMN_LANE[column % 16] * micro + row % micro;
}

// Packed output layout: columns in groups of 16, each stored as `rows` rows of 16 elements in lane
// order. With rows 4, (2, 19) is group 1, lane COLUMN_LANE[3] = 5: 64 + 32 + 5 = 101.
std::uint32_t amp_output_index(std::uint32_t rows, std::uint32_t row,
                               std::uint32_t column) noexcept {
  return (column / 16) * rows * 16 + row * 16 + COLUMN_LANE[column % 16];
}

// Classifies every symbol and keys it by address; two symbols at one address make the program
// invalid. If several symbols classify as Complete, the last one seen sets the completion address.
std::expected<RoutineTable, EmulatorError> RoutineTable::create(
    const codegen::SymbolTable& symbols, const codegen::kernel::KernelBuildPlan& plan) {
  RoutineTable table;
  for (const auto& [symbol, address] : symbols) {
    auto routine = classify(symbol, plan);
    if (routine.kind == RoutineKind::Complete) table.complete_ = address;
    const auto [at, inserted] = table.routines_.emplace(address, std::move(routine));
    if (!inserted) {
      return std::unexpected<EmulatorError>(
          EmulatorError::InvalidProgram{"routines " + at->second.symbol + " and " + symbol +
                                        " share address " + std::to_string(address)});
    }
  }
  return table;
}

const Routine* RoutineTable::find(std::uint32_t address) const noexcept {
  const auto at = routines_.find(address);
  return at == routines_.end() ? nullptr : &at->second;
}

// Performs the routine's effect on tile memory. The registers carry addresses and counts, with r2
// the destination in every routine that writes.
std::expected<void, EmulatorError> run_routine(const Routine& routine, std::uint16_t tile,
                                               const Registers& r, TileMemory& memory,
                                               std::uint32_t cycle_sample) {
  Operands operands(routine, tile, memory);
  switch (routine.kind) {
    case RoutineKind::GemmInitialize:
    case RoutineKind::GemmAccumulate: return gemm(routine, operands, r);
    case RoutineKind::GeluExact:
    case RoutineKind::GeluOutputToLeft: return gelu(routine, operands, r);
    case RoutineKind::CopyU64: {
      // Six workers copy r4 64-bit words each, the remainder r5 more.
      const std::uint64_t words = std::uint64_t{r[4]} * 6 + r[5];
      return copy(operands, r[2], r[3], words * 8);
    }
    case RoutineKind::CopyU32: return copy(operands, r[2], r[3], std::uint64_t{r[4]} * 4);
    case RoutineKind::SampleCycle: {
      if (r[2] % 4 != 0) return operands.fault("cycle sample address is not word aligned");
      ORVIK_TRY(at, operands.bytes(r[2], 4));
      // The sample is written in host byte order.
      std::memcpy(at.data(), &cycle_sample, 4);
      return {};
    }
    // The host is not emulated: its runs and the workers' barrier change
    // no tile state.
    case RoutineKind::WorkerBarrier:
    case RoutineKind::HostRun:
    case RoutineKind::RepeatCall: return {};
    case RoutineKind::Complete:
      return operands.fault("the completion routine is jumped to, not called");
    case RoutineKind::Unsupported: return operands.fault("no emulated routine");
  }
  // Reached only for a kind value outside the listed cases.
  return operands.fault("no emulated routine");
}

}  // namespace orvik::emulator

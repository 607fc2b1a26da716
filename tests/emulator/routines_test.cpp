// The tile routines as the emulator runs them: the AMP orders they read and
// write, GEMM and GELU arithmetic, the copies, and the faults of bad calls.
#include "orvik/emulator/routines.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <span>
#include <vector>

#include "case_name.hpp"
#include "orvik/codegen/kernel/routines.hpp"
#include "orvik/codegen/storage/byte_layout.hpp"
#include "orvik/emulator/numeric.hpp"

namespace orvik::emulator {
namespace {

namespace kn = codegen::kernel;
using codegen::mid::AmpOrder;
using codegen::mid::GemmWeightLoad;
using codegen::mid::Precision;

// Every routine in this file runs as this tile, and each expected fault names it.
constexpr std::uint16_t TILE = 3;
// This is the inner and column size of every GEMM block. Left and output matrices are rows x
// BLOCK, and the right matrix is BLOCK x BLOCK.
constexpr std::uint32_t BLOCK = kn::GEMM_ROUTINE_BLOCK;
// The left operand, right operand and result each get their own base address, 0x10000 apart.
constexpr std::uint32_t LEFT = 0x60000;
constexpr std::uint32_t RIGHT = 0x70000;
constexpr std::uint32_t OUTPUT = 0x80000;
// These are the two row counts that two_row_plan compiles for each standard GEMM. GemmCase::small
// picks between them.
constexpr std::uint32_t SMALL_ROWS = 8;
constexpr std::uint32_t LARGE_ROWS = 24;

// put and get treat every precision other than F16 as F32.
bool is_f16(const Precision& precision) { return precision.is<Precision::F16>(); }

// F32 values take a whole word at base + 4 * index. F16 values take two bytes at base + 2 * index,
// low byte first, so F16 index 3 lands at base + 6.
void put(TileMemory& memory, std::uint32_t base, const Precision& precision, std::uint32_t index,
         double value) {
  if (!is_f16(precision)) return memory.set_word(base + 4 * index, to_f32_bits(value));
  const std::uint16_t bits = to_f16_bits(value);
  auto bytes = memory.bytes(base + 2 * index, 2);
  bytes[0] = static_cast<std::uint8_t>(bits);
  bytes[1] = static_cast<std::uint8_t>(bits >> 8);
}

// This is the mirror of put. For F16 it puts the two bytes back together, low byte first.
double get(const TileMemory& memory, std::uint32_t base, const Precision& precision,
           std::uint32_t index) {
  if (!is_f16(precision)) return from_f32_bits(memory.word(base + 4 * index));
  const auto bytes = memory.bytes(base + 2 * index, 2);
  return from_f16_bits(static_cast<std::uint16_t>(bytes[0] | (bytes[1] << 8)));
}

// The storage index of every (row, column), row-major, taken from the
// storage services' map of storage index to coordinates.
std::vector<std::uint32_t> storage_indices(AmpOrder role, const Precision& precision,
                                           std::uint32_t rows, std::uint32_t columns) {
  // Cells the storage map never reaches keep UINT32_MAX.
  std::vector<std::uint32_t> at(std::size_t{rows} * columns, UINT32_MAX);
  for (std::uint32_t i = 0; i < rows * columns; ++i) {
    // The storage service maps a storage index to (row, column). Writing i at that cell turns it
    // into the inverse map.
    const auto rc = codegen::storage::amp_matrix_coordinates(role, precision, rows, columns, i);
    // When the map fails, the failure is recorded and the table built so far is returned.
    if (!rc) {
      ADD_FAILURE() << rc.error();
      return at;
    }
    // For example, with 32 columns, coordinates (1, 2) put i at at[34].
    at[std::size_t{rc->first} * columns + rc->second] = i;
  }
  return at;
}

// A rows x columns matrix (row-major) written in an AMP order.
void store_matrix(TileMemory& memory, std::uint32_t base, AmpOrder role, const Precision& precision,
                  std::uint32_t rows, std::uint32_t columns, std::span<const double> values) {
  // Row-major element e goes to storage slot at[e]. This lets tests write plain matrices and have
  // them land in the routine's AMP layout.
  const auto at = storage_indices(role, precision, rows, columns);
  for (std::size_t e = 0; e < values.size(); ++e) put(memory, base, precision, at[e], values[e]);
}

// This is the inverse of store_matrix. It reads back in row-major order whatever the AMP layout
// holds.
std::vector<double> load_matrix(const TileMemory& memory, std::uint32_t base, AmpOrder role,
                                const Precision& precision, std::uint32_t rows,
                                std::uint32_t columns) {
  const auto at = storage_indices(role, precision, rows, columns);
  std::vector<double> values(at.size());
  for (std::size_t e = 0; e < values.size(); ++e) values[e] = get(memory, base, precision, at[e]);
  return values;
}

// Values are drawn from [-2, 2) and rounded to the precision. Storing them is then exact, so the
// reference computation sees the very values the routine reads.
std::vector<double> random_values(std::size_t count, const Precision& precision,
                                  std::mt19937& rng) {
  std::uniform_real_distribution<double> d(-2.0, 2.0);
  std::vector<double> values(count);
  for (auto& v : values) v = round_to(precision, d(rng));
  return values;
}

// Each callable routine gets its own address, from 0x50000 upward in steps of 0x100. ADD_F16 goes
// at the next address after the last one.
codegen::SymbolTable all_routines() {
  codegen::SymbolTable symbols;
  std::uint32_t address = 0x50000;
  for (const auto symbol : kn::CALLABLE_ROUTINES) {
    symbols.emplace(std::string(symbol), address);
    address += 0x100;
  }
  symbols.emplace(std::string(kn::ADD_F16), address);
  return symbols;
}

// F16 and F32 standard GEMMs compiled for two row counts; no interleaved
// GEMM.
kn::KernelBuildPlan two_row_plan() {
  // Only Standard weight loads get row counts. The interleaved GEMM symbols therefore have no
  // rows, and the gemm_without_rows fault case relies on that.
  kn::KernelBuildPlan plan;
  plan.gemm_rows[{Precision::F16{}, GemmWeightLoad::Standard}] = {SMALL_ROWS, LARGE_ROWS};
  plan.gemm_rows[{Precision::F32{}, GemmWeightLoad::Standard}] = {SMALL_ROWS, LARGE_ROWS};
  return plan;
}

class RoutinesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The table is built once per test from symbols_ and the plan. If building fails, the test
    // stops before anything runs.
    auto table = RoutineTable::create(symbols_, two_row_plan());
    ASSERT_TRUE(table) << table.error();
    table_ = std::move(*table);
  }

  const Routine& routine(std::string_view symbol) const {
    // The symbol must be in symbols_. Its address is then looked up in the table, and a routine
    // that isn't found fails the test.
    const Routine* found = table_.find(symbols_.find(symbol)->second);
    EXPECT_NE(found, nullptr) << symbol;
    return *found;
  }

  // Every call runs on TILE against memory_, with 0 as the last argument.
  std::expected<void, EmulatorError> run(std::string_view symbol, const Registers& registers) {
    return run_routine(routine(symbol), TILE, registers, memory_, 0);
  }

  // Registers 2 to 5 carry the call's operands. For a GEMM these are output, left and right; for
  // GELU they are output, input and element count.
  static Registers operands(std::uint32_t output, std::uint32_t first, std::uint32_t second = 0,
                            std::uint32_t third = 0) {
    Registers r{};
    r[2] = output;
    r[3] = first;
    r[4] = second;
    r[5] = third;
    return r;
  }

  // This is declared before table_, so SetUp and routine() both see the same symbol map.
  codegen::SymbolTable symbols_ = all_routines();
  RoutineTable table_;
  TileMemory memory_;
};

// The emulator's own index functions must agree with the storage service for both precisions. The
// micro dimension depends on the precision, and left and output are checked at 1, 8 and 24 rows.
TEST(AmpIndex, InvertsTheStorageCoordinates) {
  for (const Precision precision : {Precision{Precision::F16{}}, Precision{Precision::F32{}}}) {
    const std::uint32_t micro = codegen::storage::amp_micro_dimension(precision);
    for (const std::uint32_t rows : {1u, SMALL_ROWS, LARGE_ROWS}) {
      const auto left = storage_indices(AmpOrder::Left, precision, rows, BLOCK);
      const auto output = storage_indices(AmpOrder::Output, precision, rows, BLOCK);
      for (std::uint32_t r = 0; r < rows; ++r) {
        for (std::uint32_t c = 0; c < BLOCK; ++c) {
          EXPECT_EQ(amp_left_index(rows, micro, r, c), left[r * BLOCK + c]) << rows << " " << c;
          EXPECT_EQ(amp_output_index(rows, r, c), output[r * BLOCK + c]) << rows << " " << c;
        }
      }
    }
    // The right operand has only one shape, BLOCK x BLOCK, so it is checked once per precision.
    const auto right = storage_indices(AmpOrder::Right, precision, BLOCK, BLOCK);
    for (std::uint32_t r = 0; r < BLOCK; ++r) {
      for (std::uint32_t c = 0; c < BLOCK; ++c) {
        EXPECT_EQ(amp_right_index(BLOCK, micro, r, c), right[r * BLOCK + c]) << r << " " << c;
      }
    }
  }
}

// symbols points at one precision's set of GEMM routine names. small selects the SMALL_ROWS
// variants over the LARGE_ROWS ones.
struct GemmCase {
  std::string name;
  // gtest names the case in failure messages instead of dumping its bytes.
  friend void PrintTo(const GemmCase& c, std::ostream* os) { *os << c.name; }
  Precision precision;
  const kn::GemmRoutines* symbols;
  bool small;
};

class GemmTest : public RoutinesTest, public ::testing::WithParamInterface<GemmCase> {};

// What the routines promise: exact products summed in binary32 in
// increasing inner order, from zero or from the output as stored, the sum
// rounded once to the output precision.
std::vector<double> expected_gemm(const Precision& precision, std::uint32_t rows,
                                  std::span<const double> start, std::span<const double> a,
                                  std::span<const double> b) {
  // Each output element starts from 0 for initialize, or from the stored output for accumulate. It
  // is then built by one binary32 fma per k, with k going up.
  std::vector<double> c(std::size_t{rows} * BLOCK);
  for (std::uint32_t i = 0; i < rows; ++i) {
    for (std::uint32_t j = 0; j < BLOCK; ++j) {
      // An empty start span means initialize, so every sum begins at zero.
      auto sum = static_cast<float>(start.empty() ? 0.0 : start[i * BLOCK + j]);
      for (std::uint32_t k = 0; k < BLOCK; ++k) {
        // Each fma rounds the exact product plus the sum once, to binary32. This is what makes the
        // order of k matter.
        sum = std::fma(static_cast<float>(a[i * BLOCK + k]), static_cast<float>(b[k * BLOCK + j]),
                       sum);
      }
      // The binary32 sum is rounded to the output precision only once, at the end.
      c[i * BLOCK + j] = round_to(precision, sum);
    }
  }
  return c;
}

// Names the first element (row-major in a 64-column block) that differs.
void expect_same(const std::vector<double>& actual, const std::vector<double>& expected) {
  ASSERT_EQ(actual.size(), expected.size());
  // Elements are compared exactly, with no tolerance. Only the first difference is reported.
  const auto [at, _] = std::ranges::mismatch(actual, expected);
  if (at == actual.end()) return;
  // For example, e = 2 * BLOCK + 5 is reported as row 2, column 5.
  const auto e = static_cast<std::size_t>(at - actual.begin());
  ADD_FAILURE() << "row " << e / BLOCK << " column " << e % BLOCK << ": " << actual[e]
                << " instead of " << expected[e];
}

TEST_P(GemmTest, InitializeThenAccumulate) {
  const auto& [name, precision, symbols, small] = GetParam();
  const std::uint32_t rows = small ? SMALL_ROWS : LARGE_ROWS;
  const auto& init = routine(small ? symbols->init_small : symbols->init_large);
  const auto& accumulate = routine(small ? symbols->accumulate_small : symbols->accumulate_large);
  EXPECT_EQ(init.kind, RoutineKind::GemmInitialize);
  EXPECT_EQ(accumulate.kind, RoutineKind::GemmAccumulate);
  EXPECT_EQ(init.rows, rows);
  EXPECT_EQ(accumulate.rows, rows);

  // The seed is the row count, so the small and large cases each get their own fixed data.
  std::mt19937 rng(rows);
  const auto a = random_values(std::size_t{rows} * BLOCK, precision, rng);
  const auto b = random_values(std::size_t{BLOCK} * BLOCK, precision, rng);
  // b2 replaces the right operand for the accumulate step. This means the second product differs
  // from the first.
  const auto b2 = random_values(std::size_t{BLOCK} * BLOCK, precision, rng);
  store_matrix(memory_, LEFT, AmpOrder::Left, precision, rows, BLOCK, a);
  store_matrix(memory_, RIGHT, AmpOrder::Right, precision, BLOCK, BLOCK, b);
  // Whatever the output held before, initialize overwrites it.
  store_matrix(memory_, OUTPUT, AmpOrder::Output, precision, rows, BLOCK,
               random_values(std::size_t{rows} * BLOCK, precision, rng));

  // Registers 2, 3 and 4 carry the output, left and right addresses.
  ASSERT_TRUE(run_routine(init, TILE, operands(OUTPUT, LEFT, RIGHT), memory_, 0));
  // c is kept exactly as stored, already rounded to the output precision. It becomes the starting
  // value for the accumulate reference.
  const auto c = load_matrix(memory_, OUTPUT, AmpOrder::Output, precision, rows, BLOCK);
  expect_same(c, expected_gemm(precision, rows, {}, a, b));

  // Only the right operand changes, and the left operand stays a.
  store_matrix(memory_, RIGHT, AmpOrder::Right, precision, BLOCK, BLOCK, b2);
  ASSERT_TRUE(run_routine(accumulate, TILE, operands(OUTPUT, LEFT, RIGHT), memory_, 0));
  expect_same(load_matrix(memory_, OUTPUT, AmpOrder::Output, precision, rows, BLOCK),
              expected_gemm(precision, rows, c, a, b2));
}

// The four cases cover each precision crossed with each row count.
INSTANTIATE_TEST_SUITE_P(
    Routines, GemmTest,
    ::testing::Values(GemmCase{"f16_small", Precision::F16{}, &kn::GEMM_F16_ROUTINES, true},
                      GemmCase{"f16_large", Precision::F16{}, &kn::GEMM_F16_ROUTINES, false},
                      GemmCase{"f32_small", Precision::F32{}, &kn::GEMM_F32_ROUTINES, true},
                      GemmCase{"f32_large", Precision::F32{}, &kn::GEMM_F32_ROUTINES, false}),
    testing_support::CaseName{});

// F16 values of every kind the GELU meets: zeros, tiny and huge magnitudes,
// both signs.
std::vector<double> gelu_inputs(std::size_t count) {
  // The fixed seed gives the same inputs on every call. A count below the eight fixed values is
  // cut down by resize.
  std::mt19937 rng(7);
  std::uniform_real_distribution<double> d(-6.0, 6.0);
  // 65504 is the largest finite F16 and 2^-24 is its smallest subnormal. Together with the signed
  // zeros they test the extremes of the format.
  std::vector<double> values{0.0, -0.0, 1.0, -1.0, 65504.0, -65504.0, std::ldexp(1.0, -24), -3.5};
  while (values.size() < count) values.push_back(round_to(Precision::F16{}, d(rng)));
  values.resize(count);
  return values;
}

TEST_F(RoutinesTest, GeluExactRoundsEachElementOnce) {
  // The inputs are 34 contiguous F16 elements. Elsewhere, a count of 7 is expected to make this
  // routine fault.
  constexpr std::uint32_t COUNT = 34;
  const Precision f16 = Precision::F16{};
  const auto x = gelu_inputs(COUNT);
  // Elements are stored contiguously, two bytes each, with no AMP ordering.
  for (std::uint32_t i = 0; i < COUNT; ++i) put(memory_, LEFT, f16, i, x[i]);
  ASSERT_TRUE(run(kn::GELU_EXACT_F16, operands(OUTPUT, LEFT, COUNT)));
  for (std::uint32_t i = 0; i < COUNT; ++i) {
    // Each result must equal the exact GELU of its input, rounded once to F16.
    EXPECT_EQ(get(memory_, OUTPUT, f16, i), round_to(f16, gelu_exact(x[i]))) << x[i];
  }
  // Exactly COUNT elements: the next one is untouched.
  EXPECT_EQ(get(memory_, OUTPUT, f16, COUNT), 0.0);
}

TEST_F(RoutinesTest, GeluOutputToLeftMovesEachElementToItsLeftPlace) {
  // The reorder routine reads its input in Output order and writes in Left order. Here that is 96
  // elements.
  constexpr std::uint32_t ROWS = 3, COLUMNS = 32, COUNT = ROWS * COLUMNS;
  const Precision f16 = Precision::F16{};
  const auto x = gelu_inputs(COUNT);
  // The input goes to LEFT laid out in Output order, which is the layout the routine expects to
  // read.
  store_matrix(memory_, LEFT, AmpOrder::Output, f16, ROWS, COLUMNS, x);
  ASSERT_TRUE(run(kn::GELU_OUTPUT_TO_LEFT_F16, operands(OUTPUT, LEFT, COUNT)));
  // Reading OUTPUT in Left order gives row-major values again. So y[e] must be the GELU of x[e] at
  // the same row and column.
  const auto y = load_matrix(memory_, OUTPUT, AmpOrder::Left, f16, ROWS, COLUMNS);
  for (std::uint32_t e = 0; e < COUNT; ++e) {
    EXPECT_EQ(y[e], round_to(f16, gelu_exact(x[e])))
        << "row " << e / COLUMNS << " column " << e % COLUMNS;
  }
}

// bytes is how many bytes from the start of the destination the call must change. Every other byte
// must keep its sentinel.
struct CopyCase {
  std::string name;
  // gtest names the case in failure messages instead of dumping its bytes.
  friend void PrintTo(const CopyCase& c, std::ostream* os) { *os << c.name; }
  std::string_view symbol;
  Registers registers;
  std::uint32_t bytes;
};

class CopyTest : public RoutinesTest, public ::testing::WithParamInterface<CopyCase> {};

TEST_P(CopyTest, CopiesExactlyTheCountedWords) {
  const auto& [name, symbol, registers, bytes] = GetParam();
  constexpr std::uint8_t UNTOUCHED = 0xEE;
  // Source byte i holds the low eight bits of i + 1, so each copied byte can be traced to its
  // source offset.
  const auto source = memory_.bytes(LEFT, 256);
  for (std::size_t i = 0; i < source.size(); ++i) source[i] = static_cast<std::uint8_t>(i + 1);
  // The destination window starts 8 bytes before OUTPUT and ends 8 bytes past 256 bytes. Writes
  // before the start or past the count show up as lost sentinels.
  const auto destination = memory_.bytes(OUTPUT - 8, 256 + 16);
  std::ranges::fill(destination, UNTOUCHED);

  ASSERT_TRUE(run(symbol, registers));
  for (std::uint32_t i = 0; i < destination.size(); ++i) {
    // Window byte i is address OUTPUT + i - 8, so it pairs with source byte i - 8.
    const bool copied = i >= 8 && i < 8 + bytes;
    EXPECT_EQ(destination[i], copied ? source[i - 8] : UNTOUCHED) << i;
  }
}

// Output goes in register 2 and source in register 3. Registers 4 and 5 carry the routine's
// counts.
Registers copy_registers(std::uint32_t first, std::uint32_t second = 0) {
  Registers r{};
  r[2] = OUTPUT;
  r[3] = LEFT;
  r[4] = first;
  r[5] = second;
  return r;
}

// The expected byte counts fit register 4 as a count of 48-byte shares and register 5 as a count
// of 8-byte words. That gives 1 x 48 = 48 and 2 x 48 + 5 x 8 = 136. The u32 copy moves 13 words x
// 4 = 52 bytes.
INSTANTIATE_TEST_SUITE_P(
    Routines, CopyTest,
    ::testing::Values(CopyCase{"u64_shares", kn::COPY_U64, copy_registers(1, 0), 48},
                      CopyCase{"u64_shares_and_rest", kn::COPY_U64, copy_registers(2, 5), 136},
                      CopyCase{"u32", kn::STATIC_COPY_U32, copy_registers(13), 52}),
    testing_support::CaseName{});

struct FaultCase {
  std::string name;
  // gtest names the case in failure messages instead of dumping its bytes.
  friend void PrintTo(const FaultCase& c, std::ostream* os) { *os << c.name; }
  std::string symbol;
  Registers registers;
  EmulatorError error;
};

class RoutineFaultTest : public RoutinesTest, public ::testing::WithParamInterface<FaultCase> {};

TEST_P(RoutineFaultTest, RefusesTheCall) {
  const auto& [name, symbol, registers, error] = GetParam();
  const auto result = run(symbol, registers);
  // Every case here must fail. Whether it fails as expected is checked below.
  ASSERT_FALSE(result);
  // For a RoutineFault, only the tile and the symbol are compared, and the reason text is ignored.
  // Every other error must match in full.
  if (const auto* fault = error.get_if<EmulatorError::RoutineFault>()) {
    // The reason is for people; the fault and the routine are the contract.
    const auto* actual = result.error().get_if<EmulatorError::RoutineFault>();
    ASSERT_NE(actual, nullptr) << result.error();
    EXPECT_EQ(actual->tile, fault->tile);
    EXPECT_EQ(actual->symbol, fault->symbol);
  } else {
    EXPECT_EQ(result.error(), error);
  }
}

// The empty reason is never compared; see RefusesTheCall.
EmulatorError routine_fault(std::string_view symbol) {
  return EmulatorError::RoutineFault{TILE, std::string(symbol), ""};
}

// This is the last whole word in tile memory. Any operand longer than four bytes that starts here
// runs past the end.
constexpr std::uint32_t LAST_WORD = TILE_MEMORY_END - 4;

// Each memory fault gives the operand's start address and its full byte length. A large F16 left
// operand is LARGE_ROWS x BLOCK x 2 bytes. An F32 right operand is BLOCK x BLOCK x 4. Four F16
// GELU outputs take 8 bytes, and four u32 words take 16.
INSTANTIATE_TEST_SUITE_P(
    Routines, RoutineFaultTest,
    ::testing::Values(
        FaultCase{"gelu_reorder_count", std::string(kn::GELU_OUTPUT_TO_LEFT_F16),
                  copy_registers(24), routine_fault(kn::GELU_OUTPUT_TO_LEFT_F16)},
        FaultCase{"gelu_exact_count", std::string(kn::GELU_EXACT_F16), copy_registers(7),
                  routine_fault(kn::GELU_EXACT_F16)},
        FaultCase{"not_emulated", std::string(kn::ADD_F16), copy_registers(4),
                  routine_fault(kn::ADD_F16)},
        FaultCase{"gemm_without_rows", std::string(kn::GEMM_F16_INTERLEAVED_ROUTINES.init_small),
                  copy_registers(RIGHT),
                  routine_fault(kn::GEMM_F16_INTERLEAVED_ROUTINES.init_small)},
        FaultCase{"complete_called", std::string(kn::STATIC_COMPLETE), copy_registers(0),
                  routine_fault(kn::STATIC_COMPLETE)},
        FaultCase{"gemm_left_past_the_end", std::string(kn::GEMM_F16_ROUTINES.init_large),
                  Registers{0, 0, OUTPUT, LAST_WORD, RIGHT},
                  EmulatorError::MemoryFault{TILE, LAST_WORD, LARGE_ROWS* BLOCK * 2}},
        FaultCase{"gemm_right_below_memory", std::string(kn::GEMM_F32_ROUTINES.accumulate_small),
                  Registers{0, 0, OUTPUT, LEFT, 0x1000},
                  EmulatorError::MemoryFault{TILE, 0x1000, BLOCK* BLOCK * 4}},
        FaultCase{"gelu_output_past_the_end", std::string(kn::GELU_EXACT_F16),
                  Registers{0, 0, LAST_WORD, LEFT, 4},
                  EmulatorError::MemoryFault{TILE, LAST_WORD, 8}},
        FaultCase{"copy_source_below_memory", std::string(kn::STATIC_COPY_U32),
                  Registers{0, 0, OUTPUT, 0x1000, 4},
                  EmulatorError::MemoryFault{TILE, 0x1000, 16}}),
    testing_support::CaseName{});

TEST(RoutineTable, ClassifiesEveryCallableRoutine) {
  // Return registers differ by routine: most use 10, the worker barrier uses 7, and host run and
  // repeat call use 9.
  const auto table = RoutineTable::create(all_routines(), two_row_plan());
  ASSERT_TRUE(table) << table.error();
  const auto symbols = all_routines();
  const auto find = [&](std::string_view symbol) {
    // at() throws for a symbol missing from the map, so every case must be in all_routines.
    return table->find(symbols.at(std::string(symbol)));
  };
  struct Expected {
    std::string_view symbol;
    RoutineKind kind;
    std::uint8_t return_register;
  };
  const Expected cases[] = {
      {kn::GELU_EXACT_F16, RoutineKind::GeluExact, 10},
      {kn::GELU_OUTPUT_TO_LEFT_F16, RoutineKind::GeluOutputToLeft, 10},
      {kn::COPY_U64, RoutineKind::CopyU64, 10},
      {kn::STATIC_COPY_U32, RoutineKind::CopyU32, 10},
      {kn::STATIC_SAMPLE_CYCLE, RoutineKind::SampleCycle, 10},
      {kn::STATIC_WORKER_BARRIER, RoutineKind::WorkerBarrier, 7},
      {kn::STATIC_HOST_RUN, RoutineKind::HostRun, 9},
      {kn::STATIC_REPEAT_CALL, RoutineKind::RepeatCall, 9},
      {kn::GEMM_F16_ROUTINES.accumulate_large, RoutineKind::GemmAccumulate, 10},
      {kn::GEMM_F16_INTERLEAVED_ROUTINES.accumulate_large, RoutineKind::Unsupported, 10},
      {kn::ADD_F16, RoutineKind::Unsupported, 10},
  };
  for (const auto& c : cases) {
    const Routine* routine = find(c.symbol);
    ASSERT_NE(routine, nullptr) << c.symbol;
    EXPECT_EQ(routine->symbol, c.symbol);
    EXPECT_EQ(routine->kind, c.kind) << c.symbol;
    EXPECT_EQ(routine->return_register, c.return_register) << c.symbol;
  }
  // STATIC_COMPLETE is not looked up as a routine. The table reports its address separately.
  EXPECT_EQ(table->complete_address(), symbols.at(std::string(kn::STATIC_COMPLETE)));
  // An address that no symbol holds finds nothing.
  EXPECT_EQ(table->find(0x4000), nullptr);
}

TEST(RoutineTable, RefusesTwoSymbolsAtOneAddress) {
  auto symbols = all_routines();
  // GELU_EXACT_F16 is moved onto COPY_U64's address, so one address now carries two symbols.
  symbols[std::string(kn::GELU_EXACT_F16)] = symbols.at(std::string(kn::COPY_U64));
  const auto table = RoutineTable::create(symbols, two_row_plan());
  ASSERT_FALSE(table);
  EXPECT_TRUE(table.error().is<EmulatorError::InvalidProgram>()) << table.error();
}

}  // namespace
}  // namespace orvik::emulator

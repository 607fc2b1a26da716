/*
 * Builds, from a lowered program, the kernel compilation units it needs and the table that turns
 * each kernel run into a symbol and scalar arguments. from_program walks every tile's work list
 * through KernelCollector. The collector computes one calling convention per metadata instance and
 * stops at the first mismatched or unavailable run. It also records the distinct row counts of
 * each GEMM (multiply, weights) pair and whether a GELU kernel appears. Each GEMM pair becomes one
 * unit specialised for its smallest and largest row count. call reuses the stored conventions,
 * keyed by metadata address, and picks the small or large GEMM symbol from the run's row count.
 */
#include "orvik/codegen/kernel/build_plan.hpp"

#include <ostream>
#include <set>

#include "orvik/codegen/kernel/routines.hpp"
#include "orvik/support/assert.hpp"
#include "orvik/support/expected.hpp"

namespace orvik::codegen::kernel {

// A metadata instance's calling convention, or the refusal tile_kernel_abi gave for it.
struct KernelBuildPlan::Convention {
  std::expected<KernelAbi, KernelAbiError> abi;
};

namespace {

using low::KernelRunMetadata;
using low::TileWork;
using mid::GemmWeightLoad;
using mid::Precision;
using Conventions = std::map<const KernelRunMetadata*, KernelBuildPlan::Convention>;

// Every run handled here must carry a planned tile kernel; std::get throws std::bad_variant_access
// otherwise.
const TileKernelSpec& spec_of(const KernelRun& run) {
  return std::get<low::TileKernel::Planned>(run.kernel().variant).spec;
}

// Walks every kernel run of the program in work-list order, repeat bodies
// included, computing each metadata instance's calling convention once.
class KernelCollector {
 public:
  explicit KernelCollector(const LowProgram& program) : program_(program) {}

  // A repeat entry is replaced by its body, recursively, so a body is visited each time it is
  // referenced; the per-metadata cache keeps those visits cheap. Other entry kinds are skipped,
  // and the first refusal ends the whole walk.
  std::expected<void, KernelAbiError> collect(const low::TileWorkList& list) {
    for (const TileWork& entry : list.work) {
      if (const auto* kernel = entry.get_if<TileWork::Kernel>()) {
        ORVIK_ASSERT(kernel->id.index() < program_.kernel_runs.size());
        ORVIK_CHECK(collect_run(program_.kernel_runs[kernel->id.index()]));
      } else if (const auto* repeat = entry.get_if<TileWork::Repeat>()) {
        ORVIK_ASSERT(repeat->id.index() < program_.repeat_runs.size());
        ORVIK_CHECK(collect(program_.repeat_runs[repeat->id.index()].body));
      }
    }
    return {};
  }

  // Keyed by metadata address. The addresses stay valid because the matching shared pointers are
  // kept in metadata, which from_program moves into the plan together with this map.
  Conventions conventions;
  std::vector<std::shared_ptr<const KernelRunMetadata>> metadata;
  // Distinct row counts per GEMM pair, ascending because std::set sorts, so front is the small
  // count and back the large one.
  std::map<GemmKey, std::set<std::uint32_t>> rows;
  // One flag rather than a count, so at most one GELU unit is ever compiled.
  bool gelu = false;

 private:
  struct Entry {
    const KernelAbi* abi = nullptr;
    // The row counts of the GEMM's (multiply, weights), or null.
    std::set<std::uint32_t>* rows = nullptr;
  };

  // Pointers into std::map values survive later insertions, which is why last_entry_ can keep
  // them. Metadata is pushed only on first insertion, so each instance is held once. A refused
  // convention stays in conventions but never becomes last_key_.
  std::expected<Entry, KernelAbiError> entry_of(const KernelRun& run) {
    const KernelRunMetadata* key = &run.metadata();
    // Runs of one operation usually follow each other.
    if (key == last_key_) return last_entry_;
    auto [it, inserted] = conventions.try_emplace(key);
    if (inserted) {
      it->second.abi = tile_kernel_abi(spec_of(run), run.requirements());
      metadata.push_back(run.shared_metadata());
    }
    if (!it->second.abi) return std::unexpected(it->second.abi.error());
    Entry entry{&*it->second.abi, nullptr};
    if (const auto* gemm = spec_of(run).get_if<TileKernelSpec::Gemm>()) {
      entry.rows = &rows[GemmKey{gemm->multiply, gemm->weights}];
    }
    last_key_ = key;
    last_entry_ = entry;
    return entry;
  }

  // The convention must exist before the run is checked against it, and a row count is recorded
  // only for a run that passed both the check and the availability test.
  std::expected<void, KernelAbiError> collect_run(const KernelRun& run) {
    ORVIK_TRY(entry, entry_of(run));
    ORVIK_CHECK(check_kernel_run(run, *entry.abi));
    if (entry.abi->availability != KernelAvailability::Implemented) {
      return std::unexpected(KernelAbiError::Unavailable{spec_of(run)});
    }
    if (entry.rows) {
      // Duplicates collapse in the set: four runs with rows 1, 4, 4, 1 leave {1, 4}.
      ORVIK_TRY(count, gemm_rows(run));
      entry.rows->insert(count);
    } else if (spec_of(run).is<TileKernelSpec::Gelu>()) {
      gelu = true;
    }
    return {};
  }

  const LowProgram& program_;
  const KernelRunMetadata* last_key_ = nullptr;
  Entry last_entry_;
};

// Owned copies, so a compilation's symbol list does not depend on the lifetime of the views passed
// in.
std::vector<std::string> texts(std::initializer_list<std::string_view> views) {
  std::vector<std::string> result;
  for (std::string_view view : views) result.emplace_back(view);
  return result;
}

// For an F16 key with standard weights, small 1 and large 4 give the name gemm_f16_r1_r4, both row
// defines and four retained symbols. Small 8 and large 8 give gemm_f16_r8_r8, add
// GEMM_SINGLE_ROWS, and retain only the two small-row symbols, which is the pair call picks when
// front equals back.
KernelCompilation gemm_compilation(const GemmKey& key, std::uint32_t small, std::uint32_t large) {
  const bool f16 = key.first.is<Precision::F16>();
  const bool interleaved = key.second == GemmWeightLoad::Interleaved;
  // Interleaved weights are refused for any multiply but F16.
  ORVIK_ASSERT(f16 || !interleaved);
  const GemmRoutines& routines = !f16          ? GEMM_F32_ROUTINES
                                 : interleaved ? GEMM_F16_INTERLEAVED_ROUTINES
                                               : GEMM_F16_ROUTINES;
  KernelCompilation unit;
  unit.source = f16 ? GEMM_F16_SOURCE : GEMM_F32_SOURCE;
  const std::string suffix = interleaved ? "_interleaved" : "";
  unit.name = std::string("gemm_") + (f16 ? "f16" : "f32") + suffix + "_r" + std::to_string(small) +
              "_r" + std::to_string(large);
  unit.flags.push_back("-DGEMM_SMALL_ROWS=" + std::to_string(small));
  unit.flags.push_back("-DGEMM_LARGE_ROWS=" + std::to_string(large));
  if (small == large) unit.flags.emplace_back("-DGEMM_SINGLE_ROWS=1");
  // Only interleaved units receive the routine names as defines.
  if (interleaved) {
    unit.flags.emplace_back("-DGEMM_INTERLEAVED_WEIGHTS=1");
    unit.flags.push_back("-DGEMM_INIT_SMALL_SYMBOL=" + std::string(routines.init_small));
    unit.flags.push_back("-DGEMM_INIT_LARGE_SYMBOL=" + std::string(routines.init_large));
    unit.flags.push_back("-DGEMM_ACCUMULATE_SMALL_SYMBOL=" +
                         std::string(routines.accumulate_small));
    unit.flags.push_back("-DGEMM_ACCUMULATE_LARGE_SYMBOL=" +
                         std::string(routines.accumulate_large));
  }
  unit.retained_symbols = small == large
                              ? texts({routines.init_small, routines.accumulate_small})
                              : texts({routines.init_small, routines.init_large,
                                       routines.accumulate_small, routines.accumulate_large});
  return unit;
}

}  // namespace

std::expected<KernelBuildPlan, KernelAbiError> KernelBuildPlan::from_program(
    const LowProgram& program) {
  KernelCollector collector(program);
  for (const low::TileWorkList& list : program.tiles) {
    ORVIK_CHECK(collector.collect(list));
  }

  KernelBuildPlan plan;
  // One unit has only a small and a large variant, so more than two distinct counts for a pair
  // refuse the whole plan; the counts are reported in ascending order.
  for (const auto& [key, set] : collector.rows) {
    std::vector<std::uint32_t> values(set.begin(), set.end());
    if (values.size() > 2) {
      return std::unexpected(KernelAbiError::TooManyGemmRows{key.first, std::move(values)});
    }
    // F8F143 pairs still pass the count limit but get neither a compilation nor a gemm_rows entry,
    // so a row-specialised call on such a pair is refused as unplanned.
    if (key.first.is<Precision::F8F143>()) continue;
    // Front and back are the smallest and largest counts, and they are equal when there is one
    // count. The set is never empty here: it is created only by a GEMM run, whose count is then
    // inserted, or whose failure has already ended the walk.
    plan.compilations.push_back(gemm_compilation(key, values.front(), values.back()));
    plan.gemm_rows.emplace(key, std::move(values));
  }
  if (collector.gelu) {
    plan.compilations.push_back(
        KernelCompilation{GELU_F16_SOURCE,
                          std::string(GELU_F16_UNIT),
                          {},
                          texts({GELU_EXACT_F16, GELU_OUTPUT_TO_LEFT_F16})});
  }
  // Shared and immutable, so copies of the plan share one map, and pointers taken from it in call
  // stay valid while any copy lives.
  plan.conventions_ = std::make_shared<const Conventions>(std::move(collector.conventions));
  plan.metadata_ = std::move(collector.metadata);
  return plan;
}

// The views point into this plan's compilation strings and are invalidated when those strings
// change or the plan is destroyed.
std::vector<std::string_view> KernelBuildPlan::retained_symbols() const {
  std::vector<std::string_view> symbols;
  for (const KernelCompilation& unit : compilations) {
    for (const std::string& symbol : unit.retained_symbols) symbols.emplace_back(symbol);
  }
  return symbols;
}

std::expected<PlannedKernelCall, KernelAbiError> KernelBuildPlan::call(const KernelRun& run) const {
  // The convention of a metadata instance of the planned program was computed
  // with the plan; any other run's is computed now.
  const KernelAbi* abi = nullptr;
  // Owns a freshly computed convention; abi points into it until the function returns.
  std::optional<KernelAbi> computed;
  // A plan without a convention map computes every convention below.
  if (conventions_) {
    const auto it = conventions_->find(&run.metadata());
    if (it != conventions_->end()) {
      if (!it->second.abi) return std::unexpected(it->second.abi.error());
      abi = &*it->second.abi;
    }
  }
  if (!abi) {
    auto fresh = tile_kernel_abi(spec_of(run), run.requirements());
    if (!fresh) return std::unexpected(fresh.error());
    computed = std::move(*fresh);
    abi = &*computed;
  }
  ORVIK_CHECK(check_kernel_run(run, *abi));
  if (abi->availability != KernelAvailability::Implemented) {
    return std::unexpected(KernelAbiError::Unavailable{spec_of(run)});
  }

  PlannedKernelCall call;
  // An exact convention names one symbol. Otherwise the run must be a GEMM, and its row count must
  // equal the smallest or largest planned count for its pair. With planned {2, 16}, rows 16 gives
  // the large symbol and rows 8 is refused.
  if (const auto* exact = abi->symbols.get_if<KernelSymbols::Exact>()) {
    call.symbol = exact->symbol;
  } else {
    const auto& specialized = std::get<KernelSymbols::RowSpecialized>(abi->symbols.variant);
    const auto* gemm = spec_of(run).get_if<TileKernelSpec::Gemm>();
    if (!gemm) return std::unexpected(KernelAbiError::RequirementMismatch{});
    ORVIK_TRY(rows, kernel::gemm_rows(run));
    const auto planned = gemm_rows.find(GemmKey{gemm->multiply, gemm->weights});
    if (planned == gemm_rows.end() || planned->second.empty()) {
      return std::unexpected(KernelAbiError::UnplannedGemmRows{rows});
    }
    // With a single planned row count the small symbol, the retained one.
    if (planned->second.front() == rows) {
      call.symbol = specialized.small;
    } else if (planned->second.back() == rows) {
      call.symbol = specialized.large;
    } else {
      return std::unexpected(KernelAbiError::UnplannedGemmRows{rows});
    }
  }
  // Scalar arguments are produced only after a symbol has been found.
  ORVIK_TRY(arguments, scalar_values(run, *abi));
  call.arguments = std::move(arguments);
  return call;
}

// Prints the compilations, then each GEMM pair's planned row counts in key order.
std::ostream& operator<<(std::ostream& os, const KernelBuildPlan& plan) {
  os << "KernelBuildPlan { compilations: ";
  print_field(os, plan.compilations);
  os << ", gemm_rows: {";
  bool first = true;
  for (const auto& [key, rows] : plan.gemm_rows) {
    if (!first) os << ", ";
    first = false;
    os << "(" << key.first << ", " << key.second << "): ";
    print_field(os, rows);
  }
  return os << "} }";
}

}  // namespace orvik::codegen::kernel

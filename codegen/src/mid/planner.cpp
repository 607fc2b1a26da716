#include "orvik/codegen/mid/planner.hpp"

#include <algorithm>
#include <optional>
#include <tuple>
#include <utility>

#include "mid/beam_memory.hpp"
#include "orvik/codegen/estimate.hpp"
#include "orvik/log.hpp"
#include "orvik/support/arith.hpp"
#include "orvik/support/assert.hpp"
#include "orvik/support/expected.hpp"

namespace orvik::codegen::mid {
namespace {

constexpr std::string_view LOG_TARGET = "orvik_codegen::mid";
// Conversions are plain on-tile or intersection copies: 8-byte alignment.
constexpr std::uint32_t CONVERSION_ALIGNMENT = 8;

// Reads a value the planner itself appended or checked.
const TensorType& type_of(const LoweringState& state, MidValueId id) {
  ORVIK_ASSERT(state.contains(id));
  return state.values[id.index()].tensor_type;
}

std::uint64_t sum_cycles(std::span<const MidOperation> operations) {
  std::uint64_t total = 0;
  for (const MidOperation& operation : operations)
    total = sat_add(total, operation.estimated_cycles);
  return total;
}

// The graph values read by source[from..] plus those that must survive the
// region, in ValueId order.
std::set<ValueId> origins_from(std::span<const graph::Operation> source, std::size_t from,
                               std::span<const ValueId> required_outputs) {
  std::set<ValueId> origins(required_outputs.begin(), required_outputs.end());
  for (std::size_t i = from; i < source.size(); ++i)
    origins.insert(source[i].inputs.begin(), source[i].inputs.end());
  return origins;
}

// The graph values still needed after each operation of a region, kept as
// the operations are planned: those every branch maps and somebody reads
// later (or that must survive the region). Every branch maps the same graph
// values, so this is what a branch's signature and memory walk look at,
// without going over the unplanned rest of the region for every successor.
class NeededValues {
 public:
  NeededValues(std::span<const graph::Operation> source, std::span<const ValueId> required_outputs,
               const std::map<ValueId, MidValueId>& mapped)
      : source_(source) {
    for (std::size_t i = 0; i < source.size(); ++i)
      for (ValueId input : source[i].inputs) last_read_[input] = i;
    for (ValueId output : required_outputs) last_read_[output] = FOREVER;
    for (const auto& [origin, last] : last_read_)
      if (mapped.contains(origin)) needed_.insert(origin);
  }

  // The values needed after operation `index`, once it maps its results.
  const std::set<ValueId>& after(std::size_t index) {
    const graph::Operation& operation = source_[index];
    // An operator maps its first result; a repeat all of its results.
    const std::size_t mapped = operation.kind.is<graph::OperationKind::Repeat>()
                                   ? operation.results.size()
                                   : std::min<std::size_t>(operation.results.size(), 1);
    for (std::size_t r = 0; r < mapped; ++r)
      if (last_read_.contains(operation.results[r])) needed_.insert(operation.results[r]);
    std::erase_if(needed_, [&](ValueId origin) { return last_read_.at(origin) == index; });
    return needed_;
  }

 private:
  static constexpr std::size_t FOREVER = static_cast<std::size_t>(-1);
  std::span<const graph::Operation> source_;
  std::map<ValueId, std::size_t> last_read_;
  std::set<ValueId> needed_;
};

// The planned ids a branch maps the given origins to, in ValueId order.
std::vector<MidValueId> mapped_ids(const std::map<ValueId, MidValueId>& values,
                                   const std::set<ValueId>& origins) {
  std::vector<MidValueId> ids;
  for (ValueId origin : origins)
    if (auto it = values.find(origin); it != values.end()) ids.push_back(it->second);
  return ids;
}

estimate::MemoryPeaks peak_with_live(const BeamBranch& branch, std::span<const MidValueId> initial,
                                     const std::set<ValueId>& future) {
  const std::vector<MidValueId> live = mapped_ids(branch.values, future);
  return estimate::region_peak_memory(initial, branch.operations, live, branch.state.values);
}

// What later operations will see of a branch: the type of every value still
// needed, and whether its layout is still open.
using Signature = std::vector<std::tuple<ValueId, TensorType, bool>>;

Signature signature(const BeamBranch& branch, const std::set<ValueId>& future) {
  Signature result;
  for (ValueId origin : future) {
    auto it = branch.values.find(origin);
    if (it == branch.values.end()) continue;
    result.emplace_back(origin, type_of(branch.state, it->second),
                        branch.state.automatic_inputs.contains(it->second));
  }
  return result;
}

// A value in an order that only direct population produces is written in it
// by the host: no rearrangement may produce that order from another one.
bool reachable_by_rearranging(const Layout& from, const Layout& to) {
  return from.order == to.order || !to.order.requires_direct_population();
}

// Plans that need distributed operands in place are admissible only when the
// operands already have exactly those layouts; an order that only direct
// population produces is never reached by rearranging. An open automatic
// input takes the layout of the first position that uses it, so a value used
// twice is judged at its later positions with the layout it gets there.
bool admissible(const LoweringState& state, std::span<const MidValueId> inputs, const Plan& plan) {
  const bool preplaced = plan.dispatch.requires_preplaced_distributed_inputs(plan.requirements);
  std::vector<std::pair<MidValueId, const Layout*>> decided;
  for (std::size_t i = 0; i < inputs.size(); ++i) {
    const Layout& required = plan.requirements.inputs[i].format.layout;
    const Layout* current = nullptr;
    for (const auto& [id, layout] : decided)
      if (id == inputs[i]) current = layout;
    if (current == nullptr) {
      if (state.automatic_inputs.contains(inputs[i])) {
        decided.emplace_back(inputs[i], &required);
        continue;
      }
      current = &type_of(state, inputs[i]).format.layout;
    }
    if (preplaced && *current != required) return false;
    if (!reachable_by_rearranging(*current, required)) return false;
  }
  return true;
}

bool gemm_right_varies_per_batch(const TensorShape& right) {
  for (std::size_t axis = 0; axis + 2 < right.rank(); ++axis)
    if (right[axis] != 1) return true;
  return false;
}

// The cycles and memory of an operator depend only on its plan: its inputs
// are always converted to exactly the plan's formats first.
struct PlanEstimate {
  std::uint64_t cycles;
  estimate::MemoryEstimate memory;
};

PlanEstimate estimate_plan(const Plan& plan, std::span<const TensorType> inputs,
                           const TensorType& output, const cost::CostModel& costs) {
  return {costs.operator_cycles(plan.operator_, plan.dispatch, inputs, output),
          estimate::operator_memory_estimate(plan.dispatch, inputs, output)};
}

// The cycles and memory of a conversion depend only on the two types it
// converts between, so every branch of a search reuses them, as it reuses
// operator estimates.
struct ConversionEstimate {
  std::uint64_t cycles;
  estimate::MemoryEstimate memory;
};

struct ConversionKey {
  TensorType from, to;
};
struct ConversionKeyView {
  const TensorType& from;
  const TensorType& to;
};
// Compares keys and views alike, so a lookup copies no type.
struct ConversionKeyLess {
  using is_transparent = void;
  template <class A, class B>
  bool operator()(const A& a, const B& b) const {
    if (const auto order = a.from <=> b.from; order != 0) return order < 0;
    return a.to < b.to;
  }
};
using ConversionEstimates = std::map<ConversionKey, ConversionEstimate, ConversionKeyLess>;

// Converts `value` as ensure_format does, reading and filling `estimates`
// when given.
std::expected<MidValueId, LoweringError> convert(MidValueId value, const TensorFormat& target,
                                                 OperationId source, const cost::CostModel& costs,
                                                 LoweringState& state,
                                                 std::vector<MidOperation>& operations,
                                                 ConversionEstimates* estimates);

// Converts the inputs, appends the operator and maps its result. `cache`
// holds the plan's estimate once computed.
MidValueId apply_plan(const graph::Operation& operation, const TensorShape& output_shape,
                      const Plan& plan, std::span<const MidValueId> inputs,
                      std::optional<PlanEstimate>& cache, ConversionEstimates* conversions,
                      const cost::CostModel& costs, std::map<ValueId, MidValueId>& values,
                      LoweringState& state, std::vector<MidOperation>& operations) {
  std::vector<MidValueId> converted;
  converted.reserve(inputs.size());
  for (std::size_t i = 0; i < inputs.size(); ++i) {
    auto id = convert(inputs[i], plan.requirements.inputs[i].format, operation.id, costs, state,
                      operations, conversions);
    // Admissibility rules out every conversion ensure_format refuses.
    ORVIK_ASSERT(id.has_value());
    converted.push_back(*id);
  }
  TensorType result_type(output_shape, plan.requirements.output.format);
  if (!cache) {
    std::vector<TensorType> input_types;
    input_types.reserve(converted.size());
    for (MidValueId id : converted) input_types.push_back(type_of(state, id));
    cache = estimate_plan(plan, input_types, result_type, costs);
  }
  const MidValueId result = state.value(operation.results.front(), std::move(result_type));
  operations.push_back(MidOperation{operation.id,
                                    std::move(converted),
                                    {result},
                                    MidOperationKind::Operator{plan.operator_},
                                    plan.as_operator_plan(),
                                    std::nullopt,
                                    cache->cycles,
                                    cache->memory});
  values[operation.results.front()] = result;
  return result;
}

// What a successor appends to its parent branch: the values and operations
// of one applied plan, the layouts it decided for open automatic inputs, and
// the graph value it maps. A successor that replaces its parent outright
// (a repeat's) is kept whole.
struct Extension {
  std::size_t parent = 0;
  std::vector<MidValue> values;
  std::vector<MidOperation> operations;
  std::vector<std::pair<MidValueId, Layout>> retargeted;
  std::optional<std::pair<ValueId, MidValueId>> mapped;
  std::uint64_t score = 0;
  std::optional<BeamBranch> whole;
  // The memory walk of the successor.
  detail::WalkHistory walk;
};

// Where a branch stood before a plan was applied to it, so that the plan can
// be taken back off as an Extension.
class BranchMark {
 public:
  std::size_t values, operations;

  BranchMark(const BeamBranch& branch, std::span<const MidValueId> inputs, ValueId result)
      : values(branch.state.values.size()), operations(branch.operations.size()), result_(result) {
    for (MidValueId id : inputs) {
      if (!branch.state.automatic_inputs.contains(id)) continue;
      if (std::none_of(open_.begin(), open_.end(), [&](const auto& o) { return o.first == id; }))
        open_.emplace_back(id, type_of(branch.state, id).format.layout);
    }
    if (auto it = branch.values.find(result); it != branch.values.end()) previous_ = it->second;
  }

  // Restores the branch and returns what the plan added to it.
  Extension take_back(BeamBranch& branch) {
    Extension extension;
    auto& state_values = branch.state.values;
    extension.values.assign(std::make_move_iterator(state_values.begin() + diff(values)),
                            std::make_move_iterator(state_values.end()));
    state_values.erase(state_values.begin() + diff(values), state_values.end());
    extension.operations.assign(
        std::make_move_iterator(branch.operations.begin() + diff(operations)),
        std::make_move_iterator(branch.operations.end()));
    branch.operations.erase(branch.operations.begin() + diff(operations), branch.operations.end());
    for (auto& [id, layout] : open_) {
      if (branch.state.automatic_inputs.contains(id)) continue;
      Layout& current = state_values[id.index()].tensor_type.format.layout;
      extension.retargeted.emplace_back(id, std::move(current));
      current = std::move(layout);
      branch.state.automatic_inputs.insert(id);
    }
    extension.mapped.emplace(result_, branch.values.at(result_));
    if (previous_)
      branch.values[result_] = *previous_;
    else
      branch.values.erase(result_);
    return extension;
  }

 private:
  static std::ptrdiff_t diff(std::size_t n) { return static_cast<std::ptrdiff_t>(n); }
  ValueId result_;
  std::vector<std::pair<MidValueId, Layout>> open_;
  std::optional<MidValueId> previous_;
};

// The branch with an extension applied to it.
BeamBranch extended(BeamBranch branch, Extension&& extension) {
  for (auto& [id, layout] : extension.retargeted) {
    branch.state.values[id.index()].tensor_type.format.layout = std::move(layout);
    branch.state.automatic_inputs.erase(id);
  }
  branch.state.values.insert(branch.state.values.end(),
                             std::make_move_iterator(extension.values.begin()),
                             std::make_move_iterator(extension.values.end()));
  branch.operations.insert(branch.operations.end(),
                           std::make_move_iterator(extension.operations.begin()),
                           std::make_move_iterator(extension.operations.end()));
  if (extension.mapped) branch.values[extension.mapped->first] = extension.mapped->second;
  branch.score = extension.score;
  return branch;
}

// The signature of the branch an extension would make, read without
// building it.
Signature extension_signature(const std::vector<BeamBranch>& beam, const Extension& extension,
                              const std::set<ValueId>& future) {
  if (extension.whole) return signature(*extension.whole, future);
  const BeamBranch& parent = beam[extension.parent];
  const std::size_t first_new = parent.state.values.size();
  Signature result;
  for (ValueId origin : future) {
    MidValueId id;
    if (extension.mapped && extension.mapped->first == origin) {
      id = extension.mapped->second;
    } else if (auto it = parent.values.find(origin); it != parent.values.end()) {
      id = it->second;
    } else {
      continue;
    }
    if (id.index() >= first_new) {
      result.emplace_back(origin, extension.values[id.index() - first_new].tensor_type, false);
      continue;
    }
    const auto retargeted = std::find_if(extension.retargeted.begin(), extension.retargeted.end(),
                                         [&](const auto& entry) { return entry.first == id; });
    if (retargeted == extension.retargeted.end()) {
      result.emplace_back(origin, type_of(parent.state, id),
                          parent.state.automatic_inputs.contains(id));
    } else {
      TensorType type = type_of(parent.state, id);
      type.format.layout = retargeted->second;
      result.emplace_back(origin, std::move(type), false);
    }
  }
  return result;
}

struct PeakKey {
  std::uint64_t total, interleaved, standard;
  auto operator<=>(const PeakKey&) const = default;
};

PeakKey peak_key(const estimate::MemoryPeaks& peaks) {
  return {peaks.total, peaks.interleaved, peaks.standard};
}

}  // namespace

MidValueId LoweringState::value(ValueId origin, TensorType tensor_type) {
  const MidValueId id = mid_value_id_from_index(values.size());
  values.push_back(MidValue{id, std::move(tensor_type), origin});
  return id;
}

std::expected<const MidValue*, LoweringError> LoweringState::get(MidValueId id) const {
  if (!contains(id)) return std::unexpected(LoweringError::UnknownMidValue{id});
  return &values[id.index()];
}

bool LoweringState::retarget_automatic_input(MidValueId id, const Layout& layout) {
  if (!contains(id) || automatic_inputs.erase(id) == 0) return false;
  values[id.index()].tensor_type.format.layout = layout;
  return true;
}

std::expected<MidValueId, LoweringError> lookup(const std::map<ValueId, MidValueId>& values,
                                                ValueId value) {
  auto it = values.find(value);
  if (it == values.end()) return std::unexpected(LoweringError::UnknownValue{value});
  return it->second;
}

namespace {

std::expected<MidValueId, LoweringError> convert(MidValueId value, const TensorFormat& target,
                                                 OperationId source, const cost::CostModel& costs,
                                                 LoweringState& state,
                                                 std::vector<MidOperation>& operations,
                                                 ConversionEstimates* estimates) {
  if (!state.contains(value)) return std::unexpected(LoweringError::UnknownMidValue{value});
  if (!state.automatic_inputs.contains(value) &&
      !reachable_by_rearranging(type_of(state, value).format.layout, target.layout))
    return std::unexpected(LoweringError::NoCandidate{source});

  if (state.retarget_automatic_input(value, target.layout) &&
      type_of(state, value).format.precision == target.precision)
    return value;

  // Appends one conversion of `current` into `converted`, which keeps the
  // origin of the value it converts.
  MidValueId current = value;
  auto append = [&](const TensorType& old, TensorType converted, MidOperationKind kind,
                    TileKernelSpec kernel, ConversionDispatch dispatch, auto cycles) {
    ConversionEstimate found;
    if (estimates == nullptr) {
      found = {cycles(), estimate::conversion_memory_estimate(old, converted)};
    } else if (auto it = estimates->find(ConversionKeyView{old, converted});
               it != estimates->end()) {
      found = it->second;
    } else {
      found = {cycles(), estimate::conversion_memory_estimate(old, converted)};
      estimates->emplace(ConversionKey{old, converted}, found);
    }
    const MidValueId next = state.value(state.values[current.index()].origin, converted);
    ConversionPlan plan{std::move(kernel), OperandRequirement(old.format, CONVERSION_ALIGNMENT),
                        OperandRequirement(converted.format, CONVERSION_ALIGNMENT), dispatch};
    operations.push_back(MidOperation{source,
                                      {current},
                                      {next},
                                      std::move(kind),
                                      std::nullopt,
                                      std::move(plan),
                                      found.cycles,
                                      found.memory});
    current = next;
  };

  // A cast precedes a rearrangement, so the cast runs in the old layout.
  if (const TensorType old = type_of(state, current); old.format.precision != target.precision) {
    TensorType cast = old;
    cast.format.precision = target.precision;
    append(old, std::move(cast),
           MidOperationKind::CastPrecision{old.format.precision, target.precision},
           TileKernelSpec::Cast{old.format.precision, target.precision}, ConversionDispatch::Local,
           [&] { return costs.cast_cycles(old, target.precision); });
  }
  if (const TensorType old = type_of(state, current); old.format.layout != target.layout) {
    TensorType moved = old;
    moved.format.layout = target.layout;
    append(old, std::move(moved), MidOperationKind::Rearrange{old.format.layout, target.layout},
           TileKernelSpec::Rearrange{old.format.layout, target.layout},
           ConversionDispatch::Intersections, [&] {
             return costs.rearrange_cycles(old.shape, old.format.precision, old.format.layout,
                                           target.layout);
           });
  }
  return current;
}

}  // namespace

std::expected<MidValueId, LoweringError> ensure_format(MidValueId value, const TensorFormat& target,
                                                       OperationId source,
                                                       const cost::CostModel& costs,
                                                       LoweringState& state,
                                                       std::vector<MidOperation>& operations) {
  return convert(value, target, source, costs, state, operations, nullptr);
}

std::expected<MidValueId, LoweringError> apply_selected_plan(
    const graph::Operation& operation, const TensorShape& output_shape, const Plan& plan,
    const cost::CostModel& costs, std::map<ValueId, MidValueId>& values, LoweringState& state,
    std::vector<MidOperation>& operations) {
  if (operation.results.empty() || !operator_matches(operation.kind, plan.operator_) ||
      plan.requirements.inputs.size() != operation.inputs.size())
    return std::unexpected(LoweringError::NoCandidate{operation.id});
  std::vector<MidValueId> inputs;
  for (ValueId input : operation.inputs) {
    ORVIK_TRY(id, lookup(values, input));
    if (!state.contains(id)) return std::unexpected(LoweringError::UnknownMidValue{id});
    inputs.push_back(id);
  }
  if (!admissible(state, inputs, plan))
    return std::unexpected(LoweringError::NoCandidate{operation.id});
  std::optional<PlanEstimate> cache;
  return apply_plan(operation, output_shape, plan, inputs, cache, nullptr, costs, values, state,
                    operations);
}

estimate::MemoryPeaks beam_memory_peak(const BeamBranch& branch,
                                       std::span<const MidValueId> initial,
                                       std::span<const graph::Operation> source,
                                       std::size_t operation_index,
                                       std::span<const ValueId> required_outputs) {
  return peak_with_live(branch, initial,
                        origins_from(source, operation_index + 1, required_outputs));
}

std::expected<std::vector<MidOperation>, LoweringError> lower_operations(
    std::span<const graph::Operation> source, std::span<const ValueId> required_outputs,
    std::map<ValueId, MidValueId>& values, const std::map<ValueId, TensorShape>& shapes,
    const graph::ComputeGraph& graph, const PipelineConfig& config, const cost::CostModel& costs,
    LoweringState& state) {
  if (source.empty()) return std::vector<MidOperation>{};
  for (const auto& [origin, id] : values)
    if (!state.contains(id)) return std::unexpected(LoweringError::UnknownMidValue{id});

  const std::vector<MidValueId> initial =
      mapped_ids(values, origins_from(source, 0, required_outputs));
  const std::size_t width = std::max<std::size_t>(config.planning_beam_width, 1);
  NeededValues needed(source, required_outputs, values);

  std::vector<BeamBranch> beam;
  beam.push_back(BeamBranch{state, {}, values, 0});
  // Before the first operation everything initial is still needed.
  std::vector<detail::WalkHistory> walks{
      detail::walk_from_start(initial, {}, initial, state.values).history};
  ConversionEstimates conversions;

  for (std::size_t i = 0; i < source.size(); ++i) {
    const graph::Operation& operation = source[i];
    // The future values as far as the branches map them: in ValueId order,
    // as signatures and walks read them.
    const std::set<ValueId> future = needed.after(i);
    std::vector<Extension> expanded;
    std::optional<estimate::MemoryPeaks> least_bad;

    // The memory walk of a successor, holding everything needed later live
    // to the end: from its parent's walk when given, else from the start.
    auto walk_of = [&](const BeamBranch& successor, const detail::WalkHistory* parent,
                       std::size_t first_new_value, bool retargeted) {
      const std::vector<MidValueId> live = mapped_ids(successor.values, future);
      detail::Walk walk =
          parent != nullptr
              ? detail::walk_extension(*parent, initial, successor.operations, live,
                                       successor.state.values, first_new_value, retargeted)
              : detail::walk_from_start(initial, successor.operations, live,
                                        successor.state.values);
#ifndef NDEBUG
      // Debug builds check the shared walk against a whole one.
      ORVIK_ASSERT(walk.peaks == estimate::region_peak_memory(initial, successor.operations, live,
                                                              successor.state.values));
#endif
      return walk;
    };
    // Whether a successor's memory fits; remembers the least bad peaks of
    // those that do not.
    auto fits = [&](const BeamBranch& successor, const estimate::MemoryPeaks& peaks) {
      if (peaks.fits_ipu21()) return true;
      ORVIK_EVENT(log::Level::Trace, LOG_TARGET, "rejected planning branch for memory",
                  log::field("operation", operation.id.value),
                  log::field("standard", peaks.standard),
                  log::field("interleaved", peaks.interleaved), log::field("total", peaks.total),
                  log::field("contiguous_overflow", peaks.standard_contiguous_overflow),
                  log::field("plan", successor.operations.empty()
                                         ? std::optional<OperatorPlan>()
                                         : successor.operations.back().operator_plan));
      if (!least_bad || peak_key(peaks) < peak_key(*least_bad)) least_bad = peaks;
      return false;
    };

    if (const auto* repeat = operation.kind.get_if<graph::OperationKind::Repeat>()) {
      for (std::size_t b = 0; b < beam.size(); ++b) {
        BeamBranch successor = std::move(beam[b]);
        const std::size_t before = successor.operations.size();
        ORVIK_CHECK(lower_repeat(operation, repeat->repeat, successor.values, graph, config, costs,
                                 successor.state, successor.operations));
        successor.score =
            sat_add(successor.score, sum_cycles(std::span(successor.operations).subspan(before)));
        detail::Walk walk = walk_of(successor, nullptr, 0, true);
        if (!fits(successor, walk.peaks)) continue;
        Extension whole;
        whole.parent = b;
        whole.score = successor.score;
        whole.walk = std::move(walk.history);
        whole.whole = std::move(successor);
        expanded.push_back(std::move(whole));
      }
    } else {
      // Every operator plan produces exactly one result.
      if (operation.results.empty())
        return std::unexpected(LoweringError::NoCandidate{operation.id});
      // Plans read only shapes, which every branch shares; so they, and the
      // estimate of each plan, are computed once for all branches.
      std::vector<Plan> candidates;
      std::vector<std::optional<PlanEstimate>> estimates;
      std::optional<TensorShape> output_shape;
      for (std::size_t b = 0; b < beam.size(); ++b) {
        BeamBranch& branch = beam[b];
        std::vector<MidValueId> inputs;
        std::vector<TensorType> input_types;
        for (ValueId input : operation.inputs) {
          ORVIK_TRY(id, lookup(branch.values, input));
          inputs.push_back(id);
          input_types.push_back(type_of(branch.state, id));
        }
        if (b == 0) {
          if (operation.kind.is<graph::OperationKind::Gemm>() && input_types.size() > 1 &&
              gemm_right_varies_per_batch(input_types[1].shape))
            return std::unexpected(LoweringError::UnsupportedGemmBatching{operation.id});
          auto shape = shapes.find(operation.results.front());
          if (shape == shapes.end())
            return std::unexpected(LoweringError::MissingShape{operation.results.front()});
          output_shape = shape->second;
          candidates = plans(operation, input_types, *output_shape, config);
          estimates.resize(candidates.size());
        }
        for (std::size_t p = 0; p < candidates.size(); ++p) {
          if (!admissible(branch.state, inputs, candidates[p])) continue;
          // The plan is applied to the branch itself and then taken back
          // off it: only the successors retained below are copied.
          BranchMark mark(branch, inputs, operation.results.front());
          const std::size_t open_inputs = branch.state.automatic_inputs.size();
          apply_plan(operation, *output_shape, candidates[p], inputs, estimates[p], &conversions,
                     costs, branch.values, branch.state, branch.operations);
          const std::uint64_t score = sat_add(
              branch.score, sum_cycles(std::span(branch.operations).subspan(mark.operations)));
          const std::uint64_t parent_score = branch.score;
          branch.score = score;
          detail::Walk walk = walk_of(branch, &walks[b], mark.values,
                                      branch.state.automatic_inputs.size() != open_inputs);
          const bool kept = fits(branch, walk.peaks);
          branch.score = parent_score;
          Extension extension = mark.take_back(branch);
          if (!kept) continue;
          extension.parent = b;
          extension.score = score;
          extension.walk = std::move(walk.history);
          expanded.push_back(std::move(extension));
        }
      }
    }

    if (expanded.empty()) {
      if (least_bad) {
        return std::unexpected(LoweringError::InsufficientMemory{
            operation.id, least_bad->standard, least_bad->interleaved, least_bad->total,
            least_bad->standard_contiguous_overflow});
      }
      return std::unexpected(LoweringError::NoCandidate{operation.id});
    }

    std::stable_sort(expanded.begin(), expanded.end(),
                     [](const Extension& a, const Extension& b) { return a.score < b.score; });
    std::set<Signature> retained_signatures;
    std::vector<Extension*> retained;
    for (Extension& successor : expanded) {
      if (retained.size() == width) break;
      if (retained_signatures.insert(extension_signature(beam, successor, future)).second)
        retained.push_back(&successor);
    }
    // A parent is copied for each retained successor but its last, which
    // takes it over.
    std::vector<std::size_t> remaining(beam.size(), 0);
    for (const Extension* successor : retained)
      if (!successor->whole) ++remaining[successor->parent];
    std::vector<BeamBranch> next;
    std::vector<detail::WalkHistory> next_walks;
    next.reserve(retained.size());
    for (Extension* successor : retained) {
      next_walks.push_back(std::move(successor->walk));
      if (successor->whole) {
        next.push_back(std::move(*successor->whole));
        continue;
      }
      BeamBranch& parent = beam[successor->parent];
      next.push_back(extended(--remaining[successor->parent] == 0 ? std::move(parent) : parent,
                              std::move(*successor)));
    }
    beam = std::move(next);
    walks = std::move(next_walks);
    ORVIK_EVENT(log::Level::Debug, LOG_TARGET, "retained planning beam",
                log::field("operation", operation.id.value), log::field("retained", beam.size()),
                log::field("best_cycles", beam.front().score));
  }

  BeamBranch& best = beam.front();
  values = std::move(best.values);
  state = std::move(best.state);
  return std::move(best.operations);
}

namespace {

// One planning run of the whole graph at the configured beam width.
std::expected<MidGraph, LoweringError> plan_graph(const graph::ComputeGraph& graph,
                                                  const PipelineConfig& config,
                                                  const cost::CostModel& costs) {
  LoweringState state;
  std::map<ValueId, MidValueId> values;
  std::vector<MidInput> inputs;
  std::vector<MidValueId> input_ids;
  for (const graph::GraphInput& input : graph.inputs()) {
    std::optional<TensorType> type;
    bool automatic = false;
    if (auto fixed = config.inputs.find(input.value); fixed != config.inputs.end()) {
      type.emplace(input.shape, fixed->second);
    } else if (auto open = config.automatic_inputs.find(input.value);
               open != config.automatic_inputs.end()) {
      type.emplace(input.shape, open->second, Layout::row_sharded(config.tile_count));
      automatic = true;
    } else {
      return std::unexpected(LoweringError::MissingInputType{input.value});
    }
    const MidValueId id = state.value(input.value, std::move(*type));
    if (automatic) state.automatic_inputs.insert(id);
    values[input.value] = id;
    input_ids.push_back(id);
    inputs.push_back(MidInput{input.name, input.kind, id});
  }

  ORVIK_TRY(operations, lower_operations(graph.operations(), graph.outputs(), values,
                                         graph.value_shapes(), graph, config, costs, state));
  std::vector<MidValueId> outputs;
  for (ValueId output : graph.outputs()) {
    ORVIK_TRY(id, lookup(values, output));
    outputs.push_back(id);
  }
  const std::uint64_t cycles = sum_cycles(operations);
  estimate::MemoryPeaks peak =
      estimate::region_peak_memory(input_ids, operations, outputs, state.values);

  if (log::enabled(log::Level::Info, LOG_TARGET)) {
    std::set<std::uint16_t> active_tile_counts;
    for (const MidOperation& operation : operations) {
      if (operation.results.empty()) continue;
      active_tile_counts.insert(
          type_of(state, operation.results.front()).format.layout.tiling.tile_count);
    }
    ORVIK_EVENT(log::Level::Info, LOG_TARGET, "selected operator plans",
                log::field("values", state.values.size()),
                log::field("operations", operations.size()), log::field("estimated_cycles", cycles),
                log::field("active_tile_counts", active_tile_counts));
  }
  return MidGraph{std::move(inputs),
                  std::move(state.values),
                  std::move(operations),
                  std::move(outputs),
                  cycles,
                  peak};
}

}  // namespace

std::expected<MidGraph, LoweringError> lower(const graph::ComputeGraph& graph,
                                             const PipelineConfig& config,
                                             const cost::CostModel& costs) {
  ORVIK_SPAN(span, log::Level::Info, LOG_TARGET, "orvik_codegen.mid.lower",
             log::field("tile_count", config.tile_count),
             log::field("operations", graph.operations().size()));
  if (config.tile_count == 0) return std::unexpected(LoweringError::EmptyTileGroup{});

  auto planned = plan_graph(graph, config, costs);
  const auto* memory =
      planned ? nullptr : planned.error().get_if<LoweringError::InsufficientMemory>();
  if (memory == nullptr || !config.planning_fallback_beam_width) return planned;
  // A beam drops paths that only a wider one keeps: the caller may ask for
  // one more run at a wider width before giving up for memory.
  ORVIK_EVENT(log::Level::Info, LOG_TARGET, "retrying planning with a wider beam",
              log::field("operation", memory->operation.value),
              log::field("beam_width", config.planning_beam_width),
              log::field("fallback_beam_width", *config.planning_fallback_beam_width));
  return plan_graph(graph, config.with_planning_beam_width(*config.planning_fallback_beam_width),
                    costs);
}

}  // namespace orvik::codegen::mid

#include "orvik/codegen/mid/planner.hpp"

#include <algorithm>
#include <memory>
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

// What later operations will see of a branch: the type of every value still
// needed, and whether its layout is still open.
using Signature = std::vector<std::tuple<ValueId, TensorType, bool>>;

// A value table a plan is applied to: the planner's own, or a branch of the
// search seen through a Scratch. These read either alike.
const MidValue& value_of(const LoweringState& state, MidValueId id) {
  ORVIK_ASSERT(state.contains(id));
  return state.values[id.index()];
}
bool is_open(const LoweringState& state, MidValueId id) {
  return state.automatic_inputs.contains(id);
}

// A planned value a branch maps a graph value to, as later operations read
// it. `value` points into the branch's history or the region's first values,
// which outlive the branch.
struct Mapped {
  MidValueId id;
  const MidValue* value;
  // Whether its layout is still open.
  bool open;
};

// A plan applied on top of a branch without touching it: the values and
// operations it appends, and the open inputs whose layout it decides. It
// sees of the branch only the operation's inputs, all a plan reads.
class Scratch {
 public:
  std::size_t first_value;
  std::vector<MidValue> values;
  std::vector<MidOperation> operations;
  // The open inputs it decided, with their decided layouts.
  std::vector<MidValue> retargeted;

  Scratch(std::size_t first_value, std::span<const Mapped> known)
      : first_value(first_value), known_(known) {}

  [[nodiscard]] bool contains(MidValueId id) const {
    if (id.index() >= first_value) return id.index() - first_value < values.size();
    return find(id) != nullptr;
  }
  [[nodiscard]] const MidValue& get(MidValueId id) const {
    if (id.index() >= first_value) return values.at(id.index() - first_value);
    for (const MidValue& decided : retargeted)
      if (decided.id == id) return decided;
    const Mapped* known = find(id);
    ORVIK_ASSERT(known != nullptr);
    return *known->value;
  }
  [[nodiscard]] bool open(MidValueId id) const {
    if (id.index() >= first_value) return false;
    for (const MidValue& decided : retargeted)
      if (decided.id == id) return false;
    const Mapped* known = find(id);
    return known != nullptr && known->open;
  }
  bool retarget_automatic_input(MidValueId id, const Layout& layout) {
    if (!open(id)) return false;
    MidValue decided = get(id);
    decided.tensor_type.format.layout = layout;
    retargeted.push_back(std::move(decided));
    return true;
  }
  MidValueId value(ValueId origin, TensorType tensor_type) {
    const MidValueId id = mid_value_id_from_index(first_value + values.size());
    values.push_back(MidValue{id, std::move(tensor_type), origin});
    return id;
  }

 private:
  [[nodiscard]] const Mapped* find(MidValueId id) const {
    for (const Mapped& known : known_)
      if (known.id == id) return &known;
    return nullptr;
  }
  std::span<const Mapped> known_;
};

const MidValue& value_of(const Scratch& state, MidValueId id) { return state.get(id); }
bool is_open(const Scratch& state, MidValueId id) { return state.open(id); }

// Reads a value the planner itself appended or checked.
template <class State>
const TensorType& type_of(const State& state, MidValueId id) {
  return value_of(state, id).tensor_type;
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
template <class State>
bool admissible(const State& state, std::span<const MidValueId> inputs, const Plan& plan) {
  const bool preplaced = plan.dispatch.requires_preplaced_distributed_inputs(plan.requirements);
  std::vector<std::pair<MidValueId, const Layout*>> decided;
  for (std::size_t i = 0; i < inputs.size(); ++i) {
    const Layout& required = plan.requirements.inputs[i].format.layout;
    const Layout* current = nullptr;
    for (const auto& [id, layout] : decided)
      if (id == inputs[i]) current = layout;
    if (current == nullptr) {
      if (is_open(state, inputs[i])) {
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
template <class State>
std::expected<MidValueId, LoweringError> convert(MidValueId value, const TensorFormat& target,
                                                 OperationId source, const cost::CostModel& costs,
                                                 State& state,
                                                 std::vector<MidOperation>& operations,
                                                 ConversionEstimates* estimates) {
  if (!state.contains(value)) return std::unexpected(LoweringError::UnknownMidValue{value});
  if (!is_open(state, value) &&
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
    const MidValueId next = state.value(value_of(state, current).origin, converted);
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

// Converts the inputs and appends the operator. Returns its result, which
// the caller maps. `cache` holds the plan's estimate once computed.
template <class State>
MidValueId apply_plan(const graph::Operation& operation, const TensorShape& output_shape,
                      const Plan& plan, std::span<const MidValueId> inputs,
                      std::optional<PlanEstimate>& cache, ConversionEstimates* conversions,
                      const cost::CostModel& costs, State& state,
                      std::vector<MidOperation>& operations) {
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
  return result;
}

// What one step of the search appends to a branch: values and operations,
// the open inputs it closes (with the layouts it decided for some of them)
// and the graph values it maps.
struct Extension {
  std::size_t parent = 0;
  std::vector<MidValue> values;
  std::vector<MidOperation> operations;
  std::vector<MidValue> retargeted;
  std::vector<MidValueId> closed;
  std::vector<std::pair<ValueId, MidValueId>> mapped;
  std::uint64_t score = 0;
  // The memory walk of the successor.
  detail::WalkHistory walk;
};

// A retained extension, shared by every branch descending from it: a branch
// is a chain of these back to the region's first values, so retaining a
// successor copies only what it added.
struct Segment {
  std::shared_ptr<const Segment> previous;
  // The id of values.front() and the position of operations.front().
  std::size_t first_value = 0, first_operation = 0;
  std::vector<MidValue> values;
  std::vector<MidOperation> operations;
  std::vector<MidValue> retargeted;
  std::vector<MidValueId> closed;
  std::vector<std::pair<ValueId, MidValueId>> mapped;
};

// One partial plan of the beam.
struct Branch {
  std::shared_ptr<const Segment> history;
  std::size_t value_count = 0, operation_count = 0;
  // The graph values later operations still read, as the branch maps them.
  std::map<ValueId, Mapped> values;
  // Sum of the estimated cycles of its operations, saturating.
  std::uint64_t score = 0;
  detail::WalkHistory walk;
};

// The region a search plans on: its first values and graph value map, which
// stay untouched until the search ends.
struct RegionStart {
  const LoweringState& state;
  const std::map<ValueId, MidValueId>& values;
};

// A branch written out whole, as the planner's own value table.
struct WrittenBranch {
  LoweringState state;
  std::vector<MidOperation> operations;
  std::map<ValueId, MidValueId> values;
};

// Writes out a branch, optionally followed by an extension of it.
WrittenBranch written_out(const RegionStart& start, const Branch& branch,
                          const Extension* extension = nullptr) {
  std::vector<const Segment*> segments;
  for (const Segment* segment = branch.history.get(); segment != nullptr;
       segment = segment->previous.get())
    segments.push_back(segment);
  std::reverse(segments.begin(), segments.end());

  WrittenBranch whole{start.state, {}, start.values};
  whole.state.values.reserve(branch.value_count + (extension ? extension->values.size() : 0));
  whole.operations.reserve(branch.operation_count + (extension ? extension->operations.size() : 0));
  auto append = [&](const auto& part) {
    for (const MidValue& decided : part.retargeted)
      whole.state.values[decided.id.index()] = decided;
    for (MidValueId id : part.closed) whole.state.automatic_inputs.erase(id);
    whole.state.values.insert(whole.state.values.end(), part.values.begin(), part.values.end());
    whole.operations.insert(whole.operations.end(), part.operations.begin(), part.operations.end());
    for (const auto& [origin, id] : part.mapped) whole.values[origin] = id;
  };
  for (const Segment* segment : segments) append(*segment);
  if (extension != nullptr) append(*extension);
  return whole;
}

// The operations of a branch and an extension of it from position `from`
// on, with the values from the first segment holding them; the whole
// successor without a position.
detail::BranchTail tail_of(const RegionStart& start, const Branch& branch,
                           const Extension& extension, std::optional<std::size_t> from) {
  if (!from) {
    WrittenBranch whole = written_out(start, branch, &extension);
    return {0, 0, std::move(whole.operations), std::move(whole.state.values)};
  }
  std::vector<const Segment*> segments;
  for (const Segment* segment = branch.history.get();
       segment != nullptr && segment->first_operation + segment->operations.size() > *from;
       segment = segment->previous.get())
    segments.push_back(segment);
  std::reverse(segments.begin(), segments.end());
  detail::BranchTail tail{branch.operation_count, branch.value_count, {}, {}};
  if (!segments.empty()) {
    tail.first_operation = segments.front()->first_operation;
    tail.first_value = segments.front()->first_value;
  }
  for (const Segment* segment : segments) {
    tail.operations.insert(tail.operations.end(), segment->operations.begin(),
                           segment->operations.end());
    tail.values.insert(tail.values.end(), segment->values.begin(), segment->values.end());
  }
  tail.operations.insert(tail.operations.end(), extension.operations.begin(),
                         extension.operations.end());
  tail.values.insert(tail.values.end(), extension.values.begin(), extension.values.end());
  return tail;
}

// The planned ids a branch maps the given origins to, in ValueId order.
std::vector<MidValueId> mapped_ids(const std::map<ValueId, MidValueId>& values,
                                   const std::set<ValueId>& origins) {
  std::vector<MidValueId> ids;
  for (ValueId origin : origins)
    if (auto it = values.find(origin); it != values.end()) ids.push_back(it->second);
  return ids;
}

// The graph values a branch with an extension (or a segment made of one)
// maps, restricted to `future`: the values later operations read, the ids
// the walk keeps live, and the signature of the successor, all read without
// building it. The entries point into `extension`.
template <class Part>
std::map<ValueId, Mapped> successor_values(const Branch& parent, const Part& extension,
                                           const std::set<ValueId>& future) {
  const std::size_t first_new = parent.value_count;
  std::map<ValueId, Mapped> result;
  for (ValueId origin : future) {
    std::optional<Mapped> entry;
    for (const auto& [mapped_origin, id] : extension.mapped)
      if (mapped_origin == origin) entry = Mapped{id, nullptr, false};
    if (!entry) {
      auto it = parent.values.find(origin);
      if (it == parent.values.end()) continue;
      entry = it->second;
    }
    if (entry->id.index() >= first_new) {
      entry->value = &extension.values.at(entry->id.index() - first_new);
      entry->open = false;
    } else {
      for (const MidValue& decided : extension.retargeted)
        if (decided.id == entry->id) entry->value = &decided;
      if (std::find(extension.closed.begin(), extension.closed.end(), entry->id) !=
          extension.closed.end())
        entry->open = false;
    }
    ORVIK_ASSERT(entry->value != nullptr);
    result.emplace(origin, *entry);
  }
  return result;
}

// The ids a branch with an extension maps `future` to, in ValueId order: what
// its walk holds live to the end.
std::vector<MidValueId> live_ids(const Branch& parent, const Extension& extension,
                                 const std::set<ValueId>& future) {
  std::vector<MidValueId> ids;
  ids.reserve(future.size());
  for (ValueId origin : future) {
    const auto mapped = std::find_if(extension.mapped.begin(), extension.mapped.end(),
                                     [&](const auto& entry) { return entry.first == origin; });
    if (mapped != extension.mapped.end()) {
      ids.push_back(mapped->second);
    } else if (auto it = parent.values.find(origin); it != parent.values.end()) {
      ids.push_back(it->second.id);
    }
  }
  return ids;
}

Signature signature(const std::map<ValueId, Mapped>& values) {
  Signature result;
  result.reserve(values.size());
  for (const auto& [origin, mapped] : values)
    result.emplace_back(origin, mapped.value->tensor_type, mapped.open);
  return result;
}

// The retained successor: a new segment on its parent's history. Its mapped
// values point into the segment, which the branch keeps alive.
Branch extended(const Branch& parent, Extension&& extension, const std::set<ValueId>& future) {
  Branch branch;
  branch.value_count = parent.value_count + extension.values.size();
  branch.operation_count = parent.operation_count + extension.operations.size();
  branch.score = extension.score;
  branch.walk = std::move(extension.walk);
  auto segment = std::make_shared<Segment>(Segment{
      parent.history, parent.value_count, parent.operation_count, std::move(extension.values),
      std::move(extension.operations), std::move(extension.retargeted), std::move(extension.closed),
      std::move(extension.mapped)});
  branch.values = successor_values(parent, *segment, future);
  branch.history = std::move(segment);
  return branch;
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
  const MidValueId result =
      apply_plan(operation, output_shape, plan, inputs, cache, nullptr, costs, state, operations);
  values[operation.results.front()] = result;
  return result;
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
  const RegionStart start{state, values};

  std::vector<Branch> beam(1);
  beam.front().value_count = state.values.size();
  for (const auto& [origin, id] : values)
    beam.front().values.emplace(
        origin, Mapped{id, &state.values[id.index()], state.automatic_inputs.contains(id)});
  // Before the first operation everything initial is still needed.
  beam.front().walk = detail::walk_from_start(initial, {}, initial, state.values).history;
  ConversionEstimates conversions;

  for (std::size_t i = 0; i < source.size(); ++i) {
    const graph::Operation& operation = source[i];
    // The future values as far as the branches map them: in ValueId order,
    // as signatures and walks read them.
    const std::set<ValueId> future = needed.after(i);
    std::vector<Extension> expanded;
    std::optional<estimate::MemoryPeaks> least_bad;

    // Whether a successor's memory fits; remembers the least bad peaks of
    // those that do not.
    auto fits = [&](const MidOperation* last, const estimate::MemoryPeaks& peaks) {
      if (peaks.fits_ipu21()) return true;
      ORVIK_EVENT(log::Level::Trace, LOG_TARGET, "rejected planning branch for memory",
                  log::field("operation", operation.id.value),
                  log::field("standard", peaks.standard),
                  log::field("interleaved", peaks.interleaved), log::field("total", peaks.total),
                  log::field("contiguous_overflow", peaks.standard_contiguous_overflow),
                  log::field("plan", last == nullptr ? std::optional<OperatorPlan>()
                                                     : last->operator_plan));
      if (!least_bad || peak_key(peaks) < peak_key(*least_bad)) least_bad = peaks;
      return false;
    };
#ifndef NDEBUG
    // Debug builds check the shared walk against a whole one.
    auto check_walk = [&](const Branch& parent, const Extension& extension,
                          const estimate::MemoryPeaks& peaks) {
      const WrittenBranch whole = written_out(start, parent, &extension);
      const std::vector<MidValueId> live = mapped_ids(whole.values, future);
      ORVIK_ASSERT(peaks == estimate::region_peak_memory(initial, whole.operations, live,
                                                         whole.state.values));
    };
#endif

    if (const auto* repeat = operation.kind.get_if<graph::OperationKind::Repeat>()) {
      // A repeat is planned on the branch written out whole, then taken
      // back off it as an extension.
      for (std::size_t b = 0; b < beam.size(); ++b) {
        const Branch& parent = beam[b];
        WrittenBranch whole = written_out(start, parent);
        std::vector<MidValue> open;
        for (MidValueId id : whole.state.automatic_inputs)
          open.push_back(whole.state.values[id.index()]);
        ORVIK_CHECK(lower_repeat(operation, repeat->repeat, whole.values, graph, config, costs,
                                 whole.state, whole.operations));
        const auto added = std::span(whole.operations).subspan(parent.operation_count);
        detail::Walk walk = detail::walk_from_start(
            initial, whole.operations, mapped_ids(whole.values, future), whole.state.values);
        if (!fits(whole.operations.empty() ? nullptr : &whole.operations.back(), walk.peaks))
          continue;
        Extension extension;
        extension.parent = b;
        extension.score = sat_add(parent.score, sum_cycles(added));
        extension.walk = std::move(walk.history);
        extension.values.assign(std::make_move_iterator(whole.state.values.begin() +
                                                        std::ptrdiff_t(parent.value_count)),
                                std::make_move_iterator(whole.state.values.end()));
        extension.operations.assign(std::make_move_iterator(added.begin()),
                                    std::make_move_iterator(added.end()));
        for (const MidValue& before : open) {
          if (whole.state.automatic_inputs.contains(before.id)) continue;
          extension.closed.push_back(before.id);
          const MidValue& now = whole.state.values[before.id.index()];
          if (now != before) extension.retargeted.push_back(now);
        }
        for (ValueId result : operation.results)
          if (auto it = whole.values.find(result); it != whole.values.end())
            extension.mapped.emplace_back(result, it->second);
        expanded.push_back(std::move(extension));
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
        const Branch& branch = beam[b];
        std::vector<MidValueId> inputs;
        std::vector<Mapped> known;
        for (ValueId input : operation.inputs) {
          auto found = branch.values.find(input);
          if (found == branch.values.end())
            return std::unexpected(LoweringError::UnknownValue{input});
          inputs.push_back(found->second.id);
          known.push_back(found->second);
        }
        if (b == 0) {
          std::vector<TensorType> input_types;
          for (const Mapped& input : known) input_types.push_back(input.value->tensor_type);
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
          Scratch scratch(branch.value_count, known);
          if (!admissible(scratch, inputs, candidates[p])) continue;
          // The plan is applied next to the branch: only the successors
          // retained below become part of its history.
          const MidValueId result =
              apply_plan(operation, *output_shape, candidates[p], inputs, estimates[p],
                         &conversions, costs, scratch, scratch.operations);
          Extension extension;
          extension.parent = b;
          extension.score = sat_add(branch.score, sum_cycles(scratch.operations));
          extension.values = std::move(scratch.values);
          extension.operations = std::move(scratch.operations);
          for (const MidValue& decided : scratch.retargeted) extension.closed.push_back(decided.id);
          extension.retargeted = std::move(scratch.retargeted);
          extension.mapped.emplace_back(operation.results.front(), result);

          const std::vector<MidValueId> live = live_ids(branch, extension, future);
          detail::Walk walk = detail::walk_extension(
              branch.walk, initial, extension.operations, live, extension.values,
              branch.value_count, !extension.retargeted.empty(),
              [&](std::optional<std::size_t> from) {
                return tail_of(start, branch, extension, from);
              });
#ifndef NDEBUG
          check_walk(branch, extension, walk.peaks);
#endif
          if (!fits(&extension.operations.back(), walk.peaks)) continue;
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
    std::vector<Branch> next;
    next.reserve(width);
    for (Extension& successor : expanded) {
      if (next.size() == width) break;
      const Branch& parent = beam[successor.parent];
      if (retained_signatures.insert(signature(successor_values(parent, successor, future))).second)
        next.push_back(extended(parent, std::move(successor), future));
    }
    beam = std::move(next);
    ORVIK_EVENT(log::Level::Debug, LOG_TARGET, "retained planning beam",
                log::field("operation", operation.id.value), log::field("retained", beam.size()),
                log::field("best_cycles", beam.front().score));
  }

  WrittenBranch best = written_out(start, beam.front());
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

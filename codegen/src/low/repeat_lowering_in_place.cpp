#include <map>

#include "orvik/codegen/low/repeat_lowering.hpp"

namespace orvik::codegen::low {

namespace {

// Position of the first operation producing each value.
std::map<MidValueId, std::size_t> producers(std::span<const mid::MidOperation> operations) {
  std::map<MidValueId, std::size_t> found;
  for (std::size_t i = 0; i < operations.size(); ++i) {
    for (MidValueId result : operations[i].results) found.try_emplace(result, i);
  }
  return found;
}

// How many times each value is bound to the repeat: as a carried or
// invariant input, or as a sequence value it reads.
std::map<MidValueId, std::size_t> bindings(const mid::MidOperation& operation,
                                           const mid::MidRepeat& repeat) {
  std::map<MidValueId, std::size_t> bound;
  for (MidValueId input : operation.inputs) ++bound[input];
  for (const std::vector<MidValueId>& sequence : repeat.iterated_inputs) {
    for (std::size_t k = 0; k < repeat.count && k < sequence.size(); ++k) ++bound[sequence[k]];
  }
  return bound;
}

}  // namespace

RegionReads::RegionReads(std::span<const mid::MidOperation> operations,
                         std::span<const MidValueId> outputs)
    : outputs_(outputs.begin(), outputs.end()) {
  for (std::size_t i = 0; i < operations.size(); ++i)
    for_each_read(operations[i], [&](MidValueId value) { last_read_[value] = i; });
}

std::optional<std::size_t> RegionReads::last_read(MidValueId value) const {
  auto found = last_read_.find(value);
  if (found == last_read_.end()) return std::nullopt;
  return found->second;
}

bool RegionReads::needed_after(MidValueId value, std::size_t position) const {
  if (outputs_.contains(value)) return true;
  const std::optional<std::size_t> last = last_read(value);
  return last && *last > position;
}

bool value_can_alias(MidValueId value, MidValueId target,
                     std::span<const mid::MidOperation> operations) {
  // A search over the aliasing edges (a result to the inputs it may
  // overwrite), each value explored once: chains whose operations read one
  // value twice would otherwise be walked once per path.
  const std::map<MidValueId, std::size_t> producer = producers(operations);
  std::set<MidValueId> explored;
  std::vector<MidValueId> pending{value};
  while (!pending.empty()) {
    const MidValueId current = pending.back();
    pending.pop_back();
    if (current == target) return true;
    if (!explored.insert(current).second) continue;
    auto found = producer.find(current);
    if (found == producer.end()) continue;
    const mid::MidOperation& operation = operations[found->second];
    // Conversions and nested repeats always write fresh storage.
    if (!operation.operator_plan) continue;
    const mid::OutputAliasing& aliasing = operation.operator_plan->requirements.output_aliasing;
    std::vector<std::uint16_t> positions;
    if (const auto* may = aliasing.get_if<mid::OutputAliasing::MayAliasInputs>())
      positions = may->indices;
    else if (const auto* must = aliasing.get_if<mid::OutputAliasing::MustAliasInput>())
      positions = {must->index};
    // Pushed in reverse so that the first listed input is explored first.
    for (auto p = positions.rbegin(); p != positions.rend(); ++p) {
      if (*p < operation.inputs.size()) pending.push_back(operation.inputs[*p]);
    }
  }
  return false;
}

std::expected<void, LowLoweringError> check_in_place(const mid::MidOperation& operation,
                                                     const mid::MidRepeat& repeat,
                                                     const RegionReads& region,
                                                     std::size_t position) {
  const mid::MidRegion& body = repeat.body;
  const std::map<MidValueId, std::size_t> bound = bindings(operation, repeat);
  const std::map<MidValueId, std::size_t> producer = producers(body.operations);
  const RegionReads body_reads(body.operations, {});
  std::set<MidValueId> yielded;
  for (std::size_t i = 0; i < repeat.carried_inputs; ++i) {
    const LowLoweringError refused = LowLoweringError::RepeatRequiresInPlace{i};
    const MidValueId input = operation.inputs[i];
    // The loop overwrites the input: nothing else may still read it, and
    // it may not stand for two bindings at once.
    if (bound.at(input) > 1 || region.needed_after(input, position))
      return std::unexpected(refused);
    // One yielded shard cannot share the memory of two arguments.
    if (!yielded.insert(body.yields[i]).second) return std::unexpected(refused);
    if (!value_can_alias(body.yields[i], body.arguments[i], body.operations))
      return std::unexpected(refused);
    // Once the yield is written over the argument, the argument's old
    // contents are gone.
    if (auto made = producer.find(body.yields[i]); made != producer.end()) {
      const std::optional<std::size_t> last = body_reads.last_read(body.arguments[i]);
      if (last && *last > made->second) return std::unexpected(refused);
    }
  }
  return {};
}

}  // namespace orvik::codegen::low

/*
 * Turns a planner's lowering error into a readable message that names operations, values and
 * operands by the graph file's names. explain_planning_failure answers errors that name no
 * operation at once. For the others it locates the operation and builds a Subject (file, operation
 * and shape map), which the no-candidate, memory and batching explanations share. For a missing
 * candidate it asks the planner to judge every configured candidate, groups the rejections whose
 * wording is identical and names a few candidates per reason. For a memory failure it sets the
 * peaks against the tile capacities and scales tiles, rows and columns by how far the worse
 * capacity test is exceeded.
 */
#include <algorithm>
#include <cmath>
#include <map>
#include <sstream>
#include <vector>

#include "orvik/support/arith.hpp"
#include "plan_report.hpp"

namespace orvik::tool {
namespace {

namespace graph = codegen::graph;
namespace mid = codegen::mid;
namespace estimate = codegen::estimate;
using Rejection = mid::CandidateRejection;

// The tile count of the largest IPU21 card the tool plans for.
constexpr std::uint16_t MAXIMUM_TILES = 1472;
// How many candidates a reason lists by name before it only counts them.
constexpr std::size_t LISTED_CANDIDATES = 4;

// Every kind other than the four tested here reads as "repeat".
std::string kind_text(const graph::OperationKind& kind) {
  if (kind.is<graph::OperationKind::Gemm>()) return "GEMM";
  if (kind.is<graph::OperationKind::Gelu>()) return "GELU";
  if (kind.is<graph::OperationKind::Add>()) return "add";
  if (kind.is<graph::OperationKind::FlashAttention>()) return "flash attention";
  return "repeat";
}

// The role of operand `index` of an operation of this kind.
std::string role(const graph::OperationKind& kind, std::size_t index) {
  // These arrays are indexed only after the bounds tests below; a GEMM or add operand 2, or a GELU
  // operand 1, falls through to a numbered name such as "operand 2".
  static const char* const BINARY[] = {"left operand", "right operand"};
  static const char* const ATTENTION[] = {"query", "key", "value"};
  if (kind.is<graph::OperationKind::Gemm>() && index < 2) return BINARY[index];
  if (kind.is<graph::OperationKind::Add>() && index < 2) return BINARY[index];
  if (kind.is<graph::OperationKind::FlashAttention>() && index < 3) return ATTENTION[index];
  if (kind.is<graph::OperationKind::Gelu>() && index == 0) return "operand";
  return "operand " + std::to_string(index);
}

// One operation of the graph with what messages say about it.
struct Subject {
  // Holds references only: a Subject is valid while the GraphFile and the located operation and
  // shape map it was built from stay alive, which holds within one explain_planning_failure call.
  const GraphFile& file;
  const graph::Operation& operation;
  // Shapes by value id; a value absent from the map simply gets no shape in the messages.
  const std::map<graph::ValueId, graph::TensorShape>& shapes;

  std::string name() const { return file.names.operation(operation.id); }

  // Returns nullopt for a value with no known shape, so messages drop the shape instead of
  // failing.
  std::optional<graph::TensorShape> shape(graph::ValueId value) const {
    const auto it = shapes.find(value);
    if (it == shapes.end()) return std::nullopt;
    return it->second;
  }

  // Only the first result is used; nullopt when the operation has no results or that result has no
  // known shape.
  std::optional<graph::TensorShape> result_shape() const {
    if (operation.results.empty()) return std::nullopt;
    return shape(operation.results.front());
  }

  // "the left operand x [512, 64]", "the result h [512, 64]".
  std::string operand(const mid::MemoryOperand& memory_operand) const {
    // value stays empty when the input index is past the operation's inputs or there is no result;
    // then only the role is returned, such as "the operand 3".
    std::optional<graph::ValueId> value;
    std::string text;
    if (const auto* input = memory_operand.get_if<mid::MemoryOperand::Input>()) {
      text = "the " + role(operation.kind, input->index);
      if (input->index < operation.inputs.size()) value = operation.inputs[input->index];
    } else {
      text = "the result";
      if (!operation.results.empty()) value = operation.results.front();
    }
    if (!value) return text;
    text += " " + file.names.value(*value);
    if (auto found = shape(*value)) text += " " + shape_text(*found);
    return text;
  }
};

// Builds, for example, "GEMM F16 on 64 tiles, result F16, rows split 8 ways". Axes count from the
// end: index 1 is the last axis (columns) and 2 the one before (rows); axes given any other way
// read "an axis". Axes with one partition or fewer are left out.
std::string candidate_text(const mid::OperatorCandidate& candidate) {
  const auto& output = candidate.output.format;
  std::string text = operator_text(candidate.operator_) + " on " +
                     std::to_string(output.layout.tiling.tile_count) + " tiles, result " +
                     precision_text(output.precision);
  for (const mid::AxisTiling& axis : output.layout.tiling.axes) {
    if (axis.partitions <= 1) continue;
    const auto* from_end = axis.axis.get_if<mid::TensorAxis::FromEnd>();
    const std::string name = from_end == nullptr    ? "an axis"
                             : from_end->index == 1 ? "columns"
                             : from_end->index == 2 ? "rows"
                                                    : "axis -" + std::to_string(from_end->index);
    text += ", " + name + " split " + std::to_string(axis.partitions) + " ways";
  }
  // Only two-input GEMM candidates describe their weights, input 1: an AMP RightK64 order reads
  // "in 64-deep panels" first; otherwise rows (FromEnd 2) split more than once read "streamed",
  // else "resident". Every memory class but the interleaved one reads "standard".
  if (candidate.inputs.size() == 2 && candidate.operator_.is<mid::MidOperator::Gemm>()) {
    const auto& right = candidate.inputs[1].format.layout;
    const auto* amp = right.order.get_if<mid::ElementOrder::Amp>();
    const bool streamed = std::any_of(
        right.tiling.axes.begin(), right.tiling.axes.end(), [](const mid::AxisTiling& axis) {
          return axis.axis == mid::TensorAxis::FromEnd{2} && axis.partitions > 1;
        });
    text +=
        std::string(", weights ") +
        (amp != nullptr && amp->order == mid::AmpOrder::RightK64 ? "in 64-deep panels"
         : streamed                                              ? "streamed"
                                                                 : "resident") +
        " in " +
        (right.memory_class == mid::MemoryClass::Ipu21Interleaved ? "interleaved" : "standard") +
        " memory";
  }
  return text;
}

// "2 candidates: GEMM ...; GEMM ...", naming the first few.
std::string candidate_list(const std::vector<std::size_t>& candidates,
                           const mid::PipelineConfig& config) {
  // Counts use grouped digits; exactly one candidate takes the singular word.
  std::string text =
      grouped(candidates.size()) + (candidates.size() == 1 ? " candidate:" : " candidates:");
  // Indices point into config.operator_candidates and must be valid there. With 6 candidates the
  // first 4 are named, then "; and 2 more".
  for (std::size_t i = 0; i < std::min(candidates.size(), LISTED_CANDIDATES); ++i)
    text += (i == 0 ? " " : "; ") + candidate_text(config.operator_candidates[candidates[i]]);
  if (candidates.size() > LISTED_CANDIDATES)
    text += "; and " + grouped(candidates.size() - LISTED_CANDIDATES) + " more";
  return text;
}

// Used for the OtherOptions rejection. A GEMM with both operands transposed names only the left. A
// causal attention reads as such; any other attention is reported as having an explicit scale.
std::string options_text(const Subject& subject) {
  const auto& kind = subject.operation.kind;
  if (const auto* gemm = kind.get_if<graph::OperationKind::Gemm>()) {
    if (gemm->options.transpose_left || gemm->options.transpose_right)
      return std::string(
                 "transposed operand not supported: the candidates multiply untransposed "
                 "operands, and this GEMM transposes its ") +
             (gemm->options.transpose_left ? "left" : "right") +
             " operand (transpose it in the graph's data instead)";
  }
  if (const auto* attention = kind.get_if<graph::OperationKind::FlashAttention>()) {
    if (attention->options.causal) return "causal attention is not supported by the candidates";
    return "an explicit attention scale is not supported by the candidates";
  }
  return "the candidates take other options";
}

// IndivisibleAxis and AxisOutOfRange get worded messages with the "shape not divisible" and "rank
// too low" prefixes; any other layout error falls back to to_text.
std::string layout_error_text(const Subject& subject, const mid::MemoryOperand& operand,
                              const mid::LayoutError& error) {
  const std::string who = subject.operand(operand);
  if (const auto* indivisible = error.get_if<mid::LayoutError::IndivisibleAxis>())
    return "shape not divisible: axis " + std::to_string(indivisible->axis) + " of " + who +
           " has extent " + std::to_string(indivisible->extent) +
           ", not a multiple of the layout's blocks of " + std::to_string(indivisible->block_size);
  if (const auto* range = error.get_if<mid::LayoutError::AxisOutOfRange>())
    return "rank too low: " + who + " has rank " + std::to_string(range->rank) +
           ", and the layout splits an axis it does not have";
  return "the required layout cannot hold " + who + ": " + to_text(error);
}

// Why the result has an empty shard: the first tiled axis with fewer blocks
// than parts.
std::string empty_shard_text(const Subject& subject, const mid::OperatorCandidate& candidate) {
  // Walks the result's tiled axes against the result shape. resolve maps each axis to an index for
  // that rank, and axes it cannot place are skipped.
  const auto& layout = candidate.output.format.layout;
  const auto shape = subject.result_shape();
  if (shape) {
    for (const mid::AxisTiling& axis : layout.tiling.axes) {
      const auto index = axis.axis.resolve(shape->rank());
      if (!index) continue;
      // Blocks round up: 100 rows in blocks of 16 give 7 blocks, and with 8 partitions 7 < 8, so
      // the message reads "7 blocks of 16 rows for 8 tiles".
      const std::uint64_t blocks = ceil_div(shape->extents[*index], axis.block_size);
      if (blocks >= axis.partitions) continue;
      const std::size_t rank = shape->rank();
      // Index rank - 2 is rows and rank - 1 is columns; any earlier axis is named by its index.
      const std::string along = *index + 2 == rank ? "rows"
                                : *index + 1 == rank
                                    ? "columns"
                                    : "entries along axis " + std::to_string(*index);
      return "tile count: " + subject.operand(mid::MemoryOperand::Output{}) + " has " +
             grouped(blocks) + " " +
             (axis.block_size > 1 ? "blocks of " + std::to_string(axis.block_size) + " " : "") +
             along + " for " + std::to_string(axis.partitions) +
             " tiles, so some tiles would get no part of it (fewer tiles, or more rows)";
    }
  }
  // Reached when the result shape is unknown or no tiled axis has fewer blocks than parts; only
  // the tile count can then be named.
  return "tile count: some of the " + std::to_string(layout.tiling.tile_count) +
         " tiles would get no part of " + subject.operand(mid::MemoryOperand::Output{});
}

// One sentence per rejection. explain_no_candidate compares these texts for equality, so identical
// wording merges candidates under one reason. OtherOperator is counted before this is called and
// would land on the last line.
std::string rejection_text(const Subject& subject, const mid::OperatorCandidate& candidate,
                           const Rejection& rejection) {
  if (rejection.is<Rejection::OtherOptions>()) return options_text(subject);
  if (const auto* count = rejection.get_if<Rejection::InputCount>())
    return "it takes " + std::to_string(count->required) + " operands, the operation has " +
           std::to_string(count->given);
  if (const auto* alignment = rejection.get_if<Rejection::Alignment>())
    return "its alignment of " + std::to_string(alignment->alignment) + " bytes for " +
           subject.operand(alignment->operand) + " is not a power of two";
  if (const auto* layout = rejection.get_if<Rejection::UnusableLayout>())
    return layout_error_text(subject, layout->operand, layout->error);
  // The result shape is appended when known; otherwise the text keeps an extra space before the
  // parenthesis.
  if (rejection.is<Rejection::NoAliasableInput>())
    return "it writes the result over an input, and no input has the result's shape " +
           (subject.result_shape() ? shape_text(*subject.result_shape()) : std::string()) +
           " (both operands broadcast)";
  if (rejection.is<Rejection::MalformedMemoryRelation>())
    return "its memory relations name operands the operation does not have";
  if (rejection.is<Rejection::DispatchMismatch>()) return "its kernels do not run this operator";
  if (const auto* groups = rejection.get_if<Rejection::TileGroups>())
    return subject.operand(groups->operand) + " would live on " +
           std::to_string(groups->tile_count) + " tiles and the result on " +
           std::to_string(groups->output_tile_count);
  if (rejection.is<Rejection::EmptyOutputShard>()) return empty_shard_text(subject, candidate);
  if (rejection.is<Rejection::TransposedOperand>())
    return "transposed operand not supported by the matrix-multiply kernels";
  if (const auto* order = rejection.get_if<Rejection::GemmOrder>())
    return subject.operand(order->operand) + " is not in an order the matrix-multiply kernels use";
  if (const auto* blocking = rejection.get_if<Rejection::Blocking>())
    return subject.operand(blocking->operand) + " cannot be cut into the kernel's blocks";
  // Shows the output's layout when the uneven operand is the result, otherwise the layout of the
  // named input; .at throws if that index is past the candidate's inputs.
  if (const auto* uneven = rejection.get_if<Rejection::UnevenShards>())
    return "shape not divisible: " + subject.operand(uneven->operand) +
           " does not split evenly over the grid (" +
           layout_text(
               uneven->operand.is<mid::MemoryOperand::Output>()
                   ? candidate.output.format.layout
                   : candidate.inputs
                         .at(std::get<mid::MemoryOperand::Input>(uneven->operand.variant).index)
                         .format.layout) +
           ")";
  if (const auto* multiple = rejection.get_if<Rejection::BlockMultiple>())
    return "shape not divisible: the last extent of " + subject.operand(multiple->operand) +
           ", padded to " + std::to_string(multiple->extent) + ", is not a multiple of the " +
           std::to_string(multiple->block) + "-element kernel block";
  return "it implements another operation";
}

// If the planner gives no per-candidate explanation, the message is only its first sentence.
std::string explain_no_candidate(const Subject& subject, const mid::PipelineConfig& config) {
  std::ostringstream message;
  message << "no candidate can run " << subject.name() << ".";
  const auto explained = mid::explain_candidates(subject.file.graph, subject.operation.id, config);
  if (!explained) return message.str();

  // Reasons in order of first occurrence, each with its candidates.
  std::vector<std::pair<std::string, std::vector<std::size_t>>> reasons;
  std::vector<std::size_t> usable;
  std::size_t other_operators = 0;
  // Each entry is either usable (no rejection), another operator (only counted) or filed under its
  // reason text; the linear search keeps reasons in order of first occurrence.
  for (const mid::CandidateExplanation& entry : *explained) {
    if (!entry.rejection) {
      usable.push_back(entry.candidate);
      continue;
    }
    if (entry.rejection->is<Rejection::OtherOperator>()) {
      ++other_operators;
      continue;
    }
    const std::string reason =
        rejection_text(subject, config.operator_candidates[entry.candidate], *entry.rejection);
    auto found = std::find_if(reasons.begin(), reasons.end(),
                              [&](const auto& item) { return item.first == reason; });
    if (found == reasons.end()) {
      reasons.emplace_back(reason, std::vector<std::size_t>{});
      found = std::prev(reasons.end());
    }
    found->second.push_back(entry.candidate);
  }
  // Usable and rejected candidates of this kind together: with 10 candidates of which 7 are for
  // other operators, it reads "3 implement GEMM operations".
  const std::size_t same_kind = explained->size() - other_operators;
  message << " Of the " << grouped(explained->size())
          << (explained->size() == 1 ? " candidate" : " candidates") << " of the configuration, "
          << grouped(same_kind) << (same_kind == 1 ? " implements " : " implement ")
          << kind_text(subject.operation.kind) << " operations";
  // With no candidate of this kind there are no reasons to list.
  if (same_kind == 0) {
    message << ": add a candidate for it to the configuration.";
    return message.str();
  }
  message << ":";
  for (const auto& [reason, candidates] : reasons) {
    message << "\n  - " << reason << " (" << candidate_list(candidates, config) << ")";
  }
  // Candidates that nothing rejected still failed to plan, and the message puts that down to the
  // layouts in which the operands arrive.
  if (!usable.empty()) {
    message << "\n  - usable, but refused where the operands are: their operands must already "
               "be in exactly the candidate's layouts, or in an order only the host writes, and "
               "the operands of "
            << subject.name() << " come in other layouts (" << candidate_list(usable, config)
            << ")";
  }
  return message.str();
}

// The bytes of the operation's operands and result, each counted once, at
// the narrowest precision the configuration's candidates for it offer.
std::optional<std::uint64_t> operation_bytes(const Subject& subject,
                                             const mid::PipelineConfig& config) {
  // The smallest output element size among candidates for this kind: candidates with F16 and F32
  // results give 2 bytes. Zero means no candidate matched, and the estimate is given up.
  std::uint32_t element_bytes = 0;
  for (const mid::OperatorCandidate& candidate : config.operator_candidates) {
    if (!mid::operator_matches(subject.operation.kind, candidate.operator_)) continue;
    const std::uint32_t bytes = candidate.output.format.precision.bytes();
    element_bytes = element_bytes == 0 ? bytes : std::min(element_bytes, bytes);
  }
  if (element_bytes == 0) return std::nullopt;
  // Inputs and results merged, sorted and deduplicated, so a value used twice, such as x as both
  // operands of an add, is counted once.
  std::vector<graph::ValueId> values = subject.operation.inputs;
  values.insert(values.end(), subject.operation.results.begin(), subject.operation.results.end());
  std::sort(values.begin(), values.end());
  values.erase(std::unique(values.begin(), values.end()), values.end());
  std::uint64_t total = 0;
  for (graph::ValueId value : values) {
    const auto shape = subject.shape(value);
    // One unknown shape makes the whole total unknown.
    if (!shape) return std::nullopt;
    std::uint64_t elements = 1;
    // Saturating arithmetic keeps a huge shape from wrapping; a saturated total prints as "too
    // much to estimate".
    for (std::uint32_t extent : shape->extents) elements = sat_mul(elements, extent);
    total = sat_add(total, sat_mul(elements, element_bytes));
  }
  return total;
}

std::string explain_memory(const Subject& subject,
                           const mid::LoweringError::InsufficientMemory& peaks,
                           const mid::PipelineConfig& config) {
  using estimate::IPU21_DATA_CAPACITY;
  using estimate::IPU21_INTERLEAVED_CAPACITY;
  std::ostringstream message;
  message << subject.name() << " does not fit the memory of a tile on " << config.tile_count
          << " tiles. The least bad plan needs per tile:\n";
  message << "  standard      " << bytes_text(peaks.standard) << ", "
          << percent(peaks.standard, IPU21_DATA_CAPACITY) << " of the tile's "
          << kib(IPU21_DATA_CAPACITY) << "\n";
  message << "  interleaved   " << bytes_text(peaks.interleaved) << ", "
          << percent(peaks.interleaved, IPU21_INTERLEAVED_CAPACITY) << " of the "
          << kib(IPU21_INTERLEAVED_CAPACITY) << " interleaved region\n";
  message << "  together      " << bytes_text(peaks.total) << ", "
          << percent(peaks.total, IPU21_DATA_CAPACITY) << " of the tile's "
          << kib(IPU21_DATA_CAPACITY);
  // Printed only when the largest standard allocation overflows the largest free contiguous block.
  if (peaks.standard_contiguous_overflow > 0)
    message << "\n  and its largest standard allocation is "
            << bytes_text(peaks.standard_contiguous_overflow)
            << " larger than the largest contiguous block left free";

  // How far the data per tile must shrink: the worst of the two capacity
  // tests.
  const double over = std::max(
      static_cast<double>(peaks.total) / static_cast<double>(IPU21_DATA_CAPACITY),
      static_cast<double>(peaks.interleaved) / static_cast<double>(IPU21_INTERLEAVED_CAPACITY));
  // Capacity divided by demand: a total of 1.5 times the tile's data capacity gives over 1.5 and
  // percent(100, 150), "66.7%".
  message << "\nWhat would fit: about " << percent(100, static_cast<std::uint64_t>(over * 100))
          << " of the data per tile, or less:";
  const auto bytes = operation_bytes(subject, config);
  // More tiles are suggested only below the largest card's count. The even-split estimate is
  // ceil(tiles × over): 64 tiles at over 1.5 need 96. The 1e9 bound keeps the product in range
  // before the cast.
  if (config.tile_count < MAXIMUM_TILES) {
    message << "\n  - more tiles: planned for " << config.tile_count << " tiles, a C600 has "
            << MAXIMUM_TILES << " (--tiles " << MAXIMUM_TILES << ")";
    if (over < 1e9) {
      const auto needed = static_cast<std::uint64_t>(std::ceil(config.tile_count * over));
      message << "; at least " << grouped(needed) << " tiles if the data divided evenly";
    }
  }
  if (bytes) {
    // The operands and result spread over the most tiles, rounded up; if that share already
    // exceeds a tile's data capacity, adding tiles alone cannot help.
    const std::uint64_t share = ceil_div(*bytes, MAXIMUM_TILES);
    message << "\n  - the operands and result of " << subject.name() << " hold "
            << bytes_text(*bytes) << " in all; split evenly over " << MAXIMUM_TILES
            << " tiles that is " << bytes_text(share) << " per tile, "
            << percent(share, IPU21_DATA_CAPACITY) << " of a tile"
            << (share > IPU21_DATA_CAPACITY ? ": more tiles alone cannot fit it" : "");
  }
  const auto shape = subject.result_shape();
  // Only for results of rank 2 or more that really are over capacity. Rows are the second-to-last
  // extent and columns the last.
  if (shape && shape->rank() >= 2 && over > 1) {
    const std::uint32_t rows = shape->extents[shape->rank() - 2];
    const std::uint32_t columns = shape->extents.back();
    const auto scaled = [&](std::uint32_t extent, const char* what) {
      // Truncating division: 512 rows at over 1.5 give about 341; zero means over exceeds the
      // extent, so shrinking that dimension alone cannot fit it.
      const auto fitting = static_cast<std::uint64_t>(extent / over);
      return "the result has " + grouped(extent) + " " + what + "; " +
             (fitting == 0 ? "fewer alone cannot fit it"
                           : "about " + grouped(fitting) + " or fewer");
    };
    message << "\n  - fewer rows: " << scaled(rows, "rows");
    message << "\n  - a narrower layer: " << scaled(columns, "columns");
    message << "\n  (rows and columns scaled by the same factor as the data per tile; weights "
               "that every tile holds whole shrink only with narrower layers)";
  }
  return message.str();
}

// Input 1 is named as the weight matrix whose batch extents are not all 1.
std::string explain_batching(const Subject& subject) {
  std::string text = subject.name() + ": per-batch weights are not supported: " +
                     subject.operand(mid::MemoryOperand::Input{1}) +
                     " has batch extents other than 1. Give it batch extents of 1 (one weight "
                     "matrix for every batch entry) or split the batch into separate GEMMs";
  return text;
}

// Linear search by id; a sequence the graph lacks is named by its index instead of a quoted name.
std::string sequence_name(const graph::ComputeGraph& graph, graph::ValueSequenceId id) {
  for (const graph::ValueSequence& sequence : graph.sequences())
    if (sequence.id == id) return "\"" + sequence.name + "\"";
  return "number " + std::to_string(id.index());
}

}  // namespace

std::string explain_planning_failure(const mid::LoweringError& error, const GraphFile& file,
                                     const mid::PipelineConfig& config) {
  using Error = mid::LoweringError;
  // locate_operation can fail; subject then returns nullopt, and the caller falls back to a
  // generic message.
  const auto subject = [&](graph::OperationId id) -> std::optional<Subject> {
    const auto located = mid::locate_operation(file.graph, id);
    if (!located) return std::nullopt;
    return Subject{file, *located->operation, *located->shapes};
  };
  // Errors that name no operation are answered first, each in one sentence.
  if (error.is<Error::EmptyTileGroup>())
    return "planning failed: there are no tiles to plan for; give --tiles 1 or more";
  if (const auto* missing = error.get_if<Error::MissingInputType>())
    return "planning failed: the input " + file.names.value(missing->value) +
           " has no precision or format; give it one in the graph file's inputs";
  if (const auto* missing = error.get_if<Error::MissingShape>())
    return "planning failed: the value " + file.names.value(missing->value) + " has no shape";
  if (const auto* unknown = error.get_if<Error::UnknownValue>())
    return "planning failed: " + file.names.value(unknown->value) +
           " is used before it is computed";
  if (const auto* unknown = error.get_if<Error::UnknownSequence>())
    return "planning failed: a repeat iterates over the sequence " +
           sequence_name(file.graph, unknown->sequence) + ", which the graph does not have";
  if (const auto* unknown = error.get_if<Error::UnknownMidValue>())
    return "planning failed: the planner lost track of planned value " +
           std::to_string(unknown->value.index()) + "; this is a fault of orvik";

  // The remaining errors name an operation.
  graph::OperationId id;
  // Each of the four errors that name an operation supplies its id here.
  if (const auto* none = error.get_if<Error::NoCandidate>()) id = none->operation;
  if (const auto* memory = error.get_if<Error::InsufficientMemory>()) id = memory->operation;
  if (const auto* batching = error.get_if<Error::UnsupportedGemmBatching>())
    id = batching->operation;
  if (const auto* repeat = error.get_if<Error::MalformedRepeat>()) id = repeat->operation;
  const auto found = subject(id);
  // An operation that cannot be located gets its name and the error's to_text form.
  if (!found) return "planning failed for " + file.names.operation(id) + ": " + to_text(error);

  if (error.is<Error::NoCandidate>())
    return "planning failed: " + explain_no_candidate(*found, config);
  if (const auto* memory = error.get_if<Error::InsufficientMemory>())
    return "planning failed: " + explain_memory(*found, *memory, config);
  if (error.is<Error::UnsupportedGemmBatching>())
    return "planning failed: " + explain_batching(*found);
  // The only error left to reach this point is MalformedRepeat.
  return "planning failed: " + found->name() +
         ": the repeat's inputs, body arguments, yields and results do not correspond, or it "
         "iterates over an empty sequence";
}

}  // namespace orvik::tool

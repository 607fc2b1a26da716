/*
 * Renders a planned mid-level graph as text. Small helpers turn orders, axes, precisions, layouts,
 * kernels and dispatches into phrases. The anonymous Listing walks the operations, descending into
 * repeat bodies and scaling cycles by the enclosing iteration counts. print_plan writes a header,
 * every top-level operation and then the totals. Figures pass through grouped, kib, bytes_text and
 * percent, which print a phrase instead of a number when a value equals SATURATED.
 */
#include "plan_report.hpp"

#include <cstdio>

#include "orvik/support/arith.hpp"

namespace orvik::tool {
namespace {

namespace mid = codegen::mid;
namespace estimate = codegen::estimate;

// Any order that is not AMP reads as row-major; the return after the switch catches an enumerator
// value outside the listed cases.
std::string order_text(const mid::ElementOrder& order) {
  const auto* amp = order.get_if<mid::ElementOrder::Amp>();
  if (amp == nullptr) return "row-major";
  switch (amp->order) {
    case mid::AmpOrder::Left: return "AMP left";
    case mid::AmpOrder::Right: return "AMP right";
    case mid::AmpOrder::RightK64: return "AMP right in 64-deep panels";
    case mid::AmpOrder::Output: return "AMP output";
  }
  return "unknown order";
}

// Only the last two axes get names; a FromEnd index of 3 prints "axis -3", and a FromStart index
// of 0 prints "axis 0".
std::string axis_text(const mid::TensorAxis& axis) {
  if (const auto* from_end = axis.get_if<mid::TensorAxis::FromEnd>()) {
    if (from_end->index == 1) return "columns";
    if (from_end->index == 2) return "rows";
    return "axis -" + std::to_string(from_end->index);
  }
  return "axis " + std::to_string(std::get<mid::TensorAxis::FromStart>(axis.variant).index);
}

std::string class_text(mid::MemoryClass memory_class) {
  return memory_class == mid::MemoryClass::Ipu21Interleaved ? "interleaved memory"
                                                            : "standard memory";
}

// Kinds are tested in order, and anything not matched earlier is reported as "rearrange".
std::string kernel_text(const mid::TileKernelSpec& kernel) {
  if (kernel.is<mid::TileKernelSpec::Gelu>()) return "GELU";
  if (kernel.is<mid::TileKernelSpec::Add>()) return "add";
  if (kernel.is<mid::TileKernelSpec::FlashAttention>()) return "flash attention";
  if (const auto* gemm = kernel.get_if<mid::TileKernelSpec::Gemm>())
    return "GEMM " + precision_text(gemm->multiply);
  if (const auto* cast = kernel.get_if<mid::TileKernelSpec::Cast>())
    return "cast " + precision_text(cast->from) + " to " + precision_text(cast->to);
  return "rearrange";
}

// Inner block 64 and output column block 128 print "blocked GEMM, 64 inner x 128 output columns
// per kernel run"; any other dispatch must be pointwise, or std::get throws
// std::bad_variant_access.
std::string dispatch_text(const mid::OperatorDispatch& dispatch) {
  if (const auto* blocked = dispatch.get_if<mid::OperatorDispatch::BlockedGemm>()) {
    return "blocked GEMM, " + std::to_string(blocked->inner_block) + " inner x " +
           std::to_string(blocked->output_column_block) + " output columns per kernel run";
  }
  const auto& pointwise = std::get<mid::OperatorDispatch::Pointwise>(dispatch.variant);
  return "pointwise " + kernel_text(pointwise.kernel) + " kernel, " +
         (pointwise.input_mapping == mid::PointwiseInputMapping::TileLocal
              ? "each tile reads its own input shards"
              : "inputs broadcast onto each output shard");
}

// Holds references to the plan, the file and the stream, so it must not outlive the print_plan
// call that builds it.
struct Listing {
  const mid::MidGraph& planned;
  const GraphFile& file;
  std::ostream& out;

  // Values are looked up by index in planned.values (at throws on a bad id) and named after the
  // graph value they came from.
  std::string value_text(mid::MidValueId id) const {
    const mid::MidValue& value = planned.values.at(id.index());
    return file.names.value(value.origin) + " " + shape_text(value.tensor_type.shape) + ": " +
           format_text(value.tensor_type.format);
  }

  // Operations with no source graph operation are attributed to "the program"; casts and
  // rearranges name only their first input.
  std::string title(const mid::MidOperation& operation) const {
    const std::string source =
        operation.source ? file.names.operation(*operation.source) : std::string("the program");
    const std::string input =
        operation.inputs.empty()
            ? std::string()
            : file.names.value(planned.values.at(operation.inputs.front().index()).origin);
    if (const auto* cast = operation.kind.get_if<mid::MidOperationKind::CastPrecision>())
      return "cast " + input + " from " + precision_text(cast->from) + " to " +
             precision_text(cast->to) + ", for " + source;
    if (operation.kind.is<mid::MidOperationKind::Rearrange>())
      return "rearrange " + input + ", for " + source;
    if (const auto* repeat = operation.kind.get_if<mid::MidOperationKind::Repeat>())
      return source + ", " + grouped(repeat->repeat.count) + " iterations";
    return source;
  }

  // times is the product of the iteration counts of all enclosing repeats (1 at top level); each
  // nesting level indents two more spaces.
  void print(const mid::MidOperation& operation, std::uint64_t times, const std::string& indent) {
    const std::string pad = indent + "  ";
    out << indent << title(operation) << '\n';
    if (operation.operator_plan) {
      out << pad << "operator     " << operator_text(operation.operator_plan->operator_) << '\n';
      out << pad << "dispatch     " << dispatch_text(operation.operator_plan->dispatch) << '\n';
    } else if (operation.conversion_plan) {
      out << pad << "kernel       " << kernel_text(operation.conversion_plan->kernel) << ", "
          << (operation.conversion_plan->dispatch == mid::ConversionDispatch::Local
                  ? "on each tile's own shard"
                  : "moving shard intersections between tiles")
          << '\n';
    }
    // Repeats skip inputs, results and tiles; their body operations are listed below them instead.
    if (!operation.kind.is<mid::MidOperationKind::Repeat>()) {
      for (std::size_t i = 0; i < operation.inputs.size(); ++i)
        out << pad << (i == 0 ? "inputs       " : "             ")
            << value_text(operation.inputs[i]) << '\n';
      for (mid::MidValueId result : operation.results)
        out << pad << "result       " << value_text(result) << '\n';
      // The tile count shown comes from the first result's tiling only.
      if (!operation.results.empty()) {
        const auto& tiling =
            planned.values.at(operation.results.front().index()).tensor_type.format.layout.tiling;
        out << pad << "tiles        " << tiling.tile_count << '\n';
      }
    }
    // For example, 2,000 cycles inside a repeat of 12 prints "2,000 per iteration, 24,000 in all",
    // and the share is taken against the whole plan's cycles.
    const std::uint64_t cycles = sat_mul(operation.estimated_cycles, times);
    out << pad << "cycles       " << grouped(operation.estimated_cycles)
        << (times > 1 ? " per iteration, " + grouped(cycles) + " in all" : std::string()) << " ("
        << percent(cycles, planned.estimated_cycles) << " of the total)\n";
    const estimate::MemoryUsage& peak = operation.memory.peak;
    out << pad << "memory/tile  " << kib(peak.standard) << " standard, " << kib(peak.interleaved)
        << " interleaved";
    // The scratch note appears only when the operation uses temporary memory.
    if (operation.memory.temporary.total() > 0)
      out << " (" << kib(operation.memory.temporary.total()) << " of it scratch)";
    out << '\n';
    if (const auto* repeat = operation.kind.get_if<mid::MidOperationKind::Repeat>()) {
      // Counts multiply through nesting: a repeat of 10 inside a repeat of 4 prints its body at 40
      // times.
      for (const mid::MidOperation& inner : repeat->repeat.body.operations)
        print(inner, sat_mul(times, repeat->repeat.count), pad);
    }
  }

  // Compares the plan's peaks with the IPU21 tile and interleaved capacities; the contiguous-block
  // line appears only when there is an overflow.
  void totals() {
    const estimate::MemoryPeaks& peaks = planned.peak_memory;
    out << "\ntotals\n";
    out << "  estimated cycles    " << grouped(planned.estimated_cycles) << '\n';
    out << "  peak memory/tile    " << bytes_text(peaks.total) << ", "
        << percent(peaks.total, estimate::IPU21_DATA_CAPACITY) << " of the tile's "
        << kib(estimate::IPU21_DATA_CAPACITY) << '\n';
    out << "    standard          " << bytes_text(peaks.standard) << '\n';
    out << "    interleaved       " << bytes_text(peaks.interleaved) << ", "
        << percent(peaks.interleaved, estimate::IPU21_INTERLEAVED_CAPACITY) << " of the "
        << kib(estimate::IPU21_INTERLEAVED_CAPACITY) << " interleaved region\n";
    if (peaks.standard_contiguous_overflow > 0)
      out << "    the largest standard allocation, "
          << bytes_text(peaks.maximum_standard_allocation)
          << ", exceeds the largest free contiguous block by "
          << bytes_text(peaks.standard_contiguous_overflow) << '\n';
    out << "  " << (peaks.fits_ipu21() ? "fits" : "does not fit")
        << " the memory of an IPU21 tile\n";
  }
};

}  // namespace

// Commas are inserted from the right: "1234567" becomes "1234,567" at position 4, then "1,234,567"
// at position 1; 999 gets none.
std::string grouped(std::uint64_t count) {
  if (count == SATURATED) return "too many to estimate";
  std::string digits = std::to_string(count);
  for (std::size_t at = digits.size(); at > 3; at -= 3) digits.insert(at - 3, ",");
  return digits;
}

// One decimal place: 1536 bytes prints "1.5 KiB".
std::string kib(std::uint64_t bytes) {
  if (bytes == SATURATED) return "too much to estimate";
  char text[32];
  std::snprintf(text, sizeof text, "%.1f KiB", static_cast<double>(bytes) / 1024.0);
  return text;
}

// Below 16 MiB the size is shown in KiB; 20,000,000 bytes prints "19.1 MiB (20,000,000 bytes)".
std::string bytes_text(std::uint64_t bytes) {
  if (bytes == SATURATED) return "too much to estimate";
  constexpr std::uint64_t MIB = 1024 * 1024;
  if (bytes < 16 * MIB) return kib(bytes) + " (" + grouped(bytes) + " bytes)";
  char text[32];
  std::snprintf(text, sizeof text, "%.1f MiB", static_cast<double>(bytes) / MIB);
  return text + std::string(" (") + grouped(bytes) + " bytes)";
}

// A zero whole is caught before the division; a part of 1 in a whole of 3 prints "33.3%".
std::string percent(std::uint64_t part, std::uint64_t whole) {
  if (whole == 0 || part == SATURATED || whole == SATURATED) return "an unknown share";
  char text[32];
  std::snprintf(text, sizeof text, "%.1f%%",
                100.0 * static_cast<double>(part) / static_cast<double>(whole));
  return text;
}

// Extents 2 and 3 give "[2, 3]"; a shape with no extents gives "[]".
std::string shape_text(const codegen::graph::TensorShape& shape) {
  std::string text = "[";
  for (std::size_t i = 0; i < shape.extents.size(); ++i)
    text += (i == 0 ? "" : ", ") + std::to_string(shape.extents[i]);
  return text + "]";
}

// Any precision that is neither F8F143 nor F16 prints as F32.
std::string precision_text(const mid::Precision& precision) {
  if (const auto* f8 = precision.get_if<mid::Precision::F8F143>())
    return "F8F143 (scale 2^" + std::to_string(f8->scale_exponent) + ")";
  return precision.is<mid::Precision::F16>() ? "F16" : "F32";
}

// Only split or blocked axes are listed, so rows split 4 ways on 4 tiles prints "row-major, rows
// split 4 ways, on 4 tiles, standard memory".
std::string layout_text(const mid::Layout& layout) {
  std::string text = order_text(layout.order);
  for (const mid::AxisTiling& axis : layout.tiling.axes) {
    if (axis.partitions > 1)
      text += ", " + axis_text(axis.axis) + " split " + std::to_string(axis.partitions) + " ways";
    if (axis.block_size > 1)
      text += ", " + axis_text(axis.axis) + " in blocks of " + std::to_string(axis.block_size);
  }
  if (layout.tiling.replicas > 1) text += ", " + std::to_string(layout.tiling.replicas) + " copies";
  return text + ", on " + std::to_string(layout.tiling.tile_count) + " tiles, " +
         class_text(layout.memory_class);
}

std::string format_text(const mid::TensorFormat& format) {
  return precision_text(format.precision) + ", " + layout_text(format.layout);
}

// An operator that is not GEMM, GELU or add must be flash attention, or std::get throws.
std::string operator_text(const mid::MidOperator& op) {
  const auto accumulating = [](mid::AccumulationPrecision precision) {
    return std::string(" (accumulating in ") +
           (precision == mid::AccumulationPrecision::F16 ? "F16" : "F32") + ")";
  };
  if (const auto* gemm = op.get_if<mid::MidOperator::Gemm>()) {
    std::string text = "GEMM " + precision_text(gemm->multiply) + accumulating(gemm->accumulate);
    if (gemm->options.transpose_left) text += ", left transposed";
    if (gemm->options.transpose_right) text += ", right transposed";
    return text;
  }
  if (op.is<mid::MidOperator::Gelu>()) return "GELU";
  if (op.is<mid::MidOperator::Add>()) return "add";
  const auto& attention = std::get<mid::MidOperator::FlashAttention>(op.variant);
  return std::string("flash attention") + (attention.options.causal ? ", causal" : "") +
         accumulating(attention.accumulate);
}

// The header counts only top-level operations; operations inside repeat bodies are not included in
// that number.
void print_plan(const mid::MidGraph& planned, const GraphFile& file, std::ostream& out) {
  out << "plan: " << planned.operations.size() << " operations, "
      << grouped(planned.estimated_cycles) << " estimated cycles\n\n";
  Listing listing{planned, file, out};
  for (const mid::MidOperation& operation : planned.operations) listing.print(operation, 1, "");
  listing.totals();
}

}  // namespace orvik::tool

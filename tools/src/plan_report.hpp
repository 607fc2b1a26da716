#pragma once
// `orvik plan` and the planning diagnostics every command shares: the plan
// per operation with units and shares of the total, and for a graph that
// cannot be planned, what failed, why, and what the user can change.
// The listing and the units are in plan_report.cpp, the failure messages in
// plan_report_failure.cpp.

#include <cstdint>
#include <ostream>
#include <string>

#include "graph_file.hpp"
#include "orvik/codegen/mid.hpp"

namespace orvik::tool {

// Per planned operation: operator, dispatch, operand formats, tile counts,
// estimated cycles and memory per tile; then the totals.
void print_plan(const codegen::mid::MidGraph& planned, const GraphFile& file, std::ostream& out);

// The message for a planning failure, naming operations and values by their
// readable names.
[[nodiscard]] std::string explain_planning_failure(const codegen::mid::LoweringError& error,
                                                   const GraphFile& file,
                                                   const codegen::mid::PipelineConfig& config);

// Units and readable formats shared by the listing and the diagnostics.

// "1,234,567"; a saturated quantity reads "too many to estimate".
[[nodiscard]] std::string grouped(std::uint64_t count);
// "12.5 KiB (12,800 bytes)", from 16 MiB on in MiB; a saturated quantity
// reads "too much to estimate".
[[nodiscard]] std::string bytes_text(std::uint64_t bytes);
// "12.5 KiB".
[[nodiscard]] std::string kib(std::uint64_t bytes);
// `part` as a per cent of `whole` with one decimal: "42.1%".
[[nodiscard]] std::string percent(std::uint64_t part, std::uint64_t whole);
// "[512, 64]".
[[nodiscard]] std::string shape_text(const codegen::graph::TensorShape& shape);
// "F16", "F8F143 (scale 2^-3)".
[[nodiscard]] std::string precision_text(const codegen::mid::Precision& precision);
// Order, tiling and memory class: "AMP left, rows split 64 ways, on 64 tiles,
// standard memory".
[[nodiscard]] std::string layout_text(const codegen::mid::Layout& layout);
// Precision and layout.
[[nodiscard]] std::string format_text(const codegen::mid::TensorFormat& format);
// "GEMM F16 (accumulating in F32)", "GELU", ...
[[nodiscard]] std::string operator_text(const codegen::mid::MidOperator& op);

}  // namespace orvik::tool

#pragma once
// The last pass: one tile's program becomes its supervisor code and the
// exchange rows the loader places. Defined in emit.cpp, with the validation
// in emit_validate.cpp, the steps in emit_steps.cpp and the host phases in
// emit_host.cpp.

#include <expected>

#include "orvik/codegen/program/error.hpp"
#include "orvik/codegen/program/generated.hpp"
#include "orvik/codegen/program/host.hpp"
#include "orvik/codegen/program/tile_program.hpp"

namespace orvik::codegen {

// Checks that every step of `program` can be emitted: exchange rows are
// word aligned and executable, compute steps name a routine and fit the
// operand registers, repeats are not nested, count at least once and their
// pointers are only used inside them.
[[nodiscard]] std::expected<void, CodegenError> validate(const TileProgram& program);

// Validates `program`, then writes its supervisor code for loading at
// `options.code_address`: host-phase calls, the invocation loop, the
// exchange setup, cycle samples and one call sequence per step. Kernel and
// runtime routines are called through `symbols`.
[[nodiscard]] std::expected<GeneratedProgram, CodegenError> emit(const TileProgram& program,
                                                                 const SymbolTable& symbols,
                                                                 const HostProgram& host,
                                                                 const CodegenOptions& options);

}  // namespace orvik::codegen

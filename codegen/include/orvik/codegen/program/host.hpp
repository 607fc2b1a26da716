#pragma once
// What the emitter is told beyond the tile program: host phases to call and
// where and how often the code runs.

#include <cstdint>
#include <optional>
#include <vector>

#include "orvik/support/tagged.hpp"

namespace orvik::codegen {

struct HostPhase {
  // Code address of the phase's routine.
  std::uint32_t address = 0;
  // Active and inactive phases are called through different runtime
  // routines.
  bool active = false;
  // Address of the phase's run table; required for active phases.
  std::optional<std::uint32_t> run_table;
  ORVIK_FIELDS(HostPhase, address, active, run_table)
};

struct HostProgram {
  // Called once before the first invocation.
  std::vector<HostPhase> initialize;
  // Called at the start of every invocation.
  std::vector<HostPhase> inputs;
  // Called at the end of every invocation.
  std::vector<HostPhase> outputs;
  ORVIK_FIELDS(HostProgram, initialize, inputs, outputs)
};

struct CodegenOptions {
  // Byte address at which the code will be loaded; every code address of
  // the emitted program is computed from it.
  std::uint32_t code_address = 0;
  // How many times the program body runs; not 0.
  std::uint32_t invocations = 1;
  // Where to store a cycle sample before the first step.
  std::optional<std::uint32_t> initial_profile_address;
  // Where to store a cycle sample after the last step.
  std::optional<std::uint32_t> final_profile_address;
  ORVIK_FIELDS(CodegenOptions, code_address, invocations, initial_profile_address,
               final_profile_address)
};

}  // namespace orvik::codegen

// Host-phase calls. Consecutive phases that one runtime call can run are
// grouped: active phases of one routine go to the host runner with their
// count, runs of inactive phases to the repeat helper.

#include <algorithm>
#include <cstdint>
#include <optional>

#include "emitter.hpp"
#include "orvik/codegen/program/registers.hpp"
#include "orvik/support/arith.hpp"
#include "orvik/support/assert.hpp"
#include "orvik/support/expected.hpp"

namespace orvik::codegen::detail {
namespace {

// Host-phase calls take the group length in register 2, then the run table
// and phase address (active) or the first phase address (inactive).
constexpr std::uint8_t HOST_FIRST_ARGUMENT_REGISTER = 3;
constexpr std::uint8_t HOST_SECOND_ARGUMENT_REGISTER = 4;

// The index after the group that starts at `start`.
[[nodiscard]] std::size_t group_end(const std::vector<HostPhase>& phases, std::size_t start) {
  const HostPhase& first = phases[start];
  std::size_t end = start + 1;
  while (end < phases.size() && phases[end].active == first.active &&
         (!first.active || phases[end].address == first.address)) {
    ++end;
  }
  return end;
}

}  // namespace

std::expected<void, CodegenError> Emitter::host_phases(const std::vector<HostPhase>& phases) {
  const auto is_active = [](const HostPhase& phase) { return phase.active; };
  std::optional<std::uint32_t> repeat_call;
  std::optional<std::uint32_t> host_run;
  if (!std::all_of(phases.begin(), phases.end(), is_active)) {
    ORVIK_TRY(address, runtime_symbol(symbols_, "orvik_static_repeat_call"));
    repeat_call = address;
  }
  if (std::any_of(phases.begin(), phases.end(), is_active)) {
    ORVIK_TRY(address, runtime_symbol(symbols_, "orvik_static_host_run"));
    host_run = address;
  }
  for (std::size_t start = 0; start < phases.size();) {
    const std::size_t end = group_end(phases, start);
    const HostPhase& first = phases[start];
    const auto length = checked_u32(end - start);
    if (!length) return std::unexpected(invalid("host run overflow"));
    ORVIK_CHECK(code_.setzi(OUTPUT_REGISTER, *length));
    if (first.active) {
      if (!first.run_table) return std::unexpected(invalid("active host phase has no run table"));
      ORVIK_ASSERT(host_run.has_value() && "active host phase has host runner");
      ORVIK_CHECK(code_.setzi(HOST_FIRST_ARGUMENT_REGISTER, *first.run_table));
      ORVIK_CHECK(code_.setzi(HOST_SECOND_ARGUMENT_REGISTER, first.address));
      ORVIK_CHECK(code_.call(*host_run, HOST_RETURN_REGISTER));
    } else {
      ORVIK_ASSERT(repeat_call.has_value() && "inactive host phase has repeat helper");
      ORVIK_CHECK(code_.setzi(HOST_FIRST_ARGUMENT_REGISTER, first.address));
      ORVIK_CHECK(code_.call(*repeat_call, HOST_RETURN_REGISTER));
    }
    start = end;
  }
  return {};
}

}  // namespace orvik::codegen::detail

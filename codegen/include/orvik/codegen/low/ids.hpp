#pragma once
// Dense identifiers of the tile-level program: each is the position of its
// record in the matching list of the LowProgram, assigned in creation order.

#include <cstdint>

#include "orvik/support/identifier.hpp"

namespace orvik::codegen::low {

using LowShardId = Identifier<"LowShardId">;
using ExchangePhaseId = Identifier<"ExchangePhaseId">;
using KernelRunId = Identifier<"KernelRunId">;
using LocalCopyId = Identifier<"LocalCopyId">;
using RepeatRunId = Identifier<"RepeatRunId">;

[[nodiscard]] constexpr LowShardId low_shard_id_from_index(std::uint32_t index) noexcept {
  return LowShardId{index};
}

}  // namespace orvik::codegen::low

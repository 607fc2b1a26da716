#pragma once
// A value's elements into and out of one shard's storage: every storage
// index of the shard holds the element at its coordinates (padding beyond
// the logical end reads as zero), in the shard's precision.

#include <cstdint>
#include <expected>
#include <vector>

#include "orvik/codegen/low/shard.hpp"
#include "orvik/emulator/error.hpp"
#include "orvik/emulator/tensor.hpp"

namespace orvik::emulator {

// The shard's storage bytes for `value` (the whole value, in its shape).
[[nodiscard]] std::expected<std::vector<std::uint8_t>, EmulatorError> encode_shard(
    const codegen::low::LowShard& shard, const Tensor& value);

// Reads the shard's logical elements from `bytes` into `value` (already of
// the value's shape). `filled` marks elements already read; an element read
// again must be equal, else `ReplicasDisagree` for output `output`.
[[nodiscard]] std::expected<void, EmulatorError> decode_shard(const codegen::low::LowShard& shard,
                                                              std::span<const std::uint8_t> bytes,
                                                              std::uint32_t output, Tensor& value,
                                                              std::vector<bool>& filled);

}  // namespace orvik::emulator

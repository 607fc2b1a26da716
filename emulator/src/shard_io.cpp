/*
 * Converts between a whole tensor of doubles and the storage bytes of one shard of it, in binary16
 * or binary32. walk visits every physical storage slot of the shard and tells a callback which
 * tensor element, if any, the slot holds. encode_shard fills a zeroed buffer from the tensor.
 * decode_shard fills the tensor from the bytes and tracks which elements some shard has already
 * supplied.
 */
#include "orvik/emulator/shard_io.hpp"

#include <cmath>
#include <cstring>

#include "orvik/codegen/storage/byte_layout.hpp"
#include "orvik/emulator/numeric.hpp"

namespace orvik::emulator {
namespace {

using codegen::low::LowShard;
using codegen::mid::Precision;

[[nodiscard]] std::unexpected<EmulatorError> storage_fault(const LowShard& shard,
                                                           codegen::storage::StorageError error) {
  return std::unexpected<EmulatorError>(
      EmulatorError::Storage{static_cast<std::uint32_t>(shard.id.index()), std::move(error)});
}

// Walks the shard's storage: `visit(storage index, value index or none)`.
template <class Visit>
std::expected<void, EmulatorError> walk(const LowShard& shard, const Tensor& value, Visit visit) {
  const auto& extents = shard.extents;
  if (extents.size() != value.shape.extents.size()) {
    return std::unexpected<EmulatorError>(
        EmulatorError::InvalidProgram{"shard rank differs from its value's"});
  }
  std::vector<std::uint32_t> widths;
  std::uint64_t count = 1;
  for (const auto& extent : extents) {
    widths.push_back(extent.physical_extent());
    count *= extent.physical_extent();
  }
  // Each storage index i maps to local coordinates; adding the extent's start gives tensor
  // coordinates, folded row-major into one index. With tensor extents {4, 6}, starts {2, 0} and
  // local {1, 5}, the point is {3, 5} and the index 3 × 6 + 5 = 23.
  for (std::uint64_t i = 0; i < count; ++i) {
    auto local = codegen::storage::physical_coordinates(shard, widths, i);
    if (!local) return storage_fault(shard, local.error());
    std::uint64_t index = 0;
    bool padding = false;
    for (std::size_t a = 0; a < extents.size(); ++a) {
      const std::uint32_t global = extents[a].start + (*local)[a];
      // A coordinate past the extent's logical end or the tensor's own extent makes the slot
      // padding; its index is computed but not passed on.
      if (global >= extents[a].logical_end || global >= value.shape.extents[a]) padding = true;
      index = index * value.shape.extents[a] + global;
    }
    ORVIK_CHECK(visit(i, padding ? std::nullopt : std::optional<std::uint64_t>(index)));
  }
  return {};
}

// Any precision other than binary16 and binary32 is refused.
[[nodiscard]] std::expected<std::uint32_t, EmulatorError> element_bytes(const LowShard& shard) {
  const auto& precision = shard.tensor_type.format.precision;
  if (precision.is<Precision::F16>()) return 2;
  if (precision.is<Precision::F32>()) return 4;
  return std::unexpected<EmulatorError>(
      EmulatorError::InvalidProgram{"8-bit values are not emulated"});
}

}  // namespace

std::expected<std::vector<std::uint8_t>, EmulatorError> encode_shard(const LowShard& shard,
                                                                     const Tensor& value) {
  ORVIK_TRY(size, element_bytes(shard));
  auto total = codegen::storage::shard_storage_bytes(shard);
  if (!total) return storage_fault(shard, total.error());
  // Padding slots are skipped, so they keep their zero bytes.
  std::vector<std::uint8_t> bytes(*total, 0);
  ORVIK_CHECK(walk(
      shard, value,
      [&](std::uint64_t i, std::optional<std::uint64_t> at) -> std::expected<void, EmulatorError> {
        if (!at) return {};
        const double x = value.values[*at];
        if (size == 2) {
          const std::uint16_t bits = to_f16_bits(x);
          std::memcpy(bytes.data() + i * 2, &bits, 2);
        } else {
          const std::uint32_t bits = to_f32_bits(x);
          std::memcpy(bytes.data() + i * 4, &bits, 4);
        }
        return {};
      }));
  return bytes;
}

// `filled` has one flag per tensor element, shared by all shards decoded into `value`; `output`
// only labels a disagreement error.
std::expected<void, EmulatorError> decode_shard(const LowShard& shard,
                                                std::span<const std::uint8_t> bytes,
                                                std::uint32_t output, Tensor& value,
                                                std::vector<bool>& filled) {
  ORVIK_TRY(size, element_bytes(shard));
  return walk(
      shard, value,
      [&](std::uint64_t i, std::optional<std::uint64_t> at) -> std::expected<void, EmulatorError> {
        if (!at) return {};
        double x = 0;
        if (size == 2) {
          std::uint16_t bits = 0;
          std::memcpy(&bits, bytes.data() + i * 2, 2);
          x = from_f16_bits(bits);
        } else {
          std::uint32_t bits = 0;
          std::memcpy(&bits, bytes.data() + i * 4, 4);
          x = from_f32_bits(bits);
        }
        // An element another shard already supplied must decode to the same value, with any two
        // NaNs equal and +0 equal to −0; the first value stays.
        if (filled[*at]) {
          const double y = value.values[*at];
          if (!(x == y || (std::isnan(x) && std::isnan(y)))) {
            return std::unexpected<EmulatorError>(EmulatorError::ReplicasDisagree{
                output, static_cast<std::uint32_t>(shard.id.index()), *at});
          }
          return {};
        }
        value.values[*at] = x;
        filled[*at] = true;
        return {};
      });
}

}  // namespace orvik::emulator

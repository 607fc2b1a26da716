/*
 * Chooses a copy routine and its arguments for a byte count: a 64-bit copy shared by six workers
 * when the count is large and a multiple of 8, else a 32-bit copy, else nothing.
 */
#include "orvik/codegen/tile/copy_call.hpp"

#include "orvik/codegen/kernel/routines.hpp"

namespace orvik::codegen::tile {
namespace {

// Workers that share a 64-bit copy.
constexpr std::uint32_t COPY_WORKERS = 6;
constexpr std::uint32_t U64_COPY_MINIMUM = 8 * COPY_WORKERS;

[[nodiscard]] std::optional<CopyCall> static_copy_call(std::uint32_t bytes) {
  if (bytes == 0 || bytes % 4 != 0) return std::nullopt;
  return CopyCall{kernel::STATIC_COPY_U32, {bytes / 4}};
}

}  // namespace

std::optional<CopyCall> local_copy_call(std::uint32_t bytes) {
  if (bytes >= U64_COPY_MINIMUM && bytes % 8 == 0) {
    const std::uint32_t words = bytes / 8;
    // For example, 104 bytes gives 13 words, which is 2 per worker with 1 left over.
    return CopyCall{kernel::COPY_U64, {words / COPY_WORKERS, words % COPY_WORKERS}};
  }
  return static_copy_call(bytes);
}

std::optional<CopyCall> aligned_copy_call(std::uint32_t bytes, std::uint32_t source,
                                          std::uint32_t destination) {
  // Both ends 8-aligned allow the 64-bit copy, while 4-aligned ends allow only the 32-bit one.
  if (source % 8 == 0 && destination % 8 == 0) return local_copy_call(bytes);
  if (source % 4 == 0 && destination % 4 == 0) return static_copy_call(bytes);
  return std::nullopt;
}

}  // namespace orvik::codegen::tile

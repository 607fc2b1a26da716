// Which copy routine an on-tile copy calls, with which argument words.
#include <gtest/gtest.h>

#include "orvik/codegen/kernel/routines.hpp"
#include "orvik/codegen/tile.hpp"

namespace orvik::codegen::tile {
namespace {

// COPY_U64 arguments (a, b) cover 8 * (6a + b) bytes, so 48 is {1, 0} and 56 is {1, 1}. 40 bytes,
// although a multiple of 8, and 52 take STATIC_COPY_U32 with a count of 32-bit words. Zero and
// sizes not a multiple of 4 get no call.
TEST(CopyCall, WorkedSizes) {
  const struct {
    std::uint32_t bytes;
    std::optional<CopyCall> call;
  } cases[] = {
      {48, CopyCall{kernel::COPY_U64, {1, 0}}},
      {56, CopyCall{kernel::COPY_U64, {1, 1}}},
      {40, CopyCall{kernel::STATIC_COPY_U32, {10}}},
      {52, CopyCall{kernel::STATIC_COPY_U32, {13}}},
      {0, std::nullopt},
      {6, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(local_copy_call(c.bytes), c.call) << c.bytes;
}

// Every multiple of 4 up to 16384 must get a call that copies exactly that size, and COPY_U64 is
// never chosen with a zero first argument.
TEST(CopyCall, EveryWordMultipleIsCopiedExactly) {
  for (std::uint32_t bytes = 4; bytes <= 16384; bytes += 4) {
    const auto call = local_copy_call(bytes);
    ASSERT_TRUE(call.has_value()) << bytes;
    if (call->symbol == kernel::COPY_U64) {
      ASSERT_EQ(call->arguments.size(), 2u);
      EXPECT_NE(call->arguments[0], 0u) << bytes;
      EXPECT_EQ(8 * (6 * call->arguments[0] + call->arguments[1]), bytes);
    } else {
      EXPECT_EQ(call->arguments, std::vector<std::uint32_t>{bytes / 4}) << bytes;
    }
  }
}

// The 64-bit routine moves whole 64-bit words: addresses that are only
// 4-aligned take the 32-bit routine, and anything less has no routine.
TEST(CopyCall, RoutineFollowsAddressAlignment) {
  const struct {
    std::uint32_t bytes, source, destination;
    std::optional<CopyCall> call;
  } cases[] = {
      {48, 0x60000, 0x60100, CopyCall{kernel::COPY_U64, {1, 0}}},
      {48, 0x60004, 0x60100, CopyCall{kernel::STATIC_COPY_U32, {12}}},
      {48, 0x60000, 0x6010C, CopyCall{kernel::STATIC_COPY_U32, {12}}},
      {52, 0x60000, 0x60100, CopyCall{kernel::STATIC_COPY_U32, {13}}},
      {48, 0x60002, 0x60100, std::nullopt},
      {48, 0x60000, 0x60101, std::nullopt},
      {6, 0x60000, 0x60100, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(aligned_copy_call(c.bytes, c.source, c.destination), c.call)
        << c.bytes << " " << c.source << " " << c.destination;
  }
}

}  // namespace
}  // namespace orvik::codegen::tile

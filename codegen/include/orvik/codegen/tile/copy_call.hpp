#pragma once
// The routine call of an on-tile copy: which copy routine and its argument
// words.

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "orvik/support/tagged.hpp"

namespace orvik::codegen::tile {

struct CopyCall {
  std::string_view symbol;
  std::vector<std::uint32_t> arguments;
  ORVIK_FIELDS(CopyCall, symbol, arguments)
};

// The call that copies `bytes` bytes between addresses that are multiples
// of 8: "orvik_copy_u64" with each of its six workers' share of 64-bit words
// and the remainder (from 48 bytes, a multiple of 8), else
// "orvik_static_copy_u32" with the 32-bit word count (a nonzero multiple of
// 4); nothing for other sizes.
[[nodiscard]] std::optional<CopyCall> local_copy_call(std::uint32_t bytes);

// The call for `bytes` bytes from address `source` to `destination`: the
// 64-bit routine moves whole 64-bit words, so it is chosen only when both
// addresses are multiples of 8; else the 32-bit routine needs both to be
// multiples of 4. Nothing when neither fits. (Inside a repeat, pass a value
// that is a multiple of 8 or 4 exactly when every iteration's address is.)
[[nodiscard]] std::optional<CopyCall> aligned_copy_call(std::uint32_t bytes, std::uint32_t source,
                                                        std::uint32_t destination);

}  // namespace orvik::codegen::tile

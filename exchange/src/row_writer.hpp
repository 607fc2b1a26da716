#pragma once
// Writes the words of one plan row from word 0 on; the rest stay zero.

#include <cstddef>
#include <cstdint>

#include "orvik/exchange/plan.hpp"
#include "orvik/support/assert.hpp"

namespace orvik::exchange::detail {

struct RowWriter {
  PlanRow row{};
  std::size_t cursor = 0;

  void push(std::uint32_t word) {
    ORVIK_ASSERT(cursor < PLAN_ROW_WORDS);
    row[cursor++] = word;
  }
};

}  // namespace orvik::exchange::detail

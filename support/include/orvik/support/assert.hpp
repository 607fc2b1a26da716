#pragma once
// Internal invariants: conditions that consistent inputs cannot produce. A
// violation stops the program naming the condition; bad caller input never
// reaches here (it is reported as an error value instead).

#include <cstdio>
#include <cstdlib>

namespace orvik::detail {
[[noreturn]] inline void invariant_failed(const char* condition, const char* file, int line) {
  std::fprintf(stderr, "orvik: internal invariant violated: %s (%s:%d)\n", condition, file, line);
  std::abort();
}
}  // namespace orvik::detail

#define ORVIK_ASSERT(condition)       \
  ((condition) ? static_cast<void>(0) \
               : ::orvik::detail::invariant_failed(#condition, __FILE__, __LINE__))

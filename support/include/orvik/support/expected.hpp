#pragma once
// Error propagation without the monadic members g++ 12 lacks.

#include <expected>
#include <utility>

// Evaluates an expression returning std::expected; on error returns the error
// from the enclosing function (converted to its error type), otherwise binds
// the value to `name`.
#define ORVIK_TRY_CONCAT_INNER(a, b) a##b
#define ORVIK_TRY_CONCAT(a, b) ORVIK_TRY_CONCAT_INNER(a, b)
#define ORVIK_TRY_IMPL(tmp, name, expr)                     \
  auto tmp = (expr);                                        \
  if (!tmp) return std::unexpected(std::move(tmp).error()); \
  auto name = std::move(*tmp)
#define ORVIK_TRY(name, expr) ORVIK_TRY_IMPL(ORVIK_TRY_CONCAT(orvik_try_, __LINE__), name, expr)

// Like ORVIK_TRY for an expected<void, E>, or when the value is not needed.
// One statement, so it may stand alone as the body of an if or a loop.
#define ORVIK_CHECK_IMPL(tmp, expr)                           \
  do {                                                        \
    auto tmp = (expr);                                        \
    if (!tmp) return std::unexpected(std::move(tmp).error()); \
  } while (0)
#define ORVIK_CHECK(expr) ORVIK_CHECK_IMPL(ORVIK_TRY_CONCAT(orvik_check_, __LINE__), expr)

// Failures are values: every operation that can fail returns std::expected.
// TRY keeps call sites flat: it yields the value or returns the error.
#pragma once

#include <expected>
#include <utility>

#define QUELP_CONCAT_INNER(a, b) a##b
#define QUELP_CONCAT(a, b) QUELP_CONCAT_INNER(a, b)

// TRY(expr): evaluates an expected-like expression; on error returns
// std::unexpected(error) from the enclosing function, else yields the value.
#define TRY(expr)                                                         \
  ({                                                                      \
    auto &&QUELP_CONCAT(try_result_, __LINE__) = (expr);                  \
    if (!QUELP_CONCAT(try_result_, __LINE__))                             \
      return std::unexpected(                                             \
          std::move(QUELP_CONCAT(try_result_, __LINE__)).error());        \
    std::move(QUELP_CONCAT(try_result_, __LINE__)).value();               \
  })

// TRY_VOID(expr): the same for expected<void, E>.
#define TRY_VOID(expr)                                                    \
  do {                                                                    \
    auto &&QUELP_CONCAT(try_result_, __LINE__) = (expr);                  \
    if (!QUELP_CONCAT(try_result_, __LINE__))                             \
      return std::unexpected(                                             \
          std::move(QUELP_CONCAT(try_result_, __LINE__)).error());        \
  } while (0)

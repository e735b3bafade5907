#pragma once
// Propagation of expected failures. Every expected failure of the program is
// a value (`std::expected<T, E>`, the error most often the display text);
// these macros unwrap one or hand its error to the caller, so no module
// writes `if (!x) return std::unexpected(x.error())` by hand.
//
//   QV_TRY(settings, native.settings());      // binds `settings` (an expected holding a value)
//   use(*settings);
//   QV_TRY_VOID(store_settings(native, next)); // for expected<void, E>
//
// The QV_CO_ forms do the same with co_return inside a coroutine.

#include <expected>
#include <string>
#include <string_view>
#include <utility>

namespace quorvane_lib::base {

// A failure whose error is one of the fixed texts: `return fail(closed_text);`.
inline std::unexpected<std::string> fail(std::string_view text) { return std::unexpected(std::string(text)); }

}  // namespace quorvane_lib::base

#define QV_TRY(var, expr) \
  auto var = (expr);      \
  if (!var) return std::unexpected(std::move(var).error())

#define QV_CO_TRY(var, expr) \
  auto var = (expr);         \
  if (!var) co_return std::unexpected(std::move(var).error())

#define QV_TRY_CAT_(a, b) a##b
#define QV_TRY_NAME_(line) QV_TRY_CAT_(qv_try_, line)

#define QV_TRY_VOID(expr)                                            \
  if (auto QV_TRY_NAME_(__LINE__) = (expr); !QV_TRY_NAME_(__LINE__)) \
  return std::unexpected(std::move(QV_TRY_NAME_(__LINE__)).error())

#define QV_CO_TRY_VOID(expr)                                         \
  if (auto QV_TRY_NAME_(__LINE__) = (expr); !QV_TRY_NAME_(__LINE__)) \
  co_return std::unexpected(std::move(QV_TRY_NAME_(__LINE__)).error())

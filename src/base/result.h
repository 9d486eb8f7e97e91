// Result<T>: the value of a fallible operation, or the system's error text.
#pragma once

#include <string>
#include <tl/expected.hpp>
#include <utility>

namespace keelhaven {

template <class T>
using Result = tl::expected<T, std::string>;

// Builds the error side of a Result: `return fail("No parent dir");`
inline tl::unexpected<std::string> fail(std::string message) {
  return tl::unexpected<std::string>(std::move(message));
}

namespace detail {
template <class T>
T take_value(tl::expected<T, std::string>&& result) {
  return std::move(*result);
}
inline void take_value(tl::expected<void, std::string>&&) {}
}  // namespace detail

}  // namespace keelhaven

// Evaluates a Result expression; on error returns that error from the enclosing
// function, otherwise yields the value. Usable with Result<void> as a statement.
#define TRY(expr)                                                                     \
  ({                                                                                  \
    auto _keelhaven_try = (expr);                                                     \
    if (!_keelhaven_try) return ::keelhaven::fail(std::move(_keelhaven_try.error())); \
    ::keelhaven::detail::take_value(std::move(_keelhaven_try));                       \
  })

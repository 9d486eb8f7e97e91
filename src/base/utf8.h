// UTF-8 checks and lossy decoding.
#pragma once

#include <string>
#include <string_view>

namespace keelhaven::base {

// True when `text` is well-formed UTF-8 (no overlong forms, no surrogates,
// nothing above U+10FFFF).
bool is_valid_utf8(std::string_view text);

// Copies `bytes`, replacing each invalid sequence by U+FFFD.
std::string utf8_lossy(std::string_view bytes);

}  // namespace keelhaven::base

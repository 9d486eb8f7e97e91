// Fuzz target for the typedstream reader (message bodies in attributedBody).
// Invariant: for any bytes, parsing ends with an archive or an error, without
// reading outside the input, crashing or unbounded work; a text taken from an
// attributed string is valid UTF-8 and no longer than the input, and is found
// only when the archive parses.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/utf8.h"
#include "imessage/typedstream.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace keelhaven::imessage::typedstream;
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const auto archive = parse(input);
  const auto text = attributed_string_text(input);
  if (text) {
    if (!archive) std::abort();
    if (text->size() > size || !keelhaven::base::is_valid_utf8(*text)) std::abort();
  }
  return 0;
}

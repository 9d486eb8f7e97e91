// Fuzz target for the readers of the property lists Messages keeps beside a
// message: message_summary_info (edits, unsent parts) and the archived
// payload_data of app messages and link previews, which come from other
// people's devices.
// Invariant: for any bytes, each reader ends with a value or nothing, without
// reading outside the input, crashing or unbounded work; texts taken from a
// payload are valid UTF-8, and a link's address is an http(s) address.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/utf8.h"
#include "imessage/balloon_payload.h"
#include "imessage/summary_info.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace keelhaven::imessage::detail;
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  if (const auto info = decode_summary_info(input)) {
    (void)info->wholly_unsent(true);
    (void)info->wholly_unsent(false);
  }
  if (const auto caption = app_caption(input)) {
    if (!keelhaven::base::is_valid_utf8(*caption)) std::abort();
  }
  if (const auto address = link_address(input)) {
    if (!keelhaven::base::is_valid_utf8(*address)) std::abort();
    if (address->rfind("http://", 0) != 0 && address->rfind("https://", 0) != 0) std::abort();
  }
  return 0;
}

// The WhatsApp bridge's standard output, line by line, as the output relay
// turns it into events for the page.
//
// Invariant: the relay emits exactly one event for each line, up to the
// first line that is not UTF-8, that is a JSON object whose "type" is one of
// the five known types and that has a "data" member: in line order, under
// that type's event name, with "data" unchanged; nothing else is emitted.
#include <sys/mman.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json.h"
#include "base/process.h"
#include "base/utf8.h"
#include "main/whatsapp.h"

namespace {

using Event = std::pair<std::string, keelhaven::Json>;

const char* event_of(const std::string& type) {
  if (type == "qr") return "whatsapp-qr";
  if (type == "status") return "whatsapp-status";
  if (type == "new_message") return "whatsapp-new-message";
  if (type == "sync") return "whatsapp-sync-done";
  if (type == "error") return "whatsapp-error";
  return nullptr;
}

std::vector<Event> expected_events(std::string_view output) {
  std::vector<Event> events;
  while (!output.empty()) {
    const std::size_t end = output.find('\n');
    std::string_view line = output.substr(0, end);
    output = end == std::string_view::npos ? std::string_view() : output.substr(end + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!keelhaven::base::is_valid_utf8(line)) break;
    const auto value = keelhaven::Json::parse(line, nullptr, false);
    if (!value.is_object()) continue;
    const auto type = value.find("type");
    const auto data = value.find("data");
    if (type == value.end() || !type->is_string() || data == value.end()) continue;
    if (const char* event = event_of(type->get<std::string>())) events.emplace_back(event, *data);
  }
  return events;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
  const std::string_view output(reinterpret_cast<const char*>(bytes), size);
  keelhaven::base::Fd pipe_end(memfd_create("bridge-output", MFD_CLOEXEC));
  if (!pipe_end || !keelhaven::base::write_all(pipe_end.get(), output) ||
      lseek(pipe_end.get(), 0, SEEK_SET) != 0)
    std::abort();
  std::vector<Event> emitted;
  keelhaven::whatsapp::run_output_relay(
      std::move(pipe_end), [&](const std::string& event, const keelhaven::Json& payload) {
        emitted.emplace_back(event, payload);
      });
  if (emitted != expected_events(output)) std::abort();
  return 0;
}

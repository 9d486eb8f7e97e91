// Prints the test writer's sample archives, one JSON object a line, for the
// cross-check against an independent typedstream decoder
// (typedstream_crosscheck/crosscheck.mjs): name, text, mutability, runs with
// their attributes, and the archive in hexadecimal.
#include <cstdio>
#include <string>

#include "base/json.h"
#include "support/typedstream_writer.h"

namespace writer = keelhaven::testing::typedstream;
using keelhaven::Json;

namespace {

std::string hex(const std::string& bytes) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  for (const char c : bytes) {
    out.push_back(kDigits[(static_cast<unsigned char>(c) >> 4) & 0xf]);
    out.push_back(kDigits[static_cast<unsigned char>(c) & 0xf]);
  }
  return out;
}

Json attribute_json(const writer::AttributeValue& value) {
  if (const auto* number = std::get_if<std::int64_t>(&value)) return Json{{"number", *number}};
  if (const auto* text = std::get_if<std::string>(&value)) return Json{{"string", *text}};
  if (const auto* url = std::get_if<writer::Url>(&value)) return Json{{"url", url->address}};
  return Json{{"data", hex(std::get<writer::Data>(value).bytes)}};
}

}  // namespace

int main() {
  for (const auto& sample : writer::samples()) {
    Json runs = Json::array();
    for (const auto& run : sample.value.runs) {
      Json attributes = Json::object();
      for (const auto& [key, value] : run.attributes) attributes[key] = attribute_json(value);
      runs.push_back({{"length", run.length}, {"attributes", attributes}});
    }
    const Json line = {{"name", sample.name},
                       {"text", sample.value.text},
                       {"mutable", sample.value.is_mutable},
                       {"runs", runs},
                       {"archive", hex(writer::encode(sample.value))}};
    std::printf("%s\n", line.dump().c_str());
  }
  return 0;
}

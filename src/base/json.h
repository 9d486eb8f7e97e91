// The JSON value type used across module boundaries. Ordered, so that records
// written from their declared fields keep that order and relayed payloads keep
// the order in which they were parsed.
#pragma once

#include <nlohmann/json.hpp>

namespace keelhaven {

using Json = nlohmann::ordered_json;

}  // namespace keelhaven

// The command handler of the command bridge: selects the application's
// commands by exact name, decodes their arguments, runs the owning module and
// answers with its JSON value or error text.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/json.h"
#include "base/result.h"
#include "shell/app.h"

namespace keelhaven {

// Returns false for a name outside the command table.
bool handle_command(const shell::Invocation& invocation);

// Argument decoding, exposed for tests. The error is the full
// "invalid args `NAME` for command `COMMAND`: reason" text.
Result<std::string> decode_string(const Json& args, const char* name, const std::string& command);
// Absent or null: no value.
Result<std::optional<std::string>> decode_optional_string(const Json& args, const char* name,
                                                          const std::string& command);
Result<std::uint64_t> decode_limit(const Json& args, const std::string& command);

}  // namespace keelhaven

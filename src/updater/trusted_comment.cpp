/*
 * Splits a trusted comment into fields at spaces and tabs, takes the value of the one field that
 * starts with "version:" and hands it to parse_version. A missing, repeated or unreadable version
 * ends in an error.
 */
#include "updater/trusted_comment.h"

#include <optional>
#include <string>

namespace keelhaven::updater {

Result<Version> version_in_trusted_comment(std::string_view comment) {
  constexpr std::string_view kField = "version:";
  std::optional<std::string_view> found;
  while (!comment.empty()) {
    const std::size_t start = comment.find_first_not_of(" \t");
    if (start == std::string_view::npos) break;
    comment.remove_prefix(start);
    const std::size_t end = comment.find_first_of(" \t");
    const std::string_view field = comment.substr(0, end);
    comment.remove_prefix(field.size());
    if (!field.starts_with(kField)) continue;
    // A second field is refused even when both name the same version, so the order of the fields
    // can't decide which one counts.
    if (found) return fail("the signature's trusted comment names more than one version");
    found = field.substr(kField.size());
  }
  if (!found)
    return fail(
        "the signature does not name the version it was made for (no \"version:\" in its "
        "trusted comment)");
  std::string_view text = *found;
  if (text.starts_with('v')) text.remove_prefix(1);
  auto version = parse_version(text);
  if (!version)
    return fail("the signature's trusted comment names an invalid version \"" +
                std::string(*found) + "\"");
  return version;
}

}  // namespace keelhaven::updater

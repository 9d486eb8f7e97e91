// Lookup keys of handles: phone numbers in E.164 through libphonenumber, in
// the region of the user's locale for numbers written without a country
// code; e-mail addresses trimmed and case-folded.
#include <glib.h>
#include <phonenumbers/phonenumberutil.h>

#include <cctype>
#include <cstdlib>

#include "base/utf8.h"
#include "contacts/contacts.h"

namespace keelhaven::contacts {
namespace {

using i18n::phonenumbers::PhoneNumber;
using i18n::phonenumbers::PhoneNumberUtil;

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }

std::string_view trimmed(std::string_view text) {
  while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_space(text.back())) text.remove_suffix(1);
  return text;
}

bool starts_with_ignoring_case(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(text[i])) != prefix[i]) return false;
  }
  return true;
}

// "fr_FR.UTF-8@euro" -> "FR"; empty when the value names no country.
std::string region_of_locale(std::string_view locale) {
  const auto underscore = locale.find('_');
  if (underscore == std::string_view::npos || underscore + 3 > locale.size()) return {};
  std::string region(locale.substr(underscore + 1, 2));
  for (char& c : region) {
    if (!std::isalpha(static_cast<unsigned char>(c))) return {};
    c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  }
  // The country must end there ("en_US", "en_US.UTF-8", "en_US@x").
  const std::size_t after = underscore + 3;
  if (after < locale.size() && locale[after] != '.' && locale[after] != '@') return {};
  return region;
}

bool known_region(const std::string& region) {
  return !region.empty() && PhoneNumberUtil::GetInstance()->GetCountryCodeForRegion(region) != 0;
}

}  // namespace

std::string locale_region() {
  for (const char* variable : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    const char* value = std::getenv(variable);
    if (value == nullptr) continue;
    const std::string region = region_of_locale(value);
    if (known_region(region)) return region;
  }
  return KEELHAVEN_DEFAULT_REGION;
}

std::optional<std::string> handle_key(std::string_view handle, const std::string& region) {
  handle = trimmed(handle);
  if (handle.empty() || !base::is_valid_utf8(handle)) return std::nullopt;
  if (starts_with_ignoring_case(handle, "urn:")) return std::nullopt;

  if (handle.find('@') != std::string_view::npos) {
    if (starts_with_ignoring_case(handle, "mailto:")) handle = trimmed(handle.substr(7));
    if (handle.empty()) return std::nullopt;
    gchar* folded = g_utf8_casefold(handle.data(), static_cast<gssize>(handle.size()));
    std::string key(folded);
    g_free(folded);
    return key;
  }

  const PhoneNumberUtil& util = *PhoneNumberUtil::GetInstance();
  PhoneNumber number;
  if (util.Parse(std::string(handle), region, &number) != PhoneNumberUtil::NO_PARSING_ERROR) {
    return std::nullopt;
  }
  // Short codes and numbers that can only be dialled locally are too short
  // to name anyone for sure.
  if (util.IsPossibleNumberWithReason(number) != PhoneNumberUtil::IS_POSSIBLE) {
    return std::nullopt;
  }
  std::string key;
  util.Format(number, PhoneNumberUtil::E164, &key);
  return key;
}

}  // namespace keelhaven::contacts

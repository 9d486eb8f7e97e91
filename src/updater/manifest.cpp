/*
 * Turns the text of a release manifest into a version plus the archive URL and signature for this
 * platform. parse_manifest parses the JSON and hands the tree to read_manifest, which checks the
 * version first, then the optional fields, then picks one source for URL and signature. Failures
 * come back as a Result with a short description, and exceptions from the JSON library are
 * converted to the same form. The date check is purely textual and keeps nothing of the date.
 */
#include "updater/manifest.h"

#include "base/json.h"

namespace keelhaven::updater {
namespace {

// Reads exactly `count` decimal digits, so signs and spaces are refused. "2024" builds up as 2,
// 20, 202, 2024. After a failure `value` may be untouched or half built, so callers must not use
// it.
bool digits_at(std::string_view s, std::size_t pos, std::size_t count, int& value) {
  if (pos + count > s.size()) return false;
  value = 0;
  for (std::size_t i = pos; i < pos + count; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    value = value * 10 + (s[i] - '0');
  }
  return true;
}

// `month` must already be within 1 to 12, since it indexes the table. 2024 and 2000 are leap
// years, 1900 is not.
int days_in_month(int year, int month) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  return month == 2 && leap ? 29 : kDays[month - 1];
}

// A member that must be a text when present; null counts as absent.
Result<const Json*> optional_text(const Json& object, const char* name) {
  // The returned pointer refers into `object`, so it is usable only while that JSON value lives.
  auto it = object.find(name);
  if (it == object.end() || it->is_null()) return nullptr;
  if (!it->is_string()) return fail(std::string("\"") + name + "\" is not a text");
  return &*it;
}

Result<std::pair<std::string, std::string>> url_and_signature(const Json& object,
                                                              const std::string& where) {
  auto url = object.find("url");
  auto signature = object.find("signature");
  if (url == object.end() || !url->is_string()) return fail(where + " has no \"url\" text");
  if (signature == object.end() || !signature->is_string())
    return fail(where + " has no \"signature\" text");
  return std::pair{url->get<std::string>(), signature->get<std::string>()};
}

Result<Manifest> read_manifest(const Json& doc) {
  if (!doc.is_object()) return fail("the manifest is not a JSON object");

  const Json* version_text = TRY(optional_text(doc, "version"));
  // "name" is consulted only when "version" is absent or null; an empty "version" text does not
  // fall back and goes to parse_version as it is.
  if (version_text == nullptr) version_text = TRY(optional_text(doc, "name"));
  if (version_text == nullptr) return fail("the manifest has no \"version\"");
  std::string_view version = version_text->get_ref<const std::string&>();
  while (!version.empty() && version.front() == 'v') version.remove_prefix(1);

  Manifest manifest;
  auto parsed = parse_version(version);
  if (!parsed) return fail("invalid \"version\": " + parsed.error());
  manifest.version = std::move(*parsed);

  // Only the type is checked here; the text of the notes is dropped.
  TRY(optional_text(doc, "notes"));
  if (const Json* date = TRY(optional_text(doc, "pub_date"));
      date != nullptr && !is_rfc3339(date->get_ref<const std::string&>()))
    return fail("\"pub_date\" is not an RFC 3339 time");

  auto platforms = doc.find("platforms");
  if (platforms != doc.end() && !platforms->is_null()) {
    if (!platforms->is_object()) return fail("\"platforms\" is not an object");
    // Entries for other platforms are checked too, so one malformed entry makes the whole manifest
    // fail even when ours is fine.
    for (const auto& [key, entry] : platforms->items()) {
      if (!entry.is_object()) return fail("platform \"" + key + "\" is not an object");
      TRY(url_and_signature(entry, "platform \"" + key + "\""));
    }
    // The order of kPlatformKeys decides: with both keys present, "darwin-aarch64-app" wins over
    // "darwin-aarch64".
    for (const char* key : kPlatformKeys) {
      auto entry = platforms->find(key);
      if (entry == platforms->end()) continue;
      std::tie(manifest.url, manifest.signature) =
          TRY(url_and_signature(*entry, std::string("platform \"") + key + "\""));
      return manifest;
    }
    // Once "platforms" is an object, a top-level "url" is not used as a fallback.
    return fail("the manifest has no entry for this platform");
  }
  std::tie(manifest.url, manifest.signature) = TRY(url_and_signature(doc, "the manifest"));
  return manifest;
}

}  // namespace

bool is_rfc3339(std::string_view s) {
  int year, month, day, hour, minute, second;
  // The size test comes before the first direct index. The shortest valid form,
  // "2024-02-29T12:00:00Z", has 20 characters, so s[19] exists from here on.
  if (!digits_at(s, 0, 4, year) || s.size() < 20 || s[4] != '-' || !digits_at(s, 5, 2, month) ||
      s[7] != '-' || !digits_at(s, 8, 2, day) || (s[10] != 'T' && s[10] != 't') ||
      !digits_at(s, 11, 2, hour) || s[13] != ':' || !digits_at(s, 14, 2, minute) || s[16] != ':' ||
      !digits_at(s, 17, 2, second))
    return false;
  // The month range is tested before days_in_month runs, which relies on it. Second 60 is let
  // through for leap seconds.
  if (month < 1 || month > 12 || day < 1 || day > days_in_month(year, month) || hour > 23 ||
      minute > 59 || second > 60)
    return false;
  std::size_t pos = 19;
  if (s[pos] == '.') {
    std::size_t start = ++pos;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') ++pos;
    // A dot needs at least one digit after it, so "12:00:00.Z" fails.
    if (pos == start) return false;
  }
  if (pos >= s.size()) return false;
  if (s[pos] == 'Z' || s[pos] == 'z') return pos + 1 == s.size();
  if (s[pos] != '+' && s[pos] != '-') return false;
  int off_hour, off_minute;
  // An offset such as "+01:30" is six characters and must end the text: hours at pos + 1, colon at
  // pos + 3, minutes at pos + 4.
  return pos + 6 == s.size() && digits_at(s, pos + 1, 2, off_hour) && s[pos + 3] == ':' &&
         digits_at(s, pos + 4, 2, off_minute) && off_hour <= 23 && off_minute <= 59;
}

Result<Manifest> parse_manifest(std::string_view body) {
  Json doc;
  try {
    doc = Json::parse(body);
  } catch (const Json::exception& e) {
    return fail(std::string("the manifest is not JSON: ") + e.what());
  }
  // Reading a value as the wrong type throws in the JSON library; this turns such a throw into an
  // ordinary error for the caller.
  try {
    return read_manifest(doc);
  } catch (const Json::exception& e) {
    return fail(std::string("invalid manifest: ") + e.what());
  }
}

}  // namespace keelhaven::updater

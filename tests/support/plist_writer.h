// Writer of the binary property lists Messages keeps beside a message, for
// tests: message.message_summary_info (edit history, unsent parts) and the
// NSKeyedArchiver archives in message.payload_data of app messages and link
// previews. Written with libplist.
//
//   row.message_summary_info = SqlValue::blob(keelhaven::testing::plist::summary_info(
//       {.edits = {{0, {{edit_date, "the first version"}}}}, .parts = {{0, {0, 17}}}}));
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace keelhaven::testing::plist {

struct SummaryInfo {
  // Part -> its earlier versions (date on the Messages clock, text), oldest
  // first ("ec", with "ep" listing the parts).
  std::map<std::int64_t, std::vector<std::pair<std::int64_t, std::string>>> edits = {};
  // The unsent parts ("rp").
  std::vector<std::int64_t> unsent_parts = {};
  // Part -> (start, length) in the original text ("otr").
  std::map<std::int64_t, std::pair<std::int64_t, std::int64_t>> parts = {};
};

// The binary property list of `info`, with the members Messages writes
// beside these ("amc", "ust").
std::string summary_info(const SummaryInfo& info);

// payload_data of a message sent by an app: an archive whose root
// dictionary names the app ("an") and its URL, with a "userInfo" dictionary
// holding the caption (left out when empty) and "ldtext".
std::string app_payload(const std::string& app_name, const std::string& caption,
                        const std::string& ldtext);

// payload_data of a link preview: an archive of the link's metadata (title,
// URL and original URL as NSURL objects).
std::string link_payload(const std::string& url, const std::string& title);

// The property list `bytes` as XML (for messages of failed tests and for
// the cross-check).
std::string to_xml(const std::string& bytes);

}  // namespace keelhaven::testing::plist

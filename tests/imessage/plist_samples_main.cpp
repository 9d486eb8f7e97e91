// Prints the test writer's sample property lists, one JSON object a line,
// for the cross-check against Python's own reader of them
// (plist_crosscheck/crosscheck.py): name, the bytes in hexadecimal, and what
// they must hold, built from the writer's input alone.
#include <cstdio>
#include <string>

#include "base/json.h"
#include "support/plist_writer.h"
#include "support/typedstream_writer.h"

namespace plist = keelhaven::testing::plist;
using keelhaven::Json;

namespace {

// Writes two lower-case digits a byte, high half first, so "J" (0x4a) gives "4a". Property lists
// may hold zero bytes and bytes that are not UTF-8, which a JSON string could not carry as they
// are.
std::string hex(const std::string& bytes) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  for (const char c : bytes) {
    out.push_back(kDigits[(static_cast<unsigned char>(c) >> 4) & 0xf]);
    out.push_back(kDigits[static_cast<unsigned char>(c) & 0xf]);
  }
  return out;
}

// The bytes and the expected value travel in one object on one line, so a reader can take the
// output line by line.
void print(const std::string& name, const std::string& bytes, Json expected) {
  Json line = Json::object();
  line["name"] = name;
  line["hex"] = hex(bytes);
  line["expected"] = std::move(expected);
  std::printf("%s\n", line.dump().c_str());
}

}  // namespace

int main() {
  // "Meet at 7" is 9 units long, so part 0 covers 0 to 8 and part 1 is the single unit at 9.
  const plist::SummaryInfo edited{
      .edits = {{0, {{700000000000000000, "Meet at 6"}, {700000001000000000, "Meet at 7"}}}},
      .unsent_parts = {1},
      .parts = {{0, {0, 9}}, {1, {9, 1}}}};
  Json summary = Json::object();
  summary["amc"] = 1;
  summary["ust"] = true;
  Json versions = Json::array();
  // Versions keep the order they were given in, with the earlier date first.
  for (const auto& [date, text] : edited.edits.at(0)) {
    versions.push_back({{"d", date},
                        {"t",
                         {{"data", hex(keelhaven::testing::typedstream::encode(
                                       keelhaven::testing::typedstream::plain(text)))}}}});
  }
  summary["ec"] = {{"0", versions}};
  // Part 0 is the one with edits above and part 1 the unsent one.
  summary["ep"] = {0};
  summary["rp"] = {1};
  summary["otr"] = {{"0", {{"lo", 0}, {"le", 9}}}, {"1", {{"lo", 9}, {"le", 1}}}};
  print("summary_info", plist::summary_info(edited), summary);

  print("app_payload", plist::app_payload("Games", "Your move!", "Sent a game"),
        {{"an", "Games"}, {"caption", "Your move!"}, {"ldtext", "Sent a game"}});
  // The address is passed before the title, while the expected object pairs them by key.
  print("link_payload", plist::link_payload("https://example.com/trip", "Trip"),
        {{"title", "Trip"}, {"url", "https://example.com/trip"}});
  return 0;
}

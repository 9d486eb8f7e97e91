// The decoders of the property lists Messages keeps beside a message (the
// summary of edits and unsends, the payloads of app messages and link
// previews) and of reaction targets, on lists written by libplist and on
// broken ones.
#include "imessage/summary_info.h"

#include <gtest/gtest.h>
#include <plist/plist.h>
#include <sqlite3.h>

#include <string>

#include "imessage/balloon_payload.h"
#include "imessage/reactions.h"
#include "imessage/store.h"
#include "support/plist_writer.h"

namespace keelhaven::imessage::detail {
namespace {

// A binary property list of `root` (taken over).
std::string binary(plist_t root) {
  // A binary list holds NUL bytes, so the string is built from the pointer and length that
  // libplist returns. Both its buffer and the tree are freed here, so callers must not use `root`
  // or anything attached to it afterwards.
  char* bytes = nullptr;
  std::uint32_t length = 0;
  plist_to_bin(root, &bytes, &length);
  std::string out(bytes, length);
  plist_to_bin_free(bytes);
  plist_free(root);
  return out;
}

TEST(SummaryInfo, ReadsEditsUnsentPartsAndPartRanges) {
  // Part 0 has two versions, part 2 has one, and part 1 is unsent.
  const std::string bytes =
      testing::plist::summary_info({.edits = {{0, {{1, "a"}, {2, "b"}}}, {2, {{3, "c"}}}},
                                    .unsent_parts = {1},
                                    .parts = {{0, {0, 1}}, {1, {1, 1}}, {2, {2, 1}}}});
  const auto info = decode_summary_info(bytes);
  ASSERT_TRUE(info) << testing::plist::to_xml(bytes);
  // Only the number of versions is kept for a part, not their times or texts: {1, "a"} and {2,
  // "b"} become 2 for part 0.
  EXPECT_EQ(info->edits, (std::map<std::int64_t, std::size_t>{{0, 2}, {2, 1}}));
  EXPECT_EQ(info->unsent_parts, (std::set<std::int64_t>{1}));
  // The ranges are dropped and the part numbers stay, the unsent part 1 included. Parts 0 and 2
  // remain, which is why the message is not wholly unsent below.
  EXPECT_EQ(info->parts, (std::set<std::int64_t>{0, 1, 2}));
  EXPECT_TRUE(info->edited());
  EXPECT_FALSE(info->wholly_unsent(true));
}

TEST(SummaryInfo, WhollyUnsentWhenEveryPartIs) {
  struct Case {
    std::vector<std::int64_t> unsent;
    std::map<std::int64_t, std::pair<std::int64_t, std::int64_t>> parts;
    // Passed to wholly_unsent(); it decides the answer only when there are unsent parts but no
    // ranges to compare them with.
    bool body_left;
    bool wholly;
  };
  // With ranges, the part numbers alone decide. Parts 0 and 1 both unsent is wholly unsent
  // although a body is left, while part 1 of two is not, even with no body. With nothing unsent
  // the answer is false, again even with no body.
  const Case cases[] = {
      {{0}, {{0, {0, 3}}}, true, true},
      {{0, 1}, {{0, {0, 3}}, {1, {3, 1}}}, true, true},
      {{1}, {{0, {0, 3}}, {1, {3, 1}}}, false, false},
      {{0}, {}, false, true},  // no ranges: the body tells
      {{0}, {}, true, false},
      {{}, {{0, {0, 3}}}, false, false},
  };
  for (const Case& c : cases) {
    const auto info = decode_summary_info(
        testing::plist::summary_info({.unsent_parts = c.unsent, .parts = c.parts}));
    ASSERT_TRUE(info);
    EXPECT_EQ(info->wholly_unsent(c.body_left), c.wholly)
        << c.unsent.size() << " unsent of " << c.parts.size();
  }
}

TEST(SummaryInfo, BrokenOrOddListsGiveNothingOrAreIgnored) {
  EXPECT_FALSE(decode_summary_info(""));
  EXPECT_FALSE(decode_summary_info("bplist00"));
  const std::string good = testing::plist::summary_info({.unsent_parts = {0}});
  // The trailer that locates the objects is the last 32 bytes of a binary list, so a list missing
  // even its final byte must be refused, not read in part. The cut stops one short of the full
  // size, which would be valid.
  for (std::size_t cut = 0; cut < good.size(); ++cut) {
    EXPECT_FALSE(decode_summary_info(good.substr(0, cut)).has_value()) << cut;
  }
  // XML is not what Messages stores; an array is not a summary.
  EXPECT_FALSE(decode_summary_info(testing::plist::to_xml(good)));
  // This one is well-formed binary, so it is the type of the root that gets it refused.
  EXPECT_FALSE(decode_summary_info(binary(plist_new_array())));

  // Members of other shapes are passed over.
  plist_t odd = plist_new_dict();
  // The unsent parts belong in an array. A bare string "0" must not be taken for part 0.
  plist_dict_set_item(odd, "rp", plist_new_string("0"));
  plist_t ranges = plist_new_dict();
  // Keys are part numbers written as text: "x" is no number and "-1" is negative, so both are
  // dropped. "3" counts although its dictionary is empty, because the part is known by its key and
  // not by a readable range.
  plist_dict_set_item(ranges, "x", plist_new_dict());
  plist_dict_set_item(ranges, "-1", plist_new_dict());
  plist_dict_set_item(ranges, "3", plist_new_dict());
  // The dictionary takes over `ranges`, as it does `versions` below, so freeing `odd` inside
  // binary() frees them all.
  plist_dict_set_item(odd, "otr", ranges);
  plist_t versions = plist_new_dict();
  // The key is a valid part number, but without a list there are no versions to count, so part 0
  // must not appear as edited.
  plist_dict_set_item(versions, "0", plist_new_string("not a list"));
  plist_dict_set_item(odd, "ec", versions);
  auto info = decode_summary_info(binary(odd));
  ASSERT_TRUE(info);
  EXPECT_TRUE(info->edits.empty());
  EXPECT_TRUE(info->unsent_parts.empty());  // "rp" was a string
  EXPECT_EQ(info->parts, (std::set<std::int64_t>{3}));

  // A key holding a NUL byte (which libplist would abort on copying out),
  // written byte by byte: {"otr": {"0\0": 5}}.
  const std::string nul_key(
      "bplist00"
      "\xd1\x01\x02"
      "\x53otr"
      "\xd1\x03\x04"
      "\x52"
      "0\x00"
      "\x10\x05"
      "\x08\x0b\x0f\x12\x15"
      "\x00\x00\x00\x00\x00\x00\x01\x01"
      "\x00\x00\x00\x00\x00\x00\x00\x05"
      "\x00\x00\x00\x00\x00\x00\x00\x00"
      "\x00\x00\x00\x00\x00\x00\x00\x17",
      8 + 15 + 5 + 32);
  // The explicit length above keeps the literal's NUL bytes. The objects fill bytes 8 to 22, so
  // the offset table starts at 23, the 0x17 that ends the trailer.
  info = decode_summary_info(nul_key);
  ASSERT_TRUE(info) << testing::plist::to_xml(nul_key);
  // Dropping the key or reading it as part 0 are both accepted; what matters is that decoding
  // returns at all.
  EXPECT_LE(info->parts.size(), 1u);

  // Items of other types in a list are passed over too.
  plist_t mixed = plist_new_dict();
  plist_t unsent = plist_new_array();
  // The string "1" is not converted to a number, so only the integer 2 is left in the set.
  plist_array_append_item(unsent, plist_new_string("1"));
  plist_array_append_item(unsent, plist_new_uint(2));
  plist_dict_set_item(mixed, "rp", unsent);
  // Here the edits are an array where a dictionary is expected, which leaves them empty without
  // spoiling the unsent parts.
  plist_dict_set_item(mixed, "ec", plist_new_array());
  info = decode_summary_info(binary(mixed));
  ASSERT_TRUE(info);
  EXPECT_EQ(info->unsent_parts, (std::set<std::int64_t>{2}));
  EXPECT_TRUE(info->edits.empty());
}

TEST(BalloonPayload, AppsLinksAndTheirTexts) {
  struct Case {
    const char* id;
    // Empty for a link preview, which belongs to no app.
    std::optional<std::string> app;
    bool link;
  };
  // An extension's identifier is what follows the second colon. When nothing follows it, or the id
  // has no such prefix, the whole id comes back, so an app balloon is never left without a name.
  const Case cases[] = {
      {"com.apple.messages.URLBalloonProvider", std::nullopt, true},
      {"com.apple.messages.MSMessageExtensionBalloonPlugin:ABCDE12345:com.example.games.Messages",
       "com.example.games.Messages", false},
      {"com.apple.messages.MSMessageExtensionBalloonPlugin:0000000000:",
       "com.apple.messages.MSMessageExtensionBalloonPlugin:0000000000:", false},
      {"com.apple.Handwriting.HandwritingProvider", "com.apple.Handwriting.HandwritingProvider",
       false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(balloon_app(c.id), c.app) << c.id;
    EXPECT_EQ(is_link_balloon(c.id), c.link) << c.id;
  }

  // The second text is preferred and the third stands in when it is empty; "Games" is not used as
  // a caption in either case.
  EXPECT_EQ(app_caption(testing::plist::app_payload("Games", "Your move!", "Sent a game")),
            "Your move!");
  EXPECT_EQ(app_caption(testing::plist::app_payload("Games", "", "Sent a game")), "Sent a game");
  EXPECT_EQ(link_address(testing::plist::link_payload("https://example.com/a", "A")),
            "https://example.com/a");
  // Not archives, or archives without what is looked for.
  for (const std::string& payload : {std::string(), std::string("bplist00garbage"),
                                     binary(plist_new_dict()), testing::plist::summary_info({})}) {
    EXPECT_EQ(app_caption(payload), std::nullopt);
    EXPECT_EQ(link_address(payload), std::nullopt);
  }
  // The payload has the same form as the https one above, so the scheme alone makes the
  // difference.
  EXPECT_EQ(link_address(testing::plist::link_payload("ftp://example.com/a", "A")), std::nullopt);
  // A UID out of range names nothing.
  plist_t archive = plist_new_dict();
  plist_t objects = plist_new_array();
  plist_t dictionary = plist_new_dict();
  plist_t keys = plist_new_array();
  // UIDs are indexes into $objects, which gets two entries here, so 0 and 1 are the valid ones and
  // both 99 and 98 lie past its end.
  plist_array_append_item(keys, plist_new_uid(99));
  plist_t values = plist_new_array();
  plist_array_append_item(values, plist_new_uid(98));
  plist_dict_set_item(dictionary, "NS.keys", keys);
  plist_dict_set_item(dictionary, "NS.objects", values);
  plist_array_append_item(objects, plist_new_string("$null"));
  plist_array_append_item(objects, dictionary);
  plist_dict_set_item(archive, "$objects", objects);
  EXPECT_EQ(app_caption(binary(archive)), std::nullopt);
}

// The reader tells reactions from messages in two places: in SQL (the shown
// statements) and in C++ (rows it steps over). Both must agree on every
// value the column can hold.
TEST(Reactions, TheFilterAndTheRowTestAgree) {
  sqlite3* raw = nullptr;
  ASSERT_EQ(sqlite3_open(":memory:", &raw), SQLITE_OK);
  DbHandle db(raw);
  // The INTEGER affinity changes some values on insertion: 1000.0 and '2001' are stored as
  // integers, while 2500.5 stays real, 'x' and '3000abc' stay text and x'07d0' stays a blob.
  ASSERT_EQ(sqlite3_exec(db.get(), "CREATE TABLE message (associated_message_type INTEGER)",
                         nullptr, nullptr, nullptr),
            SQLITE_OK);
  const char* values[] = {"NULL",    "0",     "2",         "3",       "999",   "1000", "1000.0",
                          "1001",    "1999",  "2000",      "2006",    "2007",  "2008", "2500.5",
                          "3000",    "3007",  "3007.5",    "3008",    "-2000", "'x'",  "'2001'",
                          "x'07d0'", "1e300", "'3000abc'", "2999.999"};
  for (const char* value : values) {
    // The values are SQL literals and are pasted into the statement, since binding them would
    // store NULL or x'07d0' as plain text.
    ASSERT_EQ(
        sqlite3_exec(db.get(), (std::string("INSERT INTO message VALUES (") + value + ")").c_str(),
                     nullptr, nullptr, nullptr),
        SQLITE_OK)
        << value;
  }
  // Ordering by rowid returns the rows as inserted, so that values[rows] names the right literal
  // when a check fails.
  auto stmt = prepare(db.get(), "SELECT associated_message_type, " +
                                    message_filter("m.associated_message_type") +
                                    " FROM message m ORDER BY rowid");
  ASSERT_TRUE(stmt);
  int rows = 0;
  while (sqlite3_step(stmt->get()) == SQLITE_ROW) {
    const SqlValue value = SqlValue::from_column(stmt->get(), 0);
    // A NULL filter result reads as 0 here, so it counts as not shown, just as a WHERE clause
    // would treat it.
    const bool is_message = sqlite3_column_int64(stmt->get(), 1) != 0;
    EXPECT_EQ(is_reaction_type(value), !is_message) << values[rows];
    ++rows;
  }
  // A step that fails ends the loop like the last row does; the count shows that no value went
  // unchecked.
  EXPECT_EQ(rows, static_cast<int>(std::size(values)));
  // With NULL in place of the column, the filter becomes a constant that lets all rows through.
  EXPECT_EQ(message_filter("NULL"), "1");
}

TEST(Reactions, TargetsAndKeys) {
  // The part number may have several digits and is discarded with its prefix; a bare identifier is
  // returned unchanged.
  EXPECT_EQ(reaction_target("p:0/ABC"), "ABC");
  EXPECT_EQ(reaction_target("p:12/ABC"), "ABC");
  EXPECT_EQ(reaction_target("bp:ABC"), "ABC");
  EXPECT_EQ(reaction_target("ABC"), "ABC");
  // These are the spellings that reaction_target() turns back into "G". The number is a count of
  // parts, so 2 gives p:0 and p:1, and a count of 0 still gives p:0.
  EXPECT_EQ(reaction_keys("G", 2), (std::vector<std::string>{"G", "bp:G", "p:0/G", "p:1/G"}));
  EXPECT_EQ(reaction_keys("G", 0), (std::vector<std::string>{"G", "bp:G", "p:0/G"}));
}

}  // namespace
}  // namespace keelhaven::imessage::detail

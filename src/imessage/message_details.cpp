/*
 * Builds the SQL for reading messages from whatever columns the store has, and turns each row into
 * the record that is shown. MessageStatements assembles the statement texts, and their shared
 * select list must agree position by position with the column indexes. A row passes through
 * facts_from_row, which turns values of unexpected type into zero or nothing, then through show,
 * which decides text, kind, edit and unsend; shown_message_from_row merges the result into the
 * base record. add_page_details must follow, while the facts are still at hand, because
 * attachments and reactions lie in other rows. records_of then drops the facts, and
 * add_details_json writes a record out.
 */
#include "imessage/message_details.h"

#include <algorithm>
#include <map>

#include "imessage/balloon_payload.h"
#include "imessage/group_events.h"
#include "imessage/queries.h"
#include "imessage/reactions.h"
#include "imessage/summary_info.h"
#include "imessage/typedstream.h"

namespace keelhaven::imessage::detail {
namespace {

// The columns after the body, in order (kGuidColumn is the first).
enum FactColumn {
  // Each enumerator is an index into the result row, counted on from kGuidColumn. The order must
  // be that of columns[] in fact_columns: an entry added in one place alone shifts every later
  // read by one.
  kGuid = kGuidColumn,
  kAssociatedType,
  kAssociatedGuid,
  kEmoji,
  kDateEdited,
  kDateRetracted,
  kSummaryInfo,
  kReplyRowid,
  kPartCount,
  kIsSent,
  kIsDelivered,
  kDateDelivered,
  kDateRead,
  kError,
  kItemType,
  kGroupActionType,
  kOtherHandle,
  kGroupTitle,
  kBalloon,
  kPayload,
  kEffect,
  kIsAudio,
  kReplyGuid,
};
// Covers only the start of the list; the order of the later columns is kept by hand.
static_assert(kAssociatedType == kAssociatedTypeColumn);

constexpr std::string_view kPlaceholder = "\xef\xbf\xbc";  // U+FFFC

// schema.column gives the text NULL for a column the store lacks, which the comparisons below rely
// on. Every column thus yields exactly one result, and the indexes hold for each schema.
std::string fact_columns(const StoreSchema& schema) {
  auto m = [&](const char* column) { return schema.column("message", "m", column); };
  const std::string thread = m("thread_originator_guid");
  const std::string other = m("other_handle");
  const std::string balloon = m("balloon_bundle_id");
  // A subquery is built only when its column exists, since a comparison with NULL would match no
  // row anyway. The payload is selected only where a balloon id is set, so other rows do not carry
  // the blob.
  const std::string columns[] = {
      m("guid"),
      m("associated_message_type"),
      m("associated_message_guid"),
      m("associated_message_emoji"),
      m("date_edited"),
      m("date_retracted"),
      m("message_summary_info"),
      thread == "NULL" ? thread : "(SELECT r.ROWID FROM message r WHERE r.guid = " + thread + ")",
      m("part_count"),
      m("is_sent"),
      m("is_delivered"),
      m("date_delivered"),
      m("date_read"),
      m("error"),
      m("item_type"),
      m("group_action_type"),
      other == "NULL" ? other : "(SELECT oh.id FROM handle oh WHERE oh.ROWID = " + other + ")",
      m("group_title"),
      balloon,
      balloon == "NULL"
          ? balloon
          : "CASE WHEN " + balloon + " IS NOT NULL THEN " + m("payload_data") + " END",
      m("expressive_send_style_id"),
      m("is_audio_message"),
      thread,
  };
  std::string out;
  // Each column brings its own leading comma, so the result can only be appended after another
  // column, as read does after attributedBody.
  for (const std::string& column : columns) out += ",\n                " + column;
  return out;
}

// A subquery of the conversation statement's shape over the messages of
// chat c, reactions left out.
std::string newest_subquery(const std::string& column, const std::string& filter,
                            const char* name) {
  // The filter stands before the LIMIT, so when a reaction is the latest row of a chat it is
  // passed over and the message before it is found.
  return "\n                (SELECT " + column +
         " FROM message m\n"
         "                 JOIN chat_message_join cmj ON cmj.message_id = m.ROWID\n"
         "                 WHERE cmj.chat_id = c.ROWID AND " +
         filter +
         "\n"
         "                 ORDER BY m.date DESC LIMIT 1) as " +
         name;
}

// ---- lenient decoding of the fact columns ----

std::int64_t integer_or_zero(sqlite3_stmt* stmt, int column) {
  switch (sqlite3_column_type(stmt, column)) {
    case SQLITE_INTEGER:
      return sqlite3_column_int64(stmt, column);
    case SQLITE_FLOAT: {
      const double value = sqlite3_column_double(stmt, column);
      // Casting a double outside the 64-bit range is undefined, so the bounds lie just inside it.
      // 12.7 becomes 12, 1e19 becomes 0, and NaN fails both comparisons and becomes 0 too.
      return value >= -9.2e18 && value <= 9.2e18 ? static_cast<std::int64_t>(value) : 0;
    }
    default:
      return 0;
  }
}

// Keeps absence apart from zero, unlike integer_or_zero, and takes stored integers only: a float
// gives nothing here instead of being truncated.
std::optional<std::int64_t> optional_integer(sqlite3_stmt* stmt, int column) {
  if (sqlite3_column_type(stmt, column) != SQLITE_INTEGER) return std::nullopt;
  return sqlite3_column_int64(stmt, column);
}

// A value that optional_text refuses counts as absent, so one odd column does not cost the whole
// row.
std::optional<std::string> text_or_null(sqlite3_stmt* stmt, int column) {
  std::optional<std::string> out;
  if (!Row(stmt).optional_text(column, out)) return std::nullopt;
  return out;
}

std::string blob_or_empty(sqlite3_stmt* stmt, int column) {
  if (sqlite3_column_type(stmt, column) != SQLITE_BLOB) return {};
  // SQLite returns a null pointer for a blob of length zero, and a std::string must not be built
  // from null; the empty literal with length 0 stands in.
  const auto* bytes = static_cast<const char*>(sqlite3_column_blob(stmt, column));
  return std::string(bytes != nullptr ? bytes : "",
                     static_cast<std::size_t>(sqlite3_column_bytes(stmt, column)));
}

// ---- what a row shows ----

bool is_space(char c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t'; }

// `text` without the attachment placeholders (U+FFFC), and without the
// spaces they leave at its ends; nothing when that leaves nothing.
std::optional<std::string> without_placeholders(std::optional<std::string> text) {
  // Text without a placeholder is returned untouched, its own leading and trailing spaces
  // included; trimming is only for what a removed placeholder leaves behind.
  if (!text || text->find(kPlaceholder) == std::string::npos) return text;
  std::string out;
  for (std::size_t at = 0; at < text->size();) {
    // Comparing at every byte cannot hit the middle of another character in valid UTF-8, because
    // the first of the three bytes is a lead byte.
    if (text->compare(at, kPlaceholder.size(), kPlaceholder) == 0) {
      at += kPlaceholder.size();
    } else {
      out.push_back((*text)[at++]);
    }
  }
  const auto first = std::find_if_not(out.begin(), out.end(), is_space);
  const auto last = std::find_if_not(out.rbegin(), out.rend(), is_space).base();
  // When only spaces are left, first is the end and last the beginning, so the test must be >= and
  // not ==. A placeholder followed by " hi" gives "hi"; one followed by a single space gives
  // nothing.
  if (first >= last) return std::nullopt;
  return std::string(first, last);
}

// The current text: for an edited message the body first (Messages keeps the
// current version there), else the text column first.
std::optional<std::string> current_text(const MessageFacts& facts) {
  if (facts.date_edited != 0) {
    if (const auto* blob = std::get_if<SqlValue::Blob>(&facts.body.value);
        blob != nullptr && !blob->bytes.empty()) {
      if (auto text = typedstream::attributed_string_text(blob->bytes)) return text;
    }
  }
  // Also reached by an edited message whose body is absent, empty or not decodable, so the text
  // column still gets its turn.
  return message_content(facts.text, facts.body);
}

// Everything the row itself decides about the message.
struct Shown {
  std::optional<std::string> content;
  std::optional<std::string> content_type;  // when not the attachment's
  // When set, show has returned early: content, type, event and app are all empty and edited is
  // false.
  bool unsent = false;
  bool edited = false;
  std::optional<IMessageEvent> event;
  std::optional<std::string> app;
  // Filled only when show had a reason to decode it, so an empty value does not mean that the row
  // has no summary.
  std::optional<SummaryInfo> summary;
};

// The first case that fits decides, in this order: unsent, group event, link, app, plain text.
// Only plain text leaves content_type empty, so the caller keeps the type it already has.
Shown show(const MessageFacts& facts) {
  Shown shown;
  const std::optional<std::string> text = without_placeholders(current_text(facts));
  // Text may be present yet empty when it never held a placeholder, hence both tests. An
  // attachment counts as body even when its placeholder was the only text.
  const bool body_left = (text && !text->empty()) || facts.has_attachment;
  // The summary says what was edited or unsent; messages never touched
  // after sending need no look.
  if (!facts.summary_info.empty() &&
      (facts.date_edited != 0 || facts.date_retracted != 0 || !body_left)) {
    // Besides the two dates, an empty body is a reason to look: the summary may then tell that all
    // of the message was unsent although date_retracted is 0.
    shown.summary = decode_summary_info(facts.summary_info);
  }
  // A retraction date is enough by itself. Without one, the summary must say that the whole
  // message is gone; with no summary decoded the message stands.
  shown.unsent =
      facts.date_retracted != 0 || (shown.summary && shown.summary->wholly_unsent(body_left));
  if (shown.unsent) return shown;
  // An edit, unless all the summary tells of is a part unsent.
  shown.edited = facts.date_edited != 0 &&
                 (!shown.summary || shown.summary->edited() || shown.summary->unsent_parts.empty());

  if (is_group_event(facts.item_type)) {
    // For the user's own action the actor is left empty, so describe is told is_from_me
    // separately.
    const std::optional<std::string> actor = facts.is_from_me ? std::nullopt : facts.handle;
    shown.event = group_event(facts.item_type, facts.group_action_type, actor, facts.other_handle,
                              facts.group_title);
    shown.content = describe(*shown.event, facts.item_type, facts.is_from_me);
    // The types set here and below also keep add_page_details from replacing them with the type of
    // an attachment.
    shown.content_type = "event";
    return shown;
  }
  // Must come before the general balloon case, which would otherwise take links as apps.
  if (facts.balloon && is_link_balloon(*facts.balloon)) {
    shown.content_type = "link";
    shown.content = text ? text : link_address(facts.payload);
    return shown;
  }
  if (facts.balloon && !facts.balloon->empty()) {
    shown.content_type = "app";
    shown.app = balloon_app(*facts.balloon);
    shown.content = app_caption(facts.payload);
    // The reverse of the order for links: here the payload's caption comes first and the text is
    // the fallback.
    if (!shown.content) shown.content = text;
    return shown;
  }
  shown.content = text;
  return shown;
}

// The states build on one another, so the furthest is tested first, and an error outranks them
// all. A sent message with a delivery date but no read date passes the first two tests and gives
// "delivered". Messages from others have no delivery state.
std::optional<std::string> delivery_of(const MessageFacts& facts) {
  if (!facts.is_from_me) return std::nullopt;
  if (facts.error > 0) return "failed";
  if (facts.date_read != 0) return "read";
  if (facts.date_delivered != 0 || facts.is_delivered) return "delivered";
  if (facts.is_sent) return "sent";
  return "sending";
}

Json optional_json(const std::optional<std::string>& value) {
  return value ? Json(*value) : Json(nullptr);
}

}  // namespace

Result<MessageStatements> MessageStatements::read(sqlite3* db) {
  MessageStatements out;
  out.schema_ = TRY(StoreSchema::read(db));
  const StoreSchema& schema = out.schema_;
  const std::string type = schema.column("message", "m", "associated_message_type");
  // The same filter goes into the pages, the history count, the unread count and the
  // newest-message subqueries, so they agree on which rows are messages. by_rowid_ goes without
  // it, so a lookup can return a reaction row; is_reaction_row tells.
  out.filter_ = detail::message_filter(type);
  const std::string facts = fact_columns(schema);
  // The order is fixed: the common message columns, then the body, then the facts.
  // kMessageBodyIndex and the FactColumn values depend on it.
  const std::string reference_and_body = std::string(kMessageColumns) + ",\n                " +
                                         schema.column("message", "m", "attributedBody") + facts;
  out.by_rowid_ = reference_and_body + kFromMessageByRowid;
  out.chat_page_ =
      reference_and_body + kFromChatMessagesWhere + " AND " + out.filter_ + kNewestFirstLimit;
  // Pages continue from the last row given, not by offset. After a row with date 500 and ROWID 12,
  // the next page takes dates below 500, and at date 500 only ROWIDs below 12, so equal dates
  // neither repeat nor get lost. A null ?4 starts at the newest, and ?3 keeps out rows added after
  // the walk began.
  out.history_page_ = reference_and_body + kFromChatMessagesWhere + " AND " + out.filter_ +
                      "\n               AND m.ROWID <= ?3 AND (?4 IS NULL OR m.date < ?4 OR "
                      "(m.date = ?4 AND m.ROWID < ?5))"
                      "\n             ORDER BY m.date DESC, m.ROWID DESC\n             LIMIT ?2";
  // Counts pairs of chat identifier and message: a message in two chats counts twice, but once
  // when both chats carry the same identifier.
  out.history_count_ =
      "SELECT COUNT(*) FROM (SELECT DISTINCT c.chat_identifier, m.ROWID FROM message m "
      "JOIN chat_message_join cmj ON cmj.message_id = m.ROWID "
      "JOIN chat c ON c.ROWID = cmj.chat_id "
      "WHERE c.chat_identifier IS NOT NULL AND m.ROWID <= ?1 AND " +
      out.filter_ + ")";
  const std::string rowid = newest_subquery("m.ROWID", out.filter_, "last_rowid");
  const std::string date = newest_subquery("m.date", out.filter_, "last_date");
  out.conversations_ =
      std::string(kChatColumns) + rowid + kComma + date + kComma +
      "\n                (SELECT COUNT(*) FROM message m\n"
      "                 JOIN chat_message_join cmj ON cmj.message_id = m.ROWID\n"
      "                 WHERE cmj.chat_id = c.ROWID AND m.is_read = 0 AND m.is_from_me = 0 AND " +
      out.filter_ + ") as unread" + kFromNamedChats;
  out.newest_of_chat_ = std::string(kSelect) + rowid + kComma + date + kFromOneChat;
  out.message_kind_ = "SELECT m.date, " + type + " FROM message m WHERE m.ROWID = ?1";
  auto a = [&](const char* column) { return schema.column("attachment", "a", column); };
  // add_page_details reads these columns by position. The order by ROWID matters too, because the
  // first attachment not hidden sets the path and type of the message.
  out.attachments_ = "SELECT a.ROWID, a.filename, a.mime_type, " + a("transfer_name") + ", " +
                     a("total_bytes") + ", " + a("is_sticker") + ", " + a("hide_attachment") +
                     " FROM message_attachment_join maj JOIN attachment a ON a.ROWID = "
                     "maj.attachment_id WHERE maj.message_id = ?1 ORDER BY a.ROWID";
  const std::string key = schema.column("message", "r", "associated_message_guid");
  std::string keys;
  // Writes ?1, ?2 and so on up to kReactionKeys. The number is fixed so that one prepared
  // statement serves every batch, however few keys the batch has.
  for (int i = 1; i <= kReactionKeys; ++i) keys += (i > 1 ? ", ?" : "?") + std::to_string(i);
  // The LEFT JOIN keeps reactions that have no handle. In a store without the key column the
  // condition becomes NULL IN (...), which holds for no row, so no reactions are found.
  out.reactions_ = "SELECT r.ROWID, " + key + ", " +
                   schema.column("message", "r", "associated_message_type") + ", " +
                   schema.column("message", "r", "associated_message_emoji") +
                   ", r.is_from_me, r.date, h.id FROM message r "
                   "LEFT JOIN handle h ON h.ROWID = r.handle_id WHERE " +
                   key + " IN (" + keys + ")";
  return out;
}

// Keeps the last set of statements per thread. The shared pointer lets a caller go on using its
// set after a call for another connection has replaced the kept one.
Result<std::shared_ptr<const MessageStatements>> MessageStatements::of(sqlite3* db) {
  struct Kept {
    sqlite3* db = nullptr;
    std::string file;
    std::optional<FileIdentity> identity;
    std::int64_t schema_version = -1;
    std::shared_ptr<const MessageStatements> statements;
  };
  // One entry per thread needs no lock, but two connections used in turn on one thread rebuild the
  // texts at each switch.
  thread_local Kept kept;
  // Asked on every call, since SQLite changes this number whenever the schema changes, and the
  // texts depend on which columns exist.
  auto version = prepare(db, "PRAGMA schema_version");
  if (!version) return fail(prepare_error(db));
  const int rc = sqlite3_step(version->get());
  if (rc != SQLITE_ROW) return fail(query_error(db));
  const std::int64_t schema_version = sqlite3_column_int64(version->get(), 0);
  version->reset();
  const char* name = sqlite3_db_filename(db, "main");
  const std::string file = name != nullptr ? name : "";
  const std::optional<FileIdentity> identity = identify(file);
  // The address of a closed connection can be given to a new one, so the pointer alone proves
  // nothing; file name, file identity and schema version must match as well. Without an identity
  // the kept set is never reused.
  if (kept.statements && kept.db == db && kept.file == file && kept.identity == identity &&
      identity && kept.schema_version == schema_version) {
    return kept.statements;
  }
  // A failed read returns here, before the kept entry is touched.
  auto statements = std::make_shared<const MessageStatements>(TRY(read(db)));
  kept = {db, file, identity, schema_version, statements};
  return statements;
}

MessageFacts facts_from_row(sqlite3_stmt* stmt) {
  MessageFacts f;
  f.rowid = integer_or_zero(stmt, 0);
  f.text = text_or_null(stmt, 1);
  f.is_from_me = integer_or_zero(stmt, 2) != 0;
  std::optional<double> date;
  // A date that cannot be decoded leaves the default in place; the row is still used.
  if (decode_optional_date(SqlValue::from_column(stmt, 3), date) && date) f.date = *date;
  f.has_attachment = integer_or_zero(stmt, 5) != 0;
  f.handle = text_or_null(stmt, 6);
  f.body = SqlValue::from_column(stmt, kMessageBodyIndex);
  f.guid = text_or_null(stmt, kGuid).value_or("");
  f.associated_type = SqlValue::from_column(stmt, kAssociatedType);
  f.associated_guid = text_or_null(stmt, kAssociatedGuid);
  f.emoji = text_or_null(stmt, kEmoji);
  f.date_edited = integer_or_zero(stmt, kDateEdited);
  f.date_retracted = integer_or_zero(stmt, kDateRetracted);
  f.summary_info = blob_or_empty(stmt, kSummaryInfo);
  f.reply_rowid = optional_integer(stmt, kReplyRowid);
  f.part_count = integer_or_zero(stmt, kPartCount);
  f.is_sent = integer_or_zero(stmt, kIsSent) != 0;
  f.is_delivered = integer_or_zero(stmt, kIsDelivered) != 0;
  f.date_delivered = integer_or_zero(stmt, kDateDelivered);
  f.date_read = integer_or_zero(stmt, kDateRead);
  f.error = integer_or_zero(stmt, kError);
  f.item_type = integer_or_zero(stmt, kItemType);
  f.group_action_type = integer_or_zero(stmt, kGroupActionType);
  f.other_handle = text_or_null(stmt, kOtherHandle);
  f.group_title = text_or_null(stmt, kGroupTitle);
  f.balloon = text_or_null(stmt, kBalloon);
  f.payload = blob_or_empty(stmt, kPayload);
  f.effect = text_or_null(stmt, kEffect);
  f.is_audio = integer_or_zero(stmt, kIsAudio) != 0;
  // The row id is null when the message replied to is not in the store. The guid is then left out
  // too, so a reply never names a target that cannot be found.
  if (f.reply_rowid) f.reply_guid = text_or_null(stmt, kReplyGuid);
  return f;
}

// Needs a row of a statement that selects the fact columns, since it reads by their index.
bool is_reaction_row(sqlite3_stmt* stmt) {
  return is_reaction_type(SqlValue::from_column(stmt, kAssociatedType));
}

std::optional<ShownMessage> shown_message_from_row(sqlite3_stmt* stmt, const std::string& chat_id) {
  // The content comes from show() below (the body is decoded once, there).
  std::optional<IMessageMessage> base = message_from_row(stmt, chat_id, -1);
  if (!base) return std::nullopt;
  ShownMessage out{std::move(*base), facts_from_row(stmt)};
  IMessageMessage& message = out.message;
  const MessageFacts& facts = out.facts;
  Shown shown = show(facts);
  // The handle of the row is not the author of the user's own message.
  if (message.is_from_me) message.sender.reset();
  message.content = std::move(shown.content);
  if (shown.content_type) message.content_type = std::move(*shown.content_type);
  message.unsent = shown.unsent;
  // show already left the content empty, but the base record still carries the attachment's data,
  // which has to go as well. add_page_details skips unsent messages and so does not bring it back.
  if (shown.unsent) {
    message.content_type = "text";
    message.has_attachment = false;
    message.attachment_path.reset();
    message.attachment_mime.reset();
  }
  if (shown.edited)
    message.edited_at = apple_timestamp_to_iso(static_cast<double>(facts.date_edited));
  if (facts.reply_rowid) {
    message.reply_to = "imsg_" + std::to_string(*facts.reply_rowid);
    message.reply_to_guid = facts.reply_guid;
  }
  message.guid = facts.guid;
  message.delivery = delivery_of(facts);
  message.event = std::move(shown.event);
  message.app = std::move(shown.app);
  message.effect = facts.effect;
  return out;
}

// Uses the same show as a page does, so a preview also gives event descriptions, link addresses
// and app captions, and nothing for an unsent message.
std::optional<std::string> shown_content(const MessageFacts& facts) { return show(facts).content; }

// Attachments are appended to each record, so this runs once per page. A failure midway leaves the
// page partly filled.
Result<void> add_page_details(sqlite3* db, const MessageStatements& statements,
                              std::vector<ShownMessage>& page) {
  if (page.empty()) return {};
  auto attachments = prepare(db, statements.attachments());
  if (!attachments) return fail(prepare_error(db));
  auto reactions = prepare(db, statements.reactions());
  if (!reactions) return fail(prepare_error(db));

  // Attachments, and the number of parts each message may have (its text and
  // each attachment, hidden ones too), which bounds the reaction keys.
  std::vector<std::int64_t> parts(page.size(), 1);
  for (std::size_t i = 0; i < page.size(); ++i) {
    ShownMessage& shown = page[i];
    if (shown.message.unsent) continue;
    sqlite3_stmt* stmt = attachments->get();
    // A statement that has been stepped refuses new bindings until it is reset.
    sqlite3_reset(stmt);
    sqlite3_bind_int64(stmt, 1, shown.facts.rowid);
    std::int64_t joined = 0;
    int rc = SQLITE_OK;
    while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
      // Counted before the hidden test, because a hidden attachment also takes up a part number
      // that reactions may refer to.
      ++joined;
      if (integer_or_zero(stmt, 6) != 0) continue;  // hidden: part of a preview, not shown
      IMessageAttachment attachment;
      attachment.path = text_or_null(stmt, 1);
      attachment.mime = text_or_null(stmt, 2);
      attachment.name = text_or_null(stmt, 3);
      attachment.size = integer_or_zero(stmt, 4);
      attachment.is_sticker = integer_or_zero(stmt, 5) != 0;
      attachment.is_audio = shown.facts.is_audio;
      shown.message.attachments.push_back(std::move(attachment));
    }
    if (rc != SQLITE_DONE) return fail(query_error(db));
    // One part for the text and one for each attachment, unless the row states more. Two
    // attachments and a part_count of 0 give 3; no attachment and a part_count of 5 give 5; the
    // result is at least 1.
    parts[i] = std::max({std::int64_t{1}, joined + 1, shown.facts.part_count});
    // The first attachment is the first of the list, and the kind of the
    // message follows it (unless the message is an event, a link or an app's).
    if (!shown.message.attachments.empty()) {
      IMessageMessage& message = shown.message;
      const bool kind_of_attachment = message.content_type != "event" &&
                                      message.content_type != "link" &&
                                      message.content_type != "app";
      message.attachment_path = message.attachments.front().path;
      message.attachment_mime = message.attachments.front().mime;
      if (kind_of_attachment) {
        message.content_type = content_type_for(message.has_attachment, message.attachment_mime);
      }
    }
  }

  // Reactions, by the keys that may name each message, a batch at a time.
  std::multimap<std::string, std::size_t, std::less<>> by_guid;
  std::vector<std::string> keys;
  for (std::size_t i = 0; i < page.size(); ++i) {
    const ShownMessage& shown = page[i];
    if (shown.message.unsent || shown.facts.guid.empty()) continue;
    // A message that is in several chats can stand on the page more than once. Its keys are listed
    // once, since a key repeated in a later batch would bring the same reaction again, while each
    // entry is still registered under the guid.
    if (by_guid.count(shown.facts.guid) == 0) {
      for (auto& key : reaction_keys(shown.facts.guid, parts[i])) keys.push_back(std::move(key));
    }
    by_guid.emplace(shown.facts.guid, i);
  }
  std::vector<std::vector<ReactionRow>> rows(page.size());
  sqlite3_stmt* stmt = reactions->get();
  for (std::size_t start = 0; start < keys.size(); start += MessageStatements::kReactionKeys) {
    sqlite3_reset(stmt);
    for (int k = 0; k < MessageStatements::kReactionKeys; ++k) {
      const std::size_t at = start + static_cast<std::size_t>(k);
      if (at < keys.size()) {
        // SQLITE_STATIC makes SQLite keep the pointer instead of copying, so keys must not change
        // while the statement runs. That is why the list is completed before the first batch.
        sqlite3_bind_text64(stmt, k + 1, keys[at].data(), keys[at].size(), SQLITE_STATIC,
                            SQLITE_UTF8);
      } else {
        // Bindings survive a reset, so places left over in a short last batch would still hold
        // keys of the batch before. NULL matches nothing.
        sqlite3_bind_null(stmt, k + 1);
      }
    }
    int rc = SQLITE_OK;
    while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
      const auto type = optional_integer(stmt, 2);
      const auto key = text_or_null(stmt, 1);
      // The statement selects by key alone, so rows that are not reactions are dropped here.
      if (!type || !key || !is_reaction_type(SqlValue::from_column(stmt, 2))) continue;
      ReactionRow row;
      row.rowid = integer_or_zero(stmt, 0);
      row.type = *type;
      row.emoji = text_or_null(stmt, 3);
      row.is_from_me = integer_or_zero(stmt, 4) != 0;
      std::optional<double> date;
      if (decode_optional_date(SqlValue::from_column(stmt, 5), date) && date) row.date = *date;
      row.sender = text_or_null(stmt, 6);
      // The key may name a part of the message; reaction_target reduces it to the guid that
      // by_guid is keyed on. Each entry with that guid gets its own copy of the row.
      const auto targets = by_guid.equal_range(reaction_target(*key));
      for (auto target = targets.first; target != targets.second; ++target) {
        rows[target->second].push_back(row);
      }
    }
    if (rc != SQLITE_DONE) return fail(query_error(db));
  }
  sqlite3_reset(stmt);
  for (std::size_t i = 0; i < page.size(); ++i) {
    // Done after the last batch, because the keys of one message can be split between two batches
    // and its rows must be weighed together.
    if (!rows[i].empty()) page[i].message.reactions = standing_reactions(std::move(rows[i]));
  }
  return {};
}

Result<MessageLookup> MessageLookup::prepare(sqlite3* db, const MessageStatements& statements) {
  MessageLookup lookup;
  lookup.db_ = db;
  // The qualifier is needed: inside this member, a plain prepare would name the member itself.
  auto stmt = detail::prepare(db, statements.message_by_rowid());
  if (!stmt) return fail(prepare_error(db));
  lookup.stmt_ = std::move(*stmt);
  return lookup;
}

// The statement returned still belongs to the lookup and stays on its row only until the next
// find. A null pointer means there is no such row, which is not a failure.
Result<sqlite3_stmt*> MessageLookup::find(const SqlValue& rowid) {
  sqlite3_stmt* stmt = stmt_.get();
  sqlite3_reset(stmt);
  rowid.bind(stmt, 1);
  const int rc = sqlite3_step(stmt);
  if (rc == SQLITE_ROW) return stmt;
  if (rc == SQLITE_DONE) return nullptr;
  return fail(query_error(db_));
}

// Needs a row with the full select list, such as MessageLookup::find gives; the body and facts are
// read by fixed index.
void take_newest(sqlite3_stmt* row, ConversationValues& values) {
  values.last_text = SqlValue::from_column(row, 1);
  values.last_body = SqlValue::from_column(row, kMessageBodyIndex);
  values.last_shown = shown_content(facts_from_row(row));
}

std::vector<IMessageMessage> records_of(std::vector<ShownMessage> page) {
  std::vector<IMessageMessage> out;
  out.reserve(page.size());
  for (ShownMessage& shown : page) out.push_back(std::move(shown.message));
  return out;
}

// Every key is written for every message, with null or an empty array where there is nothing, so
// readers meet one shape.
void add_details_json(Json& json, const IMessageMessage& message) {
  Json reactions = Json::array();
  for (const IMessageReaction& reaction : message.reactions) {
    Json item = Json::object();
    item["type"] = reaction.type;
    item["emoji"] = optional_json(reaction.emoji);
    item["sender"] = optional_json(reaction.sender);
    item["is_from_me"] = reaction.is_from_me;
    item["timestamp"] = reaction.timestamp;
    reactions.push_back(std::move(item));
  }
  json["reactions"] = std::move(reactions);
  json["edited_at"] = optional_json(message.edited_at);
  json["unsent"] = message.unsent;
  json["reply_to"] = optional_json(message.reply_to);
  json["delivery"] = optional_json(message.delivery);
  if (message.event) {
    Json event = Json::object();
    event["kind"] = message.event->kind;
    event["actor"] = optional_json(message.event->actor);
    event["target"] = optional_json(message.event->target);
    event["title"] = optional_json(message.event->title);
    json["event"] = std::move(event);
  } else {
    json["event"] = nullptr;
  }
  Json attachments = Json::array();
  for (const IMessageAttachment& attachment : message.attachments) {
    Json item = Json::object();
    item["path"] = optional_json(attachment.path);
    item["mime"] = optional_json(attachment.mime);
    item["name"] = optional_json(attachment.name);
    // Zero also stands for a size that the store does not give.
    item["size"] = attachment.size;
    item["is_sticker"] = attachment.is_sticker;
    item["is_audio"] = attachment.is_audio;
    attachments.push_back(std::move(item));
  }
  json["attachments"] = std::move(attachments);
  json["app"] = optional_json(message.app);
  json["effect"] = optional_json(message.effect);
}

}  // namespace keelhaven::imessage::detail

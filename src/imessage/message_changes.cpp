/*
 * Finds which messages in a window of ROWIDs changed since the previous look. The object keeps a
 * mark for each of four dates, the failed own messages and the reactions; look scans the window,
 * compares it with this state and then replaces the state. baseline does so without reporting, to
 * give later reads something to compare with. For a read, look then turns reaction targets into
 * ROWIDs and builds one entry for each chat of a changed message.
 */
#include "imessage/message_changes.h"

#include <algorithm>

#include "imessage/message_details.h"
#include "imessage/queries.h"
#include "imessage/reactions.h"
#include "imessage/store.h"

namespace keelhaven::imessage {

using namespace detail;

namespace {

// Accepts reals because older stores keep dates that way. NULL, text and reals outside the range
// give 0, which the marks take as "not set"; the bound of 9.2e18 lies just inside the 64-bit
// range, so the cast is defined.
std::int64_t integer_of(sqlite3_stmt* stmt, int column) {
  if (sqlite3_column_type(stmt, column) == SQLITE_INTEGER)
    return sqlite3_column_int64(stmt, column);
  if (sqlite3_column_type(stmt, column) == SQLITE_FLOAT) {
    const double value = sqlite3_column_double(stmt, column);
    return value >= -9.2e18 && value <= 9.2e18 ? static_cast<std::int64_t>(value) : 0;
  }
  return 0;
}

// The rows of the window that may have changed: those at or above a mark,
// the own messages that failed, and every reaction.
std::string changes_query(const MessageStatements& statements) {
  const StoreSchema& schema = statements.schema();
  auto m = [&](const char* column) { return schema.column("message", "m", column); };
  auto at_mark = [&](const std::string& column, int parameter) {
    // Uses >= because another message can get the very value of the mark after the last look;
    // is_news then drops those already seen. Without the test for 0, a mark of 0 would let in all
    // rows whose date is unset.
    return "(" + column + " >= ?" + std::to_string(parameter) + " AND " + column + " != 0)";
  };
  // look reads these columns by number, so their order must match: 2 to 5 are the dates in the
  // order of the marks, 6 the error, 7 and 8 the reaction's type and target.
  return "SELECT m.ROWID, m.is_from_me, " + m("date_edited") + ", " + m("date_retracted") + ", " +
         m("date_delivered") + ", " + m("date_read") + ", " + m("error") + ", " +
         m("associated_message_type") + ", " + m("associated_message_guid") +
         " FROM message m WHERE m.ROWID > ?1 AND m.ROWID <= ?2 AND (" +
         at_mark(m("date_edited"), 3) + " OR " + at_mark(m("date_retracted"), 4) +
         " OR (m.is_from_me != 0 AND (" + at_mark(m("date_delivered"), 5) + " OR " +
         at_mark(m("date_read"), 6) + " OR " + m("error") + " != 0)) OR NOT (" +
         statements.message_filter() + "))";
}

}  // namespace

// With value 100 seen at ROWID 7, (7, 100) and (7, 99) are old, while (9, 100) and (7, 101) are
// news.
bool MessageChanges::Mark::is_news(std::int64_t rowid, std::int64_t v) const {
  return v != 0 && (v > value || (v == value && at_value.count(rowid) == 0));
}

// Keeps the highest value and the ROWIDs that have it. A higher value makes the old ROWIDs
// needless, since anything below the mark is no longer news.
void MessageChanges::Mark::note(std::int64_t rowid, std::int64_t v) {
  if (v == 0 || v < value) return;
  if (v > value) {
    value = v;
    at_value.clear();
  }
  at_value.insert(rowid);
}

MessageChanges::Snapshot::Snapshot(StoreFile& store) : db_(store.connection()) {
  // BEGIN fails when the connection is already in a transaction; `open_` then stays false, and the
  // destructor leaves that transaction alone.
  open_ = sqlite3_exec(db_, "BEGIN", nullptr, nullptr, nullptr) == SQLITE_OK;
}

MessageChanges::Snapshot::~Snapshot() {
  if (open_) sqlite3_exec(db_, "COMMIT", nullptr, nullptr, nullptr);
}

// Looks through a fresh object and takes it over only on success, so a failure leaves the earlier
// state as it was.
Result<void> MessageChanges::baseline(StoreFile& store, std::int64_t last) {
  MessageChanges fresh(window_);
  TRY(fresh.look(store.connection(), last, last, false));
  *this = std::move(fresh);
  return {};
}

Result<void> MessageChanges::baseline(const std::string& path, std::int64_t last) {
  MessageChanges fresh(window_);
  TRY(with_thread_connection(path, [&](sqlite3* db) { return fresh.look(db, last, last, false); }));
  *this = std::move(fresh);
  return {};
}

Result<std::vector<NewMessage>> MessageChanges::read(StoreFile& store, std::int64_t new_after,
                                                     std::int64_t last) {
  return look(store.connection(), new_after, last, true);
}

Result<std::vector<NewMessage>> MessageChanges::read(const std::string& path,
                                                     std::int64_t new_after, std::int64_t last) {
  return with_thread_connection(path, [&](sqlite3* db) { return look(db, new_after, last, true); });
}

Result<std::vector<NewMessage>> MessageChanges::look(sqlite3* db, std::int64_t new_after,
                                                     std::int64_t last, bool report) {
  const ReadTransaction snapshot(db);
  const auto kept = TRY(MessageStatements::of(db));
  const MessageStatements& statements = *kept;
  auto scan = prepare(db, changes_query(statements));
  if (!scan) return fail(prepare_error(db));
  // With `last` 5000 and a window of 2000, ROWIDs 3001 to 5000 are scanned; a `last` of 500 gives
  // 0 rather than a negative bound.
  const std::int64_t low = std::max<std::int64_t>(0, last - window_);
  sqlite3_stmt* stmt = scan->get();
  sqlite3_bind_int64(stmt, 1, low);
  sqlite3_bind_int64(stmt, 2, last);
  sqlite3_bind_int64(stmt, 3, edited_.value);
  sqlite3_bind_int64(stmt, 4, retracted_.value);
  sqlite3_bind_int64(stmt, 5, delivered_.value);
  sqlite3_bind_int64(stmt, 6, read_.value);

  std::set<std::int64_t> changed;  // messages, by ROWID
  std::set<std::string> targets;   // messages, by guid
  // The scan advances these copies while comparing with the members. Against a moving mark, a
  // change to 120 read after one to 130 would be missed, though both are above an old mark of 100.
  Mark edited = edited_, retracted = retracted_, delivered = delivered_, read = read_;
  std::set<std::int64_t> failed;
  std::map<std::int64_t, Reaction> reactions;
  int rc = SQLITE_OK;
  while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
    const std::int64_t rowid = sqlite3_column_int64(stmt, 0);
    if (is_reaction_type(SqlValue::from_column(stmt, 7))) {
      // The text is copied into the map because SQLite's pointer does not outlast the next step.
      const auto* key = reinterpret_cast<const char*>(sqlite3_column_text(stmt, 8));
      reactions[rowid] = {integer_of(stmt, 7),
                          key != nullptr ? std::string(reaction_target(key)) : std::string()};
      continue;
    }
    const bool mine = integer_of(stmt, 1) != 0;
    // Delivery and read times count for own messages only; a 0 in their place is neither news nor
    // noted.
    const std::int64_t values[] = {integer_of(stmt, 2), integer_of(stmt, 3),
                                   mine ? integer_of(stmt, 4) : 0, mine ? integer_of(stmt, 5) : 0};
    Mark* marks[] = {&edited_, &retracted_, &delivered_, &read_};
    Mark* next[] = {&edited, &retracted, &delivered, &read};
    bool news = false;
    for (std::size_t i = 0; i < 4; ++i) {
      news = news || marks[i]->is_news(rowid, values[i]);
      next[i]->note(rowid, values[i]);
    }
    if (mine && integer_of(stmt, 6) != 0) {
      failed.insert(rowid);
      news = news || failed_.count(rowid) == 0;
    }
    // Rows above `new_after` still advance the marks but are not reported as changes.
    if (news && rowid <= new_after) changed.insert(rowid);
  }
  // A scan that breaks off returns before the state is replaced, so the next look compares with
  // the old one.
  if (rc != SQLITE_DONE) return fail(query_error(db));

  // Failures cleared (a send retried) in the window.
  for (const std::int64_t rowid : failed_) {
    // A ROWID at or below `low` was not scanned, so its absence does not show that the failure was
    // cleared.
    if (rowid > low && failed.count(rowid) == 0) changed.insert(rowid);
  }
  // Reactions added, changed or gone: their targets changed.
  for (const auto& [rowid, reaction] : reactions) {
    const auto before = reactions_.find(rowid);
    if (before == reactions_.end() || !(before->second == reaction)) {
      targets.insert(reaction.target);
      // A reaction that moved to another message changes both, the one it left as well.
      if (before != reactions_.end()) targets.insert(before->second.target);
    }
  }
  for (const auto& [rowid, reaction] : reactions_) {
    // As with failures, a reaction that merely fell out of the window is not taken as removed.
    if (rowid > low && reactions.count(rowid) == 0) targets.insert(reaction.target);
  }
  edited_ = std::move(edited);
  retracted_ = std::move(retracted);
  delivered_ = std::move(delivered);
  read_ = std::move(read);
  failed_ = std::move(failed);
  reactions_ = std::move(reactions);
  if (!report) return std::vector<NewMessage>{};

  auto by_guid = prepare(db, "SELECT m.ROWID FROM message m WHERE m.guid = ?1");
  if (!by_guid) return fail(prepare_error(db));
  auto chats = prepare(db, kChatsOfMessageQuery);
  if (!chats) return fail(prepare_error(db));
  for (const std::string& guid : targets) {
    if (guid.empty()) continue;
    // SQLite refuses to bind to a statement that has been stepped and not reset.
    sqlite3_reset(by_guid->get());
    sqlite3_bind_text64(by_guid->get(), 1, guid.data(), guid.size(), SQLITE_STATIC, SQLITE_UTF8);
    rc = sqlite3_step(by_guid->get());
    if (rc == SQLITE_ROW) {
      const std::int64_t rowid = sqlite3_column_int64(by_guid->get(), 0);
      // A message new in this look is reported with its reactions already.
      if (rowid <= new_after) changed.insert(rowid);
    } else if (rc != SQLITE_DONE) {
      return fail(query_error(db));
    }
  }

  MessageLookup message = TRY(MessageLookup::prepare(db, statements));
  std::vector<ShownMessage> shown;
  std::vector<std::string> shown_chats;
  // The set gives each message once, in ROWID order, however many ways it changed.
  for (const std::int64_t rowid : changed) {
    sqlite3_reset(chats->get());
    sqlite3_bind_int64(chats->get(), 1, rowid);
    while ((rc = sqlite3_step(chats->get())) == SQLITE_ROW) {
      std::string chat_id;
      if (!Row(chats->get()).text(0, chat_id)) continue;
      sqlite3_stmt* row = TRY(message.find(SqlValue{rowid}));
      // A message that is gone or is a reaction has nothing to show in any chat. The break leaves
      // `rc` at SQLITE_ROW, which is why the check after the loop accepts that value.
      if (row == nullptr || is_reaction_row(row)) break;
      if (auto decoded = shown_message_from_row(row, chat_id)) {
        shown.push_back(std::move(*decoded));
        shown_chats.push_back(std::move(chat_id));
      }
    }
    if (rc != SQLITE_ROW && rc != SQLITE_DONE) return fail(query_error(db));
  }
  TRY(add_page_details(db, statements, shown));
  std::vector<NewMessage> updates;
  // Both vectors grew together, so an index pairs each message with its chat.
  for (std::size_t i = 0; i < shown.size(); ++i) {
    updates.push_back({std::move(shown_chats[i]), std::move(shown[i].message)});
  }
  return updates;
}

}  // namespace keelhaven::imessage

// Builder of Messages databases for tests and benchmarks: the tables the way
// a current macOS lays them out (with their usual neighbour columns, up to
// macOS 15's associated_message_emoji), the indexes it creates on them, write-ahead-log mode, rows
// inserted with explicit values of any storage class, message bodies archived in attributedBody,
// and a generator of a large database shaped like a heavy user's.
//
//   keelhaven::testing::TempHome home;            // HOME -> a fresh temp dir
//   auto db = keelhaven::testing::MessagesDb::create(home.chat_db_path()).value();
//   auto chat = db.add_chat({.chat_identifier = "+15550001", .display_name = nullptr});
//   auto handle = db.add_handle({.id = "+15550001"});
//   db.add_participant(chat, handle);
//   db.add_message({.chat = chat, .handle_id = handle, .text = "hi", .date = 1000000000});
//   db.add_message({.chat = chat, .text = nullptr, .attributed_body = body("hi again")});
//   db.analyze();
//
// The add_* calls report a failed insert as a test failure (ADD_FAILURE) and
// return -1; the rest return Result.
#pragma once

#include <concepts>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/result.h"

namespace keelhaven::testing {

// A column value of any SQLite storage class.
class SqlValue {
 public:
  struct Blob {
    std::string bytes;
  };
  SqlValue() : value_(nullptr) {}
  SqlValue(std::nullptr_t) : value_(nullptr) {}
  template <std::integral T>
  SqlValue(T value) : value_(static_cast<std::int64_t>(value)) {}
  SqlValue(double value) : value_(value) {}
  SqlValue(const char* text) : value_(std::string(text)) {}
  SqlValue(std::string text) : value_(std::move(text)) {}
  // Bytes stored with the BLOB storage class (not converted by column affinity).
  static SqlValue blob(std::string bytes) {
    SqlValue value;
    value.value_ = Blob{std::move(bytes)};
    return value;
  }

  const std::variant<std::nullptr_t, std::int64_t, double, std::string, Blob>& get() const {
    return value_;
  }

 private:
  std::variant<std::nullptr_t, std::int64_t, double, std::string, Blob> value_;
};

// Rows. Fields left at their defaults get realistic values; `rowid` left
// empty lets SQLite choose. A guid left empty is generated.
struct ChatRow {
  std::optional<std::int64_t> rowid = std::nullopt;
  SqlValue chat_identifier = "+15550000000";
  SqlValue display_name = nullptr;
  SqlValue style = 45;  // 43 is a group chat
  SqlValue service_name = "iMessage";
  std::string guid = {};
};

struct HandleRow {
  std::optional<std::int64_t> rowid = std::nullopt;
  SqlValue id = "+15550000000";
  SqlValue service = "iMessage";
};

struct MessageRow {
  std::optional<std::int64_t> rowid = std::nullopt;
  // When set, the message is joined to this chat (chat_message_join, with
  // message_date equal to the message's date).
  std::optional<std::int64_t> chat = std::nullopt;
  SqlValue handle_id = 0;
  SqlValue text = "hello";
  SqlValue is_from_me = 0;
  SqlValue date = 0;  // nanoseconds since 2001-01-01 UTC
  SqlValue is_read = 1;
  SqlValue cache_has_attachments = 0;
  SqlValue date_read = 0;
  SqlValue service = "iMessage";
  SqlValue attributed_body = nullptr;
  std::string guid = {};
  // Own messages' state: is_sent NULL stands for is_from_me's value.
  SqlValue is_sent = nullptr;
  SqlValue is_delivered = 1;
  SqlValue date_delivered = 0;
  SqlValue error = 0;
  // A reaction: its target ("p:<part>/<guid>", "bp:<guid>" or the guid), its
  // kind (2000-2007 added, 3000-3007 removed, 1000 a placed sticker) and,
  // for 2006, its emoji.
  SqlValue associated_message_guid = nullptr;
  SqlValue associated_message_type = 0;
  SqlValue associated_message_emoji = nullptr;
  // Edits and unsends (message_summary_info: see plist_writer.h).
  SqlValue date_edited = 0;
  SqlValue date_retracted = 0;
  SqlValue message_summary_info = nullptr;
  // An inline reply: the guid of the message it answers, and its part.
  SqlValue thread_originator_guid = nullptr;
  SqlValue thread_originator_part = nullptr;
  // Group events: what (item_type, group_action_type), whom (a handle
  // ROWID) and the new name.
  SqlValue item_type = 0;
  SqlValue group_action_type = 0;
  SqlValue other_handle = 0;
  SqlValue group_title = nullptr;
  // Messages drawn by an extension (apps, link previews), sent with an
  // effect, or recorded as audio.
  SqlValue balloon_bundle_id = nullptr;
  SqlValue payload_data = nullptr;
  SqlValue expressive_send_style_id = nullptr;
  SqlValue is_audio_message = 0;
};

struct AttachmentRow {
  std::optional<std::int64_t> rowid = std::nullopt;
  // When set, the attachment is joined to this message (message_attachment_join).
  std::optional<std::int64_t> message = std::nullopt;
  SqlValue filename = "~/Library/Messages/Attachments/ab/01/IMG_0001.jpeg";
  SqlValue mime_type = "image/jpeg";
  SqlValue transfer_name = "IMG_0001.jpeg";
  SqlValue total_bytes = 1024;
  std::string guid = {};
  SqlValue is_sticker = 0;
  SqlValue hide_attachment = 0;
};

// An attributedBody as Messages writes it for a plain message: `text` in an
// archived NSAttributedString with one run.
SqlValue body(const std::string& text);

// Message rows in the main database file alone, leaving out what lives only
// in its write-ahead log (read from a copy made in `scratch_dir`).
std::int64_t messages_in_main_file(const std::string& path, const std::string& scratch_dir);

// Nanoseconds on the Messages clock (since 2001-01-01 UTC) for now.
std::int64_t messages_clock_now();

struct LargeDbShape;

class MessagesDb {
 public:
  // Creates a new database file at `path` (parent folders included; an
  // existing file is replaced) with the schema and indexes, in WAL mode. While
  // this object is open, committed rows may live only in `path`-wal, as they
  // do while Messages runs.
  static Result<MessagesDb> create(const std::string& path);
  // Opens an existing database for writing.
  static Result<MessagesDb> open(const std::string& path);

  MessagesDb(MessagesDb&& other) noexcept;
  MessagesDb& operator=(MessagesDb&& other) noexcept;
  MessagesDb(const MessagesDb&) = delete;
  MessagesDb& operator=(const MessagesDb&) = delete;
  ~MessagesDb();

  // Each returns the new row's ROWID, or -1 after reporting a test failure.
  std::int64_t add_chat(const ChatRow& row);
  std::int64_t add_handle(const HandleRow& row);
  std::int64_t add_message(const MessageRow& row);
  std::int64_t add_attachment(const AttachmentRow& row);
  // Joins explicitly (for messages in several chats, or odd join rows).
  void link_chat_message(std::int64_t chat, std::int64_t message, const SqlValue& message_date);
  void link_message_attachment(std::int64_t message, std::int64_t attachment);
  // Adds `handle` to the chat's participants (chat_handle_join).
  void add_participant(std::int64_t chat, std::int64_t handle);

  // Runs arbitrary SQL (several statements allowed).
  Result<void> exec(const std::string& sql);
  // The first column of the first row of `sql` (with `values` bound), when
  // there is a row and that column is an integer.
  Result<std::optional<std::int64_t>> query_integer(const std::string& sql,
                                                    const std::vector<SqlValue>& values = {});
  // Refreshes the planner statistics, as a long-used macOS database has them.
  Result<void> analyze();
  // Closes the connection; the object is unusable afterwards.
  void close();
  // Closes it without the checkpoint a last connection makes: the rows
  // committed since the last checkpoint stay in `path`-wal and its index in
  // `path`-shm, to be rebuilt by whoever opens the store next.
  void close_leaving_log();

 private:
  struct Impl;
  explicit MessagesDb(std::unique_ptr<Impl> impl);
  friend Result<void> generate_large_messages_db(const std::string&, const LargeDbShape&);

  std::unique_ptr<Impl> impl_;
};

// Shape of the generated benchmark database.
struct LargeDbShape {
  int chats = 2000;
  int messages = 300000;
  // The newest messages are left in the write-ahead log when the generator
  // closes the file, as a running Messages leaves them.
  int messages_in_wal = 2000;
  std::uint64_t seed = 20240305;
};

// Writes a large database at `path` in WAL mode: chats whose message counts
// follow a steep power law (the busiest few hold tens of thousands each, a
// tail of chats hold a handful or none), group chats with their participants,
// attachments (a third of the messages with attachments hold two or three),
// unread messages, dates spread over several years in insertion order, about
// 60% of the bodies only in attributedBody (plain, emoji, styled runs,
// attachment placeholders, mutable strings) and the rest in both columns;
// about 10% of the rows reactions to a recent message of their chat (some
// removals, some emoji), group events in group chats, own messages delivered
// and read (a few failed, 1% edited with their summary info), 2% replies;
// then ANALYZE. The newest `messages_in_wal` messages stay in `path`-wal.
Result<void> generate_large_messages_db(const std::string& path, const LargeDbShape& shape = {});

// The identifier of the chat with the most messages in the database at `path`.
Result<std::string> busiest_chat_identifier(const std::string& path);

// Overwrites pages `first` to `last` (counted from 1, of the file's page
// size) of the database file at `path` with random bytes drawn from `seed`;
// the rest, the header on page 1 included, is left as it is.
Result<void> overwrite_pages(const std::string& path, int first, int last, std::uint64_t seed);

// Another process (the sqlite3 tool) holding the store at `path` in exclusive
// locking mode after a write: no other connection can read it until the
// object goes or release() is called.
class StoreLock {
 public:
  static Result<StoreLock> take(const std::string& path);
  StoreLock(StoreLock&& other) noexcept;
  StoreLock& operator=(StoreLock&&) = delete;
  ~StoreLock();

  // Ends the process and waits for it: the lock is gone on return.
  void release();

 private:
  StoreLock() = default;
  int pid_ = -1;
  int input_ = -1;  // the tool's standard input; closing it ends the tool
};

// Another process (the sqlite3 tool, run again for each commit, as scripts
// and helper tools write) committing a message to chat `chat` of the store
// at `path` in a loop until the object goes.
class CommittingWriter {
 public:
  static Result<CommittingWriter> start(const std::string& path, std::int64_t chat);
  CommittingWriter(CommittingWriter&& other) noexcept;
  CommittingWriter& operator=(CommittingWriter&&) = delete;
  ~CommittingWriter();

  // Stops the loop and waits for it; true when every commit succeeded.
  bool stop();

 private:
  CommittingWriter() = default;
  int pid_ = -1;
  std::string stop_file_;  // its existence ends the loop
};

// A fresh temporary folder used as HOME for the life of the object; the
// previous HOME is restored and the folder removed afterwards.
class TempHome {
 public:
  TempHome();
  ~TempHome();
  TempHome(const TempHome&) = delete;
  TempHome& operator=(const TempHome&) = delete;

  const std::string& path() const { return path_; }
  // <home>/Library/Messages/chat.db (not created).
  std::string chat_db_path() const;

 private:
  std::string path_;
  std::optional<std::string> previous_home_;
};

}  // namespace keelhaven::testing

// iMessage access: reading conversations and messages from the local Messages
// database (read only), and sending an iMessage through osascript.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/result.h"

namespace keelhaven::imessage {

struct IMessageConversation {
  std::string chat_id;
  std::string display_name;
  std::string contact_id;
  bool is_group = false;
  std::optional<std::string> last_message;
  std::optional<std::string> last_message_at;
  std::int32_t unread_count = 0;
  std::vector<std::string> participants;
  // The name the user knows the conversation by: the chat's own name, else
  // the Contacts name of a one-to-one chat's person (else its identifier),
  // else a group's members' names.
  std::string name;
  // The Contacts name of each of `participants` (null when unknown), same order.
  std::vector<std::optional<std::string>> participant_names;
  // The services of the chats the conversation gathers ("iMessage", "SMS", ...).
  std::vector<std::string> services;
};

// A reaction standing on a message (a tapback, an emoji or a sticker).
struct IMessageReaction {
  // "love", "like", "dislike", "laugh", "emphasize", "question", "emoji" or "sticker".
  std::string type;
  std::optional<std::string> emoji;   // for "emoji" only
  std::optional<std::string> sender;  // null for the user's own
  bool is_from_me = false;
  std::string timestamp;
};

// What a group event row (a rename, a member added or gone, ...) did.
struct IMessageEvent {
  // "renamed", "added", "removed", "left", "photo_changed", "photo_removed" or "other".
  std::string kind;
  std::optional<std::string> actor;   // null when it was the user
  std::optional<std::string> target;  // the member added or removed
  std::optional<std::string> title;   // the new name
};

struct IMessageAttachment {
  std::optional<std::string> path;  // as the store writes it (may start with "~")
  std::optional<std::string> mime;
  std::optional<std::string> name;  // the file's name as sent
  std::int64_t size = 0;            // bytes
  bool is_sticker = false;
  bool is_audio = false;  // a recorded audio message
};

struct IMessageMessage {
  std::string id;
  std::string chat_id;
  std::optional<std::string> sender;  // null for the user's own
  bool is_from_me = false;
  std::optional<std::string> content;
  // "text", "image", "video", "audio", "file", "event", "link" or "app".
  std::string content_type;
  std::string timestamp;
  bool is_read = false;
  bool has_attachment = false;
  std::optional<std::string> attachment_path;
  std::optional<std::string> attachment_mime;
  // The Contacts name of `sender`, or null.
  std::optional<std::string> sender_name;
  // The reactions standing on it, oldest first.
  std::vector<IMessageReaction> reactions;
  std::optional<std::string> edited_at;  // the last edit's time
  bool unsent = false;
  std::optional<std::string> reply_to;  // id of the message it replies to
  // Own messages: "failed", "sending", "sent", "delivered" or "read"; else null.
  std::optional<std::string> delivery;
  std::optional<IMessageEvent> event;  // for content_type "event"
  std::vector<IMessageAttachment> attachments;
  std::optional<std::string> app;     // the app's bundle id, for content_type "app"
  std::optional<std::string> effect;  // the expressive-send effect's id
  // Not given to the page: the message's own id in the store (message.guid),
  // which stays the same for the message's life, and that of the message it
  // replies to (null exactly when `reply_to` is).
  std::string guid;
  std::optional<std::string> reply_to_guid;
};

// JSON objects with every member, in field order, null for absent values.
void to_json(Json& json, const IMessageConversation& conversation);
void to_json(Json& json, const IMessageMessage& message);

// $HOME (when set and not empty), else the user database's home directory,
// joined with "Library/Messages/chat.db". Fails with "Cannot find home directory".
Result<std::string> get_chat_db_path();

Result<std::vector<IMessageConversation>> read_conversations(std::uint64_t limit);
Result<std::vector<IMessageMessage>> read_messages(const std::string& chat_id, std::uint64_t limit);

// Nanoseconds on the Messages clock (since 2001-01-01 UTC) to an RFC 3339 text.
std::string apple_timestamp_to_iso(double date);

// Sends `text` to `recipient` through the Messages application.
Result<void> send_imessage(const std::string& recipient, const std::string& text);

}  // namespace keelhaven::imessage

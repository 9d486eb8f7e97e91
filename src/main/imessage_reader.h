// The application's Messages reads off the window's thread: one worker that
// runs the reads of get_imessage_conversations and get_imessage_messages in
// arrival order, the worker of the sends, the store watcher that emits
// "imessage-new-message" and the address book watcher that emits
// "imessage-contacts-changed" (their reads run on the same worker).
#pragma once

#include <chrono>
#include <memory>

#include "base/serial_worker.h"
#include "shell/app.h"

namespace keelhaven {

class CloudCopy;

// The one worker of Messages reads. Lives until the process ends; nothing
// waits for it at exit.
base::SerialWorker& imessage_reader();

// The one worker of iMessage sends (each waits for its osascript run), in
// arrival order and apart from the reads. Lives until the process ends.
base::SerialWorker& imessage_sender();

// Starts watching the Messages database of $HOME: each message added while
// the application runs is emitted to the window as "imessage-new-message"
// with { "chatId": <chat_identifier>, "message": <the message record> }, and
// each change of a message already there (a reaction, an edit, an unsend, a
// delivery change) as "imessage-message-updated" with the same members.
// Both are handed to `copy` too (when given), for the cloud copy. Called by
// the startup hook; a later call replaces the earlier watcher.
void watch_imessage_store(shell::AppHandle app, std::shared_ptr<CloudCopy> copy = nullptr);

// Starts watching the address books of $HOME (their first read is queued on
// the Messages reader, so reads asked after this call carry names): each
// change of the names is emitted to the window as "imessage-contacts-changed"
// (no payload), once per burst of writes and after the new names are in
// place. Called by the startup hook; a later call replaces the earlier watcher.
void watch_contacts(shell::AppHandle app);

// Waits (up to `timeout`) until the first read of the address books is in
// place. False when there is no watcher or the time ran out.
bool contacts_watch_ready(std::chrono::milliseconds timeout);

// Waits (up to `timeout`) until the watcher has noted where the store ends:
// from then on every added message is emitted. False when there is no
// watcher or the time ran out.
bool imessage_store_watch_ready(std::chrono::milliseconds timeout);

}  // namespace keelhaven

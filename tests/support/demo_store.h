// A demo Messages store for trying the application without a Mac's own: a
// few dozen recent conversations written with the fixture builder, the
// address book that names most of their people, and the "send" half of an
// iMessage that a stand-in for the Messages application can call. Used by
// the keelhaven_demo_store tool.
#pragma once

#include <string>

#include "base/result.h"

namespace keelhaven::testing {

// Writes a demo store at `path` (parent folders made, an existing store
// replaced): one-to-one and group conversations with their participants,
// attachments, bodies only in attributedBody, unread messages, dates of the
// last weeks up to now; WAL mode. The complete file takes the old one's
// place at once.
Result<void> create_demo_store(const std::string& path);

// Writes the demo address book of the home folder `home` (its main file and
// one account under Sources/, existing ones replaced): cards for most of the
// demo store's people, some with the number as written in `region` (the
// region numbers without a country code are read in), some international,
// some by e-mail address, one organisation alone; a few people have no card.
Result<void> create_demo_address_book(const std::string& home, const std::string& region);

// The home folder of a store at <home>/Library/Messages/chat.db; empty for a
// store elsewhere.
std::string home_of_store(const std::string& path);

// Adds one message sent now by the user (is_from_me 1, read, the body only
// in attributedBody) to the chat whose chat_identifier is `recipient`, or to
// a new one-to-one chat with a new handle when there is none; in one
// transaction. `text` must be UTF-8.
Result<void> send_demo_message(const std::string& path, const std::string& recipient,
                               const std::string& text);

}  // namespace keelhaven::testing

// Internal to the imessage module: the names the user knows conversations and
// senders by, from the chat's own name, the Contacts and the members.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "contacts/contacts.h"
#include "imessage/imessage.h"

namespace keelhaven::imessage::detail {

// Fills `name` and `participant_names` of each conversation. `name` comes in
// holding the chat's own name (empty when it has none) and stays when it is
// not empty; else a one-to-one chat takes the Contacts name of its handle,
// else its identifier; a group the names of its members (first names where
// known, else the whole name, else the address) joined ", " in participants
// order, at most four then "+N", or its identifier when it lists none.
void name_conversations(std::vector<IMessageConversation>& conversations,
                        const contacts::AddressBook& book);

// The names of one read: each handle is looked up once.
class ContactNames {
 public:
  explicit ContactNames(const contacts::AddressBook& book) : book_(book) {}
  const contacts::Person* find(const std::string& handle);
  // Fills `sender_name`: the Contacts name of the sender, or null.
  void name_sender(IMessageMessage& message);

 private:
  const contacts::AddressBook& book_;
  std::map<std::string, const contacts::Person*, std::less<>> seen_;
};

void name_senders(std::vector<IMessageMessage>& messages, const contacts::AddressBook& book);

}  // namespace keelhaven::imessage::detail

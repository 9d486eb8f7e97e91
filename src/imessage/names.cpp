/*
 * Turns handles into display names through one ContactNames per batch, which remembers what the
 * address book answered for each handle. Conversations get a name for each participant first and
 * then, if they have none of their own, a title built from the same lookups. The cached pointers
 * are the ones the book returned, so the book must outlive the ContactNames object.
 */
#include "imessage/names.h"

namespace keelhaven::imessage::detail {
const contacts::Person* ContactNames::find(const std::string& handle) {
  if (book_.empty()) return nullptr;
  // The entry goes in as null before the lookup, so a handle the book doesn't know is remembered
  // too and not searched for again.
  const auto [it, added] = seen_.try_emplace(handle, nullptr);
  if (added) it->second = book_.find(handle);
  return it->second;
}

void ContactNames::name_sender(IMessageMessage& message) {
  const contacts::Person* person = message.sender ? find(*message.sender) : nullptr;
  message.sender_name = person != nullptr ? std::optional(person->name) : std::nullopt;
}

namespace {

constexpr std::size_t kMembersNamed = 4;

std::string member_label(const contacts::Person* person, const std::string& handle) {
  if (person == nullptr) return handle;
  return person->first_name.empty() ? person->name : person->first_name;
}

}  // namespace

void name_conversations(std::vector<IMessageConversation>& conversations,
                        const contacts::AddressBook& book) {
  ContactNames names(book);
  auto resolve = [&](const std::string& handle) { return names.find(handle); };
  for (IMessageConversation& conversation : conversations) {
    conversation.participant_names.clear();
    for (const std::string& participant : conversation.participants) {
      const contacts::Person* person = resolve(participant);
      conversation.participant_names.push_back(person != nullptr ? std::optional(person->name)
                                                                 : std::nullopt);
    }
    // Participant names are filled in above this check, so a chat that has its own name still gets
    // them.
    if (!conversation.name.empty()) continue;
    if (!conversation.is_group) {
      const contacts::Person* person = resolve(conversation.chat_id);
      // The identifier may not match a contact although the sole participant's handle does.
      if (person == nullptr && conversation.participants.size() == 1) {
        person = resolve(conversation.participants.front());
      }
      conversation.name = person != nullptr ? person->name : conversation.chat_id;
      continue;
    }
    if (conversation.participants.empty()) {
      conversation.name = conversation.chat_id;
      continue;
    }
    std::string name;
    // With six participants, four labels are joined and " +2" follows; with four or fewer there is
    // no suffix.
    const std::size_t shown = std::min(conversation.participants.size(), kMembersNamed);
    for (std::size_t i = 0; i < shown; ++i) {
      if (i > 0) name += ", ";
      name += member_label(resolve(conversation.participants[i]), conversation.participants[i]);
    }
    if (conversation.participants.size() > shown) {
      name += " +" + std::to_string(conversation.participants.size() - shown);
    }
    conversation.name = std::move(name);
  }
}

void name_senders(std::vector<IMessageMessage>& messages, const contacts::AddressBook& book) {
  ContactNames names(book);
  for (IMessageMessage& message : messages) names.name_sender(message);
}

}  // namespace keelhaven::imessage::detail

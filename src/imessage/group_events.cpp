/*
 * Turns a row's item type and action codes into an IMessageEvent, and that event into an English
 * sentence. group_event picks the kind and keeps just the fields this kind uses; describe goes by
 * the kind and falls back on the item type for events left at "other". Both calls therefore need
 * the same item type.
 */
#include "imessage/group_events.h"

namespace keelhaven::imessage::detail {
namespace {

constexpr std::int64_t kMembership = 1;
constexpr std::int64_t kRename = 2;
constexpr std::int64_t kGroupChange = 3;
constexpr std::int64_t kLocationSharing = 4;
constexpr std::int64_t kAudioKept = 5;
constexpr std::int64_t kSharePlay = 6;

}  // namespace

bool is_group_event(std::int64_t item_type) { return item_type != 0; }

// The kind stays "other" unless a pair matches: (1, 2) matches none, while (2, 7) is "renamed"
// because a rename ignores the action.
IMessageEvent group_event(std::int64_t item_type, std::int64_t action,
                          std::optional<std::string> actor, std::optional<std::string> target,
                          std::optional<std::string> title) {
  IMessageEvent event;
  event.kind = "other";
  if (item_type == kMembership && action == 0) event.kind = "added";
  if (item_type == kMembership && action == 1) event.kind = "removed";
  if (item_type == kRename) event.kind = "renamed";
  if (item_type == kGroupChange && action == 0) event.kind = "left";
  if (item_type == kGroupChange && action == 1) event.kind = "photo_changed";
  if (item_type == kGroupChange && action == 2) event.kind = "photo_removed";
  event.actor = std::move(actor);
  if (event.kind == "added" || event.kind == "removed") event.target = std::move(target);
  if (event.kind == "renamed") event.title = std::move(title);
  return event;
}

std::string describe(const IMessageEvent& event, std::int64_t item_type, bool by_user) {
  // A given actor wins over `by_user`, so "You" appears just when the actor is null.
  const std::string who = event.actor ? *event.actor : (by_user ? "You" : "Someone");
  const std::string whom = event.target ? *event.target : "someone";
  if (event.kind == "renamed") {
    if (!event.title || event.title->empty()) return who + " removed the conversation’s name";
    return who + " named the conversation “" + *event.title + "”";
  }
  if (event.kind == "added") return who + " added " + whom + " to the conversation";
  if (event.kind == "removed") return who + " removed " + whom + " from the conversation";
  if (event.kind == "left") return who + " left the conversation";
  if (event.kind == "photo_changed") return who + " changed the group photo";
  if (event.kind == "photo_removed") return who + " removed the group photo";
  // Reached for "other" events: (5, 0) is told as a kept audio message, while (3, 4) takes the
  // default sentence.
  switch (item_type) {
    case kLocationSharing:
      return who + " changed location sharing";
    case kAudioKept:
      return who + " kept an audio message";
    case kSharePlay:
      return who + " used SharePlay";
    default:
      return who + " changed the conversation";
  }
}

}  // namespace keelhaven::imessage::detail

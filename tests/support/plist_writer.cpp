/*
 * Builds property list trees with libplist and serialises them to the binary form, either as a
 * plain dictionary of edit data or as a keyed archive. In the archives each object goes into one
 * flat list and others point to it by its index, so callers add leaves first, then the
 * dictionaries that refer to them, and finish with the root. Texts of earlier versions are encoded
 * by the typedstream writer before they are embedded. A reverse conversion to XML makes the bytes
 * readable.
 */
#include "support/plist_writer.h"

#include <plist/plist.h>

#include <cstdlib>
#include <memory>

#include "support/typedstream_writer.h"

namespace keelhaven::testing::plist {
namespace {

// Lets a unique_ptr own a whole libplist tree: plist_free on the root releases its children too,
// so nodes already attached to a parent must not be freed on their own.
struct Free {
  void operator()(void* node) const { plist_free(static_cast<plist_t>(node)); }
};
using Node = std::unique_ptr<void, Free>;

// Copies the serialised bytes with their explicit length, because binary output holds zero bytes
// that would end a C string early. The tree stays with the caller; the buffer libplist allocated
// is released here.
std::string binary(plist_t root) {
  char* bytes = nullptr;
  std::uint32_t length = 0;
  plist_to_bin(root, &bytes, &length);
  std::string out(bytes != nullptr ? bytes : "", length);
  plist_to_bin_free(bytes);
  return out;
}

// Meant for values of zero or more: the cast would turn -1 into 18446744073709551615.
plist_t integer(std::int64_t value) { return plist_new_uint(static_cast<std::uint64_t>(value)); }

// An NSKeyedArchiver archive under construction: objects are added to
// $objects and named by UID.
class KeyedArchive {
 public:
  // Index 0 is taken by the "$null" entry, so a reference to UID 0 means nil and the first object
  // added gets UID 1.
  KeyedArchive() : objects_(plist_new_array()) {
    plist_array_append_item(objects_, plist_new_string("$null"));
  }
  // Frees the list when the archive is dropped without finish(); after finish() the pointer is
  // null and the root has released it.
  ~KeyedArchive() {
    if (objects_ != nullptr) plist_free(objects_);
  }

  // Takes ownership of `object` and returns its index, which serves as its UID. Entries are
  // appended and not moved, so a UID stays valid while the archive grows.
  std::uint64_t add(plist_t object) {
    plist_array_append_item(objects_, object);
    return plist_array_get_size(objects_) - 1;
  }
  // Equal texts are not merged: each call appends another entry.
  std::uint64_t string(const std::string& text) { return add(plist_new_string(text.c_str())); }
  // `chain` runs from the class itself up to its root class, as in {"NSURL", "NSObject"}.
  std::uint64_t class_named(const std::string& name, const std::vector<std::string>& chain) {
    plist_t object = plist_new_dict();
    plist_dict_set_item(object, "$classname", plist_new_string(name.c_str()));
    plist_t classes = plist_new_array();
    for (const auto& entry : chain)
      plist_array_append_item(classes, plist_new_string(entry.c_str()));
    plist_dict_set_item(object, "$classes", classes);
    return add(object);
  }
  // An NSDictionary of string keys and objects named by UID.
  std::uint64_t dictionary(const std::vector<std::pair<std::string, std::uint64_t>>& entries) {
    // The class description is written on first use and shared by later dictionaries. Zero can
    // mark "not written yet" because UID 0 belongs to "$null".
    if (dictionary_class_ == 0) {
      dictionary_class_ = class_named("NSDictionary", {"NSDictionary", "NSObject"});
    }
    std::vector<std::uint64_t> keys;
    // The key strings get their UIDs before the dictionary is assembled, since it can only refer
    // to objects already listed.
    for (const auto& [key, value] : entries) keys.push_back(string(key));
    plist_t object = plist_new_dict();
    plist_t key_list = plist_new_array();
    plist_t value_list = plist_new_array();
    // The two lists are parallel: the key at position i belongs to the object at position i, so
    // both must be filled in the same order.
    for (std::size_t i = 0; i < entries.size(); ++i) {
      plist_array_append_item(key_list, plist_new_uid(keys[i]));
      plist_array_append_item(value_list, plist_new_uid(entries[i].second));
    }
    plist_dict_set_item(object, "NS.keys", key_list);
    plist_dict_set_item(object, "NS.objects", value_list);
    plist_dict_set_item(object, "$class", plist_new_uid(dictionary_class_));
    return add(object);
  }
  std::uint64_t url(const std::string& address) {
    if (url_class_ == 0) url_class_ = class_named("NSURL", {"NSURL", "NSObject"});
    const std::uint64_t relative = string(address);
    plist_t object = plist_new_dict();
    // UID 0 points at "$null": the address is absolute and has no base URL.
    plist_dict_set_item(object, "NS.base", plist_new_uid(0));
    plist_dict_set_item(object, "NS.relative", plist_new_uid(relative));
    plist_dict_set_item(object, "$class", plist_new_uid(url_class_));
    return add(object);
  }

  // Call this once, last: it hands the object list over to the root dictionary, and nothing can be
  // added afterwards.
  std::string finish(std::uint64_t root_object) {
    Node root(plist_new_dict());
    plist_dict_set_item(root.get(), "$version", plist_new_uint(100000));
    plist_dict_set_item(root.get(), "$archiver", plist_new_string("NSKeyedArchiver"));
    plist_t top = plist_new_dict();
    plist_dict_set_item(top, "root", plist_new_uid(root_object));
    plist_dict_set_item(root.get(), "$top", top);
    plist_dict_set_item(root.get(), "$objects", objects_);
    // Without this reset the destructor would free a list that the root has already freed.
    objects_ = nullptr;  // owned by the root now
    return binary(root.get());
  }

 private:
  plist_t objects_;
  std::uint64_t dictionary_class_ = 0;
  std::uint64_t url_class_ = 0;
};

}  // namespace

// The "ec", "ep", "rp" and "otr" members are left out when their source is empty, so a default
// SummaryInfo yields just "amc" and "ust".
std::string summary_info(const SummaryInfo& info) {
  Node root(plist_new_dict());
  plist_dict_set_item(root.get(), "amc", integer(1));
  plist_dict_set_item(root.get(), "ust", plist_new_bool(1));
  if (!info.edits.empty()) {
    plist_t edits = plist_new_dict();
    plist_t edited_parts = plist_new_array();
    for (const auto& [part, versions] : info.edits) {
      plist_t list = plist_new_array();
      for (const auto& [date, text] : versions) {
        plist_t version = plist_new_dict();
        plist_dict_set_item(version, "d", integer(date));
        // Each earlier version is stored as a complete typedstream archive, the same encoding as a
        // message body, and not as a plain string.
        const std::string body = typedstream::encode(typedstream::plain(text));
        plist_dict_set_item(version, "t", plist_new_data(body.data(), body.size()));
        plist_array_append_item(list, version);
      }
      // Dictionary keys in a property list are strings, so part 0 becomes "0" here while "ep"
      // lists it as an integer. The map's order makes "ep" ascending.
      plist_dict_set_item(edits, std::to_string(part).c_str(), list);
      plist_array_append_item(edited_parts, integer(part));
    }
    plist_dict_set_item(root.get(), "ec", edits);
    plist_dict_set_item(root.get(), "ep", edited_parts);
  }
  if (!info.unsent_parts.empty()) {
    plist_t unsent = plist_new_array();
    for (const std::int64_t part : info.unsent_parts)
      plist_array_append_item(unsent, integer(part));
    plist_dict_set_item(root.get(), "rp", unsent);
  }
  if (!info.parts.empty()) {
    plist_t ranges = plist_new_dict();
    // A part {0, {0, 17}} becomes the key "0" with "lo" 0 and "le" 17.
    for (const auto& [part, range] : info.parts) {
      plist_t entry = plist_new_dict();
      plist_dict_set_item(entry, "lo", integer(range.first));
      plist_dict_set_item(entry, "le", integer(range.second));
      plist_dict_set_item(ranges, std::to_string(part).c_str(), entry);
    }
    plist_dict_set_item(root.get(), "otr", ranges);
  }
  return binary(root.get());
}

std::string app_payload(const std::string& app_name, const std::string& caption,
                        const std::string& ldtext) {
  // With a caption, the caption and ldtext take UIDs 1 and 2, the dictionary class 3, the two keys
  // 4 and 5, and the userInfo dictionary 6, which the root then names.
  KeyedArchive archive;
  std::vector<std::pair<std::string, std::uint64_t>> user_info;
  if (!caption.empty()) user_info.emplace_back("caption", archive.string(caption));
  user_info.emplace_back("ldtext", archive.string(ldtext));
  const std::uint64_t info = archive.dictionary(user_info);
  const std::uint64_t name = archive.string(app_name);
  const std::uint64_t address = archive.url("data:?ver=48&data=opaque");
  return archive.finish(archive.dictionary({{"an", name}, {"userInfo", info}, {"URL", address}}));
}

std::string link_payload(const std::string& url, const std::string& title) {
  KeyedArchive archive;
  const std::uint64_t address = archive.url(url);
  // The address is archived twice, so "URL" and "originalURL" refer to separate objects; both
  // share one NSURL class entry.
  const std::uint64_t original = archive.url(url);
  const std::uint64_t name = archive.string(title);
  const std::uint64_t metadata =
      archive.dictionary({{"title", name}, {"URL", address}, {"originalURL", original}});
  return archive.finish(archive.dictionary({{"richLinkMetadata", metadata}}));
}

std::string to_xml(const std::string& bytes) {
  plist_t root = nullptr;
  plist_from_bin(bytes.data(), static_cast<std::uint32_t>(bytes.size()), &root);
  // `root` stays null when the bytes can't be parsed; a marker text is returned so that a failed
  // test can still print something.
  if (root == nullptr) return "(not a binary property list)";
  char* xml = nullptr;
  std::uint32_t length = 0;
  plist_to_xml(root, &xml, &length);
  std::string out(xml != nullptr ? xml : "", length);
  plist_to_xml_free(xml);
  plist_free(root);
  return out;
}

}  // namespace keelhaven::testing::plist

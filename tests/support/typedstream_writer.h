// Writer of typedstream archives for tests: the bodies that Messages keeps in
// message.attributedBody (an archived NSAttributedString with its attribute
// runs), and the primitives to craft odd or broken archives by hand.
//
//   auto body = keelhaven::testing::typedstream::encode(
//       {.text = "Hi there", .runs = {{.length = 8, .attributes =
//       {{"__kIMMessagePartAttributeName", 0}}}}});
//
// Follows the format byte for byte (little-endian): tagged integers, shared
// string and object tables with their reference numbers, class chains with
// versions, and the usual Foundation class hierarchy.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace keelhaven::testing::typedstream {

// Attribute values of a run.
struct Url {
  std::string address;
  friend bool operator==(const Url&, const Url&) = default;
};
struct Data {
  std::string bytes;
  friend bool operator==(const Data&, const Data&) = default;
};
using AttributeValue = std::variant<std::int64_t, std::string, Url, Data>;

struct Run {
  std::uint32_t length = 0;  // in UTF-16 code units, as NSString counts
  std::vector<std::pair<std::string, AttributeValue>> attributes;
};

struct AttributedString {
  std::string text;  // UTF-8
  std::vector<Run> runs;
  // NSMutableAttributedString around an NSMutableString instead of the
  // immutable pair.
  bool is_mutable = false;
};

// UTF-16 code units of a UTF-8 text (4-byte sequences count two).
std::uint32_t utf16_length(std::string_view utf8);

// What Messages writes for a plain message: one run over the whole text with
// the message-part attribute.
AttributedString plain(std::string text);

// `text` with its first word bold: a bold run up to the first space and a
// plain run for the rest (`plain` when there is no space).
AttributedString bold_first_word(std::string text);

// What Messages writes for a message that is one attachment: the object
// replacement character, with the transfer's guid among its attributes.
AttributedString attachment_placeholder(const std::string& transfer_guid);

// The archive of `value`: header, the root object, nothing after it.
std::string encode(const AttributedString& value);

// Bodies of every shape the tests and the cross-check use: plain ASCII,
// emoji, texts needing two- and four-byte lengths, empty, control
// characters, an attachment placeholder, bold and link runs, a mutable
// string, detected data.
struct Sample {
  std::string name;
  AttributedString value;
};
std::vector<Sample> samples();

// Low-level writer. Objects, classes and C strings are numbered in the order
// they are written, strings in the order of their first use; repeated
// strings and classes are written as references.
class Writer {
 public:
  Writer();  // writes the header
  // The bytes so far.
  const std::string& bytes() const { return out_; }

  void raw(std::string_view bytes) { out_.append(bytes); }
  void tag_new();
  void tag_nil();
  void end_object();
  // A tagged integer: one byte when it fits outside the tag range, else two
  // or four bytes.
  void integer(std::int64_t value);
  // Unsigned values: one byte up to 127, else two bytes up to 65,535, else four.
  void unsigned_integer(std::uint64_t value);
  void unshared_string(std::string_view text);
  void shared_string(std::string_view text);
  // A group header: its type encoding as a shared string.
  void group(std::string_view encoding) { shared_string(encoding); }
  // A class, as a reference when it was written before, else literally with
  // its version and superclass chain (Foundation's hierarchy).
  void class_chain(const std::string& name);
  // Starts a new object of class `name`; returns its number.
  int begin_object(const std::string& name);
  void object_reference(int number);

  // Whole values, each as one group.
  void string_object(std::string_view text, bool is_mutable = false);  // "@" NSString
  void number_object(std::int64_t value);                              // "@" NSNumber
  void url_object(const std::string& address);                         // "@" NSURL
  void data_object(std::string_view bytes);                            // "@" NSData
  void dictionary_object(const std::vector<std::pair<std::string, AttributeValue>>& entries);

 private:
  void reference(int number);
  std::string out_;
  std::map<std::string, int, std::less<>> strings_;
  std::map<std::string, int, std::less<>> classes_;
  std::map<std::string, int, std::less<>> c_strings_;
  std::vector<std::string> pending_classes_;  // literal classes of the chain being written
  int next_string_ = 0;
  int next_object_ = 0;
};

}  // namespace keelhaven::testing::typedstream

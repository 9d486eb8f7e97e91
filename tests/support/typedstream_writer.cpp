/*
 * Serialises attributed strings into the typedstream format, for use as message bodies in tests.
 * Helpers build the text and its runs, encode() walks them, and the Writer appends bytes while
 * keeping tables of the strings, classes and C strings already written. Since repeats are stored
 * as numbers, the order of the write calls decides what each reference means. Strings have a
 * counter of their own, while objects, classes and C strings share another. Run lengths count
 * UTF-16 units, but the lengths written before texts count bytes.
 */
#include "support/typedstream_writer.h"

#include <map>

namespace keelhaven::testing::typedstream {
namespace {

// Read as signed bytes these tags are -127 to -122, below the -110 where one-byte integers start,
// so a tag can't be mistaken for a small value.
constexpr char kTagInteger2 = static_cast<char>(0x81);
constexpr char kTagInteger4 = static_cast<char>(0x82);
constexpr char kTagNew = static_cast<char>(0x84);
constexpr char kTagNil = static_cast<char>(0x85);
constexpr char kTagEnd = static_cast<char>(0x86);
// Number 0 is written as -110, the byte 0x92, number 1 as 0x93, and so on.
constexpr int kFirstReference = -110;

struct ClassInfo {
  const char* superclass;  // nullptr for a root class
  int version;
};

// Classes the writer can spell out. A new entry needs its superclass listed as well, because the
// chain is followed by name up to a null superclass.
const std::map<std::string, ClassInfo, std::less<>>& hierarchy() {
  static const std::map<std::string, ClassInfo, std::less<>> classes = {
      {"NSObject", {nullptr, 0}},
      {"NSString", {"NSObject", 1}},
      {"NSMutableString", {"NSString", 1}},
      {"NSAttributedString", {"NSObject", 0}},
      {"NSMutableAttributedString", {"NSAttributedString", 0}},
      {"NSDictionary", {"NSObject", 0}},
      {"NSValue", {"NSObject", 0}},
      {"NSNumber", {"NSValue", 0}},
      {"NSURL", {"NSObject", 0}},
      {"NSData", {"NSObject", 0}},
  };
  return classes;
}

// Writes the lowest byte first and drops what lies above `bytes`: 300 in two bytes gives 2c 01.
// Negative values arrive in two's complement and keep their low bytes.
void little_endian(std::string& out, std::uint64_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xff));
}

}  // namespace

// Counts lead bytes without decoding or validating: "\xc3\xa9" gives 1, and a four-byte emoji
// gives 2 because its lead byte is counted by both tests.
std::uint32_t utf16_length(std::string_view utf8) {
  std::uint32_t units = 0;
  for (const char c : utf8) {
    const auto byte = static_cast<unsigned char>(c);
    if ((byte & 0xc0) != 0x80) units += 1;  // a lead byte starts a code point
    if (byte >= 0xf0) units += 1;           // beyond the BMP: a surrogate pair
  }
  return units;
}

AttributedString plain(std::string text) {
  AttributedString value;
  // Measured before the text is moved away. An empty text gets no run at all.
  const std::uint32_t length = utf16_length(text);
  value.text = std::move(text);
  if (length > 0) {
    value.runs.push_back({length, {{"__kIMMessagePartAttributeName", std::int64_t{0}}}});
  }
  return value;
}

AttributedString bold_first_word(std::string text) {
  const auto space = text.find(' ');
  if (space == std::string::npos) return plain(std::move(text));
  // The space belongs to the second run: "Hi there" gives a bold run of 2 and a plain run of 6,
  // which together cover all 8 units.
  const std::uint32_t first = utf16_length(std::string_view(text).substr(0, space));
  const std::uint32_t rest = utf16_length(text) - first;
  AttributedString value;
  value.text = std::move(text);
  value.runs = {{first,
                 {{"__kIMMessagePartAttributeName", std::int64_t{0}},
                  {"__kIMTextBoldAttributeName", std::int64_t{1}}}},
                {rest, {{"__kIMMessagePartAttributeName", std::int64_t{0}}}}};
  return value;
}

AttributedString attachment_placeholder(const std::string& transfer_guid) {
  AttributedString value;
  // U+FFFC takes three bytes in UTF-8 but a single UTF-16 unit, hence the run length of 1.
  value.text = "\xef\xbf\xbc";
  value.runs = {{1,
                 {{"__kIMBaseWritingDirectionAttributeName", std::int64_t{-1}},
                  {"__kIMFileTransferGUIDAttributeName", transfer_guid},
                  {"__kIMMessagePartAttributeName", std::int64_t{0}}}}};
  return value;
}

// The header is 04, 0b, the eleven letters, then 81 e8 03 for 1000. Its string is unshared, so it
// takes no number and the first shared string is number 0.
Writer::Writer() {
  unsigned_integer(4);
  unshared_string("streamtyped");
  unsigned_integer(1000);
}

void Writer::tag_new() { out_.push_back(kTagNew); }
void Writer::tag_nil() { out_.push_back(kTagNil); }
void Writer::end_object() { out_.push_back(kTagEnd); }

void Writer::integer(std::int64_t value) {
  // Values from -128 to -111 would fit in a byte but are kept out of the one-byte form, since that
  // range holds the tags. So -111 is written as 81 91 ff.
  if (value >= -110 && value <= 127) {
    out_.push_back(static_cast<char>(value));
  } else if (value >= -32768 && value <= 32767) {
    out_.push_back(kTagInteger2);
    little_endian(out_, static_cast<std::uint64_t>(value), 2);
  } else {
    out_.push_back(kTagInteger4);
    little_endian(out_, static_cast<std::uint64_t>(value), 4);
  }
}

// Differs from integer() between 32,768 and 65,535: 40,000 takes two bytes after its tag here, but
// four there.
void Writer::unsigned_integer(std::uint64_t value) {
  if (value <= 127) {
    out_.push_back(static_cast<char>(value));
  } else if (value <= 0xffff) {
    out_.push_back(kTagInteger2);
    little_endian(out_, value, 2);
  } else {
    out_.push_back(kTagInteger4);
    little_endian(out_, value, 4);
  }
}

// References go through the integer encoding, so numbers up to 237 take one byte (237 - 110 = 127)
// and 238 is the first to need the two-byte form.
void Writer::reference(int number) { integer(number + kFirstReference); }

void Writer::unshared_string(std::string_view text) {
  unsigned_integer(text.size());
  out_.append(text);
}

// The first use writes the text and gives it the next string number; later uses write just the
// reference. String numbers are independent of object numbers, so the same byte can mean either,
// depending on where it stands.
void Writer::shared_string(std::string_view text) {
  if (auto found = strings_.find(text); found != strings_.end()) {
    reference(found->second);
    return;
  }
  tag_new();
  unshared_string(text);
  strings_.emplace(std::string(text), next_string_++);
}

// In a fresh archive, an NSAttributedString as object 0 gives its class number 1 and NSObject
// number 2. An NSString that follows is object 3; its class is spelled out as number 4 and ends
// with a reference to 2.
void Writer::class_chain(const std::string& name) {
  std::string current = name;
  for (;;) {
    if (auto found = classes_.find(current); found != classes_.end()) {
      reference(found->second);
      return;
    }
    // A name that isn't in the hierarchy makes at() throw std::out_of_range.
    const ClassInfo& info = hierarchy().at(current);
    tag_new();
    shared_string(current);
    integer(info.version);
    // The chain's classes are numbered once the chain has ended, in the order
    // written; the superclass reference that ends it names an older class.
    pending_classes_.push_back(current);
    if (info.superclass == nullptr) {
      tag_nil();
      break;
    }
    current = info.superclass;
    // A known superclass has to be caught here, not at the top of the loop: that check returns at
    // once and would leave the pending classes unnumbered.
    if (classes_.count(current) != 0) {
      reference(classes_.at(current));
      break;
    }
  }
  for (const std::string& written : pending_classes_) classes_.emplace(written, next_object_++);
  pending_classes_.clear();
}

// The object takes its number before its class chain does, matching the order in which they appear
// in the stream. Each call needs an end_object() once the contents are written.
int Writer::begin_object(const std::string& name) {
  tag_new();
  const int number = next_object_++;
  class_chain(name);
  return number;
}

void Writer::object_reference(int number) { reference(number); }

// The "@" group announces an object and the "+" group its raw bytes. The length in front of them
// is the UTF-8 size.
void Writer::string_object(std::string_view text, bool is_mutable) {
  group("@");
  begin_object(is_mutable ? "NSMutableString" : "NSString");
  group("+");
  unshared_string(text);
  end_object();
}

void Writer::number_object(std::int64_t value) {
  group("@");
  begin_object("NSNumber");
  // The value's own type encoding, as a C string, then the value.
  const char* type = value >= -2147483648LL && value <= 2147483647LL ? "i" : "q";
  // The type encoding is itself a C string with a number from the object counter, so a first use
  // shifts the numbers of everything after it. Later numbers of the same type refer back to it.
  group("*");
  if (auto found = c_strings_.find(type); found != c_strings_.end()) {
    reference(found->second);
  } else {
    tag_new();
    shared_string(type);
    c_strings_.emplace(type, next_object_++);
  }
  // This comes out as a reference, because the same text entered the string table when the C
  // string was first written.
  group(type);
  integer(value);
  end_object();
}

void Writer::url_object(const std::string& address) {
  group("@");
  begin_object("NSURL");
  group("c");  // no base URL follows
  // A raw zero byte, as the "c" group holds one char and not a tagged integer.
  out_.push_back(0);
  string_object(address);
  end_object();
}

void Writer::data_object(std::string_view bytes) {
  group("@");
  begin_object("NSData");
  group("i");
  integer(static_cast<std::int64_t>(bytes.size()));
  // The size is part of the type encoding, as in "[3c]" for three bytes, so data of another size
  // adds another shared string. The bytes follow without a length or tag.
  group("[" + std::to_string(bytes.size()) + "c]");
  out_.append(bytes);
  end_object();
}

void Writer::dictionary_object(const std::vector<std::pair<std::string, AttributeValue>>& entries) {
  group("@");
  begin_object("NSDictionary");
  group("i");
  integer(static_cast<std::int64_t>(entries.size()));
  // Keys and values alternate, each in an "@" group of its own, and the count written above is the
  // number of pairs. The entries keep the order given.
  for (const auto& [key, value] : entries) {
    string_object(key);
    if (const auto* number = std::get_if<std::int64_t>(&value)) {
      number_object(*number);
    } else if (const auto* text = std::get_if<std::string>(&value)) {
      string_object(*text);
    } else if (const auto* url = std::get_if<Url>(&value)) {
      url_object(url->address);
    } else {
      // Data is the one alternative left at this point, so std::get can't throw for a variant that
      // holds a value.
      data_object(std::get<Data>(value).bytes);
    }
  }
  end_object();
}

// Run lengths are written as given and not checked against the text, so a caller can encode runs
// that don't fit it.
std::string encode(const AttributedString& value) {
  Writer writer;
  writer.group("@");
  writer.begin_object(value.is_mutable ? "NSMutableAttributedString" : "NSAttributedString");
  writer.string_object(value.text, value.is_mutable);
  // Each run: the number of its attribute set (1, 2, ... in order of first
  // use) and its length; a set used for the first time follows its run.
  std::vector<const std::vector<std::pair<std::string, AttributeValue>>*> sets;
  // Runs with part 0, part 1 and part 0 again get the numbers 1, 2 and 1, and the third writes no
  // dictionary. Sets are compared as ordered lists, so the same attributes in another order count
  // as a new set. The stored pointers stay valid because `value` isn't changed here.
  for (const Run& run : value.runs) {
    std::size_t number = 0;
    while (number < sets.size() && *sets[number] != run.attributes) ++number;
    const bool is_new = number == sets.size();
    if (is_new) sets.push_back(&run.attributes);
    writer.group("iI");
    writer.integer(static_cast<std::int64_t>(number + 1));
    writer.unsigned_integer(run.length);
    if (is_new) writer.dictionary_object(run.attributes);
  }
  writer.end_object();
  return writer.bytes();
}

std::vector<Sample> samples() {
  std::vector<Sample> list;
  auto add = [&list](std::string name, AttributedString value) {
    list.push_back({std::move(name), std::move(value)});
  };
  const std::int64_t part = 0;
  add("ascii", plain("See you at noon"));
  // The text is 21 bytes in UTF-8 but 14 UTF-16 units, so mixing up the two lengths shows.
  add("emoji", plain("Caf\xc3\xa9 \xf0\x9f\x98\x82\xf0\x9f\x91\x8d\xf0\x9f\x8f\xbd ok"));
  add("over 127 bytes", plain(std::string(200, 'a')));
  // 70,003 bytes need the four-byte length: 82 73 11 01 00.
  add("over 65535 bytes", plain(std::string(70000, 'b') + "end"));
  add("empty", plain(""));
  add("newlines and tabs", plain("a\nb\r\n\tc\n"));

  add("attachment placeholder", attachment_placeholder("at_0_8B1C2D3E"));

  AttributedString styled;
  styled.text = "Read this: example.com";
  // The runs of 4, 7 and 11 units add up to the 22 of the text; keep that sum when editing it.
  styled.runs = {
      {4,
       {{"__kIMMessagePartAttributeName", part}, {"__kIMTextBoldAttributeName", std::int64_t{1}}}},
      {7, {{"__kIMMessagePartAttributeName", part}}},
      {11,
       {{"__kIMMessagePartAttributeName", part},
        {"__kIMLinkAttributeName", Url{"https://example.com"}}}},
  };
  add("bold and link", styled);

  AttributedString edited = plain("edited \xe2\x9c\x93 twice \xf0\x9f\x98\x82");
  // One flag switches both the attributed string's class and that of the string inside it.
  edited.is_mutable = true;
  add("mutable", edited);

  AttributedString detected;
  detected.text = "call 555-0100 at 3pm";
  // The lengths 5, 8 and 7 cover "call ", the number and " at 3pm". The detected data starts with
  // a zero byte, so its string is built with an explicit length of 3.
  detected.runs = {{5, {{"__kIMMessagePartAttributeName", part}}},
                   {8,
                    {{"__kIMMessagePartAttributeName", part},
                     {"__kIMDataDetectedAttributeName", Data{std::string("\x00\x01\x02", 3)}},
                     {"__kIMPhoneNumberAttributeName", std::string("555-0100")}}},
                   {7, {{"__kIMMessagePartAttributeName", part}}}};
  add("data detected", detected);

  // Two message parts: the first part's attribute set used again after the
  // second one's.
  AttributedString parts;
  parts.text = "one two three";
  parts.runs = {{4, {{"__kIMMessagePartAttributeName", part}}},
                {4, {{"__kIMMessagePartAttributeName", std::int64_t{1}}}},
                {5, {{"__kIMMessagePartAttributeName", part}}}};
  add("reused attribute set", parts);
  return list;
}

}  // namespace keelhaven::testing::typedstream

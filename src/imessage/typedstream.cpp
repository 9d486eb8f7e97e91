/*
 * Turns a typedstream archive into lists of roots, classes and objects, and pulls the text of an
 * attributed string out of them. parse makes one Parser, which checks the header and then reads
 * groups until the input ends. Each group names a type encoding; EncodingParser turns that into a
 * tree of Encoding, and the tree decides which bytes value() consumes. Objects hold groups of
 * their own, so group, value and object call each other under one depth limit. The Parser's
 * methods share a read position and tables numbered by first appearance, so everything must be
 * read strictly in stream order.
 */
#include "imessage/typedstream.h"

#include <cstring>
#include <map>
#include <memory>

#include "base/utf8.h"

namespace keelhaven::imessage::typedstream {
namespace {

constexpr int kTagInteger2 = -127;
constexpr int kTagInteger4 = -126;
constexpr int kTagFloat = -125;
constexpr int kTagNew = -124;
constexpr int kTagNil = -123;
constexpr int kTagEndOfObject = -122;
constexpr int kFirstTag = -128;
constexpr int kLastTag = -111;
constexpr std::int64_t kFirstReference = kLastTag + 1;

constexpr std::int64_t kStreamerVersion = 4;
constexpr std::string_view kSignature = "streamtyped";
constexpr std::int64_t kSystemVersion = 1000;

// Objects, arrays and structures nested deeper than this are refused.
constexpr int kMaxDepth = 64;
// Every value takes at least one byte of input, so this only bounds memory
// on large inputs.
constexpr std::size_t kMaxValues = std::size_t{1} << 22;

// The range is wider than the tags named above. A head byte in it that has no meaning here, such
// as -120, ends as an error in integer().
bool in_tag_range(int head) { return head >= kFirstTag && head <= kLastTag; }

// One parsed type encoding: a scalar code, an array of `count` elements of
// `children[0]`, or a structure of `children`.
struct Encoding {
  char code = 0;  // the scalar code, '[' or '{'
  std::int64_t count = 0;
  std::vector<Encoding> children;
  // Worked out from the inside: "{p=i[12c]}" needs 1 + 12 * 1 = 13 bytes. value() compares it with
  // the input left before it reads an array.
  std::uint64_t min_size = 1;  // bytes of input the value takes at least
};

class EncodingParser {
 public:
  explicit EncodingParser(std::string_view text) : text_(text) {}

  // Types follow one another without a separator: "[4i]@" gives an array and an object. Since an
  // empty text fails, a group that parses holds at least one value.
  Result<std::vector<Encoding>> all() {
    std::vector<Encoding> list;
    if (text_.empty()) return fail("empty type encoding");
    while (pos_ < text_.size()) list.push_back(TRY(one(0)));
    return list;
  }

 private:
  // Consumes exactly one type, with its element or field types, and leaves pos_ just after it. A
  // closing bracket without an opening one reaches the default case and fails.
  Result<Encoding> one(int depth) {
    if (depth > kMaxDepth) return fail("type encoding nested too deeply");
    if (pos_ >= text_.size()) return fail("incomplete type encoding");
    Encoding encoding;
    encoding.code = text_[pos_++];
    switch (encoding.code) {
      case 'c':
      case 'C':
      case 's':
      case 'S':
      case 'i':
      case 'I':
      case 'l':
      case 'L':
      case 'q':
      case 'Q':
      case 'f':
      case 'd':
      case '*':
      case '%':
      case ':':
      case '+':
      case '#':
      case '@':
        // Keeps the default min_size of 1: each scalar takes a raw character or at least a head
        // byte, even when it is nil.
        return encoding;
      case '[': {
        std::int64_t count = 0;
        bool digits = false;
        while (pos_ < text_.size() && text_[pos_] >= '0' && text_[pos_] <= '9') {
          count = count * 10 + (text_[pos_++] - '0');
          digits = true;
          // Tested after every digit, so `count` is at most 2^40 before the next multiplication by
          // ten and cannot overflow however many digits follow.
          if (count > (std::int64_t{1} << 40)) return fail("array too long");
        }
        if (!digits) return fail("array without a length");
        encoding.count = count;
        encoding.children.push_back(TRY(one(depth + 1)));
        if (pos_ >= text_.size() || text_[pos_] != ']') return fail("unterminated array type");
        ++pos_;
        const std::uint64_t element = encoding.children[0].min_size;
        // "[3{}]" is refused because its element has a min_size of 0; "[0{}]" passes, as it makes
        // no elements.
        if (element == 0 && count > 0) return fail("array of empty elements");
        encoding.min_size = static_cast<std::uint64_t>(count) * element;
        return encoding;
      }
      case '{': {
        // An optional "name=" before the fields.
        const std::size_t end = text_.find_first_of("={}[]", pos_);
        // Searching for brackets as well keeps a nested name from being taken for this one: in
        // "{i{a=f}}" the search stops at the inner '{', so the outer structure has no name and its
        // fields start at 'i'.
        if (end != std::string_view::npos && text_[end] == '=') pos_ = end + 1;
        encoding.min_size = 0;
        while (pos_ < text_.size() && text_[pos_] != '}') {
          encoding.children.push_back(TRY(one(depth + 1)));
          encoding.min_size += encoding.children.back().min_size;
        }
        if (pos_ >= text_.size()) return fail("unterminated structure type");
        ++pos_;
        return encoding;
      }
      default:
        return fail(std::string("unsupported type code '") + encoding.code + "'");
    }
  }

  std::string_view text_;
  std::size_t pos_ = 0;
};

// What an entry of the shared object table stands for.
struct TableEntry {
  Kind kind;  // object, class_ref or c_string
  int index;  // into objects / classes; c_string: into c_strings
};

// Reads forward only, never going back. A method that takes `head_byte` expects its caller to have
// consumed that byte, because the byte may first have to be tested for nil, a new entry or the end
// of an object. run() serves once per Parser, since it moves the archive out.
class Parser {
 public:
  explicit Parser(std::string_view data) : data_(data) {}

  Result<Archive> run() {
    TRY(header());
    // No count or end mark closes the body, so the input must run out exactly at the end of a
    // group. A header with nothing after it gives an archive without roots.
    while (pos_ < data_.size()) {
      archive_.roots.push_back(TRY(group(TRY(head()), 0)));
    }
    return std::move(archive_);
  }

 private:
  std::size_t remaining() const { return data_.size() - pos_; }

  Result<std::string_view> take(std::uint64_t count) {
    // Comparing with what is left, instead of adding to pos_, cannot overflow for a huge `count`.
    // It also keeps pos_ within the data, which remaining() relies on for its subtraction.
    if (count > remaining()) return fail("truncated at byte " + std::to_string(pos_));
    const std::string_view bytes = data_.substr(pos_, static_cast<std::size_t>(count));
    pos_ += static_cast<std::size_t>(count);
    return bytes;
  }

  Result<int> head() {
    const std::string_view byte = TRY(take(1));
    // Plain char is unsigned on some platforms; the cast makes byte 0x84 come out as -124 on all
    // of them, which the tag comparisons need.
    return static_cast<int>(static_cast<signed char>(byte[0]));
  }

  // An integer whose head byte has been read: a literal byte or a tagged
  // two- or four-byte value in little-endian order.
  Result<std::int64_t> integer(int head_byte, bool is_signed) {
    if (!in_tag_range(head_byte)) {
      // The same byte reads differently by type: 0x92 is -110 signed and 146 unsigned. Unsigned
      // 128 to 145 would fall in the tag range, so they need the two-byte form.
      return is_signed ? head_byte : (head_byte & 0xff);
    }
    if (head_byte == kTagInteger2) {
      const std::string_view b = TRY(take(2));
      const auto value = static_cast<std::uint16_t>(static_cast<unsigned char>(b[0]) |
                                                    (static_cast<unsigned char>(b[1]) << 8));
      // Bytes FF FF give -1 when signed and 65535 when not; E8 03 give 1000 either way.
      return is_signed ? static_cast<std::int16_t>(value) : value;
    }
    if (head_byte == kTagInteger4) {
      const std::string_view b = TRY(take(4));
      std::uint32_t value = 0;
      for (int i = 3; i >= 0; --i) value = (value << 8) | static_cast<unsigned char>(b[i]);
      return is_signed ? static_cast<std::int32_t>(value) : static_cast<std::int64_t>(value);
    }
    return fail("unexpected tag " + std::to_string(head_byte) + " where an integer belongs");
  }

  Result<std::int64_t> integer(bool is_signed) { return integer(TRY(head()), is_signed); }

  Result<double> floating(int head_byte, bool is_double) {
    // Without the float tag the number was stored as an integer: a single byte 03 reads as 3.0.
    if (head_byte != kTagFloat) return static_cast<double>(TRY(integer(head_byte, true)));
    if (is_double) {
      const std::string_view b = TRY(take(8));
      std::uint64_t bits = 0;
      for (int i = 7; i >= 0; --i) bits = (bits << 8) | static_cast<unsigned char>(b[i]);
      double value = 0;
      std::memcpy(&value, &bits, sizeof value);
      return value;
    }
    const std::string_view b = TRY(take(4));
    std::uint32_t bits = 0;
    // Built from the last byte down, so the host's byte order does not matter: 00 00 C0 3F becomes
    // 0x3FC00000, which is 1.5 once copied into a float.
    for (int i = 3; i >= 0; --i) bits = (bits << 8) | static_cast<unsigned char>(b[i]);
    float value = 0;
    std::memcpy(&value, &bits, sizeof value);
    return static_cast<double>(value);
  }

  static Result<std::size_t> reference_index(std::int64_t number, std::size_t size,
                                             const char* table) {
    // -110 gives index 0 and -108 gives index 2. Numbers above the byte range arrive through the
    // integer tags and are mapped the same way.
    const std::int64_t index = number - kFirstReference;
    if (index < 0 || static_cast<std::uint64_t>(index) >= size) {
      return fail(std::string("reference to a missing ") + table);
    }
    return static_cast<std::size_t>(index);
  }

  // A length-prefixed string, or nil (nullopt).
  Result<std::optional<std::string_view>> unshared_string(int head_byte) {
    if (head_byte == kTagNil) return std::optional<std::string_view>();
    const std::int64_t length = TRY(integer(head_byte, false));
    return std::optional<std::string_view>(TRY(take(static_cast<std::uint64_t>(length))));
  }

  // A string of the shared string table: new, referenced, or nil (nullopt).
  Result<std::optional<std::string_view>> shared_string(int head_byte) {
    if (head_byte == kTagNil) return std::optional<std::string_view>();
    if (head_byte == kTagNew) {
      // A new entry has two head bytes, the new tag and then the length: 84 01 40 adds "@", and if
      // it is the first entry, a later 92 means "@" again.
      const auto text = TRY(unshared_string(TRY(head())));
      if (!text) return fail("a new shared string cannot be nil");
      strings_.push_back(*text);
      return text;
    }
    const std::size_t index =
        TRY(reference_index(TRY(integer(head_byte, true)), strings_.size(), "string"));
    return std::optional<std::string_view>(strings_[index]);
  }

  Result<std::string_view> non_nil_shared_string(int head_byte, const char* what) {
    const auto text = TRY(shared_string(head_byte));
    if (!text) return fail(std::string(what) + " cannot be nil");
    return *text;
  }

  Result<TableEntry> table_reference(int head_byte, Kind kind) {
    const std::size_t index =
        TRY(reference_index(TRY(integer(head_byte, true)), table_.size(), "table entry"));
    // Objects, classes and C strings are numbered together, so a valid number may still name the
    // wrong sort of entry. Without this test its index would be used on the wrong list.
    if (table_[index].kind != kind) return fail("reference to an entry of another kind");
    return table_[index];
  }

  // A class chain: literal classes, each followed by its superclass, ending
  // at nil or at a reference to a class read before. Returns the first
  // class, or -1 for nil.
  Result<int> class_chain(int head_byte) {
    std::vector<int> literal;
    while (head_byte == kTagNew) {
      const std::string_view name = TRY(non_nil_shared_string(TRY(head()), "a class name"));
      Class info;
      info.name = std::string(name);
      info.version = TRY(integer(true));
      literal.push_back(static_cast<int>(archive_.classes.size()));
      archive_.classes.push_back(std::move(info));
      head_byte = TRY(head());
    }
    int end = -1;
    if (head_byte != kTagNil) end = TRY(table_reference(head_byte, Kind::class_ref)).index;
    // Numbers are given in stream order once the chain is complete, so the
    // terminating reference can only name an earlier class: no cycles.
    for (std::size_t i = 0; i < literal.size(); ++i) {
      // Each class points to the one read after it and the last to `end`: literal classes A and B
      // followed by a reference to class 0 give A -> B -> 0.
      archive_.classes[static_cast<std::size_t>(literal[i])].superclass =
          i + 1 < literal.size() ? literal[i + 1] : end;
      table_.push_back({Kind::class_ref, literal[i]});
    }
    return literal.empty() ? end : literal.front();
  }

  Result<Value> object(int head_byte, int depth) {
    Value value;
    if (head_byte == kTagNil) return value;
    value.kind = Kind::object;
    if (head_byte != kTagNew) {
      // The entry may belong to an object whose members are still being read, so objects can refer
      // to each other in a circle. Code that walks the archive must allow for that.
      value.index = TRY(table_reference(head_byte, Kind::object)).index;
      return value;
    }
    if (depth > kMaxDepth) return fail("objects nested too deeply");
    const int index = static_cast<int>(archive_.objects.size());
    archive_.objects.emplace_back();
    // Must come before class_chain, which adds entries too. If the first object has new classes A
    // and B, the object is entry 0, A is 1 and B is 2; any other order would shift every later
    // reference.
    table_.push_back({Kind::object, index});
    const int class_index = TRY(class_chain(TRY(head())));
    if (class_index < 0) return fail("an object without a class");
    archive_.objects[static_cast<std::size_t>(index)].class_index = class_index;
    // The end tag has to be caught here, because group() would take it for the start of a type
    // encoding and fail. An object without groups is accepted.
    for (int next = TRY(head()); next != kTagEndOfObject; next = TRY(head())) {
      Group member = TRY(group(next, depth + 1));
      // Looked up again by index, since reading the member may have added objects and moved the
      // vector's storage; a reference held across group() could dangle.
      archive_.objects[static_cast<std::size_t>(index)].groups.push_back(std::move(member));
    }
    value.index = index;
    return value;
  }

  Result<Value> c_string(int head_byte) {
    Value value;
    if (head_byte == kTagNil) return value;
    value.kind = Kind::c_string;
    if (head_byte == kTagNew) {
      // A new C string enters two tables: its text goes through the string table, where it may
      // itself be a reference, and the C string takes a number in the object table.
      value.bytes = TRY(non_nil_shared_string(TRY(head()), "a C string"));
      table_.push_back({Kind::c_string, static_cast<int>(c_strings_.size())});
      c_strings_.push_back(value.bytes);
      return value;
    }
    value.bytes =
        c_strings_[static_cast<std::size_t>(TRY(table_reference(head_byte, Kind::c_string)).index)];
    return value;
  }

  // Reads one value as `encoding` directs. Nil strings, classes and objects are no errors: they
  // come back with Kind::nil, so callers must test the kind before using `bytes` or `index`.
  Result<Value> value(const Encoding& encoding, int depth) {
    if (++values_ > kMaxValues) return fail("too many values");
    if (depth > kMaxDepth) return fail("values nested too deeply");
    Value value;
    switch (encoding.code) {
      case 'c':
      case 'C': {
        // Single characters are stored as they are, without tags.
        const std::string_view byte = TRY(take(1));
        value.kind = Kind::integer;
        value.integer = encoding.code == 'c' ? static_cast<signed char>(byte[0])
                                             : static_cast<unsigned char>(byte[0]);
        return value;
      }
      case 's':
      case 'i':
      case 'l':
      case 'q':
        value.kind = Kind::integer;
        value.integer = TRY(integer(true));
        return value;
      case 'S':
      case 'I':
      case 'L':
      case 'Q':
        value.kind = Kind::integer;
        value.integer = TRY(integer(false));
        return value;
      case 'f':
      case 'd':
        value.kind = Kind::real;
        value.real = TRY(floating(TRY(head()), encoding.code == 'd'));
        return value;
      case '+': {
        const auto text = TRY(unshared_string(TRY(head())));
        if (text) {
          value.kind = Kind::bytes;
          value.bytes = *text;
        }
        return value;
      }
      case '%':
      case ':': {
        const auto text = TRY(shared_string(TRY(head())));
        if (text) {
          value.kind = Kind::bytes;
          value.bytes = *text;
        }
        return value;
      }
      case '*':
        return c_string(TRY(head()));
      case '#': {
        const int index = TRY(class_chain(TRY(head())));
        if (index >= 0) {
          value.kind = Kind::class_ref;
          value.index = index;
        }
        return value;
      }
      case '@':
        return object(TRY(head()), depth);
      case '[': {
        value.kind = Kind::array;
        const Encoding& element = encoding.children[0];
        // Refuses a false length before the loop allocates anything: "[1000000i]" with 10 bytes
        // left fails here.
        if (encoding.min_size > remaining()) return fail("array longer than the data left");
        // Character arrays are kept as one slice of the input, with `items` left empty, and count
        // as a single value towards kMaxValues.
        if (element.code == 'c' || element.code == 'C') {
          value.bytes = TRY(take(static_cast<std::uint64_t>(encoding.count)));
          return value;
        }
        for (std::int64_t i = 0; i < encoding.count; ++i) {
          value.items.push_back(TRY(this->value(element, depth + 1)));
        }
        return value;
      }
      case '{':
        value.kind = Kind::structure;
        for (const Encoding& field : encoding.children) {
          value.items.push_back(TRY(this->value(field, depth + 1)));
        }
        return value;
      default:
        return fail("unsupported type");
    }
  }

  // A group: its type encoding (a shared string) and one value per type.
  Result<Group> group(int head_byte, int depth) {
    const std::string_view text = TRY(non_nil_shared_string(head_byte, "a type encoding"));
    auto cached = encodings_.find(text);
    if (cached == encodings_.end()) {
      // Each distinct encoding is parsed once. Reading values can add encodings through nested
      // groups while the loop below still uses this entry; std::map keeps existing entries in
      // place when others are inserted.
      cached = encodings_.emplace(text, TRY(EncodingParser(text).all())).first;
    }
    Group result;
    result.encoding = std::string(text);
    for (const Encoding& encoding : cached->second) {
      result.values.push_back(TRY(value(encoding, depth)));
    }
    return result;
  }

  Result<void> header() {
    if (TRY(integer(false)) != kStreamerVersion) return fail("unsupported streamer version");
    // The accepted opening is 04, then 0B (11) and the eleven letters, then 1000 as 81 E8 03. The
    // length is compared first, so the signature is taken only when it can match.
    const std::int64_t length = TRY(integer(false));
    if (length != static_cast<std::int64_t>(kSignature.size()) ||
        TRY(take(kSignature.size())) != kSignature) {
      return fail("not a little-endian typedstream");
    }
    if (TRY(integer(false)) != kSystemVersion) return fail("unsupported system version");
    return {};
  }

  std::string_view data_;
  std::size_t pos_ = 0;
  std::size_t values_ = 0;
  Archive archive_;
  std::vector<std::string_view> strings_;
  std::vector<std::string_view> c_strings_;
  std::vector<TableEntry> table_;
  std::map<std::string_view, std::vector<Encoding>> encodings_;
};

}  // namespace

// A negative index, as stored for "no superclass", gives false. Any other index must lie within
// `classes`; it is not checked here.
bool Archive::is_kind_of(int class_index, std::string_view name) const {
  // Superclasses always come later in the stream than the classes naming
  // them or earlier as references; the step bound guards against anything else.
  for (std::size_t steps = 0; class_index >= 0 && steps <= classes.size(); ++steps) {
    const Class& info = classes[static_cast<std::size_t>(class_index)];
    if (info.name == name) return true;
    class_index = info.superclass;
  }
  return false;
}

Result<Archive> parse(std::string_view data) { return Parser(data).run(); }

// Follows one fixed path: a single root "@" object, its first group holding the string object, and
// that object's first group holding "+" bytes. Later groups, such as those describing attributes,
// are parsed but not looked at.
std::optional<std::string> attributed_string_text(std::string_view data) {
  auto parsed = parse(data);
  if (!parsed) return std::nullopt;
  const Archive& archive = *parsed;
  // Gives the object of a group that holds exactly one non-nil object, otherwise nullptr. The
  // pointer refers into `archive` and is good until this function returns.
  auto single_object = [&archive](const Group& group) -> const Object* {
    if (group.encoding != "@" || group.values.size() != 1) return nullptr;
    const Value& value = group.values[0];
    if (value.kind != Kind::object) return nullptr;
    const Object& object = archive.objects[static_cast<std::size_t>(value.index)];
    if (object.class_index < 0) return nullptr;  // still being read: a cycle
    return &object;
  };
  if (archive.roots.size() != 1) return std::nullopt;
  const Object* root = single_object(archive.roots[0]);
  // Going through the superclasses lets mutable and other derived strings match, provided the
  // archive's class chain names the base class.
  if (root == nullptr || !archive.is_kind_of(root->class_index, "NSAttributedString") ||
      root->groups.empty()) {
    return std::nullopt;
  }
  const Object* string = single_object(root->groups[0]);
  if (string == nullptr || !archive.is_kind_of(string->class_index, "NSString") ||
      string->groups.empty()) {
    return std::nullopt;
  }
  const Group& contents = string->groups[0];
  // The kind is tested besides the encoding because a nil "+" string has the right encoding but no
  // bytes.
  if (contents.encoding != "+" || contents.values.size() != 1 ||
      contents.values[0].kind != Kind::bytes) {
    return std::nullopt;
  }
  const std::string_view text = contents.values[0].bytes;
  if (!base::is_valid_utf8(text)) return std::nullopt;
  // Copied, so the result does not depend on `data` staying alive, unlike the views in the
  // archive.
  return std::string(text);
}

}  // namespace keelhaven::imessage::typedstream

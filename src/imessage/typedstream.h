// Reader of "typedstream" archives, the binary format that NSArchiver writes
// and that the Messages database keeps in message.attributedBody. Written by
// hand: no Debian or npm package offers a C or C++ reader of this format.
//
// The format, as far as it is read here (little-endian archives only):
//   header   version 4, the signature "streamtyped" (length-prefixed), system
//            version 1000, each as an integer;
//   body     groups of values, each prefixed by a type-encoding string
//            ("@" for an object, "iI" for an int and an unsigned int, ...).
// Integers are one signed byte, or a tag byte (-127: two bytes follow,
// -126: four bytes follow) and the value in little-endian order. Tags in
// -128...-111 mark new entries (-124), nil (-123) and the end of an object
// (-122); any other value in that byte position is a reference number:
// reference n names entry n + 110 of a shared table. Strings (class names,
// type encodings) are shared through a string table; objects, classes and C
// strings through an object table, numbered in the order they first appear
// (an object takes its number before its class chain is read). An object is
// its class chain (each literal class with its version, ending at nil or at a
// reference to a class seen before), then typed groups up to the end tag.
//
// Everything is bounded: every read checks the remaining length, nesting is
// limited, and an array of elements that take no bytes is refused, so the
// work is linear in the input.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace keelhaven::imessage::typedstream {

enum class Kind {
  nil,
  integer,    // c C s S i I l L q Q (and f/d written as integers)
  real,       // f d
  bytes,      // + (unshared string), % (atom), : (selector); `bytes` holds them
  c_string,   // * ; `bytes` holds the text
  class_ref,  // # ; `index` names Archive::classes
  object,     // @ ; `index` names Archive::objects (new or referenced)
  array,      // [N...] ; `items`, or `bytes` for arrays of c/C
  structure,  // {name=...} ; `items`
};

struct Value {
  Kind kind = Kind::nil;
  std::int64_t integer = 0;
  double real = 0;
  std::string_view bytes;  // points into the parsed input
  int index = -1;
  std::vector<Value> items;
};

// One type-encoding string and the values it announced.
struct Group {
  std::string encoding;
  std::vector<Value> values;
};

struct Class {
  std::string name;
  std::int64_t version = 0;
  int superclass = -1;  // index into Archive::classes, -1 for none
};

struct Object {
  int class_index = -1;  // index into Archive::classes
  std::vector<Group> groups;
};

struct Archive {
  std::vector<Group> roots;
  std::vector<Class> classes;
  std::vector<Object> objects;

  // True when the class at `class_index` is `name` or inherits from it.
  bool is_kind_of(int class_index, std::string_view name) const;
};

// Parses a whole archive. The result points into `data`, which must outlive
// it. Fails on anything it does not understand: a wrong header, truncation,
// a length past the end, an unknown or unsupported type, a bad reference.
Result<Archive> parse(std::string_view data);

// The text of an archived NSAttributedString (or NSMutableAttributedString):
// the UTF-8 contents of the NSString that is its first member. Nothing when
// the archive cannot be parsed, has another shape, or the text is not valid
// UTF-8.
std::optional<std::string> attributed_string_text(std::string_view data);

}  // namespace keelhaven::imessage::typedstream

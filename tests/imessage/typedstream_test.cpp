// The typedstream reader against archives written by the test writer (which
// the cross-check script also feeds to an independent decoder) and against
// broken ones.
#include "imessage/typedstream.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

#include "support/typedstream_writer.h"

namespace keelhaven::imessage::typedstream {
namespace {

namespace writer = testing::typedstream;

// "Read this: example.com" with "Read" in bold and the address as a link.
std::string bold_and_link() {
  // The sample is looked up by its name. Renaming it would return an empty string, which the first
  // assertion of the truncation test catches.
  for (const auto& sample : writer::samples()) {
    if (sample.name == "bold and link") return writer::encode(sample.value);
  }
  return {};
}

TEST(TypedStream, ReadsTheBytesMessagesWritesForAPlainMessage) {
  // "hello" with its one message-part run, byte for byte as archived.
  static constexpr char kHello[] =
      "\x04\x0bstreamtyped\x81\xe8\x03\x84\x01@\x84\x84\x84\x12NSAttributedString\x00"
      "\x84\x84\x08NSObject\x00\x85\x92\x84\x84\x84\x08NSString\x01\x94\x84\x01+\x05"
      "hello\x86\x84\x02iI\x01\x05\x92\x84\x84\x84\x0cNSDictionary\x00\x94\x84\x01i"
      "\x01\x92\x84\x96\x96\x1d__kIMMessagePartAttributeName\x86\x92\x84\x84\x84\x08"
      "NSNumber\x00\x84\x84\x07NSValue\x00\x94\x84\x01*\x84\x99\x99\x00\x86\x86\x86";
  // The size is given because the archive contains NUL bytes; the 1 taken off is the literal's own
  // terminator.
  const std::string archive(kHello, sizeof kHello - 1);
  EXPECT_EQ(attributed_string_text(archive), "hello");
  // The writer must give the same bytes back, so the tests below that rely on its archives rest on
  // this layout too.
  EXPECT_EQ(writer::encode(writer::plain("hello")), archive);

  auto parsed = parse(archive);
  ASSERT_TRUE(parsed) << parsed.error();
  ASSERT_EQ(parsed->roots.size(), 1u);
  // Values do not contain objects but indexes into parsed->objects, so each step down the tree
  // goes back to that list.
  const Object& root = parsed->objects[static_cast<std::size_t>(parsed->roots[0].values[0].index)];
  std::vector<std::string> groups;
  for (const Group& group : root.groups) groups.push_back(group.encoding);
  EXPECT_EQ(groups, (std::vector<std::string>{"@", "iI", "@"}));
  // The groups are the string, the run and its attributes. The run's "iI" pair is 1 and 5, the
  // second being the length of "hello".
  EXPECT_EQ(root.groups[1].values[1].integer, 5);
  // NSNumber -> NSValue -> NSObject (the last one a reference to an earlier class).
  const Object& dictionary =
      parsed->objects[static_cast<std::size_t>(root.groups[2].values[0].index)];
  // The dictionary's groups are its count, then a key, then a value, so index 2 is the number
  // stored under the message-part key.
  const Object& number =
      parsed->objects[static_cast<std::size_t>(dictionary.groups[2].values[0].index)];
  EXPECT_TRUE(parsed->is_kind_of(number.class_index, "NSValue"));
  EXPECT_TRUE(parsed->is_kind_of(number.class_index, "NSObject"));
  EXPECT_FALSE(parsed->is_kind_of(number.class_index, "NSString"));
  // A number first stores the type of its value as a C string. In the bytes this is 0x99, a
  // reference: shared strings count from 0x92 in the order written, and "i" is the eighth.
  EXPECT_EQ(number.groups[0].values[0].kind, Kind::c_string);
  EXPECT_EQ(number.groups[0].values[0].bytes, "i");
}

TEST(TypedStream, TextOfEveryShapeOfBody) {
  for (const auto& sample : writer::samples()) {
    EXPECT_EQ(attributed_string_text(writer::encode(sample.value)), sample.value.text)
        << sample.name;
  }
}

TEST(TypedStream, EveryTruncationIsRefused) {
  const std::string archive = bold_and_link();
  // Without this check, an archive that was unreadable from the start would pass the whole loop.
  ASSERT_TRUE(attributed_string_text(archive));
  for (std::size_t size = 0; size < archive.size(); ++size) {
    // The header is one version byte, a length byte, eleven signature bytes and three for the
    // system version, 16 in all. Cut there, it parses with no roots, so there is still no text.
    const std::string cut = archive.substr(0, size);
    // The bare 16-byte header is a well-formed archive with no value in it.
    if (size != 16) {
      EXPECT_FALSE(parse(cut)) << size;
    }
    EXPECT_EQ(attributed_string_text(cut), std::nullopt) << size;
  }
}

TEST(TypedStream, ArchivesOfAnotherShapeGiveNoText) {
  auto archive = [](auto&& write) {
    writer::Writer w;
    write(w);
    return w.bytes();
  };
  // The header cases below edit this archive by position: the signature ends at byte 13 and the
  // system version at 16. The first '@' is at 18, after a tag and a length, so starting 2 earlier
  // appends a second root without its header.
  const std::string plain = writer::encode(writer::plain("hi"));
  struct Case {
    const char* name;
    std::string archive;
  };
  const Case cases[] = {
      {"a bare NSString", archive([](auto& w) { w.string_object("hi"); })},
      {"a nil root", archive([](auto& w) {
         w.group("@");
         w.tag_nil();
       })},
      {"text stored as a C string", archive([](auto& w) {
         // The text is present and readable, but under "*" instead of "+".
         w.group("@");
         w.begin_object("NSAttributedString");
         w.group("@");
         w.begin_object("NSString");
         w.group("*");
         w.tag_new();
         w.shared_string("hi");
         w.end_object();
         w.end_object();
       })},
      {"first member not a string", archive([](auto& w) {
         w.group("@");
         w.begin_object("NSAttributedString");
         w.number_object(7);
         w.end_object();
       })},
      {"invalid UTF-8", writer::encode(writer::plain("bad \xc3\x28 text"))},
      {"two roots", plain + plain.substr(plain.find('@') - 2)},
      {"big-endian signature", "\x04\x0btypedstream" + plain.substr(13)},
      {"streamer version 3", "\x03" + plain.substr(1)},
      {"system version 999", plain.substr(0, 13) + "\x81\xe7\x03" + plain.substr(16)},
      {"length past the end", archive([](auto& w) {
         w.group("@");
         w.begin_object("NSAttributedString");
         w.group("@");
         w.begin_object("NSString");
         w.group("+");
         // 0x81 announces a two-byte little-endian integer, so the claimed length is 0x7fff, or
         // 32767, with five bytes following.
         w.raw("\x81\xff\x7f");
         w.raw("short");
       })},
      {"reference to a string never written", archive([](auto& w) { w.raw("\xa0"); })},
      {"reference to an object never written", archive([](auto& w) {
         w.group("@");
         w.object_reference(40);
       })},
      {"class reference naming an object", archive([](auto& w) {
         w.group("@");
         // begin_object() returns the reference number of the object, which is then given where a
         // new object's class is expected.
         const int first = w.begin_object("NSAttributedString");
         w.group("@");
         w.tag_new();
         w.object_reference(first);
       })},
      {"unknown type code", archive([](auto& w) {
         w.group("@");
         w.begin_object("NSAttributedString");
         w.group("@");
         w.begin_object("NSString");
         // The text is complete before the unknown code turns up, so a failure later in the
         // archive must discard text already read.
         w.group("+");
         w.unshared_string("hi");
         w.end_object();
         w.group("Z");
         w.raw("\x01");
         w.end_object();
       })},
      {"array of empty structures", archive([](auto& w) {
         // An empty structure takes no bytes, so the 100000 elements cannot be checked against the
         // data that is left, unlike the 1000 integers in the next case.
         w.group("[100000{}]");
         w.raw("\x00");
       })},
      {"array longer than the data", archive([](auto& w) {
         w.group("[1000i]");
         w.raw("\x01\x02");
       })},
      {"object without a class", archive([](auto& w) {
         w.group("@");
         w.tag_new();
         w.tag_nil();
         w.end_object();
       })},
      {"integer tag in a string length", archive([](auto& w) {
         w.group("+");
         // 0x84 is the tag for something new, not a number, so it cannot serve as a length.
         w.raw("\x84");
       })},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(attributed_string_text(c.archive), std::nullopt) << c.name;
  }
}

TEST(TypedStream, DeepNestingIsRefusedWithoutExhaustingTheStack) {
  writer::Writer w;
  // Nothing opened here is closed, so the refusal alone proves little; the point is that parse()
  // returns instead of overflowing the stack.
  for (int i = 0; i < 100000; ++i) {
    w.group("@");
    w.begin_object("NSAttributedString");
  }
  EXPECT_FALSE(parse(w.bytes()));
  writer::Writer nested_types;
  // The depth is in the type encoding this time, before any value is read.
  nested_types.group(std::string(100000, '{'));
  EXPECT_FALSE(parse(nested_types.bytes()));
}

TEST(TypedStream, RandomAndMutatedInputsNeverCrash) {
  // A fixed seed gives the same inputs on each run, so a failing round can be repeated.
  std::mt19937 random(42);
  const std::string base = bold_and_link();
  for (int round = 0; round < 20000; ++round) {
    std::string input;
    if (round % 2 == 0) {
      input = base;
      // One to four bytes are overwritten, which leaves most of the archive intact and takes the
      // damage deep into the reader.
      const int flips = 1 + static_cast<int>(random() % 4);
      for (int f = 0; f < flips; ++f) input[random() % input.size()] = static_cast<char>(random());
    } else {
      // The valid header is kept so that the random bytes, 0 to 63 of them, reach the value reader
      // and are not refused at the signature.
      input = base.substr(0, 16);
      const std::size_t size = random() % 64;
      for (std::size_t i = 0; i < size; ++i) input.push_back(static_cast<char>(random()));
    }
    const auto text = attributed_string_text(input);
    if (text) {
      // Text is stored in the archive byte for byte, so a longer result would mean a length had
      // been trusted beyond the data.
      EXPECT_LE(text->size(), input.size());
    }
  }
}

}  // namespace
}  // namespace keelhaven::imessage::typedstream

// The bridge's output and error relays, fed by a real node child that writes
// exactly the bytes each case gives it.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "main/whatsapp.h"
#include "whatsapp_test_util.h"

namespace keelhaven::whatsapp {
namespace {

using testing::Event;
using testing::EventLog;
using testing::fixture_path;
using testing::to_hex;

// Feeds chosen bytes to the output and error relays through a node child's pipes and checks the
// events and copied error text that come out. The cases go through relay(), which passes the steps
// to emit.mjs as arguments, runs the error relay on a second thread and the output relay on the
// calling one, and gathers results once both have ended. Table cases compare event lists as text;
// the separate tests cover size, invalid UTF-8 and error prefixes.
struct RelayRun {
  std::vector<Event> events;
  std::string error_copy;  // what the error relay wrote
};

// Runs emit.mjs with `steps`, relays its output and error pipes until both
// end, and reaps it.
RelayRun relay(const std::vector<std::string>& steps) {
  std::vector<std::string> args{fixture_path("emit.mjs")};
  args.insert(args.end(), steps.begin(), steps.end());
  auto child = base::spawn_piped("node", args);
  // ASSERT_TRUE needs a void function, so this records the failure and the next line returns an
  // empty run.
  EXPECT_TRUE(child.has_value()) << child.error();
  if (!child) return {};
  child->stdin_write.reset();

  // The error relay gets only the raw descriptor, so this owner must outlive the thread.
  base::Fd copy_file(::memfd_create("error-copy", MFD_CLOEXEC));
  // Both pipes are drained at once: a child blocked on a full error pipe would never end its
  // output, and the output relay would wait forever. The lambda is mutable so that the captured
  // descriptor can be moved out.
  std::thread error_thread([fd = std::move(child->stderr_read), out = copy_file.get()]() mutable {
    run_error_relay(std::move(fd), out);
  });
  EventLog log;
  run_output_relay(std::move(child->stdout_read), log.sink());
  // The copy is complete only after the join, so it must come before the reads below.
  error_thread.join();
  int status = 0;
  ::waitpid(child->pid, &status, 0);

  RelayRun run{log.events(), {}};
  char buffer[4096];
  ssize_t n;
  // Explicit offsets start at byte 0 regardless of the file position left by the relay's writes.
  for (off_t offset = 0; (n = ::pread(copy_file.get(), buffer, sizeof buffer, offset)) > 0;
       offset += n) {
    run.error_copy.append(buffer, static_cast<std::size_t>(n));
  }
  return run;
}

// Hex lets line feeds and invalid UTF-8 travel intact in a command-line argument: "42" becomes
// "out:3432".
std::string out(std::string_view bytes) { return "out:" + to_hex(bytes); }
std::string err(std::string_view bytes) { return "err:" + to_hex(bytes); }

// Events as "name payload" lines, payloads written compactly in parsed order.
std::vector<std::string> describe(const std::vector<Event>& events) {
  std::vector<std::string> lines;
  for (const Event& e : events) lines.push_back(e.name + " " + e.payload.dump());
  return lines;
}

struct OutputCase {
  const char* name;
  std::string output;
  std::vector<std::string> expected;
};

// GoogleTest finds this overload by argument type and prints the case name instead of the raw
// bytes of the struct.
void PrintTo(const OutputCase& c, std::ostream* os) { *os << c.name; }

class OutputRelay : public ::testing::TestWithParam<OutputCase> {};

TEST_P(OutputRelay, EmitsExactlyTheAcceptedLinesInOrder) {
  const OutputCase& c = GetParam();
  // Comparing whole vectors makes a missing, extra or reordered event fail.
  EXPECT_EQ(describe(relay({out(c.output)}).events), c.expected);
}

// Raw literals hold no line feed, so each "\n" is a separate adjacent literal. Input type "sync"
// comes out as whatsapp-sync-done, which is why "sync_done" counts as a near miss. Skipping cases
// end with a valid line to show that the relay carried on. Case names become test name suffixes,
// so they must be unique and free of spaces.
INSTANTIATE_TEST_SUITE_P(
    Lines, OutputRelay,
    ::testing::Values(
        OutputCase{"FiveTypes",
                   R"({"type":"qr","data":"2@abc"})"
                   "\n"
                   R"({"type":"status","data":{"state":"connected"}})"
                   "\n"
                   R"({"type":"new_message","data":[1,2]})"
                   "\n"
                   R"({"type":"sync","data":42})"
                   "\n"
                   R"({"type":"error","data":false})"
                   "\n",
                   {R"(whatsapp-qr "2@abc")", R"(whatsapp-status {"state":"connected"})",
                    "whatsapp-new-message [1,2]", "whatsapp-sync-done 42", "whatsapp-error false"}},
        OutputCase{"NullDataCountsAbsentDataDoesNot",
                   R"({"type":"qr"})"
                   "\n"
                   R"({"type":"qr","data":null})"
                   "\n"
                   R"({"data":1,"type":"status","extra":true})"
                   "\n",
                   {"whatsapp-qr null", "whatsapp-status 1"}},
        OutputCase{"NearMissTypesAreSkipped",
                   R"({"type":"QR","data":1})"
                   "\n"
                   R"({"type":"sync_done","data":1})"
                   "\n"
                   R"({"type":"new-message","data":1})"
                   "\n"
                   R"({"type":" qr","data":1})"
                   "\n"
                   R"({"type":["qr"],"data":1})"
                   "\n"
                   R"({"data":1})"
                   "\n"
                   R"({"type":"sync","data":"after"})"
                   "\n",
                   {R"(whatsapp-sync-done "after")"}},
        OutputCase{"NonObjectsAndBrokenJsonAreSkipped",
                   "[1,2]\n\"qr\"\n42\nnull\n{\"type\":\"qr\",\"data\":\n"
                   "{\"type\":\"qr\",\"data\":1} tail\nnot json\n"
                   R"({"type":"qr","data":"next"})"
                   "\n",
                   {R"(whatsapp-qr "next")"}},
        OutputCase{"BlankLinesAreSkipped",
                   "\n   \n\t\n\r\n \r\n"
                   R"({"type":"status","data":"up"})"
                   "\n\n",
                   {R"(whatsapp-status "up")"}},
        OutputCase{
            "NestedPayloadUnchanged",
            R"({"type":"new_message","data":{"z":1,"a":[{"y":null,"b":[1,2.5,"x"]},[]],"m":{"k":"Привет 🙂","e":{}}}})"
            "\n",
            {R"(whatsapp-new-message {"z":1,"a":[{"y":null,"b":[1,2.5,"x"]},[]],"m":{"k":"Привет 🙂","e":{}}})"}},
        OutputCase{"CrLfAndLastLineWithoutLineFeed",
                   "{\"type\":\"qr\",\"data\":\"one\"}\r\n"
                   "{\"type\":\"qr\",\"data\":\"two\"}",
                   {R"(whatsapp-qr "one")", R"(whatsapp-qr "two")"}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(OutputRelayTest, RelaysALineOfSeveralMegabytesAndTheNextOne) {
  // 6291463 bytes, far more than a pipe holds by default, so the line has to be assembled from
  // many reads.
  const std::size_t size = 6 * 1024 * 1024 + 7;
  const RelayRun run =
      relay({"big:" + std::to_string(size), out("{\"type\":\"sync\",\"data\":\"done\"}\n")});
  // Fatal, because the lines below index both events.
  ASSERT_EQ(run.events.size(), 2u);
  EXPECT_EQ(run.events[0].name, "whatsapp-new-message");
  const std::string& text = run.events[0].payload.at("text").get_ref<const std::string&>();
  EXPECT_EQ(text.size(), size);
  // With the size check, this proves that no byte was lost or altered.
  EXPECT_EQ(text.find_first_not_of('a'), std::string::npos);
  EXPECT_EQ(run.events[1].payload, "done");
}

// C3 opens a two-byte sequence, but 28 is no continuation byte. Unlike broken JSON, this ends the
// events for good: the valid "after" and "later" never appear, while both error lines still
// arrive.
TEST(OutputRelayTest, InvalidUtf8EndsEventsWhileErrorsAreStillCopied) {
  const RelayRun run = relay({
      out("{\"type\":\"qr\",\"data\":\"before\"}\n"
          "{\"type\":\"qr\",\"data\":\"bad \xC3\x28\"}\n"
          "{\"type\":\"qr\",\"data\":\"after\"}\n"),
      err("still here\n"),
      out("{\"type\":\"qr\",\"data\":\"later\"}\n"),
      err("and here\n"),
  });
  EXPECT_EQ(describe(run.events), std::vector<std::string>{R"(whatsapp-qr "before")"});
  EXPECT_EQ(run.error_copy, "[whatsapp-sidecar] still here\n[whatsapp-sidecar] and here\n");
}

// Here invalid UTF-8 costs only its own line: six lines go in and five come out. The empty line
// keeps its prefix, the carriage return is dropped, and the unterminated last line gains a line
// feed.
TEST(ErrorRelayTest, CopiesEachLineBehindThePrefixAndSkipsInvalidUtf8) {
  const RelayRun run = relay({err("plain\n\ncrlf\r\n\xFF\xFE broken\nüñí 😀\nlast without lf")});
  EXPECT_EQ(run.error_copy,
            "[whatsapp-sidecar] plain\n"
            "[whatsapp-sidecar] \n"
            "[whatsapp-sidecar] crlf\n"
            "[whatsapp-sidecar] üñí 😀\n"
            "[whatsapp-sidecar] last without lf\n");
  EXPECT_TRUE(run.events.empty());
}

}  // namespace
}  // namespace keelhaven::whatsapp

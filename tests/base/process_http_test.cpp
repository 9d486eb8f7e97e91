/*
 * Runs real shell commands and test HTTP servers to pin down how run_captured, spawn_piped,
 * write_all, http_send and HttpClient behave. The process tests look at streams, exit status,
 * signals and inherited descriptors. Most HTTP tests choose the server's answer or read back the
 * requests it recorded, so both sides of an exchange can be compared. The SIGPIPE disposition
 * belongs to the whole process, so the tests that depend on it set it themselves before starting a
 * child.
 */
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "base/http.h"
#include "base/process.h"
#include "support/http_server.h"

namespace keelhaven::base {
namespace {

TEST(RunCaptured, CapturesBothStreamsAndTheExitStatus) {
  // Different text on each stream would reveal swapped or merged pipes, and status 3 shows that a
  // failing command is still a result, not an error.
  auto run = run_captured("sh", {"-c", "printf out; printf err >&2; exit 3"});
  ASSERT_TRUE(run) << run.error();
  EXPECT_TRUE(run->exited_normally);
  EXPECT_EQ(run->exit_code, 3);
  EXPECT_EQ(run->standard_output, "out");
  EXPECT_EQ(run->standard_error, "err");
}

TEST(RunCaptured, LargeOutputOnBothPipesDoesNotBlock) {
  // The child finishes standard output before it starts on standard error. A parent that read
  // standard error to its end first would leave the child stuck on a full output pipe.
  auto run = run_captured("sh", {"-c", "head -c 3000000 /dev/zero; head -c 3000000 /dev/zero >&2"});
  ASSERT_TRUE(run) << run.error();
  EXPECT_EQ(run->standard_output.size(), 3000000u);
  EXPECT_EQ(run->standard_error.size(), 3000000u);
}

TEST(RunCaptured, StandardInputIsEmptyAndSignalsAreReported) {
  // cat returns only when its input ends, so an input left open would hang the test. $$ is the
  // shell's own process id, so it is the shell that the signal ends.
  auto run = run_captured("sh", {"-c", "cat; kill -9 $$"});
  ASSERT_TRUE(run) << run.error();
  EXPECT_FALSE(run->exited_normally);
  EXPECT_EQ(run->standard_output, "");
}

TEST(RunCaptured, InputIsFedWhileTheOutputIsRead) {
  // More than any pipe holds in each direction: feeding all the input before
  // reading, or the reverse, would wait forever.
  std::string input;
  // Numbered lines make lost, repeated or reordered pieces visible, which a run of equal bytes
  // would not.
  for (int i = 0; input.size() < 5'000'000; ++i) input += std::to_string(i) + '\n';
  auto run = run_captured("sh", {"-c", "cat; printf done >&2"}, input);
  ASSERT_TRUE(run) << run.error();
  EXPECT_EQ(run->exit_code, 0);
  // EXPECT_TRUE keeps five megabytes of text out of a failure message; only the size is printed.
  EXPECT_TRUE(run->standard_output == input) << run->standard_output.size();
  EXPECT_EQ(run->standard_error, "done");

  run = run_captured("sh", {"-c", "wc -c"}, "");
  ASSERT_TRUE(run) << run.error();
  EXPECT_EQ(run->standard_output, "0\n");
}

TEST(RunCaptured, AChildThatLeavesItsInputUnreadRaisesNoSigpipe) {
  // The default action would end this process.
  ::signal(SIGPIPE, SIG_DFL);
  // The shell closes its standard input at once, and four million bytes are more than the pipe
  // holds, so the parent still has input to write when no reader is left. The child's output and
  // status must come back all the same.
  auto run =
      run_captured("sh", {"-c", "exec 0<&-; printf gone; exit 4"}, std::string(4'000'000, 'x'));
  ASSERT_TRUE(run) << run.error();
  EXPECT_EQ(run->exit_code, 4);
  EXPECT_EQ(run->standard_output, "gone");
  // Nothing left pending, and the signal mask is as it was.
  sigset_t pending;
  ::sigpending(&pending);
  EXPECT_EQ(sigismember(&pending, SIGPIPE), 0);
  sigset_t mask;
  ::pthread_sigmask(SIG_BLOCK, nullptr, &mask);
  EXPECT_EQ(sigismember(&mask, SIGPIPE), 0);
  ::signal(SIGPIPE, SIG_IGN);
}

TEST(RunCaptured, MissingProgramIsAnError) {
  auto run = run_captured("keelhaven-no-such-program", {});
  ASSERT_FALSE(run);
  // This is the system's text for ENOENT: a program that cannot be started gives an error, not a
  // run with an exit code.
  EXPECT_EQ(run.error(), "No such file or directory");
}

// Reads until read() returns 0, which on a pipe happens once the last write end is closed. A
// negative result also ends the loop, and what was read so far is returned.
std::string read_to_end(int fd) {
  std::string data;
  char buffer[4096];
  ssize_t n;
  while ((n = ::read(fd, buffer, sizeof buffer)) > 0) data.append(buffer, n);
  return data;
}

// Builds the name Linux shows for a pipe under /proc/PID/fd. Both ends of a pipe share one inode,
// so the parent's end is enough to recognise the pipe in a child's list.
std::string pipe_name(int fd) {
  struct stat info;
  ::fstat(fd, &info);
  return "pipe:[" + std::to_string(info.st_ino) + "]";
}

TEST(SpawnPiped, ChildGetsDefaultSigpipeAndNoOtherChildsPipes) {
  ::signal(SIGPIPE, SIG_IGN);
  // This child must still be running when the second one starts, so that its pipes are open in
  // this process and could be inherited.
  auto first = spawn_piped("sleep", {"30"});
  ASSERT_TRUE(first) << first.error();
  // The second child reports its SIGPIPE disposition and what its descriptors
  // above 2 point to.
  auto second = spawn_piped("sh", {"-c",
                                   "grep SigIgn /proc/self/status >&2; for f in /proc/$$/fd/*; do "
                                   "n=${f##*/}; [ $n -gt 2 ] && readlink $f; done; true"});
  ASSERT_TRUE(second) << second.error();
  // Reading one stream to its end before the other works here because grep writes one short line
  // to standard error, which fits in the pipe.
  const std::string out = read_to_end(second->stdout_read.get());
  const std::string err = read_to_end(second->stderr_read.get());
  int status;
  ::waitpid(second->pid, &status, 0);
  ::kill(first->pid, SIGKILL);
  ::waitpid(first->pid, &status, 0);
  // SigIgn is a hex mask; SIGPIPE is bit 13 (0x1000).
  const unsigned long ignored = std::stoul(err.substr(err.find(':') + 1), nullptr, 16);
  // An ignored signal stays ignored across exec. The SIG_IGN set above would therefore show in
  // grep's status unless the spawn had restored the default.
  EXPECT_EQ(ignored & 0x1000, 0u);
  for (int fd : {first->stdin_write.get(), first->stdout_read.get(), first->stderr_read.get()}) {
    EXPECT_EQ(out.find(pipe_name(fd)), std::string::npos) << out;
  }
}

TEST(WriteAll, BrokenPipeIsAnErrorNotASignal) {
  ::signal(SIGPIPE, SIG_IGN);
  auto child = spawn_piped("true", {});
  ASSERT_TRUE(child);
  int status;
  ::waitpid(child->pid, &status, 0);
  // Waiting for the child first removes a race: its end of the input pipe is certainly closed by
  // now, so the write meets a pipe without a reader. With SIGPIPE ignored, that becomes an EPIPE
  // error.
  auto written = write_all(child->stdin_write.get(), "hello\n");
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error(), "Broken pipe");
}

TEST(HttpSend, StatusIsDataAndHeadersGoInOrder) {
  testing::HttpServer server([](const testing::RecordedRequest&) {
    return testing::CannedResponse{404, "", {}, "missing"};
  });
  auto response = http_send({"POST", server.url() + "/x?a=1", {{"A", "1"}, {"B", "2"}}, "{}"});
  ASSERT_TRUE(response) << response.error();
  EXPECT_EQ(response->status, 404);
  // The handler leaves the reason empty, yet the standard phrase for 404 is expected in the
  // response.
  EXPECT_EQ(response->reason, "Not Found");
  EXPECT_EQ(response->body, "missing");
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].target, "/x?a=1");
  EXPECT_EQ(requests[0].body, "{}");
  using Pairs = std::vector<std::pair<std::string, std::string>>;
  EXPECT_EQ(requests[0].headers_named({"A", "B"}), (Pairs{{"A", "1"}, {"B", "2"}}));
  // An Expect header asks the server for an interim answer before the body is sent, which would
  // add a wait to the exchange.
  EXPECT_EQ(requests[0].header("Expect"), "");
}

TEST(HttpSend, RefusesControlCharactersInHeadersBeforeSending) {
  testing::HttpServer server;
  // The values cover a CR LF that would begin a header of its own, a null byte, a lone line feed
  // and DEL. The explicit length 3 keeps the null byte inside its string; a bare literal would
  // stop there.
  for (const std::string& value :
       std::vector<std::string>{"a\r\nX-Injected: 1", std::string("a\0b", 3), "a\nb", "a\x7f"}) {
    auto response = http_send({"GET", server.url() + "/", {{"apikey", value}}, std::nullopt});
    ASSERT_FALSE(response);
    EXPECT_EQ(response.error().find(value), std::string::npos) << "the value is not repeated";
  }
  EXPECT_TRUE(server.requests().empty());
}

TEST(HttpSend, TransportFailuresAreErrors) {
  // Neither an empty address nor a path without scheme and host says where to connect.
  EXPECT_FALSE(http_send({"GET", "", {}, std::nullopt}));
  EXPECT_FALSE(http_send({"GET", "/rest/v1/x", {}, std::nullopt}));
  // A port nobody listens on.
  std::string closed;
  {
    // The block ends the server's life, while closed keeps its address for the request below.
    testing::HttpServer server;
    closed = server.url();
  }
  auto refused = http_send({"GET", closed + "/", {}, std::nullopt});
  ASSERT_FALSE(refused);
  EXPECT_FALSE(refused.error().empty());
}

}  // namespace
}  // namespace keelhaven::base

namespace keelhaven::base {
namespace {

TEST(HttpSend, RedirectionsAreFollowedOnlyWhenAsked) {
  testing::HttpServer target([](const testing::RecordedRequest&) {
    return testing::CannedResponse{200, "", {}, "moved here"};
  });
  // The handler reads target by reference, so target is declared first and is destroyed after
  // origin.
  testing::HttpServer origin([&](const testing::RecordedRequest&) {
    return testing::CannedResponse{302, "Found", {{"Location", target.url() + "/file"}}, ""};
  });
  HttpRequest request{"GET", origin.url() + "/file", {}, std::nullopt};
  // The same request goes out twice with just the flag changed. Without it, the 302 itself is the
  // answer and counts as a success of the transport.
  auto plain = http_send(request);
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->status, 302);
  request.follow_redirects = true;
  auto followed = http_send(request);
  ASSERT_TRUE(followed);
  EXPECT_EQ(followed->status, 200);
  EXPECT_EQ(followed->body, "moved here");
}

}  // namespace
}  // namespace keelhaven::base

namespace keelhaven::base {
namespace {

TEST(HttpSend, LargeBodiesArriveIntact) {
  testing::HttpServer server;
  std::string body(200000, 'x');
  // Every seventh byte gets a letter taken from its position, such as 'h' at 7 and 'o' at 14, so
  // that misplaced pieces can be noticed in the comparison.
  for (std::size_t i = 0; i < body.size(); i += 7) body[i] = static_cast<char>('a' + i % 26);
  auto response = http_send({"POST", server.url() + "/big", {}, body});
  ASSERT_TRUE(response) << response.error();
  ASSERT_EQ(server.requests().size(), 1u);
  EXPECT_EQ(server.requests()[0].body, body);
}

// A client keeps its connection between requests: one connection for
// requests of every method, each request carrying only its own method and
// body. A server that closes after each answer gets a new connection each
// time, and a request on its own (http_send) never keeps one.
TEST(HttpClient, RequestsShareOneConnection) {
  // Echoing the method ties each answer to its own request. DELETE gets 204, a status that carries
  // no body.
  testing::HttpServer server([](const testing::RecordedRequest& request) {
    return testing::CannedResponse{request.method == "DELETE" ? 204 : 200,
                                   "",
                                   {},
                                   request.method == "DELETE" ? "" : request.method};
  });
  server.set_keep_alive(true);
  HttpClient client;
  struct Step {
    std::string method;
    std::optional<std::string> body;
  };
  // The order matters: a GET follows a POST and a DELETE follows a PATCH, so a method or body left
  // over from the request before would show. The last POST has an empty body, which is not the
  // same as none.
  const std::vector<Step> steps = {
      {"GET", std::nullopt},   {"POST", "[1]"},          {"GET", std::nullopt},
      {"PATCH", R"({"a":1})"}, {"DELETE", std::nullopt}, {"POST", ""},
  };
  for (const auto& step : steps) {
    auto response = client.send({step.method, server.url() + "/t", {}, step.body});
    ASSERT_TRUE(response) << step.method << ": " << response.error();
    EXPECT_EQ(response->body, step.method == "DELETE" ? "" : step.method);
  }
  EXPECT_EQ(server.connections(), 1u);
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), steps.size());
  for (std::size_t i = 0; i < steps.size(); ++i) {
    EXPECT_EQ(requests[i].method, steps[i].method);
    EXPECT_EQ(requests[i].body, steps[i].body.value_or(""));
    // Content-Length must be present exactly when a body was given, also for the empty one, where
    // value_or("") above cannot tell the two apart.
    EXPECT_EQ(requests[i].header("Content-Length").empty(), !steps[i].body.has_value())
        << steps[i].method;
  }

  for (int i = 0; i < 3; ++i)
    ASSERT_TRUE(http_send({"GET", server.url() + "/alone", {}, std::nullopt}));
  // One connection shared by the client's six requests plus one for each of the three separate
  // calls: 1 + 3 = 4.
  EXPECT_EQ(server.connections(), 4u);

  // Keep-alive is not switched on for this server, so the same client needs a new connection for
  // each of its three requests.
  testing::HttpServer closing;
  for (int i = 0; i < 3; ++i)
    ASSERT_TRUE(client.send({"GET", closing.url() + "/c", {}, std::nullopt}));
  EXPECT_EQ(closing.connections(), 3u);
}

}  // namespace
}  // namespace keelhaven::base

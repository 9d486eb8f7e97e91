#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "imessage/imessage.h"

namespace keelhaven::imessage {
namespace {

// Puts a fake `osascript` first on PATH. The fake records its argument count,
// its first two arguments, its command line as the system shows it to every
// local user, and its standard input into files beside it, writes the
// configured error text to its standard error, runs `extra` and exits with
// `status`.
class SenderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern =
        (std::filesystem::temp_directory_path() / "keelhaven-osascript-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
    if (const char* path = getenv("PATH"); path != nullptr) previous_path_ = path;
    setenv("PATH", (dir_ + ":" + previous_path_).c_str(), 1);
  }

  void TearDown() override {
    setenv("PATH", previous_path_.c_str(), 1);
    std::error_code error;
    std::filesystem::remove_all(dir_, error);
  }

  void install_fake(int status, const std::string& error_text = "", const std::string& extra = "") {
    std::ofstream(dir_ + "/error_text", std::ios::binary) << error_text;
    const std::string script =
        "#!/bin/sh\n"
        "d='" +
        dir_ +
        "'\n"
        "printf '%s' \"$#\" > \"$d/argc\"\n"
        "printf '%s' \"$1\" > \"$d/arg1\"\n"
        "printf '%s' \"$2\" > \"$d/arg2\"\n"
        "cat /proc/$$/cmdline > \"$d/cmdline\"\n"
        "cat > \"$d/stdin\"\n"
        "cat \"$d/error_text\" >&2\n" +
        extra + "\nexit " + std::to_string(status) + "\n";
    const std::string path = dir_ + "/osascript";
    std::ofstream(path, std::ios::binary) << script;
    chmod(path.c_str(), 0755);
  }

  std::string recorded(const std::string& name) const {
    std::ifstream file(dir_ + "/" + name, std::ios::binary);
    std::stringstream content;
    content << file.rdbuf();
    return content.str();
  }

  std::string dir_;
  std::string previous_path_;
};

// The script, as osascript gets it for `recipient` and an already escaped `text`.
std::string script_for(const std::string& recipient, const std::string& escaped_text) {
  return "tell application \"Messages\"\n"
         "    set targetService to 1st account whose service type = iMessage\n"
         "    set targetBuddy to participant \"" +
         recipient +
         "\" of targetService\n"
         "    send \"" +
         escaped_text +
         "\" to targetBuddy\n"
         "end tell";
}

TEST_F(SenderTest, RunsTheTemplateWithBothValuesEscaped) {
  install_fake(0);
  ASSERT_TRUE(send_imessage("+15550001", "Hello"));
  // The script comes on standard input, with nothing on the command line.
  EXPECT_EQ(recorded("argc"), "0");
  EXPECT_EQ(recorded("stdin"), script_for("+15550001", "Hello"));

  struct Case {
    const char* recipient;
    const char* text;
    const char* participant_line;
    const char* send_line;
  };
  const Case cases[] = {
      {"a", "say \"hi\"", "participant \"a\" of", "send \"say \\\"hi\\\"\" to"},
      {"a", "C:\\path\\", "participant \"a\" of", "send \"C:\\\\path\\\\\" to"},
      {"a", "a\\\"b", "participant \"a\" of", "send \"a\\\\\\\"b\" to"},
      {"a", "line1\nline2\r\n\ttab", "participant \"a\" of", "send \"line1\nline2\r\n\ttab\" to"},
      {"a", "", "participant \"a\" of", "send \"\" to"},
      {"x\"y\\z", "été 🙂", "participant \"x\\\"y\\\\z\" of", "send \"été 🙂\" to"},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(send_imessage(c.recipient, c.text)) << c.text;
    const std::string script = recorded("stdin");
    EXPECT_NE(script.find(c.participant_line), std::string::npos) << script;
    EXPECT_NE(script.find(std::string("\n    ") + c.send_line + " targetBuddy\nend tell"),
              std::string::npos)
        << script;
  }
}

TEST_F(SenderTest, LongTextsTravelWholeOnStandardInputAndNeverOnTheCommandLine) {
  install_fake(0);
  // Larger than the 128 KiB that one argument may hold on Linux, with
  // characters that the script escapes.
  std::string text;
  while (text.size() < 200 * 1024) text += "Bonjour \"Zoé\" C:\\dossier\n";
  std::string escaped;
  for (const char c : text) {
    if (c == '\\' || c == '"') escaped += '\\';
    escaped += c;
  }
  ASSERT_TRUE(send_imessage("+33612345678", text));
  EXPECT_EQ(recorded("argc"), "0");
  EXPECT_EQ(recorded("stdin"), script_for("+33612345678", escaped));
  // What other users see of the running osascript: the interpreter and the
  // fake's path, nothing of the message or the recipient.
  EXPECT_EQ(recorded("cmdline"), std::string("/bin/sh\0", 8) + dir_ + "/osascript" + '\0');
}

TEST_F(SenderTest, NulCharactersAreRefusedBeforeOsascriptRuns) {
  install_fake(0);
  struct Case {
    std::string recipient;
    std::string text;
    std::string error;
  };
  const Case cases[] = {
      {"+1", std::string("before\0after", 12), "Message contains a NUL character"},
      {"+1", std::string(1, '\0'), "Message contains a NUL character"},
      {std::string("+1\0", 3), "hi", "Recipient contains a NUL character"},
  };
  for (const Case& c : cases) {
    const auto result = send_imessage(c.recipient, c.text);
    ASSERT_FALSE(result) << c.error;
    EXPECT_EQ(result.error(), c.error);
  }
  EXPECT_FALSE(std::filesystem::exists(dir_ + "/argc")) << "osascript ran";
}

TEST_F(SenderTest, FailuresCarryTheToolsErrorTextUntrimmed) {
  struct Case {
    int status;
    std::string error_text;
    std::string extra;
    std::string expected;
  };
  const Case cases[] = {
      {1, "execution error: Can't get participant \"x\". (-1728)\n", "",
       "AppleScript error: execution error: Can't get participant \"x\". (-1728)\n"},
      {1, "bad \xff\xfe bytes\n", "", "AppleScript error: bad \xef\xbf\xbd\xef\xbf\xbd bytes\n"},
      {1, "", "", "AppleScript error: "},
      {0, "dying\n", "kill -9 $$", "AppleScript error: dying\n"},
  };
  for (const Case& c : cases) {
    install_fake(c.status, c.error_text, c.extra);
    auto result = send_imessage("+1", "hi");
    ASSERT_FALSE(result) << c.expected;
    EXPECT_EQ(result.error(), c.expected);
  }
  // A warning on standard error with status 0 is a success.
  install_fake(0, "warning\n", "echo output");
  EXPECT_TRUE(send_imessage("+1", "hi"));
}

TEST_F(SenderTest, MissingToolCannotBeRun) {
  setenv("PATH", dir_.c_str(), 1);  // holds no osascript
  auto result = send_imessage("+1", "hi");
  ASSERT_FALSE(result);
  const std::string prefix = "Failed to run AppleScript: ";
  EXPECT_EQ(result.error().substr(0, prefix.size()), prefix);
  EXPECT_GT(result.error().size(), prefix.size());
}

TEST_F(SenderTest, MegabytesOnBothPipesDoNotBlock) {
  // Standard error first, then standard output, then standard error again:
  // a reader that drains one pipe before the other would wait forever.
  const std::string flood =
      "head -c 3000000 /dev/zero | tr '\\0' e >&2\n"
      "head -c 3000000 /dev/zero | tr '\\0' o\n"
      "head -c 3000000 /dev/zero | tr '\\0' e >&2\n";
  install_fake(1, "", flood);
  auto result = send_imessage("+1", "hi");
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "AppleScript error: " + std::string(6000000, 'e'));

  install_fake(0, "", flood);
  EXPECT_TRUE(send_imessage("+1", "hi"));
}

}  // namespace
}  // namespace keelhaven::imessage

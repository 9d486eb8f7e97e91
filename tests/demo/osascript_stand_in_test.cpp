// The demo's stand-in osascript, fed by the application's own iMessage sender:
// whatever text the sender escapes into its AppleScript arrives in the demo
// store unchanged, as a message sent to that recipient.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <string>

#include "base/process.h"
#include "imessage/imessage.h"
#include "support/messages_db.h"

namespace keelhaven {
namespace {

namespace fs = std::filesystem;
const fs::path kSource = KEELHAVEN_SOURCE_DIR;

class DemoOsascript : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string tool = KEELHAVEN_DEMO_STORE_EXE;
    // The skip leaves SetUp before old_path_ is set, and the empty string later tells TearDown
    // that PATH was not touched.
    if (tool.empty()) GTEST_SKIP() << "the keelhaven_demo_store tool is not part of this build";
    const auto made = base::run_captured(tool, {"create", home_.chat_db_path()});
    ASSERT_TRUE(made && made->exit_code == 0) << (made ? made->standard_error : made.error());
    // Copied into a string before setenv runs, since the pointer from getenv may not survive a
    // change to the variable.
    old_path_ = std::getenv("PATH");
    ::setenv("PATH", ((kSource / "scripts/demo").string() + ":" + old_path_).c_str(), 1);
    ::setenv("KEELHAVEN_DEMO_STORE", tool.c_str(), 1);
  }
  void TearDown() override {
    if (!old_path_.empty()) ::setenv("PATH", old_path_.c_str(), 1);
    ::unsetenv("KEELHAVEN_DEMO_STORE");
  }

  testing::TempHome home_;
  std::string old_path_;
};

TEST_F(DemoOsascript, SentTextsArriveUnchanged) {
  const auto conversations = imessage::read_conversations(50);
  ASSERT_TRUE(conversations) << conversations.error();
  std::string existing;
  for (const auto& c : *conversations) {
    // Group chats are passed over because chat_id serves below as a single recipient, both for
    // sending and for reading back. The last match in the list wins.
    if (!c.is_group) existing = c.chat_id;
  }
  ASSERT_FALSE(existing.empty());

  struct Case {
    std::string recipient;
    std::string text;
  };
  // Quotes and backslashes are what could end or alter an AppleScript string literal. An unescaped
  // trailing backslash, for one, would swallow the closing quote.
  const Case cases[] = {
      {existing, "On se voit demain ?"},
      {existing, "She said \"yes\""},
      {existing, "C:\\Users\\camille and a trailing backslash \\"},
      {existing, "backslash then quote: \\\" and quote then backslash: \"\\"},
      {existing, "two lines\nand a\ttab"},
      {existing, "accents é à ü, emoji 👋🏽 and CJK 你好"},
      {existing, "\"\"\"\\\\\\"},
      {"+33698765432", "to someone new"},
      // Beyond what one command-line argument may hold.
      {existing,
       [] {
         // Each round adds 27 bytes, so the loop stops after 7586 rounds with 204822 bytes, beyond
         // Linux's 128 KiB limit for one argument.
         std::string text;
         while (text.size() < 200 * 1024) text += "long \"quoted\" C:\\path line\n";
         return text;
       }()},
  };
  for (const Case& c : cases) {
    const auto before = imessage::read_messages(c.recipient, 1000);
    ASSERT_TRUE(before) << before.error();
    const auto sent = imessage::send_imessage(c.recipient, c.text);
    ASSERT_TRUE(sent) << sent.error();
    const auto after = imessage::read_messages(c.recipient, 1000);
    ASSERT_TRUE(after) << after.error();
    // Exactly one new message, whatever the order of messages of one second.
    ASSERT_EQ(after->size(), before->size() + 1) << c.recipient;
    for (const auto& message : *after) {
      // Matching by id rather than by text finds the new message even if an older one has the same
      // content.
      const bool old = std::any_of(before->begin(), before->end(),
                                   [&](const auto& known) { return known.id == message.id; });
      if (old) continue;
      EXPECT_EQ(message.content, c.text);
      EXPECT_TRUE(message.is_from_me);
    }
  }
}

TEST_F(DemoOsascript, OtherScriptsAreRefusedAndRecordNothing) {
  const auto before = imessage::read_conversations(1);
  ASSERT_TRUE(before);
  const std::string stand_in = (kSource / "scripts/demo/osascript").string();
  // The text stops inside the open string literal after send, so each case below decides how the
  // literal and the script end.
  const std::string head =
      "tell application \"Messages\"\n"
      "    set targetService to 1st account whose service type = iMessage\n"
      "    set targetBuddy to participant \"+33612345678\" of targetService\n"
      "    send \"";
  // In order: an unrelated command, a literal that never closes, a backslash-n escape inside the
  // literal, and a complete send followed by one more command, which must be refused as a whole.
  for (const std::string& script : {
           std::string("display dialog \"hi\""),
           head + "unterminated",
           head + "bad \\n escape\" to targetBuddy\nend tell",
           head + "ok\" to targetBuddy\nend tell\ndo shell script \"rm -rf /\"",
       }) {
    const auto run = base::run_captured(stand_in, {}, script);
    ASSERT_TRUE(run) << run.error();
    EXPECT_NE(run->exit_code, 0) << script;
    EXPECT_NE(run->standard_error.find("osascript (demo stand-in)"), std::string::npos);
  }
  // The script comes on standard input only.
  const std::string sendable = head + "hi\" to targetBuddy\nend tell";
  // This script has the proper ending that the refused ones lack or add to, so the exit code of 2
  // is about how it was passed.
  const auto with_argument = base::run_captured(stand_in, {"-e", sendable});
  ASSERT_TRUE(with_argument) << with_argument.error();
  EXPECT_EQ(with_argument->exit_code, 2);
  const auto after = imessage::read_conversations(1);
  ASSERT_TRUE(after);
  // One comparison covers all five refused runs.
  EXPECT_EQ(after->front().last_message_at, before->front().last_message_at);
}

}  // namespace
}  // namespace keelhaven

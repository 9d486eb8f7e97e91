// keelhaven_demo_store: writes a demo Messages store (and, for a store at
// <home>/Library/Messages/chat.db, the address book of that home), writes the
// demo address book alone, or sends a message into a store as the Messages
// application would record it. Numbers in the address book are written as
// people of the locale's region write them.
//
//   keelhaven_demo_store create <path to chat.db>
//   keelhaven_demo_store contacts <home folder>
//   keelhaven_demo_store send <path to chat.db> <recipient> <text>
//   keelhaven_demo_store send <path to chat.db> <recipient>   (the text on standard input)
#include <cstdio>
#include <iostream>
#include <iterator>
#include <string>

#include "contacts/contacts.h"
#include "support/demo_store.h"

namespace {

int usage() {
  std::fputs(
      "usage: keelhaven_demo_store create <path to chat.db>\n"
      "       keelhaven_demo_store contacts <home folder>\n"
      "       keelhaven_demo_store send <path to chat.db> <recipient> [<text>]\n",
      stderr);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return usage();
  const std::string command = argv[1];
  keelhaven::Result<void> done;
  if (command == "create" && argc == 3) {
    done = keelhaven::testing::create_demo_store(argv[2]);
    const std::string home = keelhaven::testing::home_of_store(argv[2]);
    if (done && !home.empty()) {
      done =
          keelhaven::testing::create_demo_address_book(home, keelhaven::contacts::locale_region());
    }
  } else if (command == "contacts" && argc == 3) {
    done =
        keelhaven::testing::create_demo_address_book(argv[2], keelhaven::contacts::locale_region());
  } else if (command == "send" && argc == 5) {
    done = keelhaven::testing::send_demo_message(argv[2], argv[3], argv[4]);
  } else if (command == "send" && argc == 4) {
    const std::string text(std::istreambuf_iterator<char>(std::cin), {});
    done = keelhaven::testing::send_demo_message(argv[2], argv[3], text);
  } else {
    return usage();
  }
  if (!done) {
    std::fprintf(stderr, "keelhaven_demo_store: %s\n", done.error().c_str());
    return 1;
  }
  return 0;
}

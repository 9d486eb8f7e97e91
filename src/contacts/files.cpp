// Reading the Mac's address book files: SQLite stores that Contacts keeps in
// write-ahead-log mode while it runs.
//
// Nothing is created beside a file. A read-only SQLite connection to a WAL
// store whose -wal and -shm files are absent would create both (and leave
// them behind), so the mode is chosen from the file's header:
//   - WAL store with its -wal and -shm present (Contacts has it open): an
//     ordinary read-only connection, which reads the latest commit through
//     them and takes part in SQLite's locking;
//   - WAL store without them (cleanly closed: every commit is in the main
//     file) or with the -shm missing: the file is opened as immutable, which
//     reads the main file alone, takes no lock and opens nothing else;
//   - rollback-journal store: an ordinary read-only connection.
// A read that fails anywhere gives no cards for that file.
#include <sqlite3.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>

#include "base/utf8.h"
#include "contacts/contacts.h"

namespace keelhaven::contacts {
namespace {

constexpr char kFileName[] = "AddressBook-v22.abcddb";
// How long a read waits for a writer's lock before the file counts as locked.
constexpr int kBusyTimeoutMs = 500;

struct DbCloser {
  void operator()(sqlite3* db) const { sqlite3_close_v2(db); }
};
using DbHandle = std::unique_ptr<sqlite3, DbCloser>;

struct StmtFinalizer {
  void operator()(sqlite3_stmt* stmt) const { sqlite3_finalize(stmt); }
};
using StmtHandle = std::unique_ptr<sqlite3_stmt, StmtFinalizer>;

bool exists(const std::string& path) {
  struct stat info {};
  return stat(path.c_str(), &info) == 0;
}

// The SQLite URI that opens `path` as described above; nothing when the file
// cannot be read.
std::optional<std::string> uri_for(const std::string& path) {
  std::FILE* file = std::fopen(path.c_str(), "rb");
  if (file == nullptr) return std::nullopt;
  unsigned char header[100] = {};
  const std::size_t got = std::fread(header, 1, sizeof header, file);
  std::fclose(file);
  if (got != sizeof header) return std::nullopt;  // empty or not a database
  const bool wal = header[18] == 2 && header[19] == 2;

  std::string uri = "file:";
  for (const char c : path) {
    switch (c) {
      case '%':
        uri += "%25";
        break;
      case '?':
        uri += "%3f";
        break;
      case '#':
        uri += "%23";
        break;
      default:
        uri += c;
    }
  }
  if (wal && !(exists(path + "-wal") && exists(path + "-shm"))) return uri + "?immutable=1";
  return uri + "?mode=ro";
}

std::optional<StmtHandle> prepare(sqlite3* db, const char* sql) {
  sqlite3_stmt* raw = nullptr;
  if (sqlite3_prepare_v2(db, sql, -1, &raw, nullptr) != SQLITE_OK) {
    sqlite3_finalize(raw);
    return std::nullopt;
  }
  return StmtHandle(raw);
}

// A text column, trimmed; empty for NULL, other storage classes and invalid
// UTF-8.
std::string text(sqlite3_stmt* stmt, int column) {
  if (sqlite3_column_type(stmt, column) != SQLITE_TEXT) return {};
  const auto* bytes = reinterpret_cast<const char*>(sqlite3_column_text(stmt, column));
  std::string_view value(bytes != nullptr ? bytes : "",
                         static_cast<std::size_t>(sqlite3_column_bytes(stmt, column)));
  if (!base::is_valid_utf8(value)) return {};
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
  return std::string(value);
}

// Steps `stmt` to the end, handing each row to `row`. False when a step fails.
template <class Row>
bool each_row(sqlite3_stmt* stmt, const Row& row) {
  int rc = SQLITE_OK;
  while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) row(stmt);
  return rc == SQLITE_DONE;
}

}  // namespace

std::string address_book_folder(const std::string& home) {
  std::string folder = home;
  if (!folder.empty() && folder.back() != '/') folder += '/';
  return folder + "Library/Application Support/AddressBook";
}

std::vector<std::string> address_book_files(const std::string& home) {
  const std::string folder = address_book_folder(home);
  std::vector<std::string> files;
  if (exists(folder + "/" + kFileName)) files.push_back(folder + "/" + kFileName);
  std::vector<std::string> sources;
  std::error_code error;
  for (std::filesystem::directory_iterator it(folder + "/Sources", error), end; !error && it != end;
       it.increment(error)) {
    const std::string file = it->path().string() + "/" + kFileName;
    if (exists(file)) sources.push_back(file);
  }
  std::sort(sources.begin(), sources.end());
  files.insert(files.end(), sources.begin(), sources.end());
  return files;
}

std::optional<std::vector<Card>> read_cards(const std::string& path) {
  if (path.find('\0') != std::string::npos) return std::nullopt;
  const auto uri = uri_for(path);
  if (!uri) return std::nullopt;
  sqlite3* raw = nullptr;
  const int opened = sqlite3_open_v2(
      uri->c_str(), &raw, SQLITE_OPEN_READONLY | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX, nullptr);
  const DbHandle db(raw);
  if (opened != SQLITE_OK) return std::nullopt;
  sqlite3_busy_timeout(db.get(), kBusyTimeoutMs);

  auto records = prepare(db.get(),
                         "SELECT Z_PK, ZFIRSTNAME, ZLASTNAME, ZORGANIZATION, ZNICKNAME "
                         "FROM ZABCDRECORD ORDER BY Z_PK");
  auto numbers = prepare(db.get(),
                         "SELECT ZOWNER, ZFULLNUMBER FROM ZABCDPHONENUMBER "
                         "WHERE ZOWNER IS NOT NULL");
  auto addresses = prepare(db.get(),
                           "SELECT ZOWNER, ZADDRESS, ZADDRESSNORMALIZED FROM ZABCDEMAILADDRESS "
                           "WHERE ZOWNER IS NOT NULL");
  if (!records || !numbers || !addresses) return std::nullopt;

  // All three in one snapshot, while Contacts may write.
  if (sqlite3_exec(db.get(), "BEGIN", nullptr, nullptr, nullptr) != SQLITE_OK) return std::nullopt;
  std::vector<Card> cards;
  std::map<sqlite3_int64, std::size_t> by_key;
  bool complete = each_row(records->get(), [&](sqlite3_stmt* row) {
    if (sqlite3_column_type(row, 0) != SQLITE_INTEGER) return;
    Card card;
    card.first_name = text(row, 1);
    card.last_name = text(row, 2);
    card.organization = text(row, 3);
    card.nickname = text(row, 4);
    by_key.emplace(sqlite3_column_int64(row, 0), cards.size());
    cards.push_back(std::move(card));
  });
  auto owner = [&](sqlite3_stmt* row) -> Card* {
    if (sqlite3_column_type(row, 0) != SQLITE_INTEGER) return nullptr;
    const auto found = by_key.find(sqlite3_column_int64(row, 0));
    return found == by_key.end() ? nullptr : &cards[found->second];
  };
  complete = complete && each_row(numbers->get(), [&](sqlite3_stmt* row) {
               Card* card = owner(row);
               std::string number = text(row, 1);
               if (card != nullptr && !number.empty()) {
                 card->phone_numbers.push_back(std::move(number));
               }
             });
  complete = complete && each_row(addresses->get(), [&](sqlite3_stmt* row) {
               Card* card = owner(row);
               if (card == nullptr) return;
               for (const int column : {1, 2}) {
                 std::string address = text(row, column);
                 if (!address.empty()) card->email_addresses.push_back(std::move(address));
               }
             });
  sqlite3_exec(db.get(), "COMMIT", nullptr, nullptr, nullptr);
  if (!complete) return std::nullopt;
  return cards;
}

}  // namespace keelhaven::contacts

/*
 * Builds and edits SQLite address books laid out like those of the macOS Contacts app, as test
 * data. A book is either created afresh, with the schema and one group in it, or opened as it
 * stands; cards are then added, renamed or changed with raw SQL. Each new row first draws its key
 * from the counters in Z_PRIMARYKEY, and a card goes in with its numbers and addresses as a whole
 * or not at all. Errors travel up as Result values through TRY. The generator fills a new book
 * with seeded random cards inside one transaction.
 */
#include "support/address_book_db.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <chrono>
#include <filesystem>
#include <random>

namespace keelhaven::testing {
namespace {

// Entity numbers of the model (Z_PRIMARYKEY.Z_ENT).
constexpr int kRecordEntity = 18;  // abstract parent of contacts and groups
// These numbers must match the Z_PRIMARYKEY rows inserted at the end of kSchema, because next_key
// finds its counter by them.
constexpr int kContactEntity = 22;
constexpr int kGroupEntity = 23;
constexpr int kEmailEntity = 9;
constexpr int kPhoneEntity = 15;

// Contacts and groups share ZABCDRECORD and are told apart by Z_ENT. Phone numbers and addresses
// point to their card through ZOWNER. The counters start with Z_MAX at 0, so the first key drawn
// for an entity is 1.
constexpr char kSchema[] = R"sql(
CREATE TABLE Z_PRIMARYKEY (Z_ENT INTEGER PRIMARY KEY, Z_NAME VARCHAR, Z_SUPER INTEGER,
  Z_MAX INTEGER);
CREATE TABLE Z_METADATA (Z_VERSION INTEGER PRIMARY KEY, Z_UUID VARCHAR(255), Z_PLIST BLOB);
CREATE TABLE Z_MODELCACHE (Z_CONTENT BLOB);
CREATE TABLE ZABCDRECORD (Z_PK INTEGER PRIMARY KEY, Z_ENT INTEGER, Z_OPT INTEGER,
  ZCONTACTINDEX INTEGER, ZDISPLAYFLAGS INTEGER, ZPRIVACYFLAGS INTEGER, ZCONTAINER INTEGER,
  ZCREATIONDATE TIMESTAMP, ZMODIFICATIONDATE TIMESTAMP, ZBIRTHDAY TIMESTAMP,
  ZFIRSTNAME VARCHAR, ZMIDDLENAME VARCHAR, ZLASTNAME VARCHAR, ZNICKNAME VARCHAR,
  ZORGANIZATION VARCHAR, ZDEPARTMENT VARCHAR, ZJOBTITLE VARCHAR, ZTITLE VARCHAR,
  ZSUFFIX VARCHAR, ZMAIDENNAME VARCHAR, ZPHONETICFIRSTNAME VARCHAR, ZPHONETICLASTNAME VARCHAR,
  ZSORTINGFIRSTNAME VARCHAR, ZSORTINGLASTNAME VARCHAR, ZNAME VARCHAR, ZUNIQUEID VARCHAR,
  ZIMAGEREFERENCE BLOB, ZTHUMBNAILIMAGEDATA BLOB);
CREATE TABLE ZABCDPHONENUMBER (Z_PK INTEGER PRIMARY KEY, Z_ENT INTEGER, Z_OPT INTEGER,
  ZISPRIMARY INTEGER, ZORDERINGINDEX INTEGER, ZOWNER INTEGER, Z22_OWNER INTEGER,
  ZAREACODE VARCHAR, ZCOUNTRYCODE VARCHAR, ZEXTENSION VARCHAR, ZFULLNUMBER VARCHAR,
  ZLABEL VARCHAR, ZLASTFOURDIGITS VARCHAR, ZLOCALNUMBER VARCHAR, ZUNIQUEID VARCHAR);
CREATE TABLE ZABCDEMAILADDRESS (Z_PK INTEGER PRIMARY KEY, Z_ENT INTEGER, Z_OPT INTEGER,
  ZISPRIMARY INTEGER, ZORDERINGINDEX INTEGER, ZOWNER INTEGER, Z22_OWNER INTEGER,
  ZADDRESS VARCHAR, ZADDRESSNORMALIZED VARCHAR, ZLABEL VARCHAR, ZUNIQUEID VARCHAR);
CREATE INDEX ZABCDRECORD_ZCONTAINER_INDEX ON ZABCDRECORD (ZCONTAINER);
CREATE INDEX ZABCDRECORD_Z_ENT_INDEX ON ZABCDRECORD (Z_ENT);
CREATE INDEX ZABCDPHONENUMBER_ZOWNER_INDEX ON ZABCDPHONENUMBER (ZOWNER);
CREATE INDEX ZABCDPHONENUMBER_Z_ENT_INDEX ON ZABCDPHONENUMBER (Z_ENT);
CREATE INDEX ZABCDEMAILADDRESS_ZOWNER_INDEX ON ZABCDEMAILADDRESS (ZOWNER);
CREATE INDEX ZABCDEMAILADDRESS_ZADDRESSNORMALIZED_INDEX ON ZABCDEMAILADDRESS (ZADDRESSNORMALIZED);
CREATE INDEX ZABCDEMAILADDRESS_Z_ENT_INDEX ON ZABCDEMAILADDRESS (Z_ENT);
INSERT INTO Z_PRIMARYKEY (Z_ENT, Z_NAME, Z_SUPER, Z_MAX) VALUES
  (9, 'ABCDEmailAddress', 0, 0), (15, 'ABCDPhoneNumber', 0, 0), (18, 'ABCDRecord', 0, 0),
  (22, 'ABCDContact', 18, 0), (23, 'ABCDGroup', 18, 0);
INSERT INTO Z_METADATA (Z_VERSION, Z_UUID, Z_PLIST) VALUES
  (1, '4E3D2C1B-0A99-4F8E-8D7C-6B5A49382716', X'62706C6973743030');
)sql";

std::string error_of(sqlite3* db) { return sqlite3_errmsg(db); }

// Runs one or more statements separated by semicolons and stops at the first that fails. What ran
// before it stays done unless the caller holds a transaction or savepoint.
Result<void> run(sqlite3* db, const std::string& sql) {
  char* error = nullptr;
  if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &error) != SQLITE_OK) {
    // SQLite may fail without setting a message, so the connection's own text stands in. The
    // message is copied before the buffer is freed, and sqlite3_free accepts null.
    std::string message = error != nullptr ? error : error_of(db);
    sqlite3_free(error);
    return fail(message);
  }
  return {};
}

// std::visit picks the overload for the type the value holds. Indexes count from 1, as SQLite's
// parameters do. SQLITE_TRANSIENT has SQLite copy text and blobs at once, so the values need not
// outlive the call.
int bind(sqlite3_stmt* stmt, int index, const SqlValue& value) {
  struct Binder {
    sqlite3_stmt* stmt;
    int index;
    int operator()(std::nullptr_t) const { return sqlite3_bind_null(stmt, index); }
    int operator()(std::int64_t v) const { return sqlite3_bind_int64(stmt, index, v); }
    int operator()(double v) const { return sqlite3_bind_double(stmt, index, v); }
    int operator()(const std::string& v) const {
      return sqlite3_bind_text64(stmt, index, v.data(), v.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
    }
    int operator()(const SqlValue::Blob& v) const {
      return sqlite3_bind_blob64(stmt, index, v.bytes.data(), v.bytes.size(), SQLITE_TRANSIENT);
    }
  };
  return std::visit(Binder{stmt, index}, value.get());
}

// Seconds since 2001-01-01 UTC, as Core Data stores dates.
double core_data_now() {
  const auto since_epoch =
      std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch());
  // 978307200 is the number of seconds from 1970 to 2001: 31 years with 8 leap days are 11323 days
  // of 86400 seconds. 2024-01-01 00:00 UTC, 1704067200 in Unix time, becomes 725760000.
  return since_epoch.count() - 978307200.0;
}

// Makes a repeatable id from a row's key: the multiplication spreads the first group, and the last
// group is the key itself, which keeps ids of one kind apart. Key 1 with "ABPerson" gives
// 9E3779B1-5E1F-4C2B-9A7D-000000000001:ABPerson. The longest kind used here makes 54 characters,
// which fits the buffer.
std::string unique_id(std::int64_t n, const char* kind) {
  char text[64];
  std::snprintf(text, sizeof text, "%08llX-5E1F-4C2B-9A7D-%012llX:%s",
                static_cast<unsigned long long>(n * 2654435761ULL % 0xFFFFFFFFULL),
                static_cast<unsigned long long>(n), kind);
  return text;
}

// Works byte by byte, so in the default C locale only ASCII letters change and the bytes of "É"
// stay as they are. The cast to unsigned char is needed because tolower is undefined for negative
// values.
std::string lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

}  // namespace

std::string address_book_path(const std::string& home) {
  return home + "/Library/Application Support/AddressBook/AddressBook-v22.abcddb";
}

std::string source_address_book_path(const std::string& home, const std::string& source) {
  return home + "/Library/Application Support/AddressBook/Sources/" + source +
         "/AddressBook-v22.abcddb";
}

// Owns the connection. AddressBookDb holds it through a pointer, so moving a book leaves the
// connection where it is.
struct AddressBookDb::Impl {
  sqlite3* db = nullptr;

  ~Impl() { close(); }

  // Clearing the pointer makes a second close, or the destructor after one, do nothing, and lets
  // insert see that the book is closed. sqlite3_close refuses a connection with unfinished
  // statements, so the methods here must finalize theirs before they return.
  void close() {
    if (db != nullptr) sqlite3_close(db);
    db = nullptr;
  }

  // Runs one statement with values[0] bound to ?1, values[1] to ?2 and so on. UPDATEs go through
  // here as well; the returned row id means something only after an INSERT, and the callers that
  // update ignore it.
  Result<std::int64_t> insert(const std::string& sql, const std::vector<SqlValue>& values) {
    if (db == nullptr) return fail("address book is closed");
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK) {
      return fail(error_of(db) + " in: " + sql);
    }
    for (std::size_t i = 0; i < values.size(); ++i) bind(stmt, static_cast<int>(i + 1), values[i]);
    const int rc = sqlite3_step(stmt);
    sqlite3_finalize(stmt);
    // Only SQLITE_DONE counts as success, so a statement that yields a row is reported as failed
    // too. The message can still be read after sqlite3_finalize, since the connection keeps it.
    if (rc != SQLITE_DONE) return fail(error_of(db) + " in: " + sql);
    return sqlite3_last_insert_rowid(db);
  }

  // The next primary key of an entity, counted in Z_PRIMARYKEY as Core Data does.
  Result<std::int64_t> next_key(int entity) {
    // Raises the counter first and then reads it back. Within add_card both happen under the
    // savepoint, so a card that fails gives its keys back.
    TRY(insert("UPDATE Z_PRIMARYKEY SET Z_MAX = Z_MAX + 1 WHERE Z_ENT = ?1", {entity}));
    sqlite3_stmt* stmt = nullptr;
    sqlite3_prepare_v2(db, "SELECT Z_MAX FROM Z_PRIMARYKEY WHERE Z_ENT = ?1", -1, &stmt, nullptr);
    sqlite3_bind_int(stmt, 1, entity);
    std::int64_t key = -1;
    if (sqlite3_step(stmt) == SQLITE_ROW) key = sqlite3_column_int64(stmt, 0);
    sqlite3_finalize(stmt);
    // An UPDATE that matches no row still succeeds, so an unknown entity shows only here, when the
    // SELECT finds nothing and key is still -1.
    if (key < 0) return fail("no primary key counter for entity " + std::to_string(entity));
    return key;
  }

  Result<std::int64_t> add_card(const ContactCard& card) {
    // A savepoint works both alone and inside an open transaction, where a second BEGIN would
    // fail; generate_address_book adds its cards inside one.
    TRY(run(db, "SAVEPOINT add_card"));
    // Kept without TRY, because returning here on an error would leave the savepoint open.
    auto added = add_card_rows(card);
    // ROLLBACK TO undoes the rows but keeps the savepoint itself, hence the RELEASE after it.
    TRY(run(db, added ? "RELEASE add_card" : "ROLLBACK TO add_card; RELEASE add_card"));
    return added;
  }

  Result<std::int64_t> add_card_rows(const ContactCard& card) {
    // Keys of cards are counted under the parent entity, though Z_ENT stores the contact's number,
    // because contacts and groups share one table and so one run of keys. In a new book the group
    // takes 1 and the first card gets 2.
    const std::int64_t pk = TRY(next_key(kRecordEntity));
    const double now = core_data_now();
    // Gives the lower-case sorting form of a name and keeps a missing name null instead of making
    // it "".
    auto sorting = [](const SqlValue& value) -> SqlValue {
      if (const auto* text = std::get_if<std::string>(&value.get())) return lower(*text);
      return nullptr;
    };
    // ?1 and ?4 are used twice: the key is also the contact index, and a new card has the same
    // creation and modification date.
    TRY(insert(
        "INSERT INTO ZABCDRECORD (Z_PK, Z_ENT, Z_OPT, ZCONTACTINDEX, ZDISPLAYFLAGS, "
        "ZPRIVACYFLAGS, ZCONTAINER, ZCREATIONDATE, ZMODIFICATIONDATE, ZFIRSTNAME, ZLASTNAME, "
        "ZORGANIZATION, ZNICKNAME, ZSORTINGFIRSTNAME, ZSORTINGLASTNAME, ZUNIQUEID) "
        "VALUES (?1, ?2, 1, ?1, ?3, 0, 1, ?4, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11)",
        {pk, kContactEntity,
         // Cards with an organisation alone are shown as companies.
         std::holds_alternative<std::nullptr_t>(card.first_name.get()) &&
                 std::holds_alternative<std::nullptr_t>(card.last_name.get()) &&
                 !std::holds_alternative<std::nullptr_t>(card.organization.get())
             ? 1
             : 0,
         now, card.first_name, card.last_name, card.organization, card.nickname,
         sorting(card.first_name), sorting(card.last_name), unique_id(pk, "ABPerson")}));
    std::int64_t index = 0;
    for (const std::string& number : card.phone_numbers) {
      const std::int64_t key = TRY(next_key(kPhoneEntity));
      // Only the digits count for the last four: "(212) 742-1234" gives "1234", and a number with
      // fewer than four digits, such as "911", is kept whole. ZFULLNUMBER still holds the number
      // as it was written.
      std::string digits;
      for (const char c : number) {
        if (c >= '0' && c <= '9') digits += c;
      }
      TRY(insert(
          "INSERT INTO ZABCDPHONENUMBER (Z_PK, Z_ENT, Z_OPT, ZISPRIMARY, ZORDERINGINDEX, ZOWNER, "
          "Z22_OWNER, ZFULLNUMBER, ZLABEL, ZLASTFOURDIGITS, ZUNIQUEID) "
          "VALUES (?1, ?2, 1, ?3, ?4, ?5, ?6, ?7, '_$!<Mobile>!$_', ?8, ?9)",
          {key, kPhoneEntity, index == 0 ? 1 : 0, index, pk, kContactEntity, number,
           digits.size() >= 4 ? digits.substr(digits.size() - 4) : digits,
           unique_id(key, "ABMultiValueEntry")}));
      ++index;
    }
    // Starting again from 0 makes the first address primary in its own list, whether or not the
    // card has phone numbers.
    index = 0;
    for (const std::string& address : card.email_addresses) {
      const std::int64_t key = TRY(next_key(kEmailEntity));
      TRY(insert(
          "INSERT INTO ZABCDEMAILADDRESS (Z_PK, Z_ENT, Z_OPT, ZISPRIMARY, ZORDERINGINDEX, ZOWNER, "
          "Z22_OWNER, ZADDRESS, ZADDRESSNORMALIZED, ZLABEL, ZUNIQUEID) "
          "VALUES (?1, ?2, 1, ?3, ?4, ?5, ?6, ?7, ?8, '_$!<Home>!$_', ?9)",
          {key, kEmailEntity, index == 0 ? 1 : 0, index, pk, kContactEntity, address,
           lower(address), unique_id(key, "ABMultiValueEntry")}));
      ++index;
    }
    return pk;
  }
};

// The constructor, moves and destructor are defined here, after Impl, because unique_ptr can
// delete only a complete type. A book that was moved from holds no Impl, so it may only be
// assigned to or destroyed.
AddressBookDb::AddressBookDb(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
AddressBookDb::AddressBookDb(AddressBookDb&& other) noexcept = default;
AddressBookDb& AddressBookDb::operator=(AddressBookDb&& other) noexcept = default;
AddressBookDb::~AddressBookDb() = default;

Result<AddressBookDb> AddressBookDb::create(const std::string& path) {
  std::error_code error;
  const std::filesystem::path file(path);
  std::filesystem::create_directories(file.parent_path(), error);
  if (error) return fail("cannot create " + file.parent_path().string() + ": " + error.message());
  // Removes an earlier book along with its side files, since SQLite could take a leftover journal
  // or log for the new file's own.
  for (const char* suffix : {"", "-journal", "-wal", "-shm"}) {
    std::filesystem::remove(path + suffix, error);
  }
  auto impl = std::make_unique<Impl>();
  if (sqlite3_open_v2(path.c_str(), &impl->db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE,
                      nullptr) != SQLITE_OK) {
    // SQLite usually hands out a connection even when opening fails, which is where the message
    // comes from; Impl's destructor then closes it.
    return fail("cannot create " + path + ": " + error_of(impl->db));
  }
  sqlite3_busy_timeout(impl->db, 5000);
  // Must run before BEGIN, as the journal mode cannot change inside a transaction. WAL mode stays
  // with the file for later connections, while synchronous = OFF holds for this connection alone
  // and saves the waits for the disk.
  TRY(run(impl->db, "PRAGMA journal_mode = WAL; PRAGMA synchronous = OFF"));
  TRY(run(impl->db, std::string("BEGIN;") + kSchema + "COMMIT;"));
  // A group, as every account has some: a record that is no person.
  TRY(impl->insert(
      "INSERT INTO ZABCDRECORD (Z_PK, Z_ENT, Z_OPT, ZNAME, ZUNIQUEID) VALUES (?1, ?2, 1, ?3, ?4)",
      {TRY(impl->next_key(kRecordEntity)), kGroupEntity, "Friends", unique_id(0, "ABGroup")}));
  return AddressBookDb(std::move(impl));
}

// Without the CREATE flag a missing file is an error instead of a new empty book. SQLite reads the
// file only when first used, so contents that are no database show up at the first statement, not
// here.
Result<AddressBookDb> AddressBookDb::open(const std::string& path) {
  auto impl = std::make_unique<Impl>();
  if (sqlite3_open_v2(path.c_str(), &impl->db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
    return fail("cannot open " + path + ": " + error_of(impl->db));
  }
  sqlite3_busy_timeout(impl->db, 5000);
  return AddressBookDb(std::move(impl));
}

// A failure is recorded with the running test and returned as -1, so callers get a plain key to
// pass to set_name and need not unwrap a Result.
std::int64_t AddressBookDb::add_card(const ContactCard& card) {
  auto added = impl_->add_card(card);
  if (!added) {
    ADD_FAILURE() << "address book insert failed: " << added.error();
    return -1;
  }
  return *added;
}

Result<void> AddressBookDb::set_name(std::int64_t card, const SqlValue& first_name,
                                     const SqlValue& last_name) {
  // Both names are written, so a null clears one, and lower() keeps null as null. Z_OPT and the
  // modification date change as well, which marks the card as edited. An unknown key changes no
  // row and still counts as success.
  TRY(impl_->insert(
      "UPDATE ZABCDRECORD SET ZFIRSTNAME = ?2, ZLASTNAME = ?3, Z_OPT = Z_OPT + 1, "
      "ZMODIFICATIONDATE = ?4, ZSORTINGFIRSTNAME = lower(?2), ZSORTINGLASTNAME = lower(?3) "
      "WHERE Z_PK = ?1",
      {card, first_name, last_name, core_data_now()}));
  return {};
}

// Takes several statements at once; rows that a query returns are dropped.
Result<void> AddressBookDb::exec(const std::string& sql) {
  if (impl_->db == nullptr) return fail("address book is closed");
  return run(impl_->db, sql);
}

void AddressBookDb::close() { impl_->close(); }

Result<void> generate_address_book(const std::string& path, int cards,
                                   const std::vector<std::string>& handles, std::uint64_t seed) {
  AddressBookDb book = TRY(AddressBookDb::create(path));
  // One transaction around all cards saves a commit for each. On an early return the book is
  // destroyed with the transaction still open, and SQLite rolls it back on closing.
  TRY(book.exec("BEGIN"));
  std::mt19937_64 random(seed);
  // Both ends are included. Every choice draws from the one generator, so the same seed gives the
  // same names and numbers in the same build only while the order of the calls stays the same.
  auto pick = [&random](std::int64_t low, std::int64_t high) {
    return std::uniform_int_distribution<std::int64_t>(low, high)(random);
  };
  static const char* const kFirst[] = {"Ava",   "Leo",   "Mia",   "Noah",  "Zoe",  "Sam",
                                       "Lina",  "Hugo",  "Emma",  "Louis", "Jade", "Arthur",
                                       "Chloé", "Jules", "Sofia", "Liam",  "Nora", "Élise"};
  static const char* const kLast[] = {"Martin",  "Dubois", "Schmidt",  "Walker", "Bernard",
                                      "Patel",   "Moreau", "Laurent",  "Garcia", "Nguyen",
                                      "Fischer", "Rossi",  "Kowalski", "Okafor", "Tanaka"};
  // A handle of the store as a person would type it in a card.
  auto written = [&](const std::string& handle) {
    // Twelve characters starting with "+1" are taken as a ten-digit number: "+12125550123" splits
    // into "212", "555" and "0123" and becomes "(212) 555-0123" or "+1 212 555-0123". Other
    // numbers stay as they are.
    if (handle.size() == 12 && handle.rfind("+1", 0) == 0) {
      const std::string area = handle.substr(2, 3);
      const std::string rest = handle.substr(5, 3) + "-" + handle.substr(8);
      return pick(0, 1) == 0 ? "(" + area + ") " + rest : "+1 " + area + " " + rest;
    }
    // About half of the addresses get a capital first letter, so a reader has to match them
    // without regard to case.
    if (handle.find('@') != std::string::npos && pick(0, 1) == 0) {
      std::string upper = handle;
      upper[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(upper[0])));
      return upper;
    }
    return handle;
  };
  for (int i = 0; i < cards; ++i) {
    ContactCard card;
    card.first_name = kFirst[pick(0, std::size(kFirst) - 1)];
    // The card's number in the last name keeps full names apart, although the lists are short and
    // repeat.
    card.last_name = std::string(kLast[pick(0, std::size(kLast) - 1)]) + " " + std::to_string(i);
    if (pick(0, 9) == 0) card.organization = "Company " + std::to_string(i % 500);
    // Card i carries handle i, so the first cards match people in the store and the rest match
    // nobody. Handles beyond the number of cards are not used.
    if (static_cast<std::size_t>(i) < handles.size()) {
      const std::string& handle = handles[static_cast<std::size_t>(i)];
      (handle.find('@') != std::string::npos ? card.email_addresses : card.phone_numbers)
          .push_back(written(handle));
    }
    // One to three numbers in all; a phone handle added above counts as one of them, so the loop
    // only fills up the rest.
    const auto numbers = pick(1, 3);
    while (static_cast<std::int64_t>(card.phone_numbers.size()) < numbers) {
      // Numbers the store never saw: +1 (212) 7xx-xxxx.
      card.phone_numbers.push_back("(212) 7" + std::to_string(10 + pick(0, 89)) + "-" +
                                   std::to_string(1000 + pick(0, 8999)));
    }
    // A card whose handle is an address keeps just that one; of the others, about three in four
    // get a made-up address.
    if (card.email_addresses.empty() && pick(0, 3) != 0) {
      card.email_addresses.push_back("person" + std::to_string(i) + "@mail.example.org");
    }
    if (book.add_card(card) < 0) return fail("could not add a card");
  }
  // The commit has to come before close, which would otherwise drop all the cards.
  TRY(book.exec("COMMIT"));
  book.close();
  return {};
}

}  // namespace keelhaven::testing

/*
 * Gathers the column names of four tables into one set of lower-case keys, which the lookups then
 * consult to choose the text that goes into a statement.
 */
#include "imessage/store_schema.h"

#include <cctype>

namespace keelhaven::imessage::detail {
namespace {

// Folding both parts makes lookups ignore ASCII case, as SQLite does for names: "Chat" and "GUID"
// give "chat.guid".
std::string key(std::string_view table, std::string_view column) {
  std::string out;
  out.reserve(table.size() + column.size() + 1);
  for (const char c : table) out.push_back(static_cast<char>(std::tolower(c)));
  out.push_back('.');
  for (const char c : column) out.push_back(static_cast<char>(std::tolower(c)));
  return out;
}

}  // namespace

Result<StoreSchema> StoreSchema::read(sqlite3* db) {
  auto stmt = prepare(db, "SELECT name FROM pragma_table_info(?1)");
  if (!stmt) return fail(prepare_error(db));
  StoreSchema schema;
  for (const char* table : {"message", "attachment", "handle", "chat"}) {
    // Binding fails on a statement that has been stepped and not reset, so this must precede each
    // new table name.
    sqlite3_reset(stmt->get());
    sqlite3_bind_text(stmt->get(), 1, table, -1, SQLITE_STATIC);
    int rc = SQLITE_OK;
    while ((rc = sqlite3_step(stmt->get())) == SQLITE_ROW) {
      const auto* name = reinterpret_cast<const char*>(sqlite3_column_text(stmt->get(), 0));
      if (name != nullptr) schema.columns_.insert(key(table, name));
    }
    // A missing table gives no rows and still ends in SQLITE_DONE, so has() is simply false for
    // its columns.
    if (rc != SQLITE_DONE) return fail(query_error(db));
  }
  return schema;
}

bool StoreSchema::has(std::string_view table, std::string_view column) const {
  return columns_.count(key(table, column)) != 0;
}

std::string StoreSchema::column(std::string_view table, std::string_view alias,
                                std::string_view column) const {
  if (!has(table, column)) return "NULL";
  std::string out(alias);
  out.push_back('.');
  out.append(column);
  return out;
}

}  // namespace keelhaven::imessage::detail

/*
 * Turns rows of the usage table into a JSON array while holding the database lock throughout. The
 * listing steps the statement and hands each row to the record converter, which checks column
 * after column and stops at the first that does not fit. That error ends the listing, and rows
 * already converted are dropped.
 */
#include "state/usage.hpp"

#include <cstdint>
#include <string_view>

#include "base/try.hpp"
#include "state/native.hpp"
#include "state/sql.hpp"

namespace quorvane_lib::state {

namespace {

// Indexed by result column, so the order must match the select list of `sql::list_usage`;
// otherwise errors name the wrong column.
constexpr std::string_view column_names[] = {"time",   "provider", "model",   "input",
                                             "output", "cost",     "latency", "failed"};

std::string_view type_name(int type) {
  switch (type) {
    case SQLITE_INTEGER: return "Integer";
    case SQLITE_FLOAT: return "Real";
    case SQLITE_TEXT: return "Text";
    case SQLITE_BLOB: return "Blob";
    default: return "Null";
  }
}

// A NULL model, for example, gives "Invalid column type Null at index: 2, name: model".
std::string wrong_type(const Statement& row, int column) {
  return "Invalid column type " + std::string(type_name(row.column_type(column))) +
         " at index: " + std::to_string(column) + ", name: " + std::string(column_names[column]);
}

std::expected<std::uint64_t, std::string> unsigned_column(const Statement& row, int column) {
  // Checked before reading, because SQLite converts on request: a NULL would come back as 0 and
  // pass for a real count.
  if (row.column_type(column) != SQLITE_INTEGER) return std::unexpected(wrong_type(row, column));
  const std::int64_t v = row.column_int64(column);
  if (v < 0) {
    return std::unexpected("Integral value out of range at index: " + std::to_string(column) +
                           ", name: " + std::string(column_names[column]));
  }
  return static_cast<std::uint64_t>(v);
}

std::expected<std::string, std::string> text_column(const Statement& row, int column) {
  auto text = row.column_text(column);
  if (!text) return std::unexpected(wrong_type(row, column));
  return std::move(*text);
}

}  // namespace

std::expected<nlohmann::json, std::string> usage_record(const Statement& row) {
  QV_TRY(time, unsigned_column(row, 0));
  QV_TRY(provider, text_column(row, 1));
  QV_TRY(model, text_column(row, 2));
  QV_TRY(input, unsigned_column(row, 3));
  QV_TRY(output, unsigned_column(row, 4));
  // Either numeric type will do, and an integer is widened to double; NULL and text are refused.
  const int cost_type = row.column_type(5);
  if (cost_type != SQLITE_FLOAT && cost_type != SQLITE_INTEGER) return std::unexpected(wrong_type(row, 5));
  const double cost = row.column_double(5);
  QV_TRY(latency, unsigned_column(row, 6));
  if (row.column_type(7) != SQLITE_INTEGER) return std::unexpected(wrong_type(row, 7));
  // Any nonzero integer counts as failed, negative ones included.
  const bool failed = row.column_int64(7) != 0;

  nlohmann::json out = nlohmann::json::object();
  out["cost"] = cost;
  out["failed"] = failed;
  out["input"] = *input;
  out["latency"] = *latency;
  out["model"] = std::move(*model);
  out["output"] = *output;
  out["provider"] = std::move(*provider);
  out["time"] = *time;
  return out;
}

std::expected<nlohmann::json, std::string> usage_list(Native& native) {
  // Declared before the statement, so the statement is destroyed before the lock is released.
  QV_TRY(guard, native.db.lock());
  QV_TRY(stmt, (**guard).prepare(sql::list_usage));
  // Starts as an array so that an empty table answers [] and not null.
  nlohmann::json out = nlohmann::json::array();
  while (true) {
    QV_TRY(more, stmt->step());
    if (!*more) break;
    QV_TRY(record, usage_record(*stmt));
    out.push_back(std::move(*record));
  }
  return out;
}

}  // namespace quorvane_lib::state

/*
 * Opens a state for a test and runs raw SQL on it under the database lock, turning error results
 * into exceptions so that a failed setup cannot pass unnoticed.
 */
#include "support/native_state.hpp"

#include <stdexcept>

namespace quorvane_test {

std::shared_ptr<quorvane_lib::state::Native> fresh_native(const std::filesystem::path& data_dir) {
  auto native = quorvane_lib::state::Native::create(data_dir);
  if (!native) throw std::runtime_error(native.error());
  return *native;
}

void exec_sql(quorvane_lib::state::Native& native, const std::string& sql) {
  auto db = native.db.lock();
  if (!db) throw std::runtime_error(db.error());
  if (auto done = (**db).exec(sql); !done) throw std::runtime_error(done.error() + ": " + sql);
}

}  // namespace quorvane_test

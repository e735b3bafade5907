#pragma once
// A fresh shared state in a test's own folder, and raw SQL against it.

#include <filesystem>
#include <memory>
#include <string>

#include "state/native.hpp"

namespace quorvane_test {

// Native::create in `data_dir`, without an HTTP client; throws on failure.
std::shared_ptr<quorvane_lib::state::Native> fresh_native(const std::filesystem::path& data_dir);

// Runs `sql` on the state's connection under its lock; throws on failure.
void exec_sql(quorvane_lib::state::Native& native, const std::string& sql);

}  // namespace quorvane_test

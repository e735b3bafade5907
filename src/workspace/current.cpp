/*
 * Turns a failed root look-up into JSON null, so callers never see its error.
 */
#include "workspace/current.hpp"

#include "base/utf8.hpp"

namespace quorvane_lib::workspace {

nlohmann::json workspace_current(state::Native& native) {
  auto root = native.workspace();
  if (!root) return nullptr;
  return base::utf8::lossy(root->native());
}

}  // namespace quorvane_lib::workspace

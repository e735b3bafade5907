/*
 * Worker threads share one io_context, which a work guard keeps running while idle until both
 * pools are stopped.
 */
#include "base/runtime.hpp"

#include <algorithm>

namespace quorvane_lib::base {
namespace {

// With fallback 2, 16 cores give 8; an unknown count (0) gives 2.
unsigned pick(unsigned wanted, unsigned fallback) {
  if (wanted) return wanted;
  return std::max(fallback, std::min(8u, std::thread::hardware_concurrency()));
}

}  // namespace

Runtime::Runtime(unsigned workers, unsigned blocking)
    : work_(asio::make_work_guard(io_)), blocking_(pick(blocking, 4)) {
  const unsigned n = pick(workers, 2);
  threads_.reserve(n);
  for (unsigned i = 0; i < n; ++i) threads_.emplace_back([this] { io_.run(); });
}

Runtime::~Runtime() { stop(); }

void Runtime::stop() {
  // The destructor comes here again after an explicit stop; a second join would throw.
  if (stopped_) return;
  stopped_ = true;
  work_.reset();
  io_.stop();
  for (auto& t : threads_) t.join();
  blocking_.stop();
  blocking_.join();
}

}  // namespace quorvane_lib::base

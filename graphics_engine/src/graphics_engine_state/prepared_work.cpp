#include "graphics_engine/graphics_engine_state/prepared_work.hpp"

#include "graphics_engine/engine.hpp"

#include <utility>

namespace graphics_engine {

PreparedWork::~PreparedWork() {
  // A prepare still decoding on the own thread finishes first; its result finds no queue.
  if (own_pool_) own_pool_->join();
}

void PreparedWork::post(Apply apply) {
  std::lock_guard lock(mutex_);
  posted_.push_back(std::move(apply));
}

std::uint64_t PreparedWork::begin(const std::string& key) {
  std::lock_guard lock(mutex_);
  const std::uint64_t generation = ++next_generation_;
  latest_[key] = generation;
  return generation;
}

bool PreparedWork::current(const std::string& key, std::uint64_t generation) {
  std::lock_guard lock(mutex_);
  auto it = latest_.find(key);
  return it != latest_.end() && it->second == generation;
}

void PreparedWork::forget(const std::string& key) {
  std::lock_guard lock(mutex_);
  latest_.erase(key);
}

bool PreparedWork::pending(const std::string& key) {
  std::lock_guard lock(mutex_);
  return latest_.contains(key);
}

boost::asio::thread_pool& PreparedWork::pool(boost::asio::thread_pool* preferred) {
  if (preferred) return *preferred;
  std::lock_guard lock(mutex_);
  if (!own_pool_) own_pool_.emplace(1);
  return *own_pool_;
}

boost::asio::awaitable<void> PreparedWork::run(std::shared_ptr<PreparedWork> work, GraphicsEngineState& state) {
  std::deque<Apply> steps = std::exchange(work->unfinished_, {});
  {
    std::lock_guard lock(work->mutex_);
    while (!work->posted_.empty()) {
      steps.push_back(std::move(work->posted_.front()));
      work->posted_.pop_front();
    }
  }
  // Applies posted while these run wait for the next step. Each one changes what is drawn (a
  // texture taken, a band uploaded) or may: the next frame is drawn.
  if (!steps.empty()) state.frame_changes.mark();
  for (auto& apply : steps) {
    auto stepping = apply(state);
    const bool done = co_await std::move(stepping);
    if (!done) work->unfinished_.push_back(std::move(apply));
  }
}

}  // namespace graphics_engine

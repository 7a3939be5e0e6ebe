// What the message step hands off the frame, and what it takes back. A message that needs
// files, decoding or the network is split in two: its prepare runs as a task of its own (file
// and decoding work on a blocking pool, downloads on the runtime) and posts its apply here; the
// message step runs the posted applies before each frame. An apply only uploads textures and
// changes the engine state, and it may take several steps (a large picture goes up in bands), so
// a frame never waits for a pool, a file or the network.
// Thread-safety: `post`, `begin`, `current`, `forget` and `pool` from any thread; `run` from the
// message step only (the engine state locked for writing).
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

namespace graphics_engine {

struct GraphicsEngineState;

class PreparedWork {
 public:
  // One step of an apply: true once it is done, false to be run again at the next message step.
  // It must not await a pool, a file or the network, and must not hold this queue: it reaches the
  // queue through the state (a queue that holds its own applies is never freed).
  using Apply = std::function<boost::asio::awaitable<bool>(GraphicsEngineState&)>;

  PreparedWork() = default;
  PreparedWork(const PreparedWork&) = delete;
  PreparedWork& operator=(const PreparedWork&) = delete;
  ~PreparedWork();

  // Queues an apply behind those posted before it.
  void post(Apply apply);

  // A new prepare for `key` (a source id, say): its generation. A prepare begun later makes the
  // results of earlier ones stale.
  std::uint64_t begin(const std::string& key);
  // Whether `generation` is still the latest prepare of `key`.
  bool current(const std::string& key, std::uint64_t generation);
  // The key is gone or no longer prepared: results in flight for it are stale.
  void forget(const std::string& key);
  // Whether a prepare of `key` was begun and not forgotten since.
  bool pending(const std::string& key);

  // Where a prepare runs its blocking work: `preferred` (the runtime's blocking pool) when
  // given, else a thread of this queue's own.
  boost::asio::thread_pool& pool(boost::asio::thread_pool* preferred);

  // Runs every unfinished apply once, in the order they were posted; when there was any, the
  // state's next frame is drawn.
  static boost::asio::awaitable<void> run(std::shared_ptr<PreparedWork> work, GraphicsEngineState& state);

 private:
  std::mutex mutex_;
  std::deque<Apply> posted_;                                 // guarded by mutex_
  std::unordered_map<std::string, std::uint64_t> latest_;    // guarded by mutex_
  std::uint64_t next_generation_ = 0;                        // guarded by mutex_
  std::optional<boost::asio::thread_pool> own_pool_;         // guarded by mutex_
  std::deque<Apply> unfinished_;                             // the message step's
};

}  // namespace graphics_engine

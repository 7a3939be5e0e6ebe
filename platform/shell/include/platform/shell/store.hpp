// The store plugin: a key-value store of JSON values per file in the app's data directory.
//
// Names match [A-Za-z0-9_.-]+\.json; the directory is created 0700. A change schedules a save
// 100 ms after the last change, on the blocking pool: a temporary file (0600) beneath the
// directory, fsync, rename. Pending saves are flushed at the exit. A file that cannot be read or
// parsed gives an empty store (logged); a directory that cannot be opened fails the open.
//
// Thread-safety: every method from any thread.
#pragma once

#include "platform/json/value.hpp"
#include "platform/runtime/clock.hpp"
#include "platform/runtime/runtime.hpp"
#include "platform/shell/error.hpp"
#include "platform/shell/paths.hpp"


#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace platform::shell {

inline constexpr std::chrono::milliseconds kStoreSaveDelay{100};
// Closed to pages: holds the session's secrets.
inline constexpr std::string_view kSessionStore = "session.json";
// The app data files no page may read or write: the session's secrets and the controller's
// token and allowed origins.
inline constexpr std::string_view kClosedToPages[] = {kSessionStore, "controller.json"};
inline constexpr bool is_closed_to_pages(std::string_view name) {
  for (std::string_view closed : kClosedToPages)
    if (name == closed) return true;
  return false;
}

bool is_valid_store_name(std::string_view name);

class Store : public std::enable_shared_from_this<Store> {
 public:
  using ChangeFn = std::function<void(std::string_view store, std::string_view key, const platform::json::Value* value)>;

  std::optional<platform::json::Value> get(std::string_view key) const;
  void set(std::string key, platform::json::Value value);
  bool remove(std::string_view key);
  void clear();
  std::vector<std::string> keys() const;
  // The whole store as a JSON object.
  platform::json::Value entries() const;

  // Writes now if anything changed since the last save.
  Status save();
  const std::string& name() const { return name_; }
  // Completed writes and the time of the last one (tests observe the autosave with these).
  std::size_t writes() const;
  std::chrono::steady_clock::time_point last_write() const;

  // Built by StoreCollection.
  Store(std::string name, int dir_fd, platform::runtime::Runtime& runtime, ChangeFn on_change,
        std::shared_ptr<platform::runtime::Clock> clock);

 private:
  void changed(std::string_view key, const platform::json::Value* value);
  void load();
  // Sleeps until the save is due (moved by each change), then posts it to the blocking pool.
  static boost::asio::awaitable<void> save_when_due(std::weak_ptr<Store> weak,
                                                    std::shared_ptr<platform::runtime::Clock> clock);

  std::string name_;
  int dir_fd_;
  platform::runtime::Runtime& runtime_;
  ChangeFn on_change_;
  mutable std::mutex mutex_;
  platform::json::Value::Object data_;
  std::uint64_t generation_ = 0;
  std::uint64_t saved_generation_ = 0;
  std::shared_ptr<platform::runtime::Clock> clock_;
  platform::runtime::Clock::time_point save_due_{};  // under mutex_
  bool save_waiting_ = false;                         // under mutex_
  std::mutex save_mutex_;  // one write at a time
  std::size_t writes_ = 0;
  std::chrono::steady_clock::time_point last_write_{};
};

class StoreCollection {
 public:
  StoreCollection(std::filesystem::path dir, platform::runtime::Runtime& runtime, Store::ChangeFn on_change,
                  std::shared_ptr<platform::runtime::Clock> clock = platform::runtime::steady_clock());
  ~StoreCollection();

  // The one store of `name` (opened on first use).
  Result<std::shared_ptr<Store>> open(std::string_view name);
  // Saves every store with unsaved changes, now, on the calling thread.
  void flush_all();

 private:
  std::filesystem::path dir_;
  platform::runtime::Runtime& runtime_;
  Store::ChangeFn on_change_;
  std::shared_ptr<platform::runtime::Clock> clock_;
  std::mutex mutex_;
  Fd dir_fd_;
  std::map<std::string, std::shared_ptr<Store>, std::less<>> stores_;
};

}  // namespace platform::shell

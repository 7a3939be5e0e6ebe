/*
 * Keeps named JSON objects in memory and mirrors each to a file in one directory. A Store reads
 * its file when constructed; a later change updates the map under a lock, advances a generation
 * number and moves a save deadline. One waiting coroutine per store sleeps until that deadline has
 * passed, then hands save() to the blocking pool. The collection gives out one shared Store per
 * name and saves them once more when it is destroyed.
 */
#include "platform/shell/store.hpp"

#include "platform/log/log.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <utility>

namespace platform::shell {

namespace {
spdlog::logger& logger() { return platform::log::get("platform::shell::store"); }
constexpr std::size_t kMaxStoreFile = std::size_t{16} << 20;
}  // namespace

// With no slash allowed, a name stays one path component inside the directory. "a.json" passes;
// ".json" is too short and ".a.json" fails on its leading dot.
bool is_valid_store_name(std::string_view name) {
  constexpr std::string_view ext = ".json";
  if (name.size() <= ext.size() || name.size() > 128 || name.substr(name.size() - ext.size()) != ext) return false;
  if (name == "." || name == "..") return false;
  for (char c : name) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '.' ||
              c == '-';
    if (!ok) return false;
  }
  return name.front() != '.';
}

Store::Store(std::string name, int dir_fd, platform::runtime::Runtime& runtime, ChangeFn on_change,
             std::shared_ptr<platform::runtime::Clock> clock)
    : name_(std::move(name)), dir_fd_(dir_fd), runtime_(runtime), on_change_(std::move(on_change)),
      clock_(std::move(clock)) {
  load();
}

// A failure leaves data_ empty and the file as it is. generation_ is not advanced, so loading
// alone counts as no change to save.
void Store::load() {
  auto fd = open_beneath(dir_fd_, name_, O_RDONLY);
  if (!fd) {
    if (errno != ENOENT) logger().warn("Store {} unreadable, starting empty: {}", name_, fd.error().message());
    return;
  }
  std::string text;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd->get(), buf, sizeof buf);
    if (n < 0) {
      logger().warn("Store {} unreadable, starting empty: {}", name_, std::strerror(errno));
      return;
    }
    if (n == 0) break;
    text.append(buf, static_cast<std::size_t>(n));
    if (text.size() > kMaxStoreFile) {
      logger().warn("Store {} too large, starting empty", name_);
      return;
    }
  }
  auto v = platform::json::Value::parse(text);
  if (!v || !v->is_object()) {
    logger().warn("Store {} unreadable, starting empty: {}", name_, v ? "not an object" : v.error().message());
    return;
  }
  data_ = std::move(v->as_object());
}

std::optional<platform::json::Value> Store::get(std::string_view key) const {
  std::lock_guard lock(mutex_);
  auto it = data_.find(key);
  if (it == data_.end()) return std::nullopt;
  return it->second;
}

void Store::set(std::string key, platform::json::Value value) {
  // Copied first because both arguments are moved into the map, while changed() needs them after
  // the lock is released.
  std::string k = key;
  platform::json::Value copy = value;
  {
    std::lock_guard lock(mutex_);
    data_[std::move(key)] = std::move(value);
  }
  changed(k, &copy);
}

bool Store::remove(std::string_view key) {
  {
    std::lock_guard lock(mutex_);
    auto it = data_.find(key);
    if (it == data_.end()) return false;
    data_.erase(it);
  }
  changed(key, nullptr);
  return true;
}

void Store::clear() {
  std::vector<std::string> removed = keys();
  {
    std::lock_guard lock(mutex_);
    data_.clear();
  }
  for (const auto& k : removed) changed(k, nullptr);
  // An already empty store still gets a save scheduled; the empty key keeps changed() from calling
  // back.
  if (removed.empty()) changed({}, nullptr);
}

std::vector<std::string> Store::keys() const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> out;
  for (const auto& [k, v] : data_) out.push_back(k);
  return out;
}

platform::json::Value Store::entries() const {
  std::lock_guard lock(mutex_);
  return platform::json::Value(data_);
}

// Takes mutex_ itself, so callers release it first; on_change_ then runs unlocked on the caller's
// thread and may read the store. A null value means the key was removed.
void Store::changed(std::string_view key, const platform::json::Value* value) {
  bool start_waiting = false;
  {
    std::lock_guard lock(mutex_);
    ++generation_;
    // Each change moves the save: it comes 100 ms after the last change.
    save_due_ = clock_->now() + kStoreSaveDelay;
    // Only a change that finds no waiter starts one. With changes at 0 and 60 ms the deadline is
    // 160: the waiter wakes at 100, sees 160 and sleeps again.
    start_waiting = !std::exchange(save_waiting_, true);
  }
  if (start_waiting)
    boost::asio::co_spawn(runtime_.executor(), save_when_due(weak_from_this(), clock_), boost::asio::detached);
  if (on_change_ && !key.empty()) on_change_(name_, key, value);
}

boost::asio::awaitable<void> Store::save_when_due(std::weak_ptr<Store> weak,
                                                  std::shared_ptr<platform::runtime::Clock> clock) {
  for (;;) {
    platform::runtime::Clock::time_point due;
    {
      // This strong reference ends with the block, so a sleeping waiter does not keep the store
      // alive.
      auto waiting = weak.lock();
      if (!waiting) co_return;
      std::lock_guard lock(waiting->mutex_);
      if (clock->now() >= waiting->save_due_) {
        // Cleared under the same lock as the deadline check, so a change arriving afterwards
        // starts a new waiter.
        waiting->save_waiting_ = false;
        break;
      }
      due = waiting->save_due_;
    }
    co_await clock->sleep_until(due);
  }
  auto owner = weak.lock();
  if (!owner) co_return;
  boost::asio::post(owner->runtime_.blocking_pool(), [owner] {
    auto saved = owner->save();
    if (!saved) logger().error("Saving store {} failed: {}", owner->name_, saved.error().message());
  });
}

Status Store::save() {
  // Savers share one temporary name, so they take turns. mutex_ is not held during the disk work,
  // which leaves readers free.
  std::lock_guard save_lock(save_mutex_);
  std::string text;
  std::uint64_t generation = 0;
  {
    std::lock_guard lock(mutex_);
    if (generation_ == saved_generation_) return ok();
    generation = generation_;
    platform::json::Value(data_).dump_to(text);
  }
  std::string tmp = "." + name_ + ".tmp";
  // The mode here counts only when the file is created; the fchmod below also covers a temporary
  // left by a failed save, which O_TRUNC empties.
  auto fd = open_beneath(dir_fd_, tmp, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW, 0600);
  if (!fd) return std::move(fd).error();
  ::fchmod(fd->get(), 0600);
  std::size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::write(fd->get(), text.data() + done, text.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error("writing " + name_ + ": " + std::strerror(errno));
    }
    done += static_cast<std::size_t>(n);
  }
  // The data reaches the disk before the rename, so a crash does not leave the final name on
  // half-written content.
  if (::fsync(fd->get()) != 0) return Error("fsync " + name_ + ": " + std::strerror(errno));
  fd = Fd();
  if (::renameat(dir_fd_, tmp.c_str(), dir_fd_, name_.c_str()) != 0)
    return Error("renaming " + name_ + ": " + std::strerror(errno));
  ::fsync(dir_fd_);
  std::lock_guard lock(mutex_);
  // Records the snapshot's generation, not the current one: a set() that makes it 8 while 7 is
  // being written leaves the store still due for saving.
  if (saved_generation_ < generation) saved_generation_ = generation;
  ++writes_;
  last_write_ = clock_->now();
  return ok();
}

std::size_t Store::writes() const {
  std::lock_guard lock(mutex_);
  return writes_;
}

std::chrono::steady_clock::time_point Store::last_write() const {
  std::lock_guard lock(mutex_);
  return last_write_;
}

StoreCollection::StoreCollection(std::filesystem::path dir, platform::runtime::Runtime& runtime,
                                 Store::ChangeFn on_change, std::shared_ptr<platform::runtime::Clock> clock)
    : dir_(std::move(dir)), runtime_(runtime), on_change_(std::move(on_change)), clock_(std::move(clock)) {}

StoreCollection::~StoreCollection() { flush_all(); }

Result<std::shared_ptr<Store>> StoreCollection::open(std::string_view name) {
  if (!is_valid_store_name(name)) return Error("invalid store name: " + std::string(name));
  // Held through the load, so two callers asking for one name cannot build two stores over the
  // same file.
  std::lock_guard lock(mutex_);
  if (auto it = stores_.find(name); it != stores_.end()) return it->second;
  if (!dir_fd_) {
    auto fd = open_directory(dir_, true);
    if (!fd) {
      logger().error("Opening store {} failed: {}", name, fd.error().message());
      return std::move(fd).error();
    }
    dir_fd_ = std::move(*fd);
  }
  auto store = std::make_shared<Store>(std::string(name), dir_fd_.get(), runtime_, on_change_, clock_);
  stores_.emplace(std::string(name), store);
  return store;
}

void StoreCollection::flush_all() {
  std::vector<std::shared_ptr<Store>> all;
  {
    std::lock_guard lock(mutex_);
    // The pointers are copied so that the file writes below run without the collection's lock.
    for (auto& [n, s] : stores_) all.push_back(s);
  }
  for (auto& s : all) {
    auto saved = s->save();
    if (!saved) logger().error("Saving store {} failed: {}", s->name(), saved.error().message());
  }
}

}  // namespace platform::shell

#include "platform/log/outside.hpp"

#include <pthread.h>

#include <charconv>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>

namespace platform::log {
namespace {

// The length of the well-formed UTF-8 sequence at the start of `s` and its code point; 0 when
// the bytes there are not one.
std::size_t utf8_sequence(std::string_view s, std::uint32_t& cp) {
  const auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  const unsigned char lead = b(0);
  std::size_t n = 0;
  if (lead < 0x80) {
    cp = lead;
    return 1;
  }
  if (lead >= 0xc2 && lead <= 0xdf) {
    n = 2;
    cp = lead & 0x1fu;
  } else if (lead >= 0xe0 && lead <= 0xef) {
    n = 3;
    cp = lead & 0x0fu;
  } else if (lead >= 0xf0 && lead <= 0xf4) {
    n = 4;
    cp = lead & 0x07u;
  } else {
    return 0;
  }
  if (s.size() < n) return 0;
  for (std::size_t i = 1; i < n; ++i) {
    if ((b(i) & 0xc0u) != 0x80u) return 0;
    cp = (cp << 6) | (b(i) & 0x3fu);
  }
  const bool overlong = (n == 3 && cp < 0x800) || (n == 4 && cp < 0x10000);
  if (overlong || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return 0;
  return n;
}

// Code points that do not print as themselves or change how the rest of the line reads:
// controls, line and paragraph separators, zero-width and direction marks, embeddings,
// overrides and isolates, the byte order mark.
bool escaped_code_point(std::uint32_t cp) {
  return cp < 0x20 || (cp >= 0x7f && cp <= 0x9f) || (cp >= 0x200b && cp <= 0x200f) ||
         (cp >= 0x2028 && cp <= 0x202e) || (cp >= 0x2060 && cp <= 0x206f) || cp == 0xfeff;
}

constexpr char kKeySeparator = '\x1f';

}  // namespace

std::string peer_text(std::string_view text, std::size_t max) {
  const bool cut = text.size() > max;
  if (cut) text = text.substr(0, max);
  std::string out = "\"";
  out.reserve(text.size() + 2);
  while (!text.empty()) {
    std::uint32_t cp = 0;
    std::size_t n = utf8_sequence(text, cp);
    if (n == 0) {
      out += "\\u{fffd}";
      text.remove_prefix(1);
      continue;
    }
    switch (cp) {
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      case '\n': out += "\\n"; break;
      case '\0': out += "\\0"; break;
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      default:
        if (escaped_code_point(cp)) {
          char buf[8];
          const auto r = std::to_chars(buf, buf + sizeof buf, cp, 16);
          out.append("\\u{").append(buf, r.ptr).append("}");
        } else {
          out.append(text.substr(0, n));
        }
    }
    text.remove_prefix(n);
  }
  out += '"';
  if (cut) out += "...";
  return out;
}

struct LimitedLines::Core : std::enable_shared_from_this<Core> {
  explicit Core(Options options) : limiter(options.interval, &LogLimiter::Clock::now, options.longest) {}

  LogLimiter limiter;
  std::mutex mutex;
  std::condition_variable wake;
  bool flushing = false;  // the thread runs
  bool stopping = false;

  // "<logger>\x1f<level>\x1f<kind>" back to its parts: the count goes where the kind's lines go.
  static void report(std::string_view key, std::size_t left_out) {
    const auto first = key.find(kKeySeparator);
    const auto second = key.find(kKeySeparator, first + 1);
    if (first == std::string_view::npos || second == std::string_view::npos) return;
    auto& logger = get(key.substr(0, first));
    const auto level = static_cast<spdlog::level::level_enum>(key[first + 1] - '0');
    logger.log(level, "{} more {} lines left out", left_out, key.substr(second + 1));
  }

  void start() {
    std::lock_guard lock(mutex);
    if (flushing || stopping) return;
    flushing = true;
    std::thread([self = shared_from_this()] { self->run(); }).detach();
  }

  // Until no count is held: a look every first interval, each due count written.
  void run() {
    pthread_setname_np(pthread_self(), "log-counts");
    std::unique_lock lock(mutex);
    for (;;) {
      const auto interval = limiter.interval();
      wake.wait_for(lock, interval > LogLimiter::Clock::duration::zero() ? interval : std::chrono::milliseconds(1),
                    [&] { return stopping; });
      const bool stop = stopping;
      lock.unlock();
      if (stop)
        limiter.drain(&Core::report);
      else
        limiter.flush(&Core::report);
      lock.lock();
      // A line left out after the flush either finds the thread still running, or, once the
      // flag is down, starts another.
      if (stopping || !limiter.holding()) {
        flushing = false;
        wake.notify_all();
        return;
      }
    }
  }
};

LimitedLines::LimitedLines() : LimitedLines(Options{}) {}

LimitedLines::LimitedLines(Options options) : core_(std::make_shared<Core>(options)) {}

LimitedLines::~LimitedLines() {
  std::unique_lock lock(core_->mutex);
  core_->stopping = true;
  core_->wake.notify_all();
  core_->wake.wait(lock, [&] { return !core_->flushing; });
  lock.unlock();
  core_->limiter.drain(&Core::report);
}

std::string LimitedLines::key_of(spdlog::logger& logger, spdlog::level::level_enum level, std::string_view kind) {
  std::string key = logger.name();
  key += kKeySeparator;
  key += static_cast<char>('0' + static_cast<int>(level));
  key += kKeySeparator;
  key.append(kind);
  return key;
}

std::optional<std::size_t> LimitedLines::admit(const std::string& key) {
  std::optional<std::size_t> admitted;
  if (!core_->limiter.write(key, [&](std::size_t left_out) { admitted = left_out; })) core_->start();
  return admitted;
}

void LimitedLines::set_interval(LogLimiter::Clock::duration interval) {
  core_->limiter.set_intervals(interval, interval * 30);
}

LogLimiter::Clock::duration LimitedLines::interval() const { return core_->limiter.interval(); }

// Never destroyed, as the loggers: lines may come while the process exits.
LimitedLines& limited() {
  static LimitedLines* const instance = new LimitedLines;
  return *instance;
}

}  // namespace platform::log

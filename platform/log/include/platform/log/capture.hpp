// Captures log records while in scope, for tests that check what was logged.
// Thread-safe: records may arrive from any thread; read them after the work has finished.
#pragma once

#include "platform/log/log.hpp"
#include "platform/log/outside.hpp"

#include <spdlog/sinks/base_sink.h>

#include <mutex>
#include <string>
#include <vector>

namespace platform::log {

struct CapturedRecord {
  std::string target;
  spdlog::level::level_enum level;
  std::string message;
};

class CaptureSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  std::vector<CapturedRecord> records() {
    std::lock_guard lock(mutex_);
    return records_;
  }
  void clear() {
    std::lock_guard lock(mutex_);
    records_.clear();
  }

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    records_.push_back({std::string(msg.logger_name.data(), msg.logger_name.size()), msg.level,
                        std::string(msg.payload.data(), msg.payload.size())});
  }
  void flush_() override {}

 private:
  std::vector<CapturedRecord> records_;
};

// Adds a capture sink for the life of the object.
class ScopedCapture {
 public:
  ScopedCapture() : sink_(std::make_shared<CaptureSink>()) { add_sink(sink_); }
  ~ScopedCapture() { remove_sink(sink_); }
  ScopedCapture(const ScopedCapture&) = delete;
  ScopedCapture& operator=(const ScopedCapture&) = delete;

  std::vector<CapturedRecord> records() { return sink_->records(); }
  void clear() { sink_->clear(); }

 private:
  std::shared_ptr<CaptureSink> sink_;
};

// Replaces the filter for the life of the object, then puts back the one it found: a test that
// needs other levels leaves the process's filter as it was.
class ScopedFilter {
 public:
  explicit ScopedFilter(std::string_view filter) : previous_(log::filter()) { set_filter(filter); }
  ~ScopedFilter() { set_filter(previous_); }
  ScopedFilter(const ScopedFilter&) = delete;
  ScopedFilter& operator=(const ScopedFilter&) = delete;

 private:
  std::string previous_;
};

// Sets the first interval of the process's limiter (outside.hpp) for the life of the object,
// then puts back the one it found: a test that counts a line per event sets none.
class ScopedLimiterInterval {
 public:
  explicit ScopedLimiterInterval(LogLimiter::Clock::duration interval) : previous_(limited().interval()) {
    limited().set_interval(interval);
  }
  ~ScopedLimiterInterval() { limited().set_interval(previous_); }
  ScopedLimiterInterval(const ScopedLimiterInterval&) = delete;
  ScopedLimiterInterval& operator=(const ScopedLimiterInterval&) = delete;

 private:
  LogLimiter::Clock::duration previous_;
};

}  // namespace platform::log

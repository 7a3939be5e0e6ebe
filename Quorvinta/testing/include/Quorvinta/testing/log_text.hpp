// A log sink that keeps every line it is given, formatted as the console shows it, for tests that
// look for a line in a run's log, and the count of a rate-limited kind of line in such a text.
// Thread-safe: lines arrive from any thread.
#pragma once

#include <spdlog/sinks/base_sink.h>

#include <cstdlib>
#include <mutex>
#include <string>
#include <string_view>

namespace Quorvinta::testing {

class LogTextSink : public spdlog::sinks::base_sink<std::mutex> {
 public:
  std::string text() {
    std::lock_guard lock(mutex_);
    return text_;
  }

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    spdlog::memory_buf_t formatted;
    formatter_->format(msg, formatted);
    text_.append(formatted.data(), formatted.size());
  }
  void flush_() override {}

 private:
  std::string text_;
};

// The lines of `text` that contain `kind_line`, each counted with the lines it says were left out
// before it (" (N more like it left out)"), and the count lines "N more <kind> lines left out".
inline std::size_t written_or_counted(std::string_view text, std::string_view kind_line, std::string_view kind) {
  std::size_t total = 0;
  const std::string count_tail = " more " + std::string(kind) + " lines left out";
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view line = text.substr(start, end - start);
    start = end + 1;
    if (line.find(kind_line) != std::string_view::npos) {
      ++total;
      const auto note = line.rfind(" (");
      if (note != std::string_view::npos && line.ends_with(" more like it left out)"))
        total += std::strtoul(std::string(line.substr(note + 2)).c_str(), nullptr, 10);
    } else if (const auto tail = line.find(count_tail); tail != std::string_view::npos) {
      // "[time] [target] [level] N more <kind> lines left out"
      const auto number = line.rfind(' ', tail - 1);
      total += std::strtoul(std::string(line.substr(number + 1, tail - number - 1)).c_str(), nullptr, 10);
    }
  }
  return total;
}

}  // namespace Quorvinta::testing

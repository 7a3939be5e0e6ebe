/*
 * Keeps one logger per target in a process-wide registry, all writing through one shared
 * distributing sink. A filter string is parsed into directives, and the longest one covering a
 * target sets its logger's level, both when the logger is created and again whenever the filter
 * changes. `get` looks in a cache of the calling thread first and goes to the locked registry only
 * on a miss. `init` replaces the filter and adds the rotating file, and `redact_url` works on its
 * own, without the registry.
 */
#include "platform/log/log.hpp"

#include <spdlog/sinks/rotating_file_sink.h>
#include <spdlog/sinks/dist_sink.h>
#include <spdlog/sinks/stdout_color_sinks.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <vector>

namespace platform::log {
namespace {

struct Directive {
  std::string target;  // empty: the bare default
  spdlog::level::level_enum level;
};

// Case does not matter, so "WARN" and "warning" both give warn. An unknown word gives no value,
// and `parse_filter` then drops that item alone and keeps the others.
std::optional<spdlog::level::level_enum> parse_level(std::string_view text) {
  std::string lower(text);
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (lower == "trace") return spdlog::level::trace;
  if (lower == "debug") return spdlog::level::debug;
  if (lower == "info") return spdlog::level::info;
  if (lower == "warn" || lower == "warning") return spdlog::level::warn;
  if (lower == "error") return spdlog::level::err;
  if (lower == "off" || lower == "none") return spdlog::level::off;
  return std::nullopt;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

// "info, a::b=warn" gives an empty target at info and "a::b" at warn. Order is kept, because
// `level_locked` lets the later of two equal targets win.
std::vector<Directive> parse_filter(std::string_view filter) {
  std::vector<Directive> out;
  while (!filter.empty()) {
    auto comma = filter.find(',');
    auto item = trim(filter.substr(0, comma));
    filter = comma == std::string_view::npos ? std::string_view{} : filter.substr(comma + 1);
    if (item.empty()) continue;
    auto eq = item.find('=');
    if (eq == std::string_view::npos) {
      if (auto level = parse_level(item)) out.push_back({"", *level});
      continue;
    }
    if (auto level = parse_level(trim(item.substr(eq + 1)))) {
      out.push_back({std::string(trim(item.substr(0, eq))), *level});
    }
  }
  return out;
}

// A prefix counts only at a module boundary: "platform::gpu" covers itself and
// "platform::gpu::shader", but not "platform::gpus".
bool covers(std::string_view directive, std::string_view target) {
  if (directive.empty()) return true;
  if (target.substr(0, directive.size()) != directive) return false;
  return target.size() == directive.size() || target.substr(directive.size(), 2) == "::";
}

class Registry {
 public:
  // Runs at the first use of `registry()`, so loggers fetched before `init` already have standard
  // output and a filter.
  Registry() : sink_(std::make_shared<spdlog::sinks::dist_sink_mt>()) {
    sink_->add_sink(std::make_shared<spdlog::sinks::stdout_color_sink_mt>());
    const char* env = std::getenv("QUORVINTA_LOG");
    filter_ = env ? env : "info";
    directives_ = parse_filter(filter_);
  }

  spdlog::logger& get(std::string_view target) {
    std::lock_guard lock(mutex_);
    auto it = loggers_.find(target);
    if (it == loggers_.end()) {
      // Every logger holds the same distributing sink, so a sink added later also receives the
      // records of loggers that already exist.
      auto logger = std::make_shared<spdlog::logger>(std::string(target), sink_);
      logger->set_level(level_locked(target));
      it = loggers_.emplace(std::string(target), std::move(logger)).first;
    }
    return *it->second;
  }

  void set_filter(std::string_view filter) {
    std::lock_guard lock(mutex_);
    filter_ = filter;
    directives_ = parse_filter(filter);
    // Levels are changed in the existing logger objects, so the pointers cached by threads in
    // `get` follow a new filter without being refreshed.
    for (auto& [target, logger] : loggers_) logger->set_level(level_locked(target));
  }

  spdlog::level::level_enum level_for(std::string_view target) {
    std::lock_guard lock(mutex_);
    return level_locked(target);
  }

  std::string filter() {
    std::lock_guard lock(mutex_);
    return filter_;
  }

  // `mutex_` is not needed here: `sink_` is set once in the constructor, and the distributing sink
  // has its own lock for its list.
  void add_sink(spdlog::sink_ptr sink) { sink_->add_sink(std::move(sink)); }
  void remove_sink(const spdlog::sink_ptr& sink) { sink_->remove_sink(sink); }

 private:
  // The caller must hold `mutex_`, which is not recursive, so this must not lock it again. A
  // target that no directive covers gets info.
  spdlog::level::level_enum level_locked(std::string_view target) const {
    std::size_t best_len = 0;
    bool found = false;
    auto level = spdlog::level::info;
    for (const auto& d : directives_) {
      if (!covers(d.target, target)) continue;
      // The bare default has length 0 and loses to any named target that covers. Equality lets the
      // later directive win: "a=warn,a=error" gives error for "a::b".
      if (!found || d.target.size() >= best_len) {
        best_len = d.target.size();
        level = d.level;
        found = true;
      }
    }
    return level;
  }

  std::mutex mutex_;
  std::shared_ptr<spdlog::sinks::dist_sink_mt> sink_;
  std::string filter_;
  std::vector<Directive> directives_;
  // Entries are never erased, which keeps the references from `get` valid. The transparent
  // comparison finds a `string_view` without building a string.
  std::map<std::string, std::shared_ptr<spdlog::logger>, std::less<>> loggers_;
};

// Never destroyed: GStreamer's threads and the pipelines' deferred releases can still log while
// the process exits. The file sinks' streams are flushed by exit itself.
Registry& registry() {
  static Registry* const instance = new Registry;
  return *instance;
}

}  // namespace

std::string default_log_dir() {
  namespace fs = std::filesystem;
  // A variable that is set but empty counts as unset, here and for HOME below.
  if (const char* state = std::getenv("XDG_STATE_HOME"); state && *state) {
    return (fs::path(state) / "quorvinta" / "logs").string();
  }
  const char* home = std::getenv("HOME");
  return (fs::path(home && *home ? home : "/tmp") / ".local" / "state" / "quorvinta" / "logs")
      .string();
}

// The log file "quorvinta.log" is renamed "quorvinta.1.log" (the older ones moved up by one)
// once it would pass this size; the oldest beyond the kept number are deleted.
constexpr std::size_t kLogFileBytes = 40000;
// Counts the renamed files; the one being written comes on top, so up to eleven exist.
constexpr std::size_t kLogFilesKept = 10;

void init(std::string_view filter, std::string log_dir) {
  auto& reg = registry();
  reg.set_filter(filter);
  if (log_dir.empty()) log_dir = default_log_dir();
  std::error_code ec;
  // The error code overload does not throw for a directory that cannot be created; opening the
  // file then fails, and the handler below reports it on standard output.
  std::filesystem::create_directories(log_dir, ec);
  try {
    reg.add_sink(std::make_shared<spdlog::sinks::rotating_file_sink_mt>(
        (std::filesystem::path(log_dir) / "quorvinta.log").string(), kLogFileBytes, kLogFilesKept));
  } catch (const spdlog::spdlog_ex& e) {
    get("platform::log").warn("Logging to standard output only: {}", e.what());
  }
}

void set_filter(std::string_view filter) { registry().set_filter(filter); }
std::string filter() { return registry().filter(); }
spdlog::level::level_enum level_for(std::string_view target) {
  return registry().level_for(target);
}
spdlog::logger& get(std::string_view target) {
  // Loggers live as long as the process, so each thread keeps those it has used and finds them
  // again without the registry's lock: logging on a hot path takes no global mutex.
  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  // Plain pointers are enough, since the registry owns the loggers and is never destroyed. The map
  // belongs to one thread and needs no lock.
  thread_local std::unordered_map<std::string, spdlog::logger*, Hash, std::equal_to<>> known;
  if (auto it = known.find(target); it != known.end()) return *it->second;
  auto& logger = registry().get(target);
  known.emplace(target, &logger);
  return logger;
}
void add_sink(spdlog::sink_ptr sink) { registry().add_sink(std::move(sink)); }
void remove_sink(const spdlog::sink_ptr& sink) { registry().remove_sink(sink); }

std::string redact_url(std::string_view url) {
  static constexpr std::string_view kSecretWords[] = {
      "token", "key", "secret", "pass", "auth", "sig", "credential"};
  std::string out;
  out.reserve(url.size());

  // User information between "://" and the host.
  std::size_t authority = url.find("://");
  // Without "://" this stays 0, so the text is copied from its start and only its query is
  // searched.
  std::size_t pos = 0;
  if (authority != std::string_view::npos) {
    authority += 3;
    // The authority ends at the first of these characters, so an "@" in a path or query is not
    // taken for the end of user information.
    std::size_t end = url.find_first_of("/?#", authority);
    std::string_view host_part = url.substr(authority, end == std::string_view::npos
                                                           ? std::string_view::npos
                                                           : end - authority);
    std::size_t at = host_part.rfind('@');
    out.append(url.substr(0, authority));
    if (at != std::string_view::npos) {
      out.append("***@");
      pos = authority + at + 1;
    } else {
      pos = authority;
    }
  }
  std::size_t query = url.find('?', pos);
  if (query == std::string_view::npos) {
    out.append(url.substr(pos));
    return out;
  }
  out.append(url.substr(pos, query + 1 - pos));
  std::size_t fragment = url.find('#', query);
  std::string_view params =
      url.substr(query + 1, fragment == std::string_view::npos ? std::string_view::npos
                                                                : fragment - query - 1);
  bool first = true;
  while (true) {
    auto amp = params.find('&');
    auto param = params.substr(0, amp);
    if (!first) out.push_back('&');
    first = false;
    auto eq = param.find('=');
    std::string key(param.substr(0, eq));
    std::transform(key.begin(), key.end(), key.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    // A word matches anywhere in the lowercased name, so "access_token" and "API_KEY" are hidden,
    // and so is "keyboard".
    bool secret = std::any_of(std::begin(kSecretWords), std::end(kSecretWords),
                              [&](std::string_view w) { return key.find(w) != std::string::npos; });
    if (secret && eq != std::string_view::npos) {
      // The name keeps its original spelling and only the value is replaced: "?a=1&Token=x"
      // becomes "?a=1&Token=***".
      out.append(param.substr(0, eq + 1)).append("***");
    } else {
      out.append(param);
    }
    // The check comes after the append so that the last parameter, which has no "&" behind it, is
    // still written; an empty query passes once and adds nothing.
    if (amp == std::string_view::npos) break;
    params.remove_prefix(amp + 1);
  }
  if (fragment != std::string_view::npos) out.append(url.substr(fragment));
  return out;
}

}  // namespace platform::log

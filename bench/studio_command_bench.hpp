// What the studio command benchmarks share: the commands' harness over the 1000-node document
// with the moments a command's "studio_event" is heard and its records reach the link's client
// stamped, one invocation timed as the page's bridge makes it, the samples' quantiles,
// and a probe that measures how long the studio stays write-held.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/post.hpp>

#include "Quorvinta/commands/studio/testing/harness.hpp"
#include "platform/json/json.hpp"
#include "ratio_reporter.hpp"
#include "studio_edit_mix.hpp"

namespace bench_commands {

namespace sl = shared_lib::studio;
namespace qst = Quorvinta::commands::studio::testing;
using Clock = std::chrono::steady_clock;

inline std::int64_t now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

// The harness on the 1000-node document, keeping no event payloads and no engine messages (each
// push's copy of the document goes once answered, as in the engines); every event and every
// record the link hands over is counted and stamped.
struct Studio {
  std::atomic<std::uint64_t> events{0};
  std::atomic<std::int64_t> event_at{0};
  std::atomic<std::uint64_t> sent{0};
  std::atomic<std::int64_t> sent_at{0};
  std::mutex records_mutex;
  bool keep_records = false;
  std::vector<sl::StateChange> records;  // while keep_records
  std::optional<qst::StudioHarness> harness;

  Studio() {
    qst::HarnessOptions options;
    options.document = bench_studio::make_document();
    options.keep_event_payloads = false;
    options.keep_engine_messages = false;
    options.on_event = [this](std::string_view) {
      event_at.store(now_ns(), std::memory_order_relaxed);
      events.fetch_add(1, std::memory_order_release);
    };
    options.on_sent = [this](const Quorvinta::multiplayer::OutgoingMessage& message) {
      if (const auto* change = std::get_if<sl::StateChange>(&message.value)) {
        std::lock_guard lock(records_mutex);
        if (keep_records) records.push_back(*change);
      }
      sent_at.store(now_ns(), std::memory_order_relaxed);
      sent.fetch_add(1, std::memory_order_release);
    };
    harness.emplace(std::move(options));
  }

  // Waits (at most 10 s) until `n` messages in all reached the link's client.
  bool wait_sent(std::uint64_t n) {
    const auto deadline = Clock::now() + std::chrono::seconds(10);
    while (sent.load(std::memory_order_acquire) < n) {
      if (Clock::now() >= deadline) return false;
      std::this_thread::yield();
    }
    return true;
  }
};

struct Timed {
  platform::shell::Reply reply;
  std::int64_t invoked_at = 0;  // just before the call is handed to the main thread
  std::int64_t answered_at = 0;
};

// Invokes the command as the page's bridge does: dispatched on the shell's main thread, where a
// page's call arrives, and answered to the calling thread, which sleeps meanwhile as the page's
// main loop does.
inline Timed invoke(qst::StudioHarness& h, std::string name, const std::string& body_json) {
  auto body = platform::json::Value::parse(body_json);
  if (!body) return Timed{platform::shell::Reply{false, platform::json::Value("bad body")}, 0, 0};
  struct Answer {
    std::mutex mutex;
    std::condition_variable answered;
    std::optional<platform::shell::Reply> reply;
    std::int64_t at = 0;
  };
  auto answer = std::make_shared<Answer>();
  platform::shell::Shell* shell = &h.shell();
  Timed timed;
  timed.invoked_at = now_ns();
  const bool posted = shell->main_thread().post([shell, name, body = std::move(*body), answer]() mutable {
    platform::shell::Resolver resolver(name, [answer](platform::shell::Reply reply) {
      std::lock_guard lock(answer->mutex);
      answer->at = now_ns();
      answer->reply = std::move(reply);
      answer->answered.notify_one();
    });
    shell->dispatch(platform::shell::Invocation{std::move(name), std::move(body), "main", shell, std::move(resolver)});
  });
  std::unique_lock lock(answer->mutex);
  const bool answered =
      posted && answer->answered.wait_for(lock, std::chrono::seconds(10), [&] { return answer->reply.has_value(); });
  if (!answered) {
    return Timed{platform::shell::Reply{false, platform::json::Value("no answer within 10 s")}, 0, 0};
  }
  timed.reply = std::move(*answer->reply);
  timed.answered_at = answer->at;
  return timed;
}

using bench::quantile;

// Runs `work` on one of the runtime's workers, where the commands run, and answers how long it
// took there (the hand-over to the worker and back is not counted). On this kind of shared host
// the same text took 715 to 2019 us on the sixteen CPUs at one moment, and which CPU is the fast
// one changes within a second: work timed on the bench's own thread against a command run on the
// workers compared two CPUs more than two amounts of work. No worker within 10 s ends the program
// (`work` refers to the caller's frame).
template <class Work>
double seconds_on_runtime(qst::StudioHarness& h, Work&& work) {
  struct Done {
    std::mutex mutex;
    std::condition_variable finished;
    std::optional<double> seconds;
  };
  auto done = std::make_shared<Done>();
  boost::asio::post(h.runtime().executor(), [done, &work] {
    const auto start = Clock::now();
    work();
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    std::lock_guard lock(done->mutex);
    done->seconds = seconds;
    done->finished.notify_one();
  });
  std::unique_lock lock(done->mutex);
  if (!done->finished.wait_for(lock, std::chrono::seconds(10), [&] { return done->seconds.has_value(); })) {
    std::fprintf(stderr, "no runtime worker took the work within 10 s\n");
    std::_Exit(1);
  }
  return *done->seconds;
}

// Races the commands on its own thread: a try_write that is refused, then a try_read that is
// refused too, means a writer holds the studio (or one queued behind a reader got it next); the
// span of such refusals, until either side is granted again, is one write hold. Each granted
// probe is let go at once, and the probe pauses ~200 ns between tries so that it rarely makes a
// command wait. The spans are resolved to a try (well under a microsecond).
class WriteHoldProbe {
 public:
  struct Span {
    std::int64_t from = 0;  // ns, on Clock
    double us = 0;
  };

  explicit WriteHoldProbe(Quorvinta::commands::studio::StudioHandle studio) : studio_(std::move(studio)) {
    thread_ = std::thread([this] { run(); });
  }
  ~WriteHoldProbe() { stop(); }
  // Stops the probe; the spans it saw, in order.
  std::vector<Span> stop() {
    if (thread_.joinable()) {
      stopping_.store(true);
      thread_.join();
    }
    return spans_;
  }

 private:
  void run() {
    std::int64_t held_since = 0;
    while (!stopping_.load(std::memory_order_relaxed)) {
      bool writer = false;
      if (auto w = studio_->try_write()) {
      } else if (auto r = studio_->try_read()) {
      } else {
        writer = true;
      }
      const std::int64_t t = now_ns();
      if (writer && held_since == 0) held_since = t;
      if (!writer && held_since != 0) {
        spans_.push_back(Span{held_since, static_cast<double>(t - held_since) / 1000.0});
        held_since = 0;
      }
      while (now_ns() - t < 200) {
      }
    }
  }

  Quorvinta::commands::studio::StudioHandle studio_;
  std::atomic<bool> stopping_{false};
  std::vector<Span> spans_;
  std::thread thread_;
};

inline std::vector<double> span_lengths(const std::vector<WriteHoldProbe::Span>& spans) {
  std::vector<double> out;
  out.reserve(spans.size());
  for (const auto& span : spans) out.push_back(span.us);
  return out;
}

}  // namespace bench_commands

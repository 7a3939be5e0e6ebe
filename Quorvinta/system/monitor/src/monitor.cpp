/*
 * Samples processor use and connection quality in one endless loop and emits each result to the
 * shell as an event. A single timer sleeps until the earlier of two due times; CPU readings are
 * compared with the last good sample, while network readings are measured afresh by a probe.
 * Failures become skipped events or a "disconnected" payload plus a log line, and the loop carries
 * on. Because the probe is awaited inside the loop, CPU events pause while it runs.
 */
#include "Quorvinta/system/monitor.hpp"

#include "platform/log/log.hpp"
#include "platform/log/outside.hpp"
#include "shared_lib/errors/application.hpp"
#include "shared_lib/errors/report.hpp"
#include "shared_lib/http/http.hpp"

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include <fstream>
#include <sstream>

namespace Quorvinta::system::monitor {

namespace {

constexpr std::chrono::seconds kCpuPeriod{1};
constexpr std::chrono::seconds kNetworkPeriod{10};
// Serves as the attempt, connect and idle limit of a probe alike.
constexpr std::chrono::seconds kProbeTimeout{5};

// A file that can't be opened gives an empty string, which read_cpu then rejects as having no ')'
// or no "cpu" label.
std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace

std::optional<CpuSample> read_cpu(const ProcFiles& files) {
  // /proc/self/stat: "pid (comm) state ..." where comm may hold spaces and parentheses; utime
  // and stime are the 14th and 15th fields, counted after the last ')'.
  const std::string self = read_file(files.self_stat);
  const auto close = self.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream fields(self.substr(close + 1));
  std::string field;
  std::uint64_t utime = 0;
  std::uint64_t stime = 0;
  // Counting starts at 3 because the first word after the ')' is the state, the third field.
  for (int index = 3; fields >> field; ++index) {
    if (index == 14) utime = std::stoull(field);
    if (index == 15) {
      stime = std::stoull(field);
      break;
    }
  }
  std::istringstream stat(read_file(files.stat));
  std::string label;
  if (!(stat >> label) || label != "cpu") return std::nullopt;
  // Sums the numbers of the first line, idle time included. The loop needs no end-of-line check:
  // extraction fails on the next line's label, such as "cpu0".
  std::uint64_t total = 0;
  std::uint64_t value = 0;
  while (stat >> value) total += value;
  return CpuSample{utime + stime, total};
}

float cpu_share(const CpuSample& before, const CpuSample& after) {
  // The values are unsigned, so a backward step would wrap to a huge number, and equal totals
  // would divide by zero. Catch-up ticks that run within one clock tick land here and report 0.
  if (after.total <= before.total || after.process < before.process) return 0.0f;
  return static_cast<float>(100.0 * static_cast<double>(after.process - before.process) /
                            static_cast<double>(after.total - before.total));
}

std::string_view quality_for(std::uint64_t rtt_ms) {
  if (rtt_ms < 80) return "excellent";
  if (rtt_ms < 200) return "good";
  return "poor";
}

boost::asio::awaitable<std::string> probe(const Options& options) {
  constexpr std::string_view kDisconnected = R"({"quality":"disconnected","rtt":null})";
  if (!options.trace_url) co_return std::string(kDisconnected);
  // Taken before the client is created, so the measured time includes its creation and the
  // connection set-up.
  const auto began = options.clock->now();
  shared_lib::http::ClientOptions client_options;
  client_options.extra_ca_file = options.extra_ca_file;
  client_options.attempt_timeout = kProbeTimeout;
  client_options.clock = options.clock;
  auto client = shared_lib::http::HttpClient::create(std::move(client_options));
  std::string failure;
  if (client) {
    shared_lib::http::Request request;
    request.url = *options.trace_url;
    request.headers = {{"User-Agent", "DesktopApp/1.0"}};
    request.max_reply_bytes = 64 * 1024;
    request.connect_timeout = kProbeTimeout;
    request.idle_timeout = kProbeTimeout;
    auto sending = shared_lib::http::send_once(*client, std::move(request), failure);
    auto response = co_await std::move(sending);
    // A 404 or 503 counts as a failed probe even though a reply arrived.
    if (response && (response->status < 400 || response->status > 599)) {
      const auto rtt = std::chrono::duration_cast<std::chrono::milliseconds>(options.clock->now() - began).count();
      // The literal ".0" makes rtt a JSON number with a fraction: 85 ms gives
      // {"quality":"good","rtt":85.0}.
      co_return fmt::format(R"({{"quality":"{}","rtt":{}.0}})", quality_for(static_cast<std::uint64_t>(rtt)), rtt);
    }
    if (response) failure = fmt::format("status {}", response->status);
  }
  // The page sees "disconnected". The failure's text is the network's or the trace server's.
  auto& network_log = platform::log::get("Quorvinta::system::network");
  if (!client)
    shared_lib::errors::log_error(network_log, spdlog::level::err, "failed round trip",
                                  "Failed to measure round trip time", client.error());
  else
    platform::log::limited().log(network_log, spdlog::level::err, "failed round trip",
                                 "Failed to measure round trip time: {}", platform::log::peer_text(failure));
  co_return std::string(kDisconnected);
}

boost::asio::awaitable<void> run(platform::shell::Shell& shell, Options options) {
  auto executor = co_await boost::asio::this_coro::executor;
  auto& cpu_log = platform::log::get("Quorvinta::system::monitor");
  auto& network_log = platform::log::get("Quorvinta::system::network");
  // The baseline for the first share. If this read fails, the first good sample only becomes the
  // baseline and nothing is emitted for it.
  auto previous = read_cpu(options.proc);
  auto next_cpu = std::chrono::steady_clock::now();
  auto next_network = next_cpu;
  boost::asio::steady_timer timer(executor);
  for (;;) {
    const auto due = std::min(next_cpu, next_network);
    timer.expires_at(due);
    boost::system::error_code ec;
    co_await timer.async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ec));
    if (ec) co_return;
    const auto now = std::chrono::steady_clock::now();
    if (next_cpu <= now) {
      // Advances from the due time, not from now, so the schedule doesn't drift. After a probe
      // lasting from 0 to 3.5 s, the ticks for 1, 2 and 3 run at once and the next waits for 4.
      next_cpu += kCpuPeriod;
      auto sample = read_cpu(options.proc);
      if (sample && previous) {
        auto sent = shell.emit("cpu_usage", fmt::format(R"({{"total":{}}})", cpu_share(*previous, *sample)));
        if (!sent) cpu_log.debug("Failed to emit cpu_usage: {}", sent.error().message());
      }
      // A failed read keeps the older sample, so the next share covers the longer span.
      if (sample) previous = sample;
    }
    if (next_network <= now) {
      next_network += kNetworkPeriod;
      // probe holds options by reference; they live in this coroutine's frame, which outlasts the
      // await.
      auto probing = probe(options);
      auto payload = co_await std::move(probing);
      auto sent_network = shell.emit("network_strength", std::move(payload));
      if (!sent_network) network_log.error("Failed to emit network_strength: {}", sent_network.error().message());
    }
  }
}

}  // namespace Quorvinta::system::monitor

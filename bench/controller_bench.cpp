// One "studio_event" of the 1000-node document broadcast to 32 controllers (the connection cap)
// over 127.0.0.1: from the emit to the last byte read by the last client.
// - ours: the controller server on a display-less shell, the event emitted through the shell;
// - the peer, in the same run: the same payload wrapped once into the same message text, written
//   by 32 plain Beast websocket sessions on a runtime of the same size.
// The same 32 Beast clients read both. A counting operator new gives the allocations of one
// event, from the emit to the last read, and their bytes in units of the message text: a server
// that writes the text once per event stays near the peer's figure, one that writes it per
// client is some 32 texts above it. Prints the ratio and the counts at the end.
// And a "studio_event" while no controller is connected, against the same emit on a shell with no
// controller server, in turns: the server adds nothing measurable to the event itself.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include "Quorvinta/commands/controller/server.hpp"
#include "Quorvinta/records/controller.hpp"
#include "platform/json/json.hpp"
#include "platform/log/log.hpp"
#include "platform/runtime/runtime.hpp"
#include "platform/shell/shell.hpp"
#include "platform/shell/testing/test_context.hpp"
#include "shared_lib/studio/studio_event.hpp"
#include "ratio_reporter.hpp"
#include "studio_edit_mix.hpp"

// ---- counted allocations ----

namespace {
std::atomic<long> g_allocations{0};
std::atomic<long> g_allocated_bytes{0};
}  // namespace

// Out of line, so the compiler does not pair an inlined free with an inlined new.
__attribute__((noinline)) void* operator new(std::size_t size) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  g_allocated_bytes.fetch_add(static_cast<long>(size), std::memory_order_relaxed);
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
__attribute__((noinline)) void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  g_allocated_bytes.fetch_add(static_cast<long>(size), std::memory_order_relaxed);
  return std::malloc(size == 0 ? 1 : size);
}
__attribute__((noinline)) void operator delete(void* p) noexcept { std::free(p); }
__attribute__((noinline)) void operator delete(void* p, std::size_t) noexcept { std::free(p); }
__attribute__((noinline)) void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }

namespace bench {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace ctl = Quorvinta::commands::controller;
namespace rec = Quorvinta::records;
namespace pj = platform::json;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kClients = 32;

const std::string& payload() {
  static const std::string text = shared_lib::studio::studio_state_message_text(bench_studio::make_document());
  return text;
}

// The message every controller receives for the event: the program's text as written, in the
// controllers' envelope.
std::string message_text(const std::string& event_payload) {
  return R"({"type_":"studio_event","data":)" + event_payload + "}";
}

const std::string& expected_text() {
  static const std::string text = message_text(payload());
  return text;
}

// What one event cost: its time and the allocations from the emit to the last read.
struct EventCost {
  double seconds = 0;
  long allocations = 0;
  long bytes = 0;
  bool complete = false;  // every client read the expected text
};

// 32 Beast clients on an io_context of their own; each reads one message per event into a
// buffer that keeps its capacity, so the reads allocate next to nothing.
class Readers {
 public:
  // `closing_handshake`: the server reads, so the clients end with a close frame and its answer
  // (the controller server logs an error for a connection dropped without one); otherwise their
  // sockets are just closed.
  explicit Readers(bool closing_handshake) : closing_handshake_(closing_handshake) {
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
  }
  ~Readers() {
    for (auto& c : clients_) {
      // No read is pending: the close runs on this thread.
      boost::system::error_code ignored;
      if (closing_handshake_)
        c->ws.close(websocket::close_code::normal, ignored);
      else
        beast::get_lowest_layer(c->ws).close(ignored);
    }
    work_.reset();
    io_.stop();
    for (auto& t : threads_) t.join();
  }

  bool connect(std::uint16_t port) {
    for (std::size_t i = 0; i < kClients; ++i) {
      auto c = std::make_unique<Conn>(io_);
      boost::system::error_code ec;
      c->ws.next_layer().connect({asio::ip::make_address_v4("127.0.0.1"), port}, ec);
      if (!ec) c->ws.handshake("127.0.0.1", "/", ec);
      if (ec) {
        std::fprintf(stderr, "client %zu: %s\n", i, ec.message().c_str());
        return false;
      }
      c->ws.read_message_max(std::size_t{64} << 20);
      c->buffer.reserve(2 * expected_text().size() + 4096);
      clients_.push_back(std::move(c));
    }
    return true;
  }

  // Arms a read on every client, then calls `emit`; returns when the last client read its text.
  template <class Emit>
  EventCost event(Emit&& emit) {
    {
      std::lock_guard lock(mu_);
      remaining_ = kClients;
      failed_ = false;
    }
    for (auto& c : clients_) {
      c->buffer.clear();
      Conn* conn = c.get();
      c->ws.async_read(c->buffer, [this, conn](boost::system::error_code ec, std::size_t) {
        const bool right = !ec && conn->buffer.size() == expected_text().size();
        bool last = false;
        {
          std::lock_guard lock(mu_);
          if (!right) failed_ = true;
          last = --remaining_ == 0;
          if (last) end_ = Clock::now();
        }
        if (last) cv_.notify_one();
      });
    }
    const long allocations = g_allocations.load();
    const long bytes = g_allocated_bytes.load();
    const auto begin = Clock::now();
    emit();
    std::unique_lock lock(mu_);
    const bool done = cv_.wait_for(lock, std::chrono::seconds(30), [&] { return remaining_ == 0; });
    EventCost cost;
    cost.allocations = g_allocations.load() - allocations;
    cost.bytes = g_allocated_bytes.load() - bytes;
    cost.seconds = std::chrono::duration<double>(end_ - begin).count();
    cost.complete = done && !failed_;
    if (done && !failed_) {
      // The text itself, once, on the first client: the same bytes as the peer's.
      const auto& first = clients_.front()->buffer;
      cost.complete = beast::buffers_to_string(first.data()) == expected_text();
    }
    return cost;
  }

 private:
  struct Conn {
    explicit Conn(asio::io_context& io) : ws(io) {}
    websocket::stream<tcp::socket> ws;
    beast::flat_buffer buffer;
  };
  const bool closing_handshake_;
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_ = asio::make_work_guard(io_);
  std::vector<std::thread> threads_;
  std::vector<std::unique_ptr<Conn>> clients_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::size_t remaining_ = 0;
  bool failed_ = false;
  Clock::time_point end_;
};

void report(benchmark::State& state, const std::vector<EventCost>& costs) {
  double allocations = 0, bytes = 0;
  for (const auto& c : costs) {
    allocations += static_cast<double>(c.allocations);
    bytes += static_cast<double>(c.bytes);
  }
  const double n = costs.empty() ? 1 : static_cast<double>(costs.size());
  state.counters["allocs/event"] = allocations / n;
  state.counters["texts_allocated/event"] = bytes / n / static_cast<double>(expected_text().size());
  state.counters["text_KiB"] = static_cast<double>(expected_text().size()) / 1024.0;
}

// ---- ours ----

// Times each event `emit` sends until every reader has it, after one checked warm-up event;
// `who` names the readers in the error that ends a run.
template <class Emit>
void time_events(benchmark::State& state, Readers& readers, Emit emit, const std::string& who) {
  const std::string incomplete = "a " + who + " did not read the expected text";
  if (!readers.event(emit).complete) {
    state.SkipWithError(incomplete.c_str());
    return;
  }
  std::vector<EventCost> costs;
  for (auto _ : state) {
    auto cost = readers.event(emit);
    if (!cost.complete) {
      state.SkipWithError(incomplete.c_str());
      break;
    }
    state.SetIterationTime(cost.seconds);
    costs.push_back(cost);
  }
  report(state, costs);
}

void BM_ControllerBroadcast(benchmark::State& state) {
  platform::log::set_filter("warn");
  platform::shell::testing::RunningShell running;
  ctl::ControllerOptions options;
  options.endpoint.port(0);
  ctl::ActionHandler handler = [](rec::ControllerRequest request) -> asio::awaitable<rec::ControllerResponse> {
    co_return rec::ControllerResponse{"success", request.action, std::nullopt};
  };
  auto started = ctl::start_server(running.shell(), std::move(handler), {}, options);
  if (!started) {
    state.SkipWithError(started.error().c_str());
    return;
  }
  auto server = *started;
  Readers readers(true);
  if (!readers.connect(server->port())) {
    state.SkipWithError("a controller did not connect");
    return;
  }
  for (int waited = 0; server->registered() < kClients && waited < 1000; ++waited)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  if (server->registered() < kClients) {
    state.SkipWithError("the controllers were not registered");
    return;
  }
  time_events(state, readers, [&] { (void)running.shell().emit("studio_event", payload()); }, "controller");
}

// ---- the peer: plain Beast sessions ----

class PlainBroadcaster {
 public:
  PlainBroadcaster() : acceptor_(rt_.executor(), {asio::ip::make_address_v4("127.0.0.1"), 0}) { rt_.start(); }
  ~PlainBroadcaster() {
    sessions_.clear();
    rt_.stop();
  }
  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }

  // Accepts the clients' connections and upgrades, as `connect` makes them.
  template <class Connect>
  bool accept_all(Connect&& connect) {
    std::thread accepting([this] {
      for (std::size_t i = 0; i < kClients; ++i) {
        auto strand = asio::make_strand(rt_.executor());
        tcp::socket socket(strand);
        boost::system::error_code ec;
        acceptor_.accept(socket, ec);
        if (ec) return;
        auto session = std::make_unique<Session>(std::move(socket), strand);
        session->ws.accept(ec);
        if (ec) return;
        session->ws.text(true);
        sessions_.push_back(std::move(session));
      }
    });
    const bool connected = connect();
    accepting.join();
    return connected && sessions_.size() == kClients;
  }

  // As an emit: the payload handed over shared, read and written once on the runtime, and the
  // text written by every session on its own strand.
  void emit(const std::string& event_payload) {
    auto shared = std::make_shared<const std::string>(event_payload);
    asio::post(rt_.executor(), [this, shared] {
      auto text = std::make_shared<const std::string>(message_text(*shared));
      for (auto& s : sessions_) {
        Session* session = s.get();
        asio::post(session->strand, [session, text] {
          session->ws.async_write(asio::buffer(*text), [text](boost::system::error_code, std::size_t) {});
        });
      }
    });
  }

 private:
  struct Session {
    Session(tcp::socket socket, asio::strand<asio::io_context::executor_type> s)
        : ws(std::move(socket)), strand(s) {}
    websocket::stream<tcp::socket> ws;
    asio::strand<asio::io_context::executor_type> strand;
  };
  platform::runtime::Runtime rt_;
  tcp::acceptor acceptor_;
  std::vector<std::unique_ptr<Session>> sessions_;
};

void BM_PlainBeastBroadcast(benchmark::State& state) {
  PlainBroadcaster peer;
  Readers readers(false);
  if (!peer.accept_all([&] { return readers.connect(peer.port()); })) {
    state.SkipWithError("a client did not connect");
    return;
  }
  time_events(state, readers, [&] { peer.emit(payload()); }, "client");
}

// ---- no controller connected ----

// One emit of the document's "studio_event" on a display-less shell with the controller server
// listening and no controller connected, and on a second shell with no server at all, in turns
// (which goes first alternates), each emit timed alone. Each emit copies the document's text, as a
// caller holding it does; that and the emit's own work (the payload handed over, the listeners
// looked up) are the same on both, the server's share is its listener. The
// figure is the median of the first over the median of the second, so a stall of the shared
// machine during a few emits moves neither; the spread of that ratio over ten consecutive
// stretches of the run is kept beside it.
std::shared_ptr<ctl::ControllerServer> idle_server(platform::shell::Shell& shell, benchmark::State& state) {
  ctl::ControllerOptions options;
  options.endpoint.port(0);
  ctl::ActionHandler handler = [](rec::ControllerRequest request) -> asio::awaitable<rec::ControllerResponse> {
    co_return rec::ControllerResponse{"success", request.action, std::nullopt};
  };
  auto started = ctl::start_server(shell, std::move(handler), {}, options);
  if (!started) {
    state.SkipWithError(started.error().c_str());
    return nullptr;
  }
  return *started;
}

double median_of(std::vector<double> v) {
  if (v.empty()) return 0;
  std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(v.size() / 2), v.end());
  return v[v.size() / 2];
}

void BM_StudioEventUnheardInTurns(benchmark::State& state) {
  platform::log::set_filter("warn");
  platform::shell::testing::RunningShell served;
  platform::shell::testing::RunningShell bare;
  auto server = idle_server(served.shell(), state);
  if (!server) return;
  std::vector<double> with_server, without;
  auto emit = [](platform::shell::Shell& shell, std::vector<double>& into) {
    const auto begin = Clock::now();
    benchmark::DoNotOptimize(shell.emit("studio_event", payload()));
    into.push_back(std::chrono::duration<double>(Clock::now() - begin).count());
  };
  bool served_first = true;
  for (auto _ : state) {
    if (served_first) {
      emit(served.shell(), with_server);
      emit(bare.shell(), without);
    } else {
      emit(bare.shell(), without);
      emit(served.shell(), with_server);
    }
    served_first = !served_first;
    state.SetIterationTime(with_server.back() + without.back());
  }
  if (server->connections() != 0) state.SkipWithError("a controller connected");
  const double ours = median_of(with_server), peer = median_of(without);
  state.counters["with_server_median_us"] = ours * 1e6;
  state.counters["without_median_us"] = peer * 1e6;
  state.counters["ratio"] = peer > 0 ? ours / peer : 0;
  // The same ratio over ten consecutive stretches: its spread within this run.
  constexpr std::size_t kStretches = 10;
  const std::size_t per = with_server.size() / kStretches;
  double low = 0, high = 0;
  for (std::size_t k = 0; per > 0 && k < kStretches; ++k) {
    const auto from = static_cast<std::ptrdiff_t>(k * per), to = static_cast<std::ptrdiff_t>((k + 1) * per);
    const double r = median_of({with_server.begin() + from, with_server.begin() + to}) /
                     median_of({without.begin() + from, without.begin() + to});
    low = k == 0 ? r : std::min(low, r);
    high = k == 0 ? r : std::max(high, r);
  }
  state.counters["ratio_low"] = low;
  state.counters["ratio_high"] = high;
}

BENCHMARK(BM_StudioEventUnheardInTurns)->Unit(benchmark::kMicrosecond)->UseManualTime()->MinTime(2.0);
BENCHMARK(BM_ControllerBroadcast)->Unit(benchmark::kMillisecond)->UseManualTime()->MinTime(2.0);
BENCHMARK(BM_PlainBeastBroadcast)->Unit(benchmark::kMillisecond)->UseManualTime()->MinTime(2.0);

}  // namespace bench

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  std::printf("studio_event payload: %zu bytes; message text: %zu bytes; %zu clients\n", bench::payload().size(),
              bench::expected_text().size(), bench::kClients);
  bench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  auto find = [&](const char* prefix) -> std::optional<double> {
    for (const auto& [name, time] : reporter.times)
      if (name.rfind(prefix, 0) == 0) return time;
    return std::nullopt;
  };
  if (auto ours = find("BM_ControllerBroadcast"), peer = find("BM_PlainBeastBroadcast"); ours && peer)
    std::printf("controller broadcast / plain Beast broadcast = %.3f (goal <= 1.25)\n", *ours / *peer);
  // The emit with the server idle against the emit with no server, medians of emits in turns.
  reporter.print_counter("studio_event without controllers / without the server, medians in turns",
                         "BM_StudioEventUnheardInTurns/min_time:2.000/manual_time", "ratio", "<= 1.05");
  std::printf("allocs/event and texts_allocated/event (bytes allocated per event over the text's size) above: "
              "the peer writes the text once per event\n");
  benchmark::Shutdown();
  return 0;
}

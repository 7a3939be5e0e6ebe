// The service connection's hot paths beside their bare baselines, in the same run:
// - 10 000 acknowledged 1 KiB messages through a connected WsClient to the loopback test
//   service, against a bare Beast client writing the same envelopes and reading the acks;
// - the drain of a 5 000-edit backlog (512-byte bodies) queued while the service was down, to a
//   service that reads at 1 MiB/s, as behind a capped uplink: from its restart to the last
//   acknowledgement;
// - reading a received SFU offer with a 6 KB SDP through its envelope, against
//   nlohmann::json::parse of the same text.
// Prints the ratios at the end.
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include <benchmark/benchmark.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <nlohmann/json.hpp>
#include <openssl/ssl.h>

#include "platform/runtime/runtime.hpp"
#include "shared_lib/ws/client.hpp"
#include "shared_lib/ws/sfu.hpp"
#include "shared_lib/ws/testing/test_service.hpp"
#include "ratio_reporter.hpp"

namespace bench {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
namespace ws = shared_lib::ws;
using ws::testing::TestService;

// Drives batches of messages through a client and turns its asynchronous acknowledgements into
// something the benchmark thread can block on. A Link owns the service, the runtime and the
// client; the client's handler counts into a shared Acks, and a benchmark notes the count, sends a
// batch and waits until the count has grown by its size. The bare client talks to the same service
// as BM_WsClient, but runs its own io_context on the benchmark thread. main looks the recorded
// times up by name prefix and divides them.
constexpr int kMessages = 10000;

struct Blob {
  std::string data;
};
// Has to stay in Blob's namespace: argument-dependent lookup finds it there through
// type_tag<Blob>.
constexpr auto json_description(platform::json::type_tag<Blob>) {
  using namespace platform::json::describe;
  return record<Blob>("Blob", field("data", &Blob::data));
}

// Counts acknowledgements; the benchmark thread waits for a number of them. Only the one that
// reaches the awaited number wakes it: a wake-up per acknowledgement would cost the client's
// worker a system call per message that the bare client does not pay.
struct Acks {
  std::mutex mu;
  std::condition_variable cv;
  long count = 0;
  long awaited = 0;
  void add() {
    bool reached = false;
    {
      std::lock_guard lk(mu);
      // Equality makes one add per target notify: with 10000 awaited, the 10000th add wakes the
      // waiter and the 10001st does not. A target already passed needs no wake-up, as wait_for
      // checks the count first.
      reached = ++count == awaited;
    }
    if (reached) cv.notify_one();
  }
  long current() {
    std::lock_guard lk(mu);
    return count;
  }
  void wait_for(long n) {
    std::unique_lock lk(mu);
    // Set under the mutex that add takes, so either the count is already at n and the wait returns
    // at once, or a later add sees the new target. There is one target, hence one waiter at a
    // time.
    awaited = n;
    cv.wait(lk, [&] { return count >= n; });
  }
};

class CountingHandler final : public ws::WsHandler<Blob> {
 public:
  explicit CountingHandler(std::shared_ptr<Acks> acks) : acks_(std::move(acks)) {}
  asio::awaitable<void> on_client_id(std::string) override { co_return; }
  asio::awaitable<void> on_connected() override { co_return; }
  asio::awaitable<void> on_message(ws::Message<Blob>) override { co_return; }
  // Both arguments are ignored: an acknowledgement counts whatever its flag says.
  asio::awaitable<void> on_ack(std::string, bool) override {
    acks_->add();
    co_return;
  }

 private:
  std::shared_ptr<Acks> acks_;
};

// One service, one connected client and one bare connection for the whole run.
struct Link {
  explicit Link(std::size_t read_rate = 0) {
    service.set_read_rate(read_rate);
    rt.start();
    auto http = shared_lib::http::HttpClient::create({.extra_ca_file = service.ca_file()});
    ws::WsClientOptions options{
        .endpoint = service.endpoint(),
        .http = *http,
        .auth_token = [] { return shared_lib::Result<std::string>(std::string("auth")); },
        .client_id_private_key = "key",
        .studio_id = "bench"};
    ws::WsConfig config = ws::sfu_config(service.endpoint());
    // Reconnects at once after an outage: the drain, not the back-off, is measured.
    config.reconnect_base = 1;
    config.reconnect_max = 2;
    client.emplace(ws::WsClient<Blob, Blob>::create(rt.executor(), config,
                                                     std::make_unique<CountingHandler>(acks), options));
    // Returns only once connected, so the handshake stays out of the timings; without a connection
    // the whole run aborts.
    if (!TestService::wait_until([&] { return client->status() == ws::WsStatus::Connected; }))
      std::abort();
  }
  // The client runs on rt's executor, so it is cancelled, given time to disconnect and destroyed
  // while the workers still run; only then does the runtime stop.
  ~Link() {
    client->cancel();
    TestService::wait_until([&] { return client->status() == ws::WsStatus::Disconnected; });
    client.reset();
    rt.stop();
  }
  // Members are destroyed in reverse order, so the service outlives the runtime and the client.
  // The client is optional because it can only be created in the constructor's body, after rt has
  // started.
  TestService service;
  platform::runtime::Runtime rt{platform::runtime::Runtime::Options{.workers = 2, .name = "ws-bench"}};
  std::shared_ptr<Acks> acks = std::make_shared<Acks>();
  std::optional<ws::WsClient<Blob, Blob>> client;
};

// Built on the first call and kept until exit, so repeated calls of a benchmark function reuse one
// connection.
Link& link() {
  static Link l;
  return l;
}

const std::string& payload() {
  static const std::string p(1024, 'q');
  return p;
}

void BM_WsClient(benchmark::State& state) {
  auto& l = link();
  long round = 0;
  for (auto _ : state) {
    // Read before sending, since acknowledgements may arrive while the loop still sends. The count
    // is never reset: from a base of 20000 the round waits for 30000.
    const long base = l.acks->current();
    for (int i = 0; i < kMessages; ++i)
      l.client->send(ws::Message<Blob>{"m" + std::to_string(round) + "-" + std::to_string(i), Blob{payload()}});
    l.acks->wait_for(base + kMessages);
    ++round;
  }
  state.SetItemsProcessed(state.iterations() * kMessages);
}

constexpr int kBacklog = 5000;
// 1 << 20 is 1 048 576 bytes. The backlog's bodies alone are 5000 * 512 = 2 560 000 bytes, so a
// drain takes at least about 2.4 s.
constexpr std::size_t kCappedRate = 1 << 20;

void BM_DrainBacklog(benchmark::State& state) {
  // A Link of its own keeps the read cap and the outages away from the connection the other
  // benchmarks share.
  static Link capped(kCappedRate);
  const std::string body(512, 'e');
  long round = 0;
  for (auto _ : state) {
    state.PauseTiming();
    capped.service.kill();
    // Edits sent before the client notices the outage would not be queued as a backlog, so the
    // loop waits for the status to change.
    if (!TestService::wait_until([&] { return capped.client->status() != ws::WsStatus::Connected; })) {
      state.SkipWithError("the client did not notice the outage");
      break;
    }
    const long base = capped.acks->current();
    for (int i = 0; i < kBacklog; ++i)
      capped.client->send(ws::Message<Blob>{"e" + std::to_string(round) + "-" + std::to_string(i), Blob{body}});
    // Resumed before the restart, so the time includes reconnecting but not the queueing above.
    state.ResumeTiming();
    capped.service.restart();
    capped.acks->wait_for(base + kBacklog);
    ++round;
  }
  state.SetItemsProcessed(state.iterations() * kBacklog);
}

// The same exchange with nothing but Beast: one writer and one reader on one connection.
void BM_BareBeast(benchmark::State& state) {
  auto& l = link();
  asio::io_context io;
  asio::ssl::context tls(asio::ssl::context::tls_client);
  tls.load_verify_file(l.service.ca_file());
  tls.set_verify_mode(asio::ssl::verify_peer);
  websocket::stream<asio::ssl::stream<beast::tcp_stream>> stream(io, tls);
  asio::ip::tcp::resolver resolver(io);
  beast::get_lowest_layer(stream).connect(resolver.resolve("127.0.0.1", std::to_string(l.service.port())));
  stream.next_layer().set_verify_callback(asio::ssl::host_name_verification("127.0.0.1"));
  stream.next_layer().handshake(asio::ssl::stream_base::client);
  stream.handshake("127.0.0.1:" + std::to_string(l.service.port()), "/ws/sfu/bench?token=tok-1");
  stream.text(true);
  long round = 0;
  for (auto _ : state) {
    // The coroutine uses the lambda's captures after each suspension, so the lambda is a named
    // object that lives until io.run() returns.
    auto writer = [&]() -> asio::awaitable<void> {
      for (int i = 0; i < kMessages; ++i) {
        ws::Outgoing<Blob> envelope{ws::Message<Blob>{"b" + std::to_string(round) + "-" + std::to_string(i), Blob{payload()}}};
        // Stays in the coroutine's frame until the write completes; the buffer passed to
        // async_write only points at it.
        const std::string text = ws::serialize(envelope);
        co_await stream.async_write(asio::buffer(text), asio::use_awaitable);
      }
    };
    auto reader = [&]() -> asio::awaitable<void> {
      beast::flat_buffer buffer;
      for (int got = 0; got < kMessages;) {
        // async_read appends to the buffer, so the previous frame has to be dropped first.
        buffer.clear();
        co_await stream.async_read(buffer, asio::use_awaitable);
        auto read = ws::deserialize_incoming<Blob>(beast::buffers_to_string(buffer.data()));
        // Frames that are not acknowledgements, or cannot be read, do not count towards the total.
        if (read && std::holds_alternative<ws::IncomingAck>(read->value)) ++got;
      }
    };
    auto wrote = asio::co_spawn(io, writer(), asio::use_future);
    auto read = asio::co_spawn(io, reader(), asio::use_future);
    // A run() that ran out of work leaves the context stopped; without the restart, the second
    // iteration's run() would return at once.
    io.restart();
    io.run();
    // Rethrows what the coroutine threw, so a failed exchange is not timed as a success.
    wrote.get();
    read.get();
    ++round;
  }
  state.SetItemsProcessed(state.iterations() * kMessages);
  boost::system::error_code ignored;
  stream.close(websocket::close_code::normal, ignored);
}

std::string offer_text() {
  std::string sdp = "v=0\r\no=- 4611731400430051336 2 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\n";
  // The length is checked before each line, so the SDP ends less than one line past 6000 bytes.
  for (int i = 0; sdp.size() < 6000; ++i)
    sdp += "a=candidate:" + std::to_string(1000 + i) + " 1 udp 2122260223 192.168.1." + std::to_string(i % 250) +
           " " + std::to_string(50000 + i) + " typ host generation 0 network-id 1\r\n";
  nlohmann::json body = {{"type", "offer"},
                         {"data", {{"jsep", {{"type", "offer"}, {"sdp", sdp}}}, {"peerConnectionId", "pc-1"}}}};
  nlohmann::json envelope = {{"kind", "msg"}, {"id", "sfu-1"}, {"body", body}};
  // Each CR LF of the SDP is dumped as four escaped characters, so reading the text includes
  // unescaping it.
  return envelope.dump();
}

const std::string& offer() {
  static const std::string text = offer_text();
  return text;
}

void BM_OurOfferRead(benchmark::State& state) {
  for (auto _ : state) {
    auto read = ws::deserialize_incoming<ws::sfu::IncomingSFUMessage>(offer());
    if (!read) state.SkipWithError("offer not read");
    benchmark::DoNotOptimize(read);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * offer().size()));
}

void BM_TheirParse(benchmark::State& state) {
  for (auto _ : state) {
    auto parsed = nlohmann::json::parse(offer());
    benchmark::DoNotOptimize(parsed);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * offer().size()));
}

// Real time, because the client works on the runtime's threads, which the benchmark thread's CPU
// time would miss.
BENCHMARK(BM_WsClient)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_BareBeast)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
// A fixed count, as one drain takes seconds.
BENCHMARK(BM_DrainBacklog)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_OurOfferRead);
BENCHMARK(BM_TheirParse);

}  // namespace bench

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  std::printf("offer envelope: %zu bytes\n", bench::offer().size());
  bench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  auto& t = reporter.times;
  // Matches by prefix because the library appends settings such as "/real_time" to the names.
  // Gives nullopt when a filter left the benchmark out, and its line is then not printed.
  auto find = [&](const char* prefix) -> std::optional<double> {
    for (const auto& [name, time] : t)
      if (name.rfind(prefix, 0) == 0) return time;
    return std::nullopt;
  };
  // Both send the same number of messages, so throughput is the inverse of time: 100 ms bare
  // against 125 ms ours gives 0.8.
  if (auto ours = find("BM_WsClient"), bare = find("BM_BareBeast"); ours && bare)
    std::printf("WsClient throughput / bare Beast = %.3f (goal >= 0.80)\n", *bare / *ours);
  if (auto drain = find("BM_DrainBacklog"))
    std::printf("%d-edit backlog drained at 1 MiB/s in %.0f ms\n", bench::kBacklog, *drain);
  if (auto ours = find("BM_OurOfferRead"), theirs = find("BM_TheirParse"); ours && theirs)
    std::printf("offer read / nlohmann parse = %.3f (goal <= 0.50)\n", *ours / *theirs);
  benchmark::Shutdown();
  return 0;
}

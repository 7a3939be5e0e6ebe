// The filtering proxy of other clients' pages, spoken to as a web engine does: CONNECT tunnels
// and absolute-form requests. Two canaries on loopback addresses stand for the host's network;
// a rule that accepts 127.0.0.2 alone stands for "public" where the proxy must forward.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/write.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <stop_token>
#include <thread>

#include "canary.hpp"
#include "platform/runtime/testing/wait.hpp"
#include "shared_lib/browser/public_proxy.hpp"

namespace shared_lib::browser {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using platform::runtime::testing::wait_until;
using testing::Canary;

// Sends `request` to the proxy, then `tunnelled` once the proxy has answered a CONNECT, and
// reads until the proxy or the server closes (10 s at most for each read).
std::string ask(const PublicProxy& proxy, const std::string& request, const std::string& tunnelled = {}) {
  asio::io_context io;
  tcp::socket socket(io);
  socket.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), proxy.port()));
  timeval limit{10, 0};
  setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  asio::write(socket, asio::buffer(request));
  std::string received;
  boost::system::error_code ec;
  if (!tunnelled.empty()) {
    const std::size_t n = asio::read_until(socket, asio::dynamic_buffer(received), "\r\n\r\n", ec);
    if (ec || received.compare(0, 12, "HTTP/1.1 200") != 0) return received;
    received.erase(0, n);
    asio::write(socket, asio::buffer(tunnelled));
  }
  asio::read(socket, asio::dynamic_buffer(received), ec);
  return received;
}

std::string status_of(const std::string& reply) { return reply.substr(0, reply.find("\r\n")); }

bool only_second_loopback(const asio::ip::address& address) {
  return address == asio::ip::make_address("127.0.0.2");
}

TEST(PublicProxy, EveryConnectionToANonPublicAddressIsRefused) {
  Canary first("127.0.0.1");
  Canary second("127.0.0.2");
  auto proxy = PublicProxy::start();
  ASSERT_TRUE(proxy);
  const std::string a = std::to_string(first.port());
  const std::string b = std::to_string(second.port());
  struct Case {
    std::string request;
    const char* what;
  };
  const Case cases[] = {
      {"GET http://127.0.0.1:" + a + "/page HTTP/1.1\r\nHost: 127.0.0.1:" + a + "\r\n\r\n", "loopback"},
      {"GET http://127.0.0.2:" + b + "/page HTTP/1.1\r\nHost: 127.0.0.2:" + b + "\r\n\r\n", "another loopback"},
      {"GET http://localhost:" + a + "/page HTTP/1.1\r\nHost: localhost:" + a + "\r\n\r\n", "a name of loopback"},
      {"GET http://[::ffff:127.0.0.1]:" + a + "/page HTTP/1.1\r\nHost: x\r\n\r\n", "v4-mapped loopback"},
      {"CONNECT 127.0.0.1:" + a + " HTTP/1.1\r\nHost: 127.0.0.1:" + a + "\r\n\r\n", "tunnel to loopback"},
      {"CONNECT localhost:" + a + " HTTP/1.1\r\nHost: localhost:" + a + "\r\n\r\n", "tunnel to a name"},
      {"GET http://127.0.0.1:" + a + "/socket HTTP/1.1\r\nHost: 127.0.0.1:" + a +
           "\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n\r\n",
       "websocket"},
  };
  for (const auto& c : cases) EXPECT_EQ(status_of(ask(*proxy, c.request)), "HTTP/1.1 403 Forbidden") << c.what;
  EXPECT_EQ(proxy->refused(), std::size(cases));
  EXPECT_EQ(first.connections(), 0u);
  EXPECT_EQ(second.connections(), 0u);
  // Not a proxy request at all.
  EXPECT_EQ(status_of(ask(*proxy, "GET /page HTTP/1.1\r\nHost: x\r\n\r\n")), "HTTP/1.1 400 Bad Request");
}

// Under a rule that accepts 127.0.0.2 only, requests there are forwarded in origin form with
// a close after the reply, tunnels carry bytes both ways, and a name is checked on what it
// resolves to.
TEST(PublicProxy, AllowedAddressesAreReachedByRequestsAndTunnels) {
  Canary first("127.0.0.1");
  Canary second("127.0.0.2");
  auto proxy = PublicProxy::start(only_second_loopback);
  ASSERT_TRUE(proxy);
  const std::string b = second.authority();

  const std::string forwarded = ask(
      *proxy, "GET http://" + b + "/page?x=1 HTTP/1.1\r\nHost: " + b + "\r\nProxy-Connection: keep-alive\r\n\r\n");
  EXPECT_EQ(status_of(forwarded), "HTTP/1.1 200 OK");
  EXPECT_TRUE(forwarded.ends_with("canary /page?x=1")) << forwarded;
  const std::string tunnelled =
      ask(*proxy, "CONNECT " + b + " HTTP/1.1\r\nHost: " + b + "\r\n\r\n", "GET /inside HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_TRUE(tunnelled.ends_with("canary /inside")) << tunnelled;
  const auto requests = second.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_NE(requests[0].find("\r\nConnection: close\r\n"), std::string::npos) << requests[0];
  EXPECT_EQ(requests[0].find("Proxy-Connection"), std::string::npos) << requests[0];

  const std::string port = std::to_string(first.port());
  EXPECT_EQ(status_of(ask(*proxy, "GET http://localhost:" + port + "/ HTTP/1.1\r\nHost: localhost\r\n\r\n")),
            "HTTP/1.1 403 Forbidden");
  EXPECT_EQ(first.connections(), 0u);
}

// ---- Deadlines and the cap ---------------------------------------------------------------

using namespace std::chrono_literals;

PublicProxy::Limits short_limits() {
  PublicProxy::Limits limits;
  limits.head = 300ms;
  limits.connect = 300ms;
  limits.idle = 300ms;
  return limits;  // the cap as it is
}

// The limit tests' names: "stuck.test" is looked up until released (30 s at the most) and is
// not found; "canary.test" is the canary on 127.0.0.2; any other host is its own address. The
// look-up threads can outlive the test, so what they touch is shared with them.
class Names {
 public:
  PublicProxy::Resolve resolver(std::uint16_t second_port) const {
    return [shared = shared_, second_port](const std::string& host, const std::string& port,
                                           boost::system::error_code& error) {
      std::vector<tcp::endpoint> found;
      if (host == "stuck.test") {
        ++shared->stuck;
        shared->released.wait_for(30s);
        ++shared->ended;
        error = asio::error::host_not_found;
      } else if (host == "canary.test") {
        found.emplace_back(asio::ip::make_address("127.0.0.2"), second_port);
      } else {
        found.emplace_back(asio::ip::make_address(host), static_cast<std::uint16_t>(std::stoi(port)));
      }
      return found;
    };
  }

  std::size_t stuck() const { return shared_->stuck.load(); }  // look-ups of "stuck.test" started
  std::size_t ended() const { return shared_->ended.load(); }  // and ended
  void release() { release_.set_value(); }

 private:
  struct Shared {
    std::atomic<std::size_t> stuck{0};
    std::atomic<std::size_t> ended{0};
    std::shared_future<void> released;
  };
  std::promise<void> release_;
  std::shared_ptr<Shared> shared_ = [this] {
    auto shared = std::make_shared<Shared>();
    shared->released = release_.get_future().share();
    return shared;
  }();
};

tcp::socket connect_to(asio::io_context& io, const PublicProxy& proxy) {
  tcp::socket socket(io);
  socket.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), proxy.port()));
  return socket;
}

// What the socket receives until the other side closes, or none when it is still open after
// `limit`. Each time nothing arrives for 50 ms, `trickle` (when given) is sent, a byte at a time.
std::optional<std::string> until_closed(tcp::socket& socket, std::chrono::milliseconds limit,
                                        std::string_view trickle = {}) {
  const auto end = std::chrono::steady_clock::now() + limit;
  std::string received;
  std::size_t sent = 0;
  while (std::chrono::steady_clock::now() < end) {
    pollfd watched{socket.native_handle(), POLLIN, 0};
    if (::poll(&watched, 1, 50) == 0) {
      if (sent < trickle.size()) {
        boost::system::error_code ec;
        asio::write(socket, asio::buffer(trickle.data() + sent, 1), ec);
        ++sent;
      }
      continue;
    }
    std::array<char, 4096> buffer{};
    boost::system::error_code ec;
    const std::size_t n = socket.read_some(asio::buffer(buffer), ec);
    if (ec) return received;
    received.append(buffer.data(), n);
  }
  return std::nullopt;
}

// 500 connections that never finish their head: the proxy holds as many as its cap, turns the
// rest away at once, serves other connections while it holds fewer, and closes each held one
// at the head deadline, also one that keeps sending its head a byte at a time.
TEST(PublicProxyLimits, SlowHeadsAreCappedAndEachEndsAtItsDeadline) {
  Canary second("127.0.0.2");
  PublicProxy::Options options;
  options.rule = only_second_loopback;
  options.limits = short_limits();
  // Long enough that the proxy still holds them all when the 436 others have come.
  options.limits.head = 3s;
  auto proxy = PublicProxy::start(options);
  ASSERT_TRUE(proxy);
  const std::size_t cap = options.limits.connections;
  ASSERT_EQ(cap, 64u);
  const std::string page = "GET http://" + second.authority() + "/other HTTP/1.1\r\nHost: x\r\n\r\n";

  asio::io_context io;
  std::vector<tcp::socket> slow;
  for (std::size_t i = 0; i + 1 < cap; ++i) {
    slow.push_back(connect_to(io, *proxy));
    asio::write(slow.back(), asio::buffer(std::string_view("GET http://")));
  }
  // Connections are taken in the order they arrive: this one comes after all the slow ones.
  EXPECT_EQ(status_of(ask(*proxy, page)), "HTTP/1.1 200 OK");
  ASSERT_TRUE(wait_until([&] { return proxy->connections() == cap - 1; })) << proxy->connections();
  slow.push_back(connect_to(io, *proxy));
  ASSERT_TRUE(wait_until([&] { return proxy->connections() == cap; })) << proxy->connections();

  std::vector<tcp::socket> turned_away;
  for (int i = 0; i < 500 - static_cast<int>(cap); ++i) turned_away.push_back(connect_to(io, *proxy));
  for (auto& socket : turned_away) {
    const auto answer = until_closed(socket, 10s);
    ASSERT_TRUE(answer) << "a connection past the cap is held";
    EXPECT_EQ(status_of(*answer), "HTTP/1.1 503 Service Unavailable");
  }
  EXPECT_EQ(proxy->over_cap(), turned_away.size());
  EXPECT_EQ(second.connections(), 1u);

  for (std::size_t i = 0; i < slow.size(); ++i) {
    // The first one keeps its head coming, a byte at a time, past the deadline.
    const std::string trickle = i == 0 ? "127.0.0.2/ HTTP/1.1\r\nHost: x\r\nX-Slow: " + std::string(100, '1') : "";
    const auto answer = until_closed(slow[i], 10s, trickle);
    ASSERT_TRUE(answer) << "slow connection " << i << " is still open";
    EXPECT_EQ(status_of(*answer), "HTTP/1.1 408 Request Timeout") << i;
  }
  // Their places are free again.
  ASSERT_TRUE(wait_until([&] { return proxy->connections() == 0; })) << proxy->connections();
  EXPECT_EQ(status_of(ask(*proxy, page)), "HTTP/1.1 200 OK");
  EXPECT_EQ(proxy->over_cap(), turned_away.size());
}

// A listener whose queue is full: the kernel drops further connection requests, so a connect
// to it neither succeeds nor fails.
struct FullListener {
  explicit FullListener(asio::io_context& io) : acceptor(io), filler(io) {
    const tcp::endpoint local(asio::ip::make_address("127.0.0.2"), 0);
    acceptor.open(local.protocol());
    acceptor.bind(local);
    acceptor.listen(0);  // room for one
    filler.connect(acceptor.local_endpoint());
  }
  std::string authority() const { return "127.0.0.2:" + std::to_string(acceptor.local_endpoint().port()); }
  tcp::acceptor acceptor;
  tcp::socket filler;
};

// A server that answers no connect, a name whose look-up never ends and a tunnel that carries
// nothing: each ends at its deadline, and a look-up that hangs holds no other.
TEST(PublicProxyLimits, ConnectsLookUpsAndIdleTunnelsEndAtTheirDeadlines) {
  Canary second("127.0.0.2");
  asio::io_context io;
  FullListener full(io);
  Names names;
  PublicProxy::Options options;
  options.rule = only_second_loopback;
  options.limits = short_limits();
  options.limits.connect = 2s;
  options.resolve = names.resolver(second.port());
  auto proxy = PublicProxy::start(options);
  ASSERT_TRUE(proxy);

  tcp::socket unanswered = connect_to(io, *proxy);
  asio::write(unanswered, asio::buffer("CONNECT " + full.authority() + " HTTP/1.1\r\nHost: x\r\n\r\n"));
  tcp::socket hanging = connect_to(io, *proxy);
  asio::write(hanging, asio::buffer(std::string_view("CONNECT stuck.test:443 HTTP/1.1\r\nHost: x\r\n\r\n")));
  ASSERT_TRUE(wait_until([&] { return names.stuck() == 1; }));
  // Meanwhile another name is looked up and its page served.
  const std::string served =
      ask(*proxy, "GET http://canary.test:" + std::to_string(second.port()) + "/meanwhile HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_TRUE(served.ends_with("canary /meanwhile")) << served;
  EXPECT_EQ(names.ended(), 0u) << "the other look-up waited for the one that hangs";

  for (auto* socket : {&unanswered, &hanging}) {
    const auto answer = until_closed(*socket, 10s);
    ASSERT_TRUE(answer) << "a connection waiting for its server is still open";
    EXPECT_EQ(status_of(*answer), "HTTP/1.1 504 Gateway Timeout");
  }
  names.release();

  // The canary waits for a head that never comes through the tunnel.
  tcp::socket idle = connect_to(io, *proxy);
  asio::write(idle, asio::buffer("CONNECT " + second.authority() + " HTTP/1.1\r\nHost: x\r\n\r\n"));
  const auto tunnel = until_closed(idle, 10s);
  ASSERT_TRUE(tunnel) << "an idle tunnel is still open";
  EXPECT_EQ(status_of(*tunnel), "HTTP/1.1 200 Connection established");
}

// Sends a byte now and then into each socket it is given, until it goes: tunnels that carry
// just enough never to be idle.
class Trickle {
 public:
  explicit Trickle(std::vector<tcp::socket>& sockets)
      : thread_([this, &sockets](std::stop_token stop) {
          std::mutex mutex;
          std::condition_variable_any tick;
          std::unique_lock lock(mutex);
          while (!stop.stop_requested()) {
            for (auto& socket : sockets) {
              boost::system::error_code ec;
              asio::write(socket, asio::buffer(std::string_view("x")), ec);
              if (!ec) ++sent_;
            }
            tick.wait_for(lock, stop, 100ms, [] { return false; });
          }
        }) {}
  std::size_t sent() const { return sent_.load(); }

 private:
  std::atomic<std::size_t> sent_{0};
  std::jthread thread_;
};

// Two pages, each with the proxy of its own page host. Page A holds its whole share, first as
// many tunnels as its proxy takes, each trickling a byte now and then so that none is idle,
// then as many look-ups of a name that never answers, left running past their deadline. Each
// time page A's next connection is turned away as before, and page B's proxy still looks a name
// up and carries a tunnel.
TEST(PublicProxyLimits, APageHoldingItsWholeShareOfTunnelsAndLookUpsLeavesAnotherPageServed) {
  Canary second("127.0.0.2");
  Names names;
  PublicProxy::Options options;
  options.rule = only_second_loopback;
  options.limits = short_limits();
  options.limits.idle = 1s;
  options.resolve = names.resolver(second.port());
  auto page_a = PublicProxy::start(options);
  auto page_b = PublicProxy::start(options);
  ASSERT_TRUE(page_a && page_b);
  const std::size_t share = options.limits.connections;
  const std::string by_name = "CONNECT canary.test:" + std::to_string(second.port()) + " HTTP/1.1\r\nHost: x\r\n\r\n";
  const std::string inside = "GET /inside HTTP/1.1\r\nHost: x\r\n\r\n";

  asio::io_context io;
  {
    std::vector<tcp::socket> tunnels;
    for (std::size_t i = 0; i < share; ++i) {
      tunnels.push_back(connect_to(io, *page_a));
      asio::write(tunnels.back(), asio::buffer("CONNECT " + second.authority() + " HTTP/1.1\r\nHost: x\r\n\r\n"));
      std::string opening;
      boost::system::error_code ec;
      asio::read_until(tunnels.back(), asio::dynamic_buffer(opening), "\r\n\r\n", ec);
      ASSERT_EQ(status_of(opening), "HTTP/1.1 200 Connection established") << "tunnel " << i;
    }
    ASSERT_TRUE(wait_until([&] { return second.connections() == share; })) << second.connections();
    Trickle trickle(tunnels);
    // Fifteen rounds, a tenth of a second apart: past the idle deadline.
    ASSERT_TRUE(wait_until([&] { return trickle.sent() >= 15 * share; }));

    EXPECT_EQ(status_of(ask(*page_a, by_name, inside)), "HTTP/1.1 503 Service Unavailable") << "page A past its tunnels";
    EXPECT_EQ(page_a->over_cap(), 1u);
    const std::string served = ask(*page_b, by_name, inside);
    EXPECT_TRUE(served.ends_with("canary /inside")) << "page B beside page A's tunnels: " << served;
    EXPECT_EQ(page_a->connections(), share) << "page A's tunnels were closed while it trickled";
  }
  ASSERT_TRUE(wait_until([&] { return page_a->connections() == 0; })) << page_a->connections();

  std::vector<tcp::socket> lookups;
  for (std::size_t i = 0; i < share; ++i) {
    lookups.push_back(connect_to(io, *page_a));
    asio::write(lookups.back(), asio::buffer(std::string_view("CONNECT stuck.test:443 HTTP/1.1\r\nHost: x\r\n\r\n")));
  }
  ASSERT_TRUE(wait_until([&] { return names.stuck() == share; })) << names.stuck();
  for (auto& socket : lookups) {
    const auto answer = until_closed(socket, 10s);
    ASSERT_TRUE(answer) << "a connection waiting for its look-up is still open";
    EXPECT_EQ(status_of(*answer), "HTTP/1.1 504 Gateway Timeout");
  }
  // Page A's look-ups are still running, its connections gone.
  EXPECT_EQ(status_of(ask(*page_a, by_name, inside)), "HTTP/1.1 503 Service Unavailable") << "page A past its look-ups";
  const std::string served = ask(*page_b, by_name, inside);
  EXPECT_TRUE(served.ends_with("canary /inside")) << "page B beside page A's look-ups: " << served;
  EXPECT_EQ(names.stuck(), share) << "page B's look-up waited for page A's";

  // Page A's share is its own again once its look-ups end.
  names.release();
  EXPECT_TRUE(wait_until([&] { return ask(*page_a, by_name, inside).ends_with("canary /inside"); }));
}

}  // namespace
}  // namespace shared_lib::browser

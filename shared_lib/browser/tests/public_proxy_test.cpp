// The filtering proxy of other clients' pages, spoken to as a web engine does: CONNECT tunnels
// and absolute-form requests. Two canaries on loopback addresses stand for the host's network;
// a rule that accepts 127.0.0.2 alone stands for "public" where the proxy must forward.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/read.hpp>

#include "canary.hpp"
#include "shared_lib/browser/public_proxy.hpp"

namespace shared_lib::browser {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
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

}  // namespace
}  // namespace shared_lib::browser

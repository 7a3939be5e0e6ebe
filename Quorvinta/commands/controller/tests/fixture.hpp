// The controller server on a display-less shell, port 0 and short times, and clients over
// 127.0.0.1 whose reads carry a receive deadline.
#pragma once

#include <gtest/gtest.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "Quorvinta/commands/controller/server.hpp"
#include "client.hpp"
#include "platform/json/json.hpp"
#include "platform/log/capture.hpp"
#include "platform/log/log.hpp"
#include "platform/runtime/runtime.hpp"
#include "platform/runtime/testing/wait.hpp"
#include "platform/shell/shell.hpp"
#include "platform/shell/testing/test_context.hpp"

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace ctl = Quorvinta::commands::controller;
namespace rec = Quorvinta::records;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

namespace controller_testing {

using platform::runtime::testing::wait_until;

// The log lines written while it lives.
class LogLines {
 public:
  // Counts records, not hits: a record holding the text twice adds one. Target and level are not
  // looked at, so debug lines count too.
  int count(std::string_view text) {
    int n = 0;
    for (const auto& record : capture_.records()) n += record.message.find(text) != std::string::npos;
    return n;
  }
  // The records of the controller's own target at `level` or above, in order.
  std::vector<platform::log::CapturedRecord> lines(spdlog::level::level_enum level = spdlog::level::info) {
    // The default level leaves out the debug lines that Server's filter lets through, so a test
    // can bound the number of lines from info up.
    std::vector<platform::log::CapturedRecord> out;
    for (auto& record : capture_.records())
      if (record.target == "Quorvinta::commands::controller" && record.level >= level) out.push_back(record);
    return out;
  }
  std::string all() {
    std::string out;
    for (const auto& record : capture_.records()) out += record.message + "\n";
    return out;
  }

 private:
  platform::log::ScopedCapture capture_;
};

// Answers {"action": A} with success and the action as message.
inline asio::awaitable<rec::ControllerResponse> echo(rec::ControllerRequest request) {
  co_return rec::ControllerResponse{"success", request.action, std::nullopt};
}

// Each instance runs its own shell, since a shell takes one controller server; two instances can
// therefore serve side by side in one test.
struct Server {
  explicit Server(ctl::ControllerAccess access = {}, ctl::ControllerLimits limits = short_limits(),
                  ctl::ActionHandler handler = echo) {
    // Accepts and closes are debug lines; the tests wait for them.
    platform::log::set_filter("info,Quorvinta::commands::controller=debug");
    ctl::ControllerOptions server_options;
    // Port 0 lets the system pick a free port, so servers running at once do not collide; port()
    // gives the one picked.
    server_options.endpoint.port(0);
    server_options.limits = limits;
    auto started = ctl::start_server(running.shell(), std::move(handler), std::move(access), server_options);
    // EXPECT, because ASSERT returns from its function and cannot be used in a constructor. After
    // a failed start `server` stays null, and port() must not be called.
    EXPECT_TRUE(started) << (started ? "" : started.error());
    if (started) server = *started;
    shell = &running.shell();
  }

  // Static, so that it can be the constructor's default argument and a test can change single
  // fields before the start. Fields not set here keep their defaults.
  static ctl::ControllerLimits short_limits() {
    ctl::ControllerLimits limits;
    limits.handshake_timeout = 300ms;
    limits.message_timeout = 300ms;
    limits.idle_timeout = 2s;
    return limits;
  }
  std::uint16_t port() const { return server->port(); }

  // Declared before `server` and so destroyed after it: the handle to the server is released while
  // its shell still exists.
  platform::shell::testing::RunningShell running;
  platform::shell::Shell* shell = nullptr;
  std::shared_ptr<ctl::ControllerServer> server;
};

inline std::string reply(std::string_view status, std::string_view message) {
  return rec::serialize(rec::ControllerResponse{std::string(status), std::string(message), std::nullopt});
}

// The status line of an upgrade request with `headers` added.
inline unsigned upgrade_status(std::uint16_t port, const std::string& headers, const std::string& target = "/") {
  asio::io_context io;
  auto socket = connect_raw(io, port);
  // `headers` holds whole lines with their own \r\n, as "Origin: null\r\n"; the \r\n added last is
  // the blank line that ends the head.
  const std::string request = "GET " + target +
                              " HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                              "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n" +
                              headers + "\r\n";
  asio::write(socket, asio::buffer(request));
  beast::flat_buffer buffer;
  http::response_parser<http::empty_body> parser;
  // Only the status is wanted, so the parser is told to expect no body.
  parser.skip(true);
  boost::system::error_code ec;
  http::read_header(socket, buffer, parser, ec);
  // 0 is no HTTP status: a connection that ends without an answer fails the comparison with
  // whatever status the test expects.
  if (ec) return 0;
  return parser.get().result_int();
}

// True when the peer closes the socket before the deadline.
inline bool closed_by_server(tcp::socket& socket) {
  char byte;
  boost::system::error_code ec;
  for (;;) {
    // Bytes that still arrive are read and dropped until an error ends the loop. End of stream and
    // a reset both count as closed; another error gives false.
    socket.read_some(asio::buffer(&byte, 1), ec);
    if (ec) return ec == asio::error::eof || ec == asio::error::connection_reset;
  }
}

}  // namespace controller_testing

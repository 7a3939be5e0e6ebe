// The controller server over 127.0.0.1: connections named and served in order, refusals,
// broadcasts, slow and silent peers. Port 0 and short times through ControllerOptions; clients
// are in-process Beast websockets and raw sockets whose reads carry a receive deadline.
#include <gtest/gtest.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <spdlog/sinks/base_sink.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>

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
#include "platform/json/json.hpp"
#include "platform/log/log.hpp"
#include "platform/runtime/runtime.hpp"
#include "platform/shell/shell.hpp"
#include "platform/shell/testing/test_context.hpp"

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace ctl = Quorvinta::commands::controller;
namespace rec = quorvinta::records;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

namespace {

constexpr auto kDeadline = 10s;

bool wait_until(const std::function<bool()>& condition, std::chrono::milliseconds timeout = kDeadline) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < end) {
    if (condition()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return condition();
}

// The log lines written while it lives.
class LogLines {
 public:
  LogLines() : sink_(std::make_shared<Sink>()) { platform::log::add_sink(sink_); }
  ~LogLines() { platform::log::remove_sink(sink_); }
  int count(std::string_view text) const {
    std::lock_guard lock(sink_->guard);
    int n = 0;
    for (const auto& line : sink_->lines) n += line.find(text) != std::string::npos;
    return n;
  }
  std::string all() const {
    std::lock_guard lock(sink_->guard);
    std::string out;
    for (const auto& line : sink_->lines) out += line + "\n";
    return out;
  }

 private:
  struct Sink final : spdlog::sinks::base_sink<std::mutex> {
    mutable std::mutex guard;
    std::vector<std::string> lines;
    void sink_it_(const spdlog::details::log_msg& msg) override {
      std::lock_guard lock(guard);
      lines.emplace_back(msg.payload.data(), msg.payload.size());
    }
    void flush_() override {}
  };
  std::shared_ptr<Sink> sink_;
};

void receive_deadline(tcp::socket& socket, std::chrono::seconds limit = 10s) {
  timeval tv{static_cast<time_t>(limit.count()), 0};
  ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
}

// Answers {"action": A} with success and the action as message.
asio::awaitable<rec::ControllerResponse> echo(rec::ControllerRequest request) {
  co_return rec::ControllerResponse{"success", request.action, std::nullopt};
}

struct Server {
  explicit Server(ctl::ControllerAccess access = {}, ctl::ControllerLimits limits = short_limits(),
                  ctl::ActionHandler handler = echo) {
    platform::log::set_filter("info");
    ctl::ControllerOptions server_options;
    server_options.endpoint.port(0);
    server_options.limits = limits;
    auto started = ctl::start_server(running.shell(), std::move(handler), std::move(access), server_options);
    EXPECT_TRUE(started) << (started ? "" : started.error());
    if (started) server = *started;
    shell = &running.shell();
  }

  static ctl::ControllerLimits short_limits() {
    ctl::ControllerLimits limits;
    limits.handshake_timeout = 300ms;
    limits.message_timeout = 300ms;
    limits.idle_timeout = 2s;
    return limits;
  }
  std::uint16_t port() const { return server->port(); }

  platform::shell::testing::RunningShell running;
  platform::shell::Shell* shell = nullptr;
  std::shared_ptr<ctl::ControllerServer> server;
};

tcp::socket connect_raw(asio::io_context& io, std::uint16_t port) {
  tcp::socket socket(io);
  socket.connect({asio::ip::make_address_v4("127.0.0.1"), port});
  receive_deadline(socket);
  return socket;
}

struct Client {
  explicit Client(std::uint16_t port, std::function<void(websocket::request_type&)> decorate = {},
                  std::string target = "/") {
    ws.next_layer() = connect_raw(io, port);
    if (decorate) ws.set_option(websocket::stream_base::decorator(decorate));
    ws.handshake(response, "127.0.0.1", target, ec);
  }
  bool open() const { return !ec; }
  void send(std::string_view text, bool binary = false) {
    ws.binary(binary);
    ws.write(asio::buffer(text));
  }
  // The next text, or none when the connection ended or the deadline passed.
  std::optional<std::string> next() {
    beast::flat_buffer buffer;
    boost::system::error_code read_ec;
    ws.read(buffer, read_ec);
    if (read_ec) {
      last_error = read_ec;
      return std::nullopt;
    }
    return beast::buffers_to_string(buffer.data());
  }
  std::optional<std::string> ask(std::string_view text) {
    send(text);
    return next();
  }

  asio::io_context io;
  websocket::stream<tcp::socket> ws{io};
  websocket::response_type response;
  boost::system::error_code ec;
  boost::system::error_code last_error;
};

std::string reply(std::string_view status, std::string_view message) {
  return rec::serialize(rec::ControllerResponse{std::string(status), std::string(message), std::nullopt});
}

// The status line of an upgrade request with `headers` added.
unsigned upgrade_status(std::uint16_t port, const std::string& headers, const std::string& target = "/") {
  asio::io_context io;
  auto socket = connect_raw(io, port);
  const std::string request = "GET " + target +
                              " HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                              "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n" +
                              headers + "\r\n";
  asio::write(socket, asio::buffer(request));
  beast::flat_buffer buffer;
  http::response_parser<http::empty_body> parser;
  parser.skip(true);
  boost::system::error_code ec;
  http::read_header(socket, buffer, parser, ec);
  if (ec) return 0;
  return parser.get().result_int();
}

// True when the peer closes the socket before the deadline.
bool closed_by_server(tcp::socket& socket) {
  char byte;
  boost::system::error_code ec;
  for (;;) {
    socket.read_some(asio::buffer(&byte, 1), ec);
    if (ec) return ec == asio::error::eof || ec == asio::error::connection_reset;
  }
}

}  // namespace

TEST(ControllerConnections, ClientsAreNamedInOrderAndServedRequestByRequest) {
  LogLines logs;
  Server server;
  ASSERT_TRUE(server.server);
  {
    Client first(server.port());
    ASSERT_TRUE(first.open()) << first.ec.message();
    EXPECT_EQ(first.ask(R"({"action":"one"})"), reply("success", "one"));
  }
  ASSERT_TRUE(wait_until([&] { return logs.count("Controller connection closed: client_1") == 1; }));
  Client second(server.port());
  ASSERT_TRUE(second.open());
  ASSERT_TRUE(wait_until([&] { return logs.count("New controller connection established: client_2") == 1; }));
  // Back to back: answered in the order sent; bad frames answered and the connection kept.
  struct Case {
    std::string frame;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {R"({"action":"a"})", reply("success", "a")},
      {"{}", reply("error", "Invalid message format")},
      {"not json", reply("error", "Invalid message format")},
      {R"({"action":"a"} {"action":"b"})", reply("error", "Invalid message format")},
      {R"(["pair",null])", reply("success", "pair")},
      {R"({"action":"x","params":)" + std::string(10000, '[') + std::string(10000, ']') + "}",
       reply("error", "Invalid message format")},
  };
  for (const auto& c : cases) second.send(c.frame);
  second.send(R"({"action":"binary"})", true);  // no reply
  second.send(R"({"action":"last"})");
  for (const auto& c : cases) EXPECT_EQ(second.next(), c.expected) << c.frame.substr(0, 40);
  EXPECT_EQ(second.next(), reply("success", "last"));
  // A close frame ends the connection without an error line.
  second.ws.close(websocket::close_code::normal);
  ASSERT_TRUE(wait_until([&] { return logs.count("Controller connection closed: client_2") == 1; }));
  EXPECT_EQ(logs.count("WebSocket error for client_2"), 0) << logs.all();
  // Nothing of the frames' texts reaches the log.
  EXPECT_EQ(logs.count("not json"), 0);
  ASSERT_TRUE(wait_until([&] { return server.server->registered() == 0; }));
}

TEST(ControllerConnections, PlainHttpIsAnsweredAndNeverRegistered) {
  LogLines logs;
  Server server;
  asio::io_context io;
  auto socket = connect_raw(io, server.port());
  asio::write(socket, asio::buffer(std::string("GET /?token=secret-query HTTP/1.1\r\nHost: x\r\n\r\n")));
  beast::flat_buffer buffer;
  http::response<http::string_body> response;
  boost::system::error_code ec;
  http::read(socket, buffer, response, ec);
  EXPECT_EQ(response.result_int(), 426u) << ec.message();
  ASSERT_TRUE(wait_until([&] { return logs.count("Error handling connection: ") == 1; }));
  EXPECT_EQ(logs.count("Failed to accept WebSocket connection for client_1: "), 1);
  EXPECT_EQ(logs.count("secret-query"), 0);
  EXPECT_EQ(server.server->registered(), 0u);
}

TEST(ControllerRefusals, OriginsAndTokens) {
  const std::string token(40, 'k');
  struct Case {
    const char* what;
    std::optional<std::string> configured;
    std::vector<std::string> origins;
    std::string headers;
    std::string target;
    unsigned status;
  };
  const std::vector<Case> cases = {
      {"native, nothing configured", std::nullopt, {}, "", "/", 101},
      {"a web page", std::nullopt, {}, "Origin: https://evil.example\r\n", "/", 403},
      {"an opaque origin", std::nullopt, {}, "Origin: null\r\n", "/", 403},
      {"the server's own origin", std::nullopt, {}, "Origin: http://127.0.0.1:9737\r\n", "/", 403},
      {"a listed origin", std::nullopt, {"http://panel.local"}, "Origin: http://panel.local\r\n", "/", 101},
      {"token configured, none given", token, {}, "", "/", 401},
      {"wrong token", token, {}, "Authorization: Bearer " + std::string(40, 'x') + "\r\n", "/", 401},
      {"token by header", token, {}, "Authorization: Bearer " + token + "\r\n", "/", 101},
      {"token by query, any origin", token, {}, "Origin: https://evil.example\r\n", "/?token=" + token, 101},
      {"a prefix of the token", token, {}, "", "/?token=" + token.substr(0, 39), 401},
      {"listed origin without token", token, {"http://panel.local"}, "Origin: http://panel.local\r\n", "/", 101},
  };
  for (const auto& c : cases) {
    LogLines logs;
    Server server(ctl::ControllerAccess{c.configured, c.origins});
    EXPECT_EQ(upgrade_status(server.port(), c.headers, c.target), c.status) << c.what;
    if (c.status != 101) {
      EXPECT_TRUE(wait_until([&] { return logs.count("Refused controller connection client_1") == 1; })) << c.what;
      EXPECT_EQ(logs.count(token), 0) << c.what;
    }
  }
}

TEST(ControllerRefusals, OversizedFrameIsClosedWith1009FromItsHeader) {
  Server server;
  asio::io_context io;
  Client client(server.port());
  ASSERT_TRUE(client.open());
  // A masked text frame header claiming 10 MiB, and no payload.
  const std::uint64_t size = 10u << 20;
  std::string header = {'\x81', '\xff'};
  for (int shift = 56; shift >= 0; shift -= 8) header.push_back(static_cast<char>((size >> shift) & 0xff));
  header += std::string("\x01\x02\x03\x04", 4);
  asio::write(client.ws.next_layer(), asio::buffer(header));
  EXPECT_FALSE(client.next());
  EXPECT_EQ(client.ws.reason().code, websocket::close_code::too_big) << client.last_error.message();
}

TEST(ControllerRefusals, SilentAndSlowPeersAreClosed) {
  LogLines logs;
  Server server;
  asio::io_context io;
  // No upgrade at all.
  auto silent = connect_raw(io, server.port());
  // Headers a byte at a time, never finished in time.
  auto trickle = connect_raw(io, server.port());
  asio::write(trickle, asio::buffer(std::string("GET / HTTP/1.1\r\n")));
  // A message begun and never finished.
  Client unfinished(server.port());
  ASSERT_TRUE(unfinished.open());
  const std::string partial = {'\x81', '\x8a', '\x01', '\x02', '\x03', '\x04', 'x'};
  asio::write(unfinished.ws.next_layer(), asio::buffer(partial));
  EXPECT_TRUE(closed_by_server(silent));
  EXPECT_TRUE(closed_by_server(trickle));
  EXPECT_FALSE(unfinished.next());
  ASSERT_TRUE(wait_until([&] { return server.server->connections() == 0; })) << logs.all();
}

TEST(ControllerRefusals, ConnectionsPastTheCapAreClosedAtOnceAndServedAfter) {
  auto limits = Server::short_limits();
  limits.max_connections = 3;
  limits.handshake_timeout = 5s;
  Server server({}, limits);
  std::vector<std::unique_ptr<Client>> open;
  for (int i = 0; i < 3; ++i) {
    open.push_back(std::make_unique<Client>(server.port()));
    ASSERT_TRUE(open.back()->open());
  }
  ASSERT_TRUE(wait_until([&] { return server.server->connections() == 3; }));
  asio::io_context io;
  auto extra = connect_raw(io, server.port());
  EXPECT_TRUE(closed_by_server(extra));
  EXPECT_EQ(open.front()->ask(R"({"action":"still"})"), reply("success", "still"));
  open.pop_back();
  ASSERT_TRUE(wait_until([&] { return server.server->connections() == 2; }));
  Client again(server.port());
  ASSERT_TRUE(again.open());
  EXPECT_EQ(again.ask(R"({"action":"again"})"), reply("success", "again"));
}

TEST(ControllerRefusals, RequestsBeyondTheRateAreRefusedInOrder) {
  auto limits = Server::short_limits();
  limits.requests_per_second = 1;
  Server server({}, limits);
  Client client(server.port());
  ASSERT_TRUE(client.open());
  const auto began = std::chrono::steady_clock::now();
  constexpr int kRequests = 200;
  for (int i = 0; i < kRequests; ++i) client.send(R"({"action":"r)" + std::to_string(i) + R"("})");
  int served = 0;
  int refused = 0;
  for (int i = 0; i < kRequests; ++i) {
    auto got = client.next();
    ASSERT_TRUE(got) << i;
    if (*got == reply("success", "r" + std::to_string(i))) {
      ++served;
    } else {
      EXPECT_EQ(*got, reply("error", "Rate limit exceeded")) << i;
      ++refused;
    }
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
  EXPECT_GE(served, 40);
  EXPECT_LE(served, 40 + static_cast<int>(seconds * limits.requests_per_second) + 1);
  EXPECT_EQ(served + refused, kRequests);
}

TEST(ControllerBroadcasts, EveryClientGetsEveryUpdateInOrderWithSortedKeys) {
  LogLines logs;
  Server server;
  Client a(server.port());
  Client b(server.port());
  ASSERT_TRUE(a.open() && b.open());
  ASSERT_TRUE(wait_until([&] { return server.server->registered() == 2; }));
  constexpr int kEvents = 50;
  for (int i = 0; i < kEvents; ++i)
    ASSERT_TRUE(server.shell->emit("studio_event", R"({"type":"studioState","n":)" + std::to_string(i) + "}"));
  // Refused payloads send nothing and are logged.
  ASSERT_TRUE(server.shell->emit("controller_state_update", R"({"type_":1,"data":null})"));
  ASSERT_TRUE(server.shell->emit("controller_state_update", R"({"type_":"scenes","data":null})"));
  ASSERT_TRUE(server.shell->emit("frontend_state_update",
                                 R"({"z":1,"out":"rtmp://live.example/app/canary-key?auth=canary-q","a":2})"));
  for (auto* client : {&a, &b}) {
    for (int i = 0; i < kEvents; ++i)
      ASSERT_EQ(client->next(),
                R"({"type_":"studio_event","data":{"n":)" + std::to_string(i) + R"(,"type":"studioState"}})");
    EXPECT_EQ(client->next(), R"({"type_":"scenes","data":null})");
    EXPECT_EQ(client->next(),
              R"({"type_":"frontend_state_update","data":{"a":2,"out":"rtmp://live.example/app/***?auth=***","z":1}})");
  }
  EXPECT_EQ(logs.count("Failed to parse controller state update: "), 1);
}

TEST(ControllerBroadcasts, AReaderThatNeverReadsIsDroppedAndOthersGetEverything) {
  LogLines logs;
  auto limits = Server::short_limits();
  limits.queue_max_bytes = 1024 * 1024;
  limits.idle_timeout = 30s;
  Server server({}, limits);
  Client normal(server.port());
  ASSERT_TRUE(normal.open());
  asio::io_context io;
  websocket::stream<tcp::socket> slow(io);
  slow.next_layer().open(tcp::v4());
  slow.next_layer().set_option(asio::socket_base::receive_buffer_size(4096));
  slow.next_layer().connect({asio::ip::make_address_v4("127.0.0.1"), server.port()});
  slow.handshake("127.0.0.1", "/");
  ASSERT_TRUE(wait_until([&] { return server.server->registered() == 2; }));
  // One change after another, as commands make them.
  const std::string filler(60000, 'f');
  constexpr int kEvents = 300;
  for (int i = 0; i < kEvents; ++i) {
    ASSERT_TRUE(server.shell->emit("studio_event", R"({"n":)" + std::to_string(i) + R"(,"s":")" + filler + "\"}"));
    auto got = normal.next();
    ASSERT_TRUE(got) << i;
    ASSERT_NE(got->find(R"("n":)" + std::to_string(i) + ","), std::string::npos) << i;
  }
  ASSERT_TRUE(wait_until([&] { return server.server->registered() == 1; })) << logs.all();
  EXPECT_EQ(logs.count("does not read: dropped"), 1);
}

TEST(ControllerStart, ASecondStartIsRefusedAndTheFirstServesOn) {
  Server server;
  ctl::ControllerOptions options;
  options.endpoint.port(0);
  auto again = ctl::start_server(*server.shell, echo, {}, options);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), "Controller server already running");
  Client client(server.port());
  ASSERT_TRUE(client.open());
  EXPECT_EQ(client.ask(R"({"action":"a"})"), reply("success", "a"));
}

TEST(ControllerStart, ATakenPortFailsTheStart) {
  Server first;
  platform::shell::testing::RunningShell other;
  ctl::ControllerOptions options;
  options.endpoint.port(first.port());
  auto started = ctl::start_server(other.shell(), echo, {}, options);
  ASSERT_FALSE(started);
  EXPECT_TRUE(started.error().starts_with("Failed to bind to address: ")) << started.error();
  EXPECT_FALSE(other.shell().state<ctl::ControllerServer>());
}

TEST(ControllerAccessFile, OnlyAPrivateRegularFileOfTheUserIsRead) {
  namespace fs = std::filesystem;
  const std::string token(32, 't');
  struct Case {
    const char* what;
    std::string content;  // empty: no file
    fs::perms mode;
    bool symlink;
    std::string expected;  // "ok" or the error's beginning
  };
  const fs::perms private_mode = fs::perms::owner_read | fs::perms::owner_write;
  const std::vector<Case> cases = {
      {"absent", "", private_mode, false, "ok"},
      {"private", R"({"version":"V1","token":")" + token + R"(","allowedOrigins":["http://a"]})", private_mode, false, "ok"},
      {"readable by others", R"({"allowedOrigins":[]})", private_mode | fs::perms::others_read | fs::perms::group_read,
       false, "controller.json is readable by others"},
      {"a link to a private file", R"({"allowedOrigins":[]})", private_mode, true, "controller.json is readable by others"},
      {"a short token", R"({"token":"short"})", private_mode, false, "Failed to read controller.json: the token"},
      {"not the record", R"({"token":5})", private_mode, false, "Failed to read controller.json: "},
  };
  for (const auto& c : cases) {
    platform::shell::testing::TempDir dir;
    const fs::path target = c.symlink ? dir.path / "elsewhere.json" : dir.path / "controller.json";
    if (!c.content.empty()) {
      std::ofstream(target) << c.content;
      fs::permissions(target, c.mode);
      if (c.symlink) fs::create_symlink(target, dir.path / "controller.json");
    }
    auto loaded = ctl::load_controller_access(dir.path.string());
    const std::string got = loaded ? "ok" : loaded.error();
    EXPECT_TRUE(got.starts_with(c.expected)) << c.what << ": " << got;
    EXPECT_EQ(got.find(token), std::string::npos) << c.what;
    if (loaded && c.what == std::string("private")) {
      EXPECT_EQ(loaded->token, token);
      EXPECT_EQ(loaded->allowed_origins, std::vector<std::string>{"http://a"});
    }
  }
}

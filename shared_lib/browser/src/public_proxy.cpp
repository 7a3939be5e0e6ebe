#include "shared_lib/browser/public_proxy.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <array>
#include <optional>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/log/log.hpp"
#include "shared_lib/http/http.hpp"

namespace shared_lib::browser {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using boost::system::error_code;

namespace {

spdlog::logger& logger() { return platform::log::get(kProxyLogTarget); }

// A request head longer than this is refused.
constexpr std::size_t kMaxHead = 64 * 1024;

bool equal_nocase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

bool has_token(std::string_view list, std::string_view token) {
  while (!list.empty()) {
    const auto comma = list.find(',');
    std::string_view item = list.substr(0, comma);
    while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
    while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
    if (equal_nocase(item, token)) return true;
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  return false;
}

struct Field {
  std::string name;
  std::string value;
};

struct Head {
  std::string method;
  std::string target;
  std::string version;
  std::vector<Field> fields;
};

// The request line and header fields of `text` (which ends with the empty line).
std::optional<Head> parse_head(std::string_view text) {
  Head head;
  auto line_end = text.find("\r\n");
  const std::string_view line = text.substr(0, line_end);
  const auto first = line.find(' ');
  const auto last = line.rfind(' ');
  if (first == std::string_view::npos || last == first) return std::nullopt;
  head.method = std::string(line.substr(0, first));
  head.target = std::string(line.substr(first + 1, last - first - 1));
  head.version = std::string(line.substr(last + 1));
  if (head.method.empty() || head.target.empty() || !head.version.starts_with("HTTP/1.")) return std::nullopt;
  text.remove_prefix(line_end + 2);
  while (!text.empty()) {
    line_end = text.find("\r\n");
    if (line_end == 0 || line_end == std::string_view::npos) break;
    const std::string_view field = text.substr(0, line_end);
    text.remove_prefix(line_end + 2);
    const auto colon = field.find(':');
    if (colon == std::string_view::npos || colon == 0) return std::nullopt;
    std::string_view value = field.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    head.fields.push_back({std::string(field.substr(0, colon)), std::string(value)});
  }
  return head;
}

struct Target {
  std::string host;  // without the brackets of an IPv6 literal
  std::string port;
  std::string path;  // origin form, for a forwarded request
};

// "host[:port]" or "[v6][:port]".
std::optional<Target> split_authority(std::string_view authority, std::string_view default_port) {
  Target target;
  if (const auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  std::string_view port;
  if (authority.starts_with("[")) {
    const auto close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    target.host = std::string(authority.substr(1, close - 1));
    const std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return std::nullopt;
      port = after.substr(1);
    }
  } else {
    const auto colon = authority.rfind(':');
    target.host = std::string(authority.substr(0, colon));
    if (colon != std::string_view::npos) port = authority.substr(colon + 1);
  }
  if (port.empty()) port = default_port;
  if (target.host.empty() || port.size() > 5) return std::nullopt;
  for (char c : port) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  target.port = std::string(port);
  return target;
}

// "http://authority/path?query" (ws: is sent as http: by web engines).
std::optional<Target> absolute_target(std::string_view uri) {
  std::string_view scheme;
  for (std::string_view known : {std::string_view("http://"), std::string_view("ws://")}) {
    if (uri.size() >= known.size() && equal_nocase(uri.substr(0, known.size()), known)) scheme = known;
  }
  if (scheme.empty()) return std::nullopt;
  uri.remove_prefix(scheme.size());
  const auto end = uri.find_first_of("/?#");
  auto target = split_authority(uri.substr(0, end), "80");
  if (!target) return std::nullopt;
  std::string_view path = end == std::string_view::npos ? std::string_view() : uri.substr(end);
  path = path.substr(0, path.find('#'));
  target->path = path.empty() || path.front() != '/' ? "/" + std::string(path) : std::string(path);
  return target;
}

// The request as the server gets it: origin form, no proxy fields, and a close after the reply
// unless the client asks to switch protocols.
std::string forwarded_head(const Head& head, const Target& target) {
  bool upgrade = false;
  bool has_host = false;
  for (const auto& field : head.fields) {
    if (equal_nocase(field.name, "Connection") && has_token(field.value, "upgrade")) upgrade = true;
    if (equal_nocase(field.name, "Host")) has_host = true;
  }
  std::string out = head.method + " " + target.path + " " + head.version + "\r\n";
  if (!has_host) out += "Host: " + target.host + ":" + target.port + "\r\n";
  for (const auto& field : head.fields) {
    if (equal_nocase(field.name, "Connection") || equal_nocase(field.name, "Proxy-Connection") ||
        equal_nocase(field.name, "Keep-Alive") || equal_nocase(field.name, "Proxy-Authorization")) {
      continue;
    }
    if (!upgrade && equal_nocase(field.name, "Upgrade")) continue;
    out += field.name + ": " + field.value + "\r\n";
  }
  out += upgrade ? "Connection: Upgrade\r\n" : "Connection: close\r\n";
  out += "\r\n";
  return out;
}

using Socket = std::shared_ptr<tcp::socket>;

asio::awaitable<void> reply(Socket client, std::string_view status) {
  const std::string body = std::string(status) + "\n";
  const std::string text = "HTTP/1.1 " + std::string(status) +
                           "\r\nContent-Type: text/plain\r\nContent-Length: " + std::to_string(body.size()) +
                           "\r\nConnection: close\r\n\r\n" + body;
  error_code ec;
  co_await asio::async_write(*client, asio::buffer(text), asio::redirect_error(asio::use_awaitable, ec));
  client->shutdown(tcp::socket::shutdown_both, ec);
  client->close(ec);
}

// Copies `from` to `to` until `from` ends, then ends `to`'s sending side.
asio::awaitable<void> pump(Socket from, Socket to) {
  std::array<char, 16384> buffer{};
  for (;;) {
    error_code read_error;
    const std::size_t n =
        co_await from->async_read_some(asio::buffer(buffer), asio::redirect_error(asio::use_awaitable, read_error));
    if (read_error) break;
    error_code write_error;
    co_await asio::async_write(*to, asio::buffer(buffer.data(), n),
                               asio::redirect_error(asio::use_awaitable, write_error));
    if (write_error) {
      from->close(write_error);
      break;
    }
  }
  error_code ignored;
  to->shutdown(tcp::socket::shutdown_send, ignored);
}

}  // namespace

struct PublicProxy::State {
  asio::io_context io;
  tcp::acceptor acceptor{io};
  AddressRule rule;
  std::uint16_t port = 0;
  std::atomic<std::size_t> refused{0};
  std::thread thread;
};

namespace {

asio::awaitable<void> serve(PublicProxy::State* state, Socket client) {
  using namespace asio::experimental::awaitable_operators;
  auto executor = co_await asio::this_coro::executor;
  error_code ec;
  std::string received;
  const std::size_t head_size = co_await asio::async_read_until(
      *client, asio::dynamic_buffer(received, kMaxHead), "\r\n\r\n", asio::redirect_error(asio::use_awaitable, ec));
  if (ec) {
    if (ec == asio::error::not_found) co_await reply(client, "431 Request Header Fields Too Large");
    co_return;
  }
  const auto head = parse_head(std::string_view(received).substr(0, head_size));
  const bool tunnel = head && head->method == "CONNECT";
  std::optional<Target> target;
  if (head) target = tunnel ? split_authority(head->target, "443") : absolute_target(head->target);
  if (!target) {
    co_await reply(client, "400 Bad Request");
    co_return;
  }
  tcp::resolver resolver(executor);
  const auto resolved =
      co_await resolver.async_resolve(target->host, target->port, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) {
    co_await reply(client, "502 Bad Gateway");
    co_return;
  }
  // Only the vetted endpoints are connected to: no second resolution can swap them.
  std::vector<tcp::endpoint> allowed;
  for (const auto& entry : resolved) {
    if (state->rule(entry.endpoint().address())) allowed.push_back(entry.endpoint());
  }
  if (allowed.empty()) {
    ++state->refused;
    logger().debug("A page's connection to a non-public address was refused");
    co_await reply(client, "403 Forbidden");
    co_return;
  }
  auto server = std::make_shared<tcp::socket>(executor);
  co_await asio::async_connect(*server, allowed, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) {
    co_await reply(client, "502 Bad Gateway");
    co_return;
  }
  const std::string opening =
      tunnel ? std::string("HTTP/1.1 200 Connection established\r\n\r\n") : forwarded_head(*head, *target);
  auto& opened = tunnel ? *client : *server;
  co_await asio::async_write(opened, asio::buffer(opening), asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return;
  // What the client sent after the head goes on to the server.
  if (received.size() > head_size) {
    co_await asio::async_write(*server, asio::buffer(received.data() + head_size, received.size() - head_size),
                               asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
  }
  auto both = pump(client, server) && pump(server, client);
  co_await std::move(both);
}

asio::awaitable<void> accept_loop(PublicProxy::State* state) {
  for (;;) {
    error_code ec;
    tcp::socket socket = co_await state->acceptor.async_accept(asio::redirect_error(asio::use_awaitable, ec));
    if (ec == asio::error::operation_aborted || !state->acceptor.is_open()) co_return;
    if (ec) continue;
    asio::co_spawn(state->io, serve(state, std::make_shared<tcp::socket>(std::move(socket))), asio::detached);
  }
}

}  // namespace

bool PublicProxy::public_address(const asio::ip::address& address) {
  return http::is_public_address(address.to_string());
}

PublicProxy::PublicProxy(std::unique_ptr<State> state) : state_(std::move(state)) {}

std::unique_ptr<PublicProxy> PublicProxy::start(AddressRule rule) {
  auto state = std::make_unique<State>();
  state->rule = std::move(rule);
  error_code ec;
  const tcp::endpoint local(asio::ip::make_address_v4("127.0.0.1"), 0);
  state->acceptor.open(local.protocol(), ec);
  if (!ec) state->acceptor.bind(local, ec);
  if (!ec) state->acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    logger().error("The page proxy cannot listen: {}", ec.message());
    return nullptr;
  }
  state->port = state->acceptor.local_endpoint().port();
  asio::co_spawn(state->io, accept_loop(state.get()), asio::detached);
  state->thread = std::thread([io = &state->io] { io->run(); });
  return std::unique_ptr<PublicProxy>(new PublicProxy(std::move(state)));
}

// The coroutines still suspended go with the io_context, after the thread has ended.
PublicProxy::~PublicProxy() {
  state_->io.stop();
  if (state_->thread.joinable()) state_->thread.join();
}

std::uint16_t PublicProxy::port() const { return state_->port; }
std::string PublicProxy::uri() const { return "http://127.0.0.1:" + std::to_string(state_->port); }
std::size_t PublicProxy::refused() const { return state_->refused.load(); }

}  // namespace shared_lib::browser

/*
 * Runs an HTTP proxy on the loopback interface that connects only to addresses an AddressRule
 * accepts. accept_loop hands each connection within the cap to serve, which reads one request
 * head, has the name looked up on a separate thread, filters the answers, connects, and relays
 * bytes until both sides end or go idle. The coroutines share State and run on the proxy's one
 * thread, so they need no locks among themselves. Look-up threads work outside it and post their
 * answers back through Lookups. Tear-down has an order: the destructor cuts that link, stops the
 * context and joins the thread before State goes.
 */
#include "shared_lib/browser/public_proxy.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <algorithm>
#include <array>
#include <mutex>
#include <optional>
#include <string_view>
#include <system_error>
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

// Folds ASCII letters only, whatever the locale, which is enough for header names, tokens and
// schemes.
bool equal_nocase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// Looks for one item of a comma-separated field, trimmed of blanks: "keep-alive, Upgrade" contains
// "upgrade", while "upgrade-later" does not.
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
  // `text` must hold at least one CRLF, since the request line is removed by its position below;
  // serve passes a head that ends with an empty line.
  Head head;
  auto line_end = text.find("\r\n");
  const std::string_view line = text.substr(0, line_end);
  const auto first = line.find(' ');
  const auto last = line.rfind(' ');
  // A line with a single space has `first` equal to `last`, so a request without a version is
  // refused here.
  if (first == std::string_view::npos || last == first) return std::nullopt;
  head.method = std::string(line.substr(0, first));
  head.target = std::string(line.substr(first + 1, last - first - 1));
  head.version = std::string(line.substr(last + 1));
  if (head.method.empty() || head.target.empty() || !head.version.starts_with("HTTP/1.")) return std::nullopt;
  text.remove_prefix(line_end + 2);
  while (!text.empty()) {
    line_end = text.find("\r\n");
    // The empty line stands at position 0 and ends the fields.
    if (line_end == 0 || line_end == std::string_view::npos) break;
    const std::string_view field = text.substr(0, line_end);
    text.remove_prefix(line_end + 2);
    const auto colon = field.find(':');
    // One field without a name refuses the whole head, which serve answers with 400.
    if (colon == std::string_view::npos || colon == 0) return std::nullopt;
    std::string_view value = field.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    head.fields.push_back({std::string(field.substr(0, colon)), std::string(value)});
  }
  return head;
}

// Where a request wants to go. `path` stays empty for a tunnel, whose request names only an
// authority.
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
    // Without a colon substr takes the whole authority as the host, and the port stays empty until
    // the default is filled in.
    const auto colon = authority.rfind(':');
    target.host = std::string(authority.substr(0, colon));
    if (colon != std::string_view::npos) port = authority.substr(colon + 1);
  }
  // "example.com:" and "example.com" both end up with the default port.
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
  // Both facts are gathered before anything is written, because a Connection field may come after
  // the fields whose treatment depends on it.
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
    // An Upgrade field means something only together with its Connection token, so it goes when
    // that token is absent.
    if (!upgrade && equal_nocase(field.name, "Upgrade")) continue;
    out += field.name + ": " + field.value + "\r\n";
  }
  // Only the first head on a connection is parsed and rewritten; later bytes are relayed as they
  // come. Asking the server to close keeps the connection to a single reply.
  out += upgrade ? "Connection: Upgrade\r\n" : "Connection: close\r\n";
  out += "\r\n";
  return out;
}

using Socket = std::shared_ptr<tcp::socket>;
using Clock = std::chrono::steady_clock;

// Sends a short plain-text answer and closes the client. `status` is a view read when the
// coroutine starts, so it must outlive a delayed start; the callers pass literals. Errors are
// ignored because the connection ends either way.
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

// Copies `from` to `to` until `from` ends, then ends `to`'s sending side. `moved` is when a
// byte last went either way.
asio::awaitable<void> pump(Socket from, Socket to, Clock::time_point& moved) {
  std::array<char, 16384> buffer{};
  for (;;) {
    error_code read_error;
    const std::size_t n =
        co_await from->async_read_some(asio::buffer(buffer), asio::redirect_error(asio::use_awaitable, read_error));
    if (read_error) break;
    // `moved` is set on arrival and again after the write, so a slow receiver has the full idle
    // time counted from its last finished write.
    moved = Clock::now();
    error_code write_error;
    co_await asio::async_write(*to, asio::buffer(buffer.data(), n),
                               asio::redirect_error(asio::use_awaitable, write_error));
    if (write_error) {
      // With `from` closed, the opposite pump fails on its next write to it and ends too.
      from->close(write_error);
      break;
    }
    moved = Clock::now();
  }
  error_code ignored;
  // Only the sending side is shut, so a client that has finished its request can still receive the
  // rest of the reply through the other pump.
  to->shutdown(tcp::socket::shutdown_send, ignored);
}

// Ends once no byte has moved for `idle` (or when cancelled).
asio::awaitable<void> idle_watch(const Clock::time_point& moved, Clock::duration idle) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    // The timer is not reset for each byte; the due time is worked out afresh on waking. With 60 s
    // idle and the last byte at 10 s it wakes at 70 s; if a byte moved at 50 s, it sleeps on until
    // 110 s.
    const Clock::time_point due = moved + idle;
    if (Clock::now() >= due) co_return;
    timer.expires_at(due);
    error_code ec;
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
  }
}

// Writes the opening (to the client for a tunnel, to the server for a forwarded request) and
// what the client sent past its head, then carries bytes both ways until both sides end.
asio::awaitable<void> relay(Socket client, Socket server, bool tunnel, std::string opening, std::string early,
                            Clock::time_point& moved) {
  using namespace asio::experimental::awaitable_operators;
  error_code ec;
  co_await asio::async_write(tunnel ? *client : *server, asio::buffer(opening),
                             asio::redirect_error(asio::use_awaitable, ec));
  // Returning early ends the race in serve, which then closes both sockets.
  if (ec) co_return;
  moved = Clock::now();
  if (!early.empty()) {
    co_await asio::async_write(*server, asio::buffer(early), asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
    moved = Clock::now();
  }
  // Waits for both directions, since one side may finish sending long before the other. Each
  // socket has one reader and one writer, so operations of the same kind never overlap on it.
  auto both = pump(client, server, moved) && pump(server, client, moved);
  co_await std::move(both);
}

// Connects `socket` to `endpoint` unless `deadline` passes first; whether it connected.
asio::awaitable<bool> connect_before(tcp::socket& socket, tcp::endpoint endpoint, asio::steady_timer& deadline) {
  using namespace asio::experimental::awaitable_operators;
  // as_tuple delivers errors as values. A thrown error would not count as a finish for `||`, and a
  // refused connect would then hold the race until the deadline.
  auto racing = socket.async_connect(endpoint, asio::as_tuple(asio::use_awaitable)) ||
                deadline.async_wait(asio::as_tuple(asio::use_awaitable));
  const auto outcome = co_await std::move(racing);
  // Index 0 means the connect finished first; it succeeded only if its error code is clear.
  co_return outcome.index() == 0 && !std::get<0>(std::get<0>(outcome));
}

// Blocks until the system answers, which is why it runs on a look-up thread. The context exists
// only because a resolver needs one; it is never run.
std::vector<tcp::endpoint> system_resolve(const std::string& host, const std::string& port, error_code& error) {
  asio::io_context unused;
  tcp::resolver resolver(unused);
  std::vector<tcp::endpoint> out;
  const auto results = resolver.resolve(host, port, error);
  if (!error) {
    for (const auto& entry : results) out.push_back(entry.endpoint());
  }
  return out;
}

// Shared with the look-up threads, which may outlive the proxy: they post their answers to the
// proxy's context only while it is there.
struct Lookups {
  // Guards `io`. It is held while posting, so the context cannot be destroyed in the middle of a
  // post.
  std::mutex mutex;
  asio::io_context* io = nullptr;  // none once the proxy is going
  // Counts threads, not connections: a look-up goes on after its connection has given up, and
  // still takes a place.
  std::atomic<std::size_t> running{0};
};

// One connection's look-up. The thread sets nothing here: its answer is posted to the proxy's
// thread, which alone touches the fields.
struct Lookup {
  std::vector<tcp::endpoint> endpoints;
  error_code error;
  bool answered = false;
  bool abandoned = false;               // the connection no longer waits
  asio::steady_timer* wake = nullptr;   // cancelled on the answer; valid until abandoned
};

}  // namespace

// Everything the coroutines and the thread point into. It lives on the heap and never moves, so
// raw pointers to it and to `io` stay valid when its owner is moved.
struct PublicProxy::State {
  // What the connections read: declared before the context, whose destruction ends the
  // coroutines still suspended.
  AddressRule rule;
  Limits limits;
  Resolve resolve;
  std::shared_ptr<Lookups> lookups = std::make_shared<Lookups>();
  // An OpenConnection inside a suspended coroutine lowers this count while `io` is being
  // destroyed, so it must still exist then.
  std::atomic<std::size_t> open{0};  // changed on the proxy's thread only
  std::atomic<std::size_t> refused{0};
  std::atomic<std::size_t> over_cap{0};
  std::uint16_t port = 0;
  asio::io_context io;
  tcp::acceptor acceptor{io};
  std::thread thread;
};

namespace {

// Starts the look-up of `target` on a thread of its own; false when none may or can start.
bool start_lookup(PublicProxy::State& state, const std::shared_ptr<Lookup>& lookup, const Target& target) {
  auto lookups = state.lookups;
  // Test and increment are separate steps, yet the cap holds: only the proxy's thread raises the
  // count, while look-up threads only lower it.
  if (lookups->running.load() >= state.limits.connections) return false;
  // Raised before the thread exists; a quick thread could otherwise lower the count first and wrap
  // it below zero.
  ++lookups->running;
  try {
    // The detached thread may outlive State, so it takes copies of the resolver, host and port and
    // shares ownership of the two look-up records.
    std::thread([lookups, lookup, resolve = state.resolve, host = target.host, port = target.port] {
      error_code error;
      auto endpoints = resolve(host, port, error);
      {
        std::lock_guard lock(lookups->mutex);
        if (lookups->io != nullptr) {
          asio::post(*lookups->io, [lookup, endpoints = std::move(endpoints), error]() mutable {
            // Tested before `wake` is used: the timer it points to is gone once the connection has
            // stopped waiting.
            if (lookup->abandoned) return;
            lookup->endpoints = std::move(endpoints);
            lookup->error = error;
            lookup->answered = true;
            lookup->wake->cancel();
          });
        }
      }
      --lookups->running;
    }).detach();
  } catch (const std::system_error&) {
    // No thread was created to give the place back, so it is returned here.
    --lookups->running;
    return false;
  }
  return true;
}

// Takes the connection, counted among the open ones as it was accepted, off the count when
// its service ends.
struct OpenConnection {
  ~OpenConnection() { --state.open; }
  PublicProxy::State& state;
};

// Marks the look-up abandoned when the connection stops waiting for it, however it ends.
struct LookupWait {
  // Runs on each way out of serve, including the destruction of a suspended coroutine, so the flag
  // needs no separate line at each return.
  ~LookupWait() { lookup->abandoned = true; }
  std::shared_ptr<Lookup> lookup;
};

asio::awaitable<void> serve(PublicProxy::State* state, Socket client) {
  using namespace asio::experimental::awaitable_operators;
  // accept_loop has already raised the count; this object only lowers it again, whichever return
  // is taken.
  const OpenConnection counted{*state};
  auto executor = co_await asio::this_coro::executor;
  std::string received;
  asio::steady_timer deadline(executor);
  deadline.expires_after(state->limits.head);
  // Reads to the end of the head or until the head limit passes. The read may take in more than
  // the head, and that surplus stays in `received`.
  auto reading = asio::async_read_until(*client, asio::dynamic_buffer(received, kMaxHead), "\r\n\r\n",
                                        asio::as_tuple(asio::use_awaitable)) ||
                 deadline.async_wait(asio::as_tuple(asio::use_awaitable));
  const auto read = co_await std::move(reading);
  if (read.index() == 1) {
    co_await reply(client, "408 Request Timeout");
    co_return;
  }
  const error_code read_error = std::get<0>(std::get<0>(read));
  if (read_error) {
    // not_found means that kMaxHead bytes came without an empty line. For other errors, such as a
    // client that hung up, no reply is attempted.
    if (read_error == asio::error::not_found) co_await reply(client, "431 Request Header Fields Too Large");
    co_return;
  }
  const std::size_t head_size = std::get<1>(std::get<0>(read));
  const auto head = parse_head(std::string_view(received).substr(0, head_size));
  const bool tunnel = head && head->method == "CONNECT";
  std::optional<Target> target;
  // CONNECT names a bare authority, with 443 when no port is given; other methods must carry an
  // absolute URI.
  if (head) target = tunnel ? split_authority(head->target, "443") : absolute_target(head->target);
  if (!target) {
    co_await reply(client, "400 Bad Request");
    co_return;
  }

  // The look-up and the connect share one deadline.
  deadline.expires_after(state->limits.connect);
  // Declared after `deadline` and so destroyed before it: the look-up is marked abandoned while
  // the timer that `wake` points to still exists.
  const LookupWait waiting{std::make_shared<Lookup>()};
  waiting.lookup->wake = &deadline;
  if (!start_lookup(*state, waiting.lookup, *target)) {
    co_await reply(client, "503 Service Unavailable");
    co_return;
  }
  error_code woken;
  // The answer ends this wait by cancelling the timer. Nothing may suspend between starting the
  // look-up and this line, or the cancel could run with no wait pending and the coroutine would
  // sleep until the deadline.
  co_await deadline.async_wait(asio::redirect_error(asio::use_awaitable, woken));
  // The flag decides, not the wait's error code: unanswered here means that the time ran out.
  if (!waiting.lookup->answered) {
    co_await reply(client, "504 Gateway Timeout");
    co_return;
  }
  if (waiting.lookup->error) {
    co_await reply(client, "502 Bad Gateway");
    co_return;
  }
  // Only the vetted endpoints are connected to: no second look-up can swap them.
  std::vector<tcp::endpoint> allowed;
  for (const auto& found : waiting.lookup->endpoints) {
    // Addresses are judged one by one, so a name with both accepted and rejected addresses is
    // still reached through the accepted ones.
    if (state->rule(found.address())) allowed.push_back(found);
  }
  if (allowed.empty()) {
    ++state->refused;
    logger().debug("A page's connection to a non-public address was refused");
    co_await reply(client, "403 Forbidden");
    co_return;
  }
  auto server = std::make_shared<tcp::socket>(executor);
  bool connected = false;
  for (const auto& endpoint : allowed) {
    // Cancelling a wait leaves the timer's expiry as it was. With a 10 s limit and a look-up of 4
    // s, all attempts together have 6 s left.
    if (Clock::now() >= deadline.expiry()) break;
    error_code unused;
    // Each attempt starts from a closed socket; async_connect opens it again with the endpoint's
    // own protocol, so IPv4 and IPv6 endpoints can follow one another.
    server->close(unused);
    auto connecting = connect_before(*server, endpoint, deadline);
    connected = co_await std::move(connecting);
    if (connected) break;
  }
  if (!connected) {
    co_await reply(client, Clock::now() >= deadline.expiry() ? "504 Gateway Timeout" : "502 Bad Gateway");
    co_return;
  }

  // A tunnel's 200 is prepared only after the connect, so failures up to here could still be
  // answered with an ordinary status.
  std::string opening =
      tunnel ? std::string("HTTP/1.1 200 Connection established\r\n\r\n") : forwarded_head(*head, *target);
  // What the client sent after the head goes on to the server.
  std::string early = received.substr(head_size);
  // Both sides of the race hold a reference to this variable. It may live here because `||`
  // cancels the loser and waits for it to finish before control returns.
  Clock::time_point moved = Clock::now();
  auto relaying = relay(client, server, tunnel, std::move(opening), std::move(early), moved) ||
                  idle_watch(moved, state->limits.idle);
  co_await std::move(relaying);
  error_code ignored;
  client->close(ignored);
  server->close(ignored);
}

asio::awaitable<void> accept_loop(PublicProxy::State* state) {
  for (;;) {
    error_code ec;
    tcp::socket socket = co_await state->acceptor.async_accept(asio::redirect_error(asio::use_awaitable, ec));
    if (ec == asio::error::operation_aborted || !state->acceptor.is_open()) co_return;
    if (ec) continue;
    auto client = std::make_shared<tcp::socket>(std::move(socket));
    // With a limit of 2, the third connection held at once gets the 503. Its reply runs outside
    // serve and does not enter the `open` count.
    if (state->open.load() >= state->limits.connections) {
      ++state->over_cap;
      logger().debug("A page's connection was turned away: {} are open", state->open.load());
      asio::co_spawn(state->io, reply(std::move(client), "503 Service Unavailable"), asio::detached);
      continue;
    }
    // Counted here rather than in serve, which starts later: further accepts could otherwise pass
    // the test before the count rose.
    ++state->open;
    asio::co_spawn(state->io, serve(state, std::move(client)), asio::detached);
  }
}

}  // namespace

bool PublicProxy::public_address(const asio::ip::address& address) {
  return http::is_public_address(address.to_string());
}

PublicProxy::PublicProxy(std::unique_ptr<State> state) : state_(std::move(state)) {}

// Sets the rule alone and leaves the limits and the resolver at their defaults.
std::unique_ptr<PublicProxy> PublicProxy::start(AddressRule rule) {
  Options options;
  options.rule = std::move(rule);
  return start(std::move(options));
}

// An empty rule or resolver is replaced by the default one. The result is null when the listening
// socket cannot be set up; no thread has been started by then.
std::unique_ptr<PublicProxy> PublicProxy::start(Options options) {
  auto state = std::make_unique<State>();
  state->rule = options.rule ? std::move(options.rule) : AddressRule(&PublicProxy::public_address);
  state->limits = options.limits;
  // At zero, accept_loop's test would hold with nothing open and turn every connection away.
  state->limits.connections = std::max<std::size_t>(state->limits.connections, 1);
  state->resolve = options.resolve ? std::move(options.resolve) : Resolve(&system_resolve);
  state->lookups->io = &state->io;
  error_code ec;
  // Port 0 lets the system pick a free port, which is why the real one is read back after the
  // bind.
  const tcp::endpoint local(asio::ip::make_address_v4("127.0.0.1"), 0);
  state->acceptor.open(local.protocol(), ec);
  if (!ec) state->acceptor.bind(local, ec);
  if (!ec) state->acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    logger().error("The page proxy cannot listen: {}", ec.message());
    return nullptr;
  }
  state->port = state->acceptor.local_endpoint().port();
  // Spawned before the thread starts: run returns at once when the context has no work.
  asio::co_spawn(state->io, accept_loop(state.get()), asio::detached);
  state->thread = std::thread([io = &state->io] { io->run(); });
  return std::unique_ptr<PublicProxy>(new PublicProxy(std::move(state)));
}

// The coroutines still suspended go with the io_context, after the thread has ended; look-ups
// still running answer no one.
PublicProxy::~PublicProxy() {
  {
    // Waits for a look-up thread that is just posting; after this block none of them touches the
    // context again.
    std::lock_guard lock(state_->lookups->mutex);
    state_->lookups->io = nullptr;
  }
  // stop makes run return without waiting for open connections, so the join does not depend on
  // their ending.
  state_->io.stop();
  if (state_->thread.joinable()) state_->thread.join();
}

// Set in start before the thread exists and not changed afterwards, so it needs no atomic; the
// counters below are atomic because callers read them while the proxy's thread runs.
std::uint16_t PublicProxy::port() const { return state_->port; }
std::string PublicProxy::uri() const { return "http://127.0.0.1:" + std::to_string(state_->port); }
std::size_t PublicProxy::refused() const { return state_->refused.load(); }
std::size_t PublicProxy::over_cap() const { return state_->over_cap.load(); }
std::size_t PublicProxy::connections() const { return state_->open.load(); }

}  // namespace shared_lib::browser

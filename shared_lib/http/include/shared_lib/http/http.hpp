// HTTPS requests to the service with one retry discipline: transport failures and error statuses
// are retried with exponential back-off until the configured number of requests has been sent.
//
// TLS always verifies the peer and the host name against the system store (plus, for tests, one
// extra trust anchor); plain http is refused. One connection per attempt, each bounded in time
// (30 s); replies are bounded in size (1 MiB unless the request allows more). Failures name the
// status, method and path only: never a query, a header or a body, which may hold credentials.
// Thread-safety: an HttpClient is an immutable value shared by copies; calls run inside the
// caller's task on its executor and keep no shared mutable state.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/thread_pool.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/json/json.hpp"
#include "platform/runtime/clock.hpp"
#include "shared_lib/errors/result.hpp"

namespace shared_lib::http {

struct RetryConfig {
  std::uint32_t max_attempts = 3;      // requests per call, the first included (0 behaves like 1)
  std::uint32_t initial_delay_ms = 1000;
  std::uint32_t max_delay_ms = 60000;
  // When false, a 4xx status other than 408 and 429 ends the call at once: retrying a refused
  // credential only hides the refusal.
  bool retry_client_errors = true;
};

struct ClientOptions {
  // A PEM file whose certificates are trusted besides the system store (tests' own CA).
  std::optional<std::string> extra_ca_file;
  std::chrono::milliseconds attempt_timeout{30000};
  std::shared_ptr<platform::runtime::Clock> clock = platform::runtime::steady_clock();
};

using Headers = std::vector<std::pair<std::string, std::string>>;

struct Request {
  std::string method = "GET";  // "GET", "POST", "DELETE", ...
  std::string url;             // https only
  Headers headers;
  std::optional<std::string> body;
  // A body sent from memory in chunks of `kBodyChunkBytes` as the connection takes them, with
  // its exact Content-Length (multipart uploads); the buffers must outlive the call. Used when
  // `body` is empty. Such a request is bounded by the idle time-out, not the attempt time-out.
  std::vector<boost::asio::const_buffer> streamed_body;
  std::size_t max_reply_bytes = 1u << 20;

  // The options below serve downloads from addresses that documents name; their defaults leave
  // a request to the service as it was.

  // Redirects (301, 302, 303, 307, 308 with a Location) followed by a GET, at most 3; each new
  // address is checked like the first (https, address policy). Credentials are not carried to
  // another host. 0: a redirect is a response like any other.
  std::uint32_t max_redirects = 0;
  // Refuses, after name resolution and before connecting, every address that is not public:
  // loopback, private, link-local, shared (CGNAT), multicast, unspecified and reserved ones.
  bool public_addresses_only = false;
  // Exact addresses exempt from that refusal (tests: "127.0.0.1").
  std::vector<std::string> allowed_addresses;
  // Streams a successful (2xx) body into this file instead of the response: written to a
  // temporary file beside it and renamed when complete; a partial file is removed. At most
  // `max_reply_bytes`.
  std::optional<std::filesystem::path> body_file;
  // Where that file is opened, written, renamed and removed, so that no runtime worker waits
  // for the disk: the runtime's blocking pool. Required with `body_file`.
  boost::asio::thread_pool* blocking_pool = nullptr;
  // TCP connect and TLS handshake together; and the longest wait for any progress of the
  // request or the reply. The client's attempt time-out bounds the whole of a reply kept in
  // memory; a streamed body is bounded by its size and the idle time-out only.
  std::chrono::milliseconds connect_timeout{10000};
  std::chrono::milliseconds idle_timeout{30000};
};

inline constexpr std::uint32_t kMaxRedirects = 3;
inline constexpr std::size_t kBodyChunkBytes = 4096;
// The most of a streamed reply read before it is handed to the file.
inline constexpr std::size_t kFileChunkBytes = 64 * 1024;

// Whether an address (textual IPv4 or IPv6) is public: false for loopback, private (10/8,
// 172.16/12, 192.168/16, fc00::/7), link-local (169.254/16, fe80::/10), shared (100.64/10),
// protocol assignments (192.0.0/24), benchmarking (198.18/15), multicast, unspecified, "this
// network" (0/8), reserved (240/4), IPv4-mapped and NAT64 forms of these, the tunnels 6to4
// (2002::/16) and Teredo (2001::/32), local-use NAT64 (64:ff9b:1::/48), and for text that is no
// address.
bool is_public_address(std::string_view address);

struct Response {
  unsigned status = 0;
  Headers headers;
  std::string body;
};

namespace detail {
struct Shared;
}

// A handle of the HTTP client with its retry settings. Cheap to copy; copies share the TLS
// context.
class HttpClient {
 public:
  // Fails when the extra CA file cannot be loaded.
  static Result<HttpClient> create(ClientOptions options = {}, RetryConfig retry = {});

  // A copy of this handle with other retry settings.
  HttpClient with_retry(RetryConfig retry) const;
  const RetryConfig& retry() const { return retry_; }
  const ClientOptions& options() const;
  std::shared_ptr<detail::Shared> shared() const { return shared_; }
  // The TLS client context (system store, peer verification), shared by the websocket client.
  boost::asio::ssl::context& tls_context() const;

 private:
  HttpClient(std::shared_ptr<detail::Shared> shared, RetryConfig retry)
      : shared_(std::move(shared)), retry_(retry) {}
  std::shared_ptr<detail::Shared> shared_;
  RetryConfig retry_;
};

// Sends the request that `build` makes afresh for every attempt; returns the first response
// whose status lies outside 400-599 (body read, bounded), or, once the attempts are spent,
// returns "Failed to send request. Attempts: N" with the last failure as its source. It writes no
// line: the caller that handles the error writes it.
boost::asio::awaitable<Result<Response>> send_with_retry(HttpClient client,
                                                         std::function<Request()> build);

// One attempt, no retries; a status of 400-599 is a response like any other. `error` receives
// the failure text (method, path and cause) when the result is empty.
boost::asio::awaitable<std::optional<Response>> send_once(const HttpClient& client, Request request,
                                                          std::string& error);

// The text of a request for failure messages: method and path, without query.
std::string describe_request(std::string_view method, std::string_view url);

namespace detail {
boost::asio::awaitable<Result<Response>> post_json(HttpClient client, std::string url,
                                                   Headers headers, std::string body);
errors::ApplicationError reply_error(std::string_view url, const platform::json::Error& e);
}  // namespace detail

// Posts `body` as JSON and reads the reply as R (unknown keys skipped; missing or repeated
// required keys refused). A reply that cannot be read is not retried.
template <class R, class B>
boost::asio::awaitable<Result<R>> send_json_with_retry(HttpClient client, std::string url,
                                                       std::optional<Headers> headers, const B& body) {
  std::string text = platform::json::to_text(body);
  Headers sent = std::move(headers).value_or(Headers{});
  auto posting = detail::post_json(std::move(client), url, std::move(sent), std::move(text));
  auto reply = co_await std::move(posting);
  if (!reply) co_return std::move(reply).error();
  auto parsed = platform::json::from_text<R>(reply->body);
  if (!parsed) co_return detail::reply_error(url, parsed.error());
  co_return std::move(parsed).value();
}

}  // namespace shared_lib::http

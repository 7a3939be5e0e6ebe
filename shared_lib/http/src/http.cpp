#include "shared_lib/http/http.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>
#include <openssl/ssl.h>

#include <fmt/format.h>

#include "platform/log/log.hpp"
#include "shared_lib/utils/backoff.hpp"

namespace shared_lib::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using asio::ip::tcp;

namespace detail {
struct Shared {
  ClientOptions options;
  asio::ssl::context tls{asio::ssl::context::tls_client};
};
}  // namespace detail

namespace {
constexpr std::string_view kTarget = "shared_lib::http";

std::string error_text(const boost::system::error_code& ec) {
  return ec.message();
}

struct Target {
  std::string host;
  std::string port;
  std::string path_and_query;
};

std::optional<Target> parse_target(std::string_view url, std::string& error) {
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed) {
    error = "invalid URL";
    return std::nullopt;
  }
  const boost::urls::url_view& u = *parsed;
  if (u.scheme_id() != boost::urls::scheme::https) {
    error = "only https URLs are allowed";
    return std::nullopt;
  }
  if (u.encoded_host().empty()) {
    error = "URL without host";
    return std::nullopt;
  }
  Target t;
  t.host = u.host();
  t.port = u.has_port() ? std::string(u.port()) : "443";
  t.path_and_query = std::string(u.encoded_target());
  if (t.path_and_query.empty()) t.path_and_query = "/";
  return t;
}
}  // namespace

std::string describe_request(std::string_view method, std::string_view url) {
  auto parsed = boost::urls::parse_uri(url);
  std::string path = parsed ? std::string(parsed->encoded_path()) : std::string("<invalid URL>");
  if (path.empty()) path = "/";
  return fmt::format("{} {}", method, path);
}

Result<HttpClient> HttpClient::create(ClientOptions options, RetryConfig retry) {
  auto shared = std::make_shared<detail::Shared>();
  boost::system::error_code ec;
  shared->tls.set_default_verify_paths(ec);
  if (ec)
    return errors::ApplicationError::generic(errors::ErrorCode::Error,
                                             "Failed to load the system certificate store",
                                             std::nullopt, errors::make_source(ec.message()));
  if (options.extra_ca_file) {
    shared->tls.load_verify_file(*options.extra_ca_file, ec);
    if (ec)
      return errors::ApplicationError::generic(errors::ErrorCode::Error,
                                               "Failed to load the extra certificate authority",
                                               *options.extra_ca_file,
                                               errors::make_source(ec.message()));
  }
  shared->tls.set_verify_mode(asio::ssl::verify_peer);
  shared->options = std::move(options);
  return HttpClient(std::move(shared), retry);
}

HttpClient HttpClient::with_retry(RetryConfig retry) const { return HttpClient(shared_, retry); }
const ClientOptions& HttpClient::options() const { return shared_->options; }
asio::ssl::context& HttpClient::tls_context() const { return shared_->tls; }

asio::awaitable<std::optional<Response>> send_once(const HttpClient& client, Request request,
                                                   std::string& error) {
  const std::string what = describe_request(request.method, request.url);
  std::string why;
  auto target = parse_target(request.url, why);
  if (!target) {
    error = fmt::format("{}: {}", what, why);
    co_return std::nullopt;
  }
  const bhttp::verb verb = bhttp::string_to_verb(request.method);
  if (verb == bhttp::verb::unknown) {
    error = fmt::format("{}: unknown method", what);
    co_return std::nullopt;
  }
  auto ex = co_await asio::this_coro::executor;
  auto shared = client.shared();
  beast::ssl_stream<beast::tcp_stream> stream(ex, shared->tls);
  const auto deadline = std::chrono::steady_clock::now() + shared->options.attempt_timeout;
  auto fail = [&](std::string_view step, const boost::system::error_code& ec) {
    // Under TLS an expired stream deadline may surface as an aborted operation, not a time-out.
    const bool timed_out = ec == beast::error::timeout ||
                           (ec == asio::error::operation_aborted && std::chrono::steady_clock::now() >= deadline);
    error = fmt::format("{}: {}: {}", what, step, timed_out ? std::string("timed out") : error_text(ec));
  };
  boost::system::error_code ec;
  auto use = asio::redirect_error(asio::use_awaitable, ec);

  tcp::resolver resolver(ex);
  auto endpoints = co_await resolver.async_resolve(target->host, target->port, use);
  if (ec) {
    fail("resolve", ec);
    co_return std::nullopt;
  }
  if (!SSL_set_tlsext_host_name(stream.native_handle(), target->host.c_str())) {
    error = fmt::format("{}: TLS: cannot set server name", what);
    co_return std::nullopt;
  }
  stream.set_verify_callback(asio::ssl::host_name_verification(target->host));
  beast::get_lowest_layer(stream).expires_at(deadline);
  co_await beast::get_lowest_layer(stream).async_connect(endpoints, use);
  if (ec) {
    fail("connect", ec);
    co_return std::nullopt;
  }
  beast::get_lowest_layer(stream).expires_at(deadline);
  co_await stream.async_handshake(asio::ssl::stream_base::client, use);
  if (ec) {
    fail("TLS", ec);
    co_return std::nullopt;
  }
  bhttp::request<bhttp::string_body> req{verb, target->path_and_query, 11};
  req.set(bhttp::field::host, target->host);
  for (const auto& [name, value] : request.headers) req.set(name, value);
  if (request.body) {
    req.body() = *request.body;
    req.prepare_payload();
  }
  beast::get_lowest_layer(stream).expires_at(deadline);
  co_await bhttp::async_write(stream, req, use);
  if (ec) {
    fail("write", ec);
    co_return std::nullopt;
  }
  beast::flat_buffer buffer;
  bhttp::response_parser<bhttp::string_body> parser;
  parser.body_limit(request.max_reply_bytes);
  beast::get_lowest_layer(stream).expires_at(deadline);
  co_await bhttp::async_read(stream, buffer, parser, use);
  if (ec) {
    fail("read", ec);
    co_return std::nullopt;
  }
  auto res = parser.release();
  Response out;
  out.status = res.result_int();
  for (const auto& f : res) out.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
  out.body = std::move(res.body());
  // The reply is complete; a peer that does not answer the TLS close is not waited for.
  beast::get_lowest_layer(stream).close();
  co_return out;
}

asio::awaitable<Result<Response>> send_with_retry(HttpClient client, std::function<Request()> build) {
  const RetryConfig retry = client.retry();
  auto clock = client.options().clock;
  std::uint32_t attempt = 0;
  std::string last_failure;
  for (;;) {
    ++attempt;
    Request request = build();
    std::string failure;
    auto response = co_await send_once(client, request, failure);
    bool retryable = true;
    if (response) {
      if (response->status < 400 || response->status > 599) co_return std::move(*response);
      last_failure = fmt::format("{}: HTTP status {}", describe_request(request.method, request.url),
                                 response->status);
      const unsigned s = response->status;
      if (!retry.retry_client_errors && s < 500 && s != 408 && s != 429) retryable = false;
    } else {
      last_failure = std::move(failure);
    }
    if (!retryable || attempt >= retry.max_attempts) break;
    const auto delay = utils::backoff_delay(retry.initial_delay_ms, retry.max_delay_ms, attempt);
    auto sleeping = clock->sleep_for(std::chrono::milliseconds(delay));
    co_await std::move(sleeping);
  }
  platform::log::get(kTarget).error("Request failed: {}", last_failure);
  co_return errors::ApplicationError::generic(
      errors::ErrorCode::Error, fmt::format("Failed to send request. Attempts: {}", attempt),
      std::nullopt, errors::make_source(last_failure));
}

namespace detail {
asio::awaitable<Result<Response>> post_json(HttpClient client, std::string url, Headers headers,
                                            std::string body) {
  bool has_content_type = false;
  for (const auto& [name, value] : headers)
    if (beast::iequals(name, "content-type")) has_content_type = true;
  if (!has_content_type) headers.emplace_back("Content-Type", "application/json");
  auto build = [&url, &headers, &body] {
    Request r;
    r.method = "POST";
    r.url = url;
    r.headers = headers;
    r.body = body;
    return r;
  };
  auto sending = send_with_retry(std::move(client), build);
  co_return co_await std::move(sending);
}

errors::ApplicationError reply_error(std::string_view url, const platform::json::Error& e) {
  return errors::ApplicationError::generic(errors::ErrorCode::Error,
                                           "Failed to deserialize response body",
                                           platform::log::redact_url(url),
                                           errors::make_source(e.message()));
}
}  // namespace detail

}  // namespace shared_lib::http

/*
 * Sends HTTPS requests over Boost.Beast, one fresh connection per exchange, and turns failures
 * into short texts that leave out the query. A JSON post passes through post_json to
 * send_with_retry, which builds a request per attempt and hands it to send_once; that follows
 * redirects by running exchange once per hop. exchange does the network work in a fixed order:
 * parse the URL, resolve, filter addresses, connect, handshake, write, read the header, then read
 * the body into memory or a file. Lower layers report failure as an empty optional plus an error
 * string, and send_with_retry turns the last such string into the source of its ApplicationError.
 * Calls share the Shared object, which holds the options and the TLS context.
 */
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
#include <boost/url/url.hpp>
#include <boost/url/url_view.hpp>
#include <openssl/ssl.h>

#include <fmt/format.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "platform/log/log.hpp"
#include "platform/runtime/runtime.hpp"
#include "shared_lib/utils/backoff.hpp"
#include "shared_lib/utils/random.hpp"

namespace shared_lib::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using asio::ip::tcp;

namespace detail {
// Owned jointly by the copies of a client. exchange takes its shared_ptr by value, so the TLS
// context outlives the stream built on it even if the client handle is dropped while a request is
// running.
struct Shared {
  ClientOptions options;
  asio::ssl::context tls{asio::ssl::context::tls_client};
};
}  // namespace detail

namespace {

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

// Sets up trust once for all copies of the handle: the extra file adds to the default store and
// does not replace it. The host name is not known here, so it is checked per connection in
// exchange.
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
  // Moved last, because the extra CA path is still read from `options` above.
  shared->options = std::move(options);
  return HttpClient(std::move(shared), retry);
}

// Shares the same Shared object, so changing the retry settings neither reloads certificates nor
// affects the handle it was called on.
HttpClient HttpClient::with_retry(RetryConfig retry) const { return HttpClient(shared_, retry); }
const ClientOptions& HttpClient::options() const { return shared_->options; }
asio::ssl::context& HttpClient::tls_context() const { return shared_->tls; }

namespace {

bool public_v4(const asio::ip::address_v4& a) {
  const auto b = a.to_bytes();
  if (b[0] == 0 || b[0] == 10 || b[0] == 127) return false;   // this network, private, loopback
  if (b[0] == 100 && (b[1] & 0xC0) == 64) return false;       // shared address space (CGNAT)
  if (b[0] == 169 && b[1] == 254) return false;               // link-local
  if (b[0] == 172 && (b[1] & 0xF0) == 16) return false;       // private
  if (b[0] == 192 && b[1] == 168) return false;               // private
  if (b[0] == 192 && b[1] == 0 && b[2] == 0) return false;    // IETF protocol assignments
  if (b[0] == 198 && (b[1] & 0xFE) == 18) return false;       // benchmarking
  if (b[0] >= 224) return false;                              // multicast, reserved, broadcast
  return true;
}

bool public_ip(const asio::ip::address& a) {
  if (a.is_v4()) return public_v4(a.to_v4());
  const auto v6 = a.to_v6();
  if (v6.is_v4_mapped()) return public_v4(asio::ip::make_address_v4(asio::ip::v4_mapped, v6));
  if (v6.is_loopback() || v6.is_unspecified() || v6.is_multicast() || v6.is_link_local() ||
      v6.is_site_local())
    return false;
  const auto b = v6.to_bytes();
  // The mask drops the lowest bit, so first bytes 0xFC and 0xFD both match, which is the whole of
  // fc00::/7.
  if ((b[0] & 0xFE) == 0xFC) return false;  // unique local
  // 6to4 (2002::/16) and Teredo (2001::/32) tunnel to IPv4 addresses of any kind; local-use
  // NAT64 (64:ff9b:1::/48) translates to addresses of the local network.
  if (b[0] == 0x20 && b[1] == 0x02) return false;
  if (b[0] == 0x20 && b[1] == 0x01 && b[2] == 0 && b[3] == 0) return false;
  if (b[0] == 0x00 && b[1] == 0x64 && b[2] == 0xff && b[3] == 0x9b && b[4] == 0x00 && b[5] == 0x01) return false;
  // NAT64 (64:ff9b::/96) reaches the IPv4 address in its last four bytes.
  static constexpr unsigned char kNat64[12] = {0x00, 0x64, 0xff, 0x9b, 0, 0, 0, 0, 0, 0, 0, 0};
  if (std::equal(std::begin(kNat64), std::end(kNat64), b.begin()))
    return public_v4(asio::ip::address_v4({b[12], b[13], b[14], b[15]}));
  return true;
}

bool is_redirect(unsigned status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// The temporary file of a streamed body. Opened, written, closed, renamed and removed on the
// blocking pool; only a task abandoned midway closes and removes it here, on the way out.
struct PartialFile {
  // An empty path means there is no file to remove, and fd -1 means nothing to close. exchange
  // keeps these fields in step with what the pool has done, so that the destructor neither closes
  // a descriptor twice nor deletes a file it does not own.
  std::filesystem::path path;
  int fd = -1;
  bool keep = false;
  PartialFile() = default;
  PartialFile(const PartialFile&) = delete;
  PartialFile& operator=(const PartialFile&) = delete;
  ~PartialFile() {
    if (fd >= 0) ::close(fd);
    if (keep || path.empty()) return;
    std::error_code ignored;
    std::filesystem::remove(path, ignored);
  }
};

// On the blocking pool: the errno of each step, 0 for success.
int open_new(const std::filesystem::path& path) {
  // O_EXCL makes the open fail if the name already exists, even as a symbolic link. A successful
  // open therefore proves that this call created the file, which is what entitles the caller to
  // remove it later.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  return fd;
}

// write may take fewer bytes than offered, so the loop advances by what was accepted: of 65536
// bytes with 40000 taken, the next call offers the remaining 25536. An interrupted call is
// repeated with the same position.
int write_all(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return 0;
}

// The name stays in the target's directory, so the final rename does not cross file systems.
// "/tmp/a.pdf" gives "/tmp/.a.pdf.part-" followed by random text, which keeps parallel downloads
// of the same target apart.
std::filesystem::path partial_path(const std::filesystem::path& target) {
  return target.parent_path() / ("." + target.filename().string() + ".part-" + utils::random_string(8));
}

// One request on one connection. When `follow` is set, a redirect's status and headers come
// back with `location` set and its body unread.
asio::awaitable<std::optional<Response>> exchange(std::shared_ptr<detail::Shared> shared, const Request& request,
                                                  bhttp::verb verb, std::string url, const Headers& headers,
                                                  bool follow, std::string& error, std::string& location) {
  const std::string what = describe_request(bhttp::to_string(verb), url);
  std::string why;
  auto target = parse_target(url, why);
  if (!target) {
    error = fmt::format("{}: {}", what, why);
    co_return std::nullopt;
  }
  auto ex = co_await asio::this_coro::executor;
  beast::ssl_stream<beast::tcp_stream> stream(ex, shared->tls);
  auto& tcp_layer = beast::get_lowest_layer(stream);
  // A reply kept in memory is bounded as a whole; a streamed one only by its size and progress.
  const bool whole_bound = !request.body_file && (request.body || request.streamed_body.empty());
  // Taken before name resolution, so the time spent resolving counts against the attempt.
  const auto deadline = std::chrono::steady_clock::now() + shared->options.attempt_timeout;
  auto expiry = deadline;
  // Called before each step to renew the stream's expiry. With a 30 s attempt limit, a 30 s idle
  // limit and 8 s already used, a whole-bound request gets 22 s for the next step, not 30; other
  // requests get the full idle limit every time.
  auto expire_after = [&](std::chrono::milliseconds limit) {
    expiry = std::chrono::steady_clock::now() + limit;
    if (whole_bound) expiry = std::min(expiry, deadline);
    tcp_layer.expires_at(expiry);
  };
  // Reads `expiry` as last set by expire_after, so it must run before the next renewal; otherwise
  // an aborted operation could no longer be recognised as a time-out.
  auto fail = [&](std::string_view step, const boost::system::error_code& ec) {
    // Under TLS an expired stream deadline may surface as an aborted operation, not a time-out.
    const bool timed_out = ec == beast::error::timeout ||
                           (ec == asio::error::operation_aborted && std::chrono::steady_clock::now() >= expiry);
    error = fmt::format("{}: {}: {}", what, step, timed_out ? std::string("timed out") : error_text(ec));
  };
  boost::system::error_code ec;
  // Every operation given `use` reports into this one `ec` instead of throwing, and the next
  // operation overwrites it. Each await must therefore be followed by its check before another
  // starts.
  auto use = asio::redirect_error(asio::use_awaitable, ec);

  tcp::resolver resolver(ex);
  auto resolved = co_await resolver.async_resolve(target->host, target->port, use);
  if (ec) {
    fail("resolve", ec);
    co_return std::nullopt;
  }
  // Only the vetted endpoints are connected to: no second resolution can swap them.
  std::vector<tcp::endpoint> endpoints;
  for (const auto& entry : resolved) {
    const auto address = entry.endpoint().address();
    if (request.public_addresses_only && !public_ip(address)) {
      const std::string text = address.to_string();
      if (std::find(request.allowed_addresses.begin(), request.allowed_addresses.end(), text) ==
          request.allowed_addresses.end())
        continue;
    }
    endpoints.push_back(entry.endpoint());
  }
  if (endpoints.empty()) {
    error = fmt::format("{}: {}", what, request.public_addresses_only ? "address not allowed" : "no address");
    co_return std::nullopt;
  }
  // The server name goes into the first handshake message, so that a host serving several sites
  // can pick the matching certificate; it must be set before the handshake.
  if (!SSL_set_tlsext_host_name(stream.native_handle(), target->host.c_str())) {
    error = fmt::format("{}: TLS: cannot set server name", what);
    co_return std::nullopt;
  }
  // The verify_peer mode set in HttpClient::create checks the certificate chain; this adds the
  // check that the certificate was issued for the host asked for. Without it a valid certificate
  // for any other name would be accepted.
  stream.set_verify_callback(asio::ssl::host_name_verification(target->host));
  // Set once for the next two steps, so a connect that takes 7 s of a 10 s limit leaves 3 s for
  // the handshake.
  expire_after(request.connect_timeout);
  co_await tcp_layer.async_connect(endpoints, use);
  if (ec) {
    fail("connect", ec);
    co_return std::nullopt;
  }
  co_await stream.async_handshake(asio::ssl::stream_base::client, use);
  if (ec) {
    fail("TLS", ec);
    co_return std::nullopt;
  }
  if (request.body || request.streamed_body.empty()) {
    bhttp::request<bhttp::string_body> req{verb, target->path_and_query, 11};
    req.set(bhttp::field::host, target->host);
    // set replaces a field of the same name, so a caller's Host header overrides the one above,
    // and of a repeated name the last value is sent.
    for (const auto& [name, value] : headers) req.set(name, value);
    if (request.body) {
      req.body() = *request.body;
      req.prepare_payload();
    }
    expire_after(request.idle_timeout);
    co_await bhttp::async_write(stream, req, use);
    if (ec) {
      fail("write", ec);
      co_return std::nullopt;
    }
  } else {
    // The body goes out chunk by chunk, each write bounded by the idle time-out.
    bhttp::request<bhttp::buffer_body> streamed{verb, target->path_and_query, 11};
    streamed.set(bhttp::field::host, target->host);
    for (const auto& [field, field_value] : headers) streamed.set(field, field_value);
    std::uint64_t total = 0;
    for (const auto& piece : request.streamed_body) total += piece.size();
    // Comes after the caller's headers, so the computed length replaces a Content-Length given
    // there.
    streamed.content_length(total);
    // No data but more to come: the serializer can send the header now and wait for the body. It
    // refers to `streamed`, so the changes to the body fields below are what it sends next.
    streamed.body().data = nullptr;
    streamed.body().more = true;
    bhttp::request_serializer<bhttp::buffer_body> serializer{streamed};
    expire_after(request.idle_timeout);
    co_await bhttp::async_write_header(stream, serializer, use);
    for (std::size_t i = 0; !ec && i < request.streamed_body.size(); ++i) {
      const auto* bytes = static_cast<const char*>(request.streamed_body[i].data());
      std::size_t left = request.streamed_body[i].size();
      while (left > 0) {
        // A buffer of 10000 bytes goes out as 4096, 4096 and 1808, with the idle limit renewed for
        // each. An empty buffer skips the loop.
        const std::size_t n = std::min(left, kBodyChunkBytes);
        // buffer_body takes a non-const pointer, but serializing only reads through it.
        streamed.body().data = const_cast<char*>(bytes);
        streamed.body().size = n;
        streamed.body().more = true;
        expire_after(request.idle_timeout);
        co_await bhttp::async_write(stream, serializer, use);
        // need_buffer means the serializer has used up this piece and expects another; it is the
        // normal result while `more` is true.
        if (ec == bhttp::error::need_buffer) ec = {};
        if (ec) break;
        bytes += n;
        left -= n;
      }
    }
    if (!ec) {
      // Tells the serializer that the body is finished; until this last write it would go on
      // asking for data.
      streamed.body().data = nullptr;
      streamed.body().more = false;
      expire_after(request.idle_timeout);
      co_await bhttp::async_write(stream, serializer, use);
    }
    if (ec) {
      fail("write", ec);
      co_return std::nullopt;
    }
  }
  // May already hold the start of the body after the header is read, so the same buffer must be
  // passed to the body reads below.
  beast::flat_buffer buffer;
  // Reads the header without choosing a body type, which depends on the status. The parser is then
  // moved into one for a file or for memory, which is allowed as long as no body has been parsed.
  bhttp::response_parser<bhttp::empty_body> head;
  // A declared length is checked against the limit with the header; the body parsers below
  // keep the limit for bodies of unknown length.
  head.body_limit(request.max_reply_bytes);
  expire_after(request.idle_timeout);
  co_await bhttp::async_read_header(stream, buffer, head, use);
  if (ec) {
    fail("read", ec);
    co_return std::nullopt;
  }
  Response out;
  out.status = head.get().result_int();
  // Fields are kept as a list, so repeated ones such as Set-Cookie all survive, in order.
  for (const auto& f : head.get()) out.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
  if (follow && is_redirect(out.status)) {
    location = std::string(head.get()[bhttp::field::location]);
    // A redirect status without a Location cannot be followed, so it falls through and is read as
    // an ordinary response.
    if (!location.empty()) {
      tcp_layer.close();
      co_return out;
    }
  }
  // An error status with `body_file` set takes the in-memory branch, so an error page never lands
  // in the target file. After a streamed success `out.body` stays empty.
  if (request.body_file && out.status >= 200 && out.status < 300) {
    if (!request.blocking_pool) {
      error = fmt::format("{}: file: no blocking pool", what);
      co_return std::nullopt;
    }
    auto& pool = *request.blocking_pool;
    PartialFile partial;
    partial.path = partial_path(*request.body_file);
    // Every file step runs on the blocking pool: no runtime worker waits for the disk.
    auto opening = [path = partial.path]() -> std::pair<int, int> {
      const int fd = open_new(path);
      // errno belongs to the thread that made the call, so it is read here on the pool thread and
      // carried back with the descriptor.
      return {fd, fd < 0 ? errno : 0};
    };
    const auto [opened_fd, open_errno] = co_await platform::runtime::run_blocking(pool, std::move(opening));
    if (opened_fd < 0) {
      partial.path.clear();  // not ours: nothing to remove
      error = fmt::format("{}: file: {}", what, std::strerror(open_errno));
      co_return std::nullopt;
    }
    partial.fd = opened_fd;
    bhttp::response_parser<bhttp::buffer_body> file_parser{std::move(head)};
    file_parser.body_limit(request.max_reply_bytes);
    std::vector<char> chunk(kFileChunkBytes);
    std::string file_error;
    while (file_error.empty() && !file_parser.is_done()) {
      file_parser.get().body().data = chunk.data();
      file_parser.get().body().size = chunk.size();
      expire_after(request.idle_timeout);
      co_await bhttp::async_read_some(stream, buffer, file_parser, use);
      if (ec == bhttp::error::need_buffer) ec = {};
      if (ec) {
        fail("read", ec);
        file_error = error;
        break;
      }
      // After a read, `size` holds the space left over, not the bytes received: 61440 left of
      // 65536 means 4096 were filled.
      const std::size_t filled = chunk.size() - file_parser.get().body().size;
      // A read may consume only transfer framing and yield no body bytes; that is progress, not
      // the end.
      if (filled == 0) continue;
      // `chunk` is lent to the pool thread by pointer. The next read reuses it, so the write must
      // be awaited first.
      auto writing = [fd = partial.fd, data = chunk.data(), filled] { return write_all(fd, data, filled); };
      if (const int write_errno = co_await platform::runtime::run_blocking(pool, std::move(writing)))
        file_error = fmt::format("{}: file: {}", what, std::strerror(write_errno));
    }
    // Closed and renamed into place, or closed and removed.
    const bool complete = file_error.empty();
    // The descriptor is taken out of `partial` before the task runs, so the destructor cannot
    // close the same number again after another open has reused it.
    auto finishing = [fd = std::exchange(partial.fd, -1), from = partial.path, to = *request.body_file,
                      complete]() -> int {
      const int close_errno = ::close(fd) == 0 ? 0 : errno;
      std::error_code ec_fs;
      // close can report a write error that was delayed until then, so a file whose close failed
      // is removed rather than renamed. The rename replaces an existing target in one step, and
      // readers see either the old file or the complete new one.
      if (complete && close_errno == 0) {
        std::filesystem::rename(from, to, ec_fs);
        if (!ec_fs) return 0;
      }
      std::error_code ignored;
      std::filesystem::remove(from, ignored);
      return ec_fs ? ec_fs.value() : (close_errno ? close_errno : -1);
    };
    const int finish_errno = co_await platform::runtime::run_blocking(pool, std::move(finishing));
    partial.keep = true;  // renamed or removed above
    // The first failure, from reading or writing, takes precedence over whatever the clean-up
    // returned.
    if (!complete) {
      error = file_error;
      co_return std::nullopt;
    }
    if (finish_errno != 0) {
      error = fmt::format("{}: file: {}", what, std::strerror(finish_errno));
      co_return std::nullopt;
    }
  } else {
    bhttp::response_parser<bhttp::string_body> parser{std::move(head)};
    parser.body_limit(request.max_reply_bytes);
    while (!parser.is_done()) {
      // Renewed for each partial read, so a slow reply that keeps moving is cut off by the attempt
      // deadline or the size limit, not by the idle limit.
      expire_after(request.idle_timeout);
      co_await bhttp::async_read_some(stream, buffer, parser, use);
      if (ec) {
        fail("read", ec);
        co_return std::nullopt;
      }
    }
    out.body = std::move(parser.get().body());
  }
  // The reply is complete; a peer that does not answer the TLS close is not waited for.
  tcp_layer.close();
  co_return out;
}

// Compares the port as written: an address without a port and one with ":443" count as different,
// and the credentials are then dropped.
bool same_origin(const boost::urls::url_view& a, const boost::urls::url_view& b) {
  return a.host() == b.host() && a.port() == b.port();
}

}  // namespace

bool is_public_address(std::string_view address) {
  boost::system::error_code ec;
  const auto parsed = asio::ip::make_address(std::string(address), ec);
  return !ec && public_ip(parsed);
}

// Takes the request by value because the coroutine reads it across every hop; exchange receives
// references to it and to the local headers, which stay valid while it is awaited here. Method
// names are matched exactly, so "get" is unknown.
asio::awaitable<std::optional<Response>> send_once(const HttpClient& client, Request request,
                                                   std::string& error) {
  bhttp::verb verb = bhttp::string_to_verb(request.method);
  if (verb == bhttp::verb::unknown) {
    error = fmt::format("{}: unknown method", describe_request(request.method, request.url));
    co_return std::nullopt;
  }
  const std::uint32_t max_redirects = std::min(request.max_redirects, kMaxRedirects);
  // Other methods get a redirect back as a plain response, so a POST is never repeated at an
  // address chosen by the reply.
  const bool follow = max_redirects > 0 && (verb == bhttp::verb::get || verb == bhttp::verb::head);
  std::string url = request.url;
  Headers headers = request.headers;
  // With a limit of 3, redirects at hops 0, 1 and 2 are followed and a fourth at hop 3 fails, so
  // at most four exchanges run. Each one goes through exchange in full, with its own resolution,
  // address check and deadline.
  for (std::uint32_t hops = 0;; ++hops) {
    std::string location;
    auto exchanging = exchange(client.shared(), request, verb, url, headers, follow, error, location);
    auto response = co_await std::move(exchanging);
    if (!response || location.empty()) co_return response;
    const std::string what = describe_request(bhttp::to_string(verb), url);
    if (hops >= max_redirects) {
      error = fmt::format("{}: too many redirects", what);
      co_return std::nullopt;
    }
    auto base = boost::urls::parse_uri(url);
    auto reference = boost::urls::parse_uri_reference(location);
    boost::urls::url next;
    if (!base || !reference || !boost::urls::resolve(*base, *reference, next)) {
      error = fmt::format("{}: invalid redirect", what);
      co_return std::nullopt;
    }
    next.remove_fragment();
    // Credentials meant for one host do not follow a redirect to another.
    if (!same_origin(*base, next))
      std::erase_if(headers, [](const auto& h) {
        return beast::iequals(h.first, "authorization") || beast::iequals(h.first, "cookie");
      });
    url = std::string(next.buffer());
  }
}

// With max_attempts 3 and steady failures it sends, sleeps, sends, sleeps, sends and then reports
// "Attempts: 3". The count is of requests made, so a call ended early by a 404 reports 1.
asio::awaitable<Result<Response>> send_with_retry(HttpClient client, std::function<Request()> build) {
  const RetryConfig retry = client.retry();
  auto clock = client.options().clock;
  std::uint32_t attempt = 0;
  std::string last_failure;
  for (;;) {
    ++attempt;
    Request request = build();
    std::string failure;
    // Passes a copy, since the method and URL are needed again for the failure text below.
    auto response = co_await send_once(client, request, failure);
    bool retryable = true;
    if (response) {
      if (response->status < 400 || response->status > 599) co_return std::move(*response);
      last_failure = fmt::format("{}: HTTP status {}", describe_request(request.method, request.url),
                                 response->status);
      const unsigned s = response->status;
      // With retry_client_errors false, 404 stops at once, while 408, 429 and 503 are still
      // retried.
      if (!retry.retry_client_errors && s < 500 && s != 408 && s != 429) retryable = false;
    } else {
      last_failure = std::move(failure);
    }
    // Tested after the attempt, so max_attempts 0 still sends one request, and no sleep follows
    // the last failure.
    if (!retryable || attempt >= retry.max_attempts) break;
    const auto delay = utils::backoff_delay(retry.initial_delay_ms, retry.max_delay_ms, attempt);
    auto sleeping = clock->sleep_for(std::chrono::milliseconds(delay));
    co_await std::move(sleeping);
  }
  // The error carries the last failure; whoever handles it writes it (an error never writes itself).
  co_return errors::ApplicationError::generic(
      errors::ErrorCode::Error, fmt::format("Failed to send request. Attempts: {}", attempt),
      std::nullopt, errors::make_source(last_failure));
}

namespace detail {
// A caller's own Content-Type is kept, whatever its letter case; the default is added only when
// there is none.
asio::awaitable<Result<Response>> post_json(HttpClient client, std::string url, Headers headers,
                                            std::string body) {
  bool has_content_type = false;
  for (const auto& [name, value] : headers)
    if (beast::iequals(name, "content-type")) has_content_type = true;
  if (!has_content_type) headers.emplace_back("Content-Type", "application/json");
  // Captures by reference and copies on each call, so every attempt gets an unspent body. The
  // references point into this coroutine's frame, which stays alive because the sending is awaited
  // before it returns.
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

// Carries the parser's message and the URL as passed through redact_url, and leaves out the reply
// body.
errors::ApplicationError reply_error(std::string_view url, const platform::json::Error& e) {
  return errors::ApplicationError::generic(errors::ErrorCode::Error,
                                           "Failed to deserialize response body",
                                           platform::log::redact_url(url),
                                           errors::make_source(e.message()));
}
}  // namespace detail

}  // namespace shared_lib::http

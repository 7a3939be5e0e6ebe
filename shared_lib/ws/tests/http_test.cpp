// The HTTP helper against the loopback test service: retries, attempt counts, replies that
// cannot be read, and TLS refusals.
#include "shared_lib/http/http.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <iterator>
#include <thread>
#include <utility>

#include <unistd.h>
#include <string>
#include <vector>

#include "platform/log/capture.hpp"
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>

#include "platform/runtime/runtime.hpp"
#include "shared_lib/ws/config.hpp"
#include "shared_lib/ws/testing/test_service.hpp"

namespace {

using shared_lib::Result;
using shared_lib::http::HttpClient;
using shared_lib::http::Request;
using shared_lib::http::Response;
using shared_lib::http::RetryConfig;
using shared_lib::ws::GetWebSocketTokenResponse;
using shared_lib::ws::WsTokenRequest;
using shared_lib::ws::testing::ServiceOptions;
using shared_lib::ws::testing::TestService;
using shared_lib::ws::testing::TokenReply;
using ::testing::HasSubstr;

// Short delays so that the retries of a test take milliseconds.
constexpr RetryConfig kFast{.max_attempts = 3, .initial_delay_ms = 1, .max_delay_ms = 5};

TokenReply reply(unsigned status, std::string body = {}) {
  TokenReply r;
  r.status = status;
  r.body = std::move(body);
  return r;
}

// Runs the client on a real runtime against a TLS service in the same process. The runtime starts
// once every member exists and stops in the destructor body, before any member is destroyed, so no
// coroutine is left running on a worker while the service goes away.
class HttpFixture : public ::testing::Test {
 protected:
  HttpFixture() : HttpFixture(ServiceOptions{}) {}
  explicit HttpFixture(ServiceOptions options) : service_(std::move(options)) { rt_.start(); }
  ~HttpFixture() override { rt_.stop(); }

  // Each call builds a new client. With trust_test_ca off the service's CA file is left out, so
  // its certificate has no known issuer and the handshake must fail.
  HttpClient client(RetryConfig retry = kFast, bool trust_test_ca = true) {
    shared_lib::http::ClientOptions options;
    if (trust_test_ca) options.extra_ca_file = service_.ca_file();
    auto made = HttpClient::create(std::move(options), retry);
    EXPECT_TRUE(made.has_value());
    return *made;
  }

  std::string token_url() const { return service_.endpoint().token_url(); }

  Result<Response> post(const HttpClient& http) {
    const std::string url = token_url();
    // The retry helper takes a function that builds the request, not a request. The URL is
    // captured by value, so the builder does not depend on the fixture.
    auto build = [url] {
      Request r;
      r.method = "POST";
      r.url = url;
      r.body = "{}";
      return r;
    };
    return rt_.block_on(shared_lib::http::send_with_retry(http, build));
  }

  Result<GetWebSocketTokenResponse> post_json(const HttpClient& http) {
    WsTokenRequest body{"key", "salt", "studio-1"};
    // The reply type is named explicitly because it appears in no argument; the body is a typed
    // record that the helper turns into JSON.
    return rt_.block_on(shared_lib::http::send_json_with_retry<GetWebSocketTokenResponse>(
        http, token_url(), std::nullopt, body));
  }

  // The lines the client itself wrote: none, an error never writes itself (its handler does).
  std::size_t http_lines() {
    auto records = capture_.records();
    return static_cast<std::size_t>(std::count_if(records.begin(), records.end(), [](const auto& r) {
      // A prefix match, so records from targets nested below this one are counted too.
      return r.target.starts_with("shared_lib::http");
    }));
  }

  // The last failure, carried by the error for its handler to write.
  static std::string last_failure(const Result<Response>& reply) {
    // For failed replies only; the tests assert the failure first. The error's message gives the
    // summary with the attempt count, while this diagnostic describes the last attempt. Without a
    // source the result is an empty string.
    const auto& source = reply.error().inner().error;
    return source ? source->diagnostic : std::string();
  }

  // Declared first and therefore destroyed last: lines written while the service and the runtime
  // are torn down are still captured.
  platform::log::ScopedCapture capture_;
  platform::runtime::Runtime rt_{platform::runtime::Runtime::Options{.workers = 2, .name = "http-test"}};
  TestService service_;
};

TEST_F(HttpFixture, UnavailableThenOkSucceeds) {
  // The replies are used in order: the first attempt gets 503, the second the default reply with
  // status 200 and a token. That makes two requests in total.
  service_.script_token({reply(503, "busy"), TokenReply{}});
  auto reply = post(client());
  ASSERT_TRUE(reply.has_value()) << reply.error().to_string();
  EXPECT_EQ(reply->status, 200u);
  EXPECT_THAT(reply->body, HasSubstr("\"token\""));
  EXPECT_EQ(service_.token_requests().size(), 2u);
  EXPECT_EQ(http_lines(), 0u);
}

TEST_F(HttpFixture, ClosedPortSpendsEveryAttemptAndWritesNothing) {
  service_.kill();
  auto reply = post(client());
  ASSERT_FALSE(reply.has_value());
  // kFast allows three attempts, and a refused connection uses up all of them.
  EXPECT_EQ(reply.error().inner().message, "Failed to send request. Attempts: 3");
  // Only the prefix is fixed, since the rest depends on how the connection failed. It names method
  // and path, not the host.
  EXPECT_THAT(last_failure(reply), HasSubstr("POST /api/ws_token: "));
  EXPECT_EQ(http_lines(), 0u);
}

// Every attempt gets 503; the attempt count is what the server saw.
TEST_F(HttpFixture, MaxAttemptsZeroAndOneSendOneRequest) {
  // Zero is treated as one: the first request is sent in any case.
  for (std::uint32_t max : {0u, 1u}) {
    SCOPED_TRACE(max);
    // The service lives through both rounds and its request list keeps growing, so each round
    // counts from where it began.
    const std::size_t before = service_.token_requests().size();
    // More replies than needed are queued, so that a surplus attempt would be answered and show up
    // in the count.
    service_.script_token({reply(503), reply(503), reply(503)});
    RetryConfig retry = kFast;
    retry.max_attempts = max;
    auto reply = post(client(retry));
    ASSERT_FALSE(reply.has_value());
    EXPECT_EQ(reply.error().inner().message, "Failed to send request. Attempts: 1");
    EXPECT_EQ(service_.token_requests().size() - before, 1u);
    EXPECT_EQ(last_failure(reply), "POST /api/ws_token: HTTP status 503");
  }
  EXPECT_EQ(http_lines(), 0u);
}

TEST_F(HttpFixture, UnreadableReplyIsNotRetried) {
  // Not JSON at all, JSON cut short, a missing member, and a complete object followed by more
  // text.
  const std::vector<std::string> bodies = {"not json", R"({"token":"t","clientId":)",
                                           R"({"token":"t"})", R"({"token":"t","clientId":"c"} x)"};
  for (const auto& body : bodies) {
    SCOPED_TRACE(body);
    const std::size_t before = service_.token_requests().size();
    // The second reply is a good one: if the client did retry, the call would succeed and the
    // count would be 2.
    service_.script_token({reply(200, body), TokenReply{}});
    auto reply = post_json(client());
    ASSERT_FALSE(reply.has_value());
    EXPECT_EQ(reply.error().inner().message, "Failed to deserialize response body");
    EXPECT_EQ(service_.token_requests().size() - before, 1u);
  }
}

TEST_F(HttpFixture, JsonReplyIsRead) {
  service_.set_token("tok-json");
  auto reply = post_json(client());
  ASSERT_TRUE(reply.has_value()) << reply.error().to_string();
  EXPECT_EQ(reply->token, "tok-json");
  EXPECT_EQ(reply->client_id, "client-1");
  auto seen = service_.token_requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].content_type, "application/json");
}

TEST_F(HttpFixture, StalledServerTimesOut) {
  TokenReply stalled;
  stalled.stall = true;
  service_.script_token({stalled});
  // Built by hand because client() offers no way to set the attempt timeout.
  shared_lib::http::ClientOptions options;
  options.extra_ca_file = service_.ca_file();
  options.attempt_timeout = std::chrono::milliseconds(200);
  RetryConfig retry = kFast;
  // One attempt keeps the wait at about 200 ms; three would each have to run into the timeout.
  retry.max_attempts = 1;
  auto made = HttpClient::create(std::move(options), retry);
  ASSERT_TRUE(made.has_value());
  auto reply = post(*made);
  ASSERT_FALSE(reply.has_value());
  EXPECT_EQ(reply.error().inner().message, "Failed to send request. Attempts: 1");
  // Whichever layer reports the expiry, the failure says it timed out.
  EXPECT_EQ(last_failure(reply), "POST /api/ws_token: read: timed out");
  EXPECT_EQ(http_lines(), 0u);
}

TEST_F(HttpFixture, UnknownCertificateAuthorityIsRefused) {
  RetryConfig retry = kFast;
  retry.max_attempts = 1;
  auto reply = post(client(retry, /*trust_test_ca=*/false));
  ASSERT_FALSE(reply.has_value());
  // The refusal comes during the TLS handshake, before any HTTP is sent, so the service records no
  // request.
  EXPECT_TRUE(service_.token_requests().empty());
  EXPECT_THAT(last_failure(reply), HasSubstr("POST /api/ws_token: "));
  EXPECT_EQ(http_lines(), 0u);
}

// The test CA stays trusted here, so the host name in the certificate is the one thing left to
// refuse.
class WrongHostFixture : public HttpFixture {
 protected:
  WrongHostFixture() : HttpFixture(ServiceOptions{.certificate_host = "elsewhere.test"}) {}
};

TEST_F(WrongHostFixture, CertificateForAnotherHostIsRefused) {
  RetryConfig retry = kFast;
  retry.max_attempts = 1;
  auto reply = post(client(retry));
  ASSERT_FALSE(reply.has_value());
  EXPECT_TRUE(service_.token_requests().empty());
}

TEST(HttpRequest, PlainHttpIsRefusedWithoutARequest) {
  platform::runtime::Runtime rt(platform::runtime::Runtime::Options{.workers = 1});
  rt.start();
  auto made = HttpClient::create({}, kFast);
  ASSERT_TRUE(made.has_value());
  std::string error;
  Request request;
  // Nothing needs to listen on this port, because the scheme is refused before a connection is
  // made. The query is there to show that it stays out of the error text, which names only /x.
  request.url = "http://127.0.0.1:1/x?secret=1";
  auto reply = rt.block_on(shared_lib::http::send_once(*made, request, error));
  EXPECT_FALSE(reply.has_value());
  // GET is the default method, as the request sets none.
  EXPECT_EQ(error, "GET /x: only https URLs are allowed");
}

// ---- downloads ---------------------------------------------------------------------------

using shared_lib::ws::testing::Route;

// The location is sent exactly as given, so the caller decides between an absolute URL, an
// absolute path and a relative reference.
Route redirect_to(std::string location) {
  Route r;
  r.status = 302;
  r.headers = {{"Location", std::move(location)}};
  return r;
}

class DownloadFixture : public HttpFixture {
 protected:
  DownloadFixture() {
    // Process id and object address together keep test processes that run at the same time out of
    // each other's directory.
    dir_ = std::filesystem::temp_directory_path() /
           ("quorvinta-download-" + std::to_string(::getpid()) + "-" + std::to_string(reinterpret_cast<std::uintptr_t>(this)));
    std::filesystem::create_directories(dir_);
  }
  ~DownloadFixture() override {
    // The overload with an error code reports a failed removal without throwing, which a
    // destructor must not do.
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }

  std::string url(std::string_view path) const {
    // Spelled with the same literal address that download() puts on its allowed list.
    return "https://127.0.0.1:" + std::to_string(service_.port()) + std::string(path);
  }

  // A download as the image loader makes it; the tests opt into the loopback address.
  Request download(std::string_view path) {
    Request r;
    r.url = url(path);
    // 65536 bytes: the 40000-byte bodies of these tests fit, the 100000-byte one does not.
    r.max_reply_bytes = 64 * 1024;
    r.max_redirects = shared_lib::http::kMaxRedirects;
    // This alone would refuse the loopback service. The list below exempts one exact address, not
    // the whole loopback range.
    r.public_addresses_only = true;
    r.allowed_addresses = {"127.0.0.1"};
    r.body_file = dir_ / "image.bin";
    // A plain pointer, so the pool has to outlive the download.
    r.blocking_pool = &rt_.blocking_pool();
    return r;
  }

  std::optional<Response> fetch(Request request, std::string& error) {
    // The temporary client lives until the end of this full expression, that is until block_on
    // returns. Split into two statements, it would be gone before the download runs.
    return rt_.block_on(shared_lib::http::send_once(client(), std::move(request), error));
  }

  // Lists everything in the directory, so a leftover temporary file shows up as well as the
  // target. The order is unspecified, which does not matter for the zero or one entries expected.
  std::vector<std::string> files() const {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir_)) names.push_back(e.path().filename().string());
    return names;
  }

  std::string file_text(const std::string& name) const {
    std::ifstream in(dir_ / name, std::ios::binary);
    // A file that cannot be opened reads as an empty string.
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  std::filesystem::path dir_;
};

TEST_F(DownloadFixture, BodyIsStreamedIntoTheFileThroughRedirects) {
  std::string image(40000, '\0');
  // Bytes cycle with a period of 256 (index 1 holds 7, index 37 holds 259 - 256 = 3), so a lost or
  // swapped piece is likely to change the content, which a constant fill would hide.
  for (std::size_t i = 0; i < image.size(); ++i) image[i] = static_cast<char>(i * 7);
  Route ok;
  ok.body = image;
  service_.route("/img/final", ok);
  service_.route("/img/a", redirect_to(url("/img/b")));
  service_.route("/img/b", redirect_to("/img/c?x=1"));  // relative
  // Resolving against /img/c?x=1 drops the last segment and the query, giving /img/final. This is
  // the third redirect, the most that kMaxRedirects lets through.
  service_.route("/img/c", redirect_to("final"));       // relative to /img/
  std::string error;
  auto reply = fetch(download("/img/a"), error);
  ASSERT_TRUE(reply) << error;
  EXPECT_EQ(reply->status, 200u);
  // With a body file set, the content of a successful reply goes to disk and not into memory as
  // well.
  EXPECT_TRUE(reply->body.empty());
  EXPECT_THAT(service_.routed_requests(), ::testing::ElementsAre("/img/a", "/img/b", "/img/c?x=1", "/img/final"));
  // Nothing but the target is left, so any temporary file used on the way is gone.
  EXPECT_THAT(files(), ::testing::ElementsAre("image.bin"));
  EXPECT_EQ(file_text("image.bin"), image);
}

// The file of a download is opened and written on the blocking pool given, never on a runtime
// worker: while that pool is busy, the body has arrived but no file exists and the download
// waits; once the pool is free, it completes.
TEST_F(DownloadFixture, FileWorkRunsOnTheBlockingPool) {
  Route ok;
  ok.body = std::string(40000, 'z');
  service_.route("/pooled", ok);
  // One thread, so that a single waiting task keeps the whole pool busy.
  boost::asio::thread_pool pool(1);
  // Set on every way out, so that the pool can be joined.
  struct Release {
    std::promise<void> promise;
    bool given = false;
    void give() {
      // Setting a promise twice throws; the flag lets the explicit call and the destructor both
      // run.
      if (!std::exchange(given, true)) promise.set_value();
    }
    // `release` is declared after the pool and so destroyed before it. When an ASSERT returns
    // early, the waiting task is freed first and the pool's destructor can join its thread.
    ~Release() { give(); }
  } release;
  // The task holds its own shared future and so never touches `release` itself.
  boost::asio::post(pool, [held = release.promise.get_future().share()] { held.wait(); });
  Request request = download("/pooled");
  request.blocking_pool = &pool;
  std::promise<bool> done;
  auto finished = done.get_future();
  // Spawned and not run with block_on, because this thread has to look at the directory while the
  // download waits. The request is copied; everything else is captured by reference and must
  // outlive the coroutine.
  rt_.spawn([&, request]() -> boost::asio::awaitable<void> {
    std::string error;
    // Kept as a local of the coroutine so that it lives across the co_await below.
    const HttpClient http = client();
    auto sending = shared_lib::http::send_once(http, request, error);
    auto reply = co_await std::move(sending);
    done.set_value(reply.has_value() && reply->status == 200u);
  });
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // Waits until the service has seen the request, for ten seconds at most so that a failure cannot
  // hang the test.
  while (service_.routed_requests().empty() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_EQ(service_.routed_requests().size(), 1u);
  // A wait of zero only asks for the state: `timeout` means the download has not finished.
  EXPECT_EQ(finished.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
  EXPECT_TRUE(files().empty());
  release.give();
  ASSERT_EQ(finished.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_TRUE(finished.get());
  EXPECT_EQ(file_text("image.bin"), ok.body);
  pool.join();
}

// Every failure leaves the directory as it was: no partial file, no target file.
TEST_F(DownloadFixture, RefusedOrFailedDownloadLeavesNoFile) {
  Route big;
  big.body = std::string(100000, 'x');
  service_.route("/big", big);
  Route stalled;
  stalled.body = std::string(5000, 'y');
  // 1000 of the 5000 bytes are sent and then nothing, so the download breaks off in the middle of
  // a body.
  stalled.stall_after = 1000;
  service_.route("/stalled", stalled);
  service_.route("/hop1", redirect_to("/hop2"));
  service_.route("/hop2", redirect_to("/hop3"));
  service_.route("/hop3", redirect_to("/hop4"));
  service_.route("/hop4", redirect_to("/big"));
  // Same host and port as the service, so the scheme is the only reason to refuse it.
  service_.route("/to-plain", redirect_to("http://127.0.0.1:" + std::to_string(service_.port()) + "/big"));
  service_.route("/to-other-loopback", redirect_to("https://127.0.0.2:" + std::to_string(service_.port()) + "/big"));
  service_.route("/small", Route{.status = 200, .headers = {}, .body = "ok"});

  struct Case {
    const char* name;
    std::function<void(Request&)> change;
    std::string error;
    // A redirect that is refused still counts its own request but not its target: /hop1 to /hop4
    // make 4 and /big is never asked for. An address refused at the start makes 0.
    std::size_t routed;  // requests that reached the service
  };
  // Each change starts from the URL of "/", whose last slash is the whole path. Replacing from
  // that slash to the end swaps in the path and keeps scheme, address and port.
  const Case cases[] = {
      {"larger than allowed", [](Request& r) { r.url.replace(r.url.rfind('/'), std::string::npos, "/big"); },
       "GET /big: read: body limit exceeded", 1},
      {"stalled", [](Request& r) {
         r.url.replace(r.url.rfind('/'), std::string::npos, "/stalled");
         // Limits the silence between reads; without it the case would wait for the default.
         r.idle_timeout = std::chrono::milliseconds(200);
       }, "GET /stalled: read: timed out", 1},
      {"fourth redirect", [](Request& r) { r.url.replace(r.url.rfind('/'), std::string::npos, "/hop1"); },
       "GET /hop4: too many redirects", 4},
      {"redirect to plain http", [](Request& r) { r.url.replace(r.url.rfind('/'), std::string::npos, "/to-plain"); },
       "GET /big: only https URLs are allowed", 1},
      // The redirect's address is checked again: only 127.0.0.1 was allowed.
      {"redirect to another loopback address",
       [](Request& r) { r.url.replace(r.url.rfind('/'), std::string::npos, "/to-other-loopback"); },
       "GET /big: address not allowed", 1},
      {"loopback without opt-in", [](Request& r) {
         r.url.replace(r.url.rfind('/'), std::string::npos, "/small");
         r.allowed_addresses.clear();
       }, "GET /small: address not allowed", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t before = service_.routed_requests().size();
    Request request = download("/");
    c.change(request);
    std::string error;
    auto reply = fetch(std::move(request), error);
    EXPECT_FALSE(reply);
    // The error names the path at which the download stopped, not the one it began with: starting
    // from /hop1 it reads /hop4.
    EXPECT_EQ(error, c.error);
    EXPECT_EQ(service_.routed_requests().size() - before, c.routed);
    EXPECT_TRUE(files().empty());
  }
}

// Without redirects allowed a redirect is a response; an error status writes no file.
TEST_F(DownloadFixture, RedirectOrErrorStatusIsAResponseWithoutFile) {
  service_.route("/moved", redirect_to("/elsewhere"));
  service_.route("/missing", Route{.status = 404, .headers = {}, .body = "no"});
  Request moved = download("/moved");
  // Zero hands the 302 back as a normal response. A limit above zero that is exceeded is an error
  // instead, as in the fourth redirect case.
  moved.max_redirects = 0;
  std::string error;
  auto reply = fetch(moved, error);
  ASSERT_TRUE(reply) << error;
  EXPECT_EQ(reply->status, 302u);
  reply = fetch(download("/missing"), error);
  ASSERT_TRUE(reply) << error;
  EXPECT_EQ(reply->status, 404u);
  // The body of an error reply is kept in memory, although the request named a file.
  EXPECT_EQ(reply->body, "no");
  EXPECT_TRUE(files().empty());
}

TEST_F(DownloadFixture, HandshakeTheServiceNeverAnswersTimesOut) {
  service_.set_stall_handshakes(true);
  Request request = download("/small");
  // This limit covers the TLS handshake too, not only the TCP connection. The path needs no route,
  // as no request gets that far.
  request.connect_timeout = std::chrono::milliseconds(200);
  std::string error;
  auto reply = fetch(request, error);
  EXPECT_FALSE(reply);
  EXPECT_EQ(error, "GET /small: TLS: timed out");
  EXPECT_TRUE(files().empty());
}

TEST(HttpAddressPolicy, OnlyPublicAddressesPass) {
  struct Case {
    const char* address;
    bool public_address;
  };
  const Case cases[] = {
      {"8.8.8.8", true},          {"172.32.0.1", true},      {"100.128.0.1", true},
      {"2001:4860::8888", true},  {"127.0.0.1", false},      {"127.255.0.9", false},
      {"10.1.2.3", false},        {"172.16.0.1", false},     {"172.31.255.255", false},
      {"192.168.1.1", false},     {"100.64.0.1", false},     {"100.127.255.255", false},
      {"169.254.169.254", false}, {"224.0.0.1", false},      {"255.255.255.255", false},
      {"0.0.0.0", false},         {"240.0.0.1", false},      {"::1", false},
      {"::", false},              {"fe80::1", false},        {"fc00::1", false},
      {"fd12::1", false},         {"ff02::1", false},        {"::ffff:127.0.0.1", false},
      {"::ffff:10.0.0.1", false}, {"::ffff:8.8.8.8", true},  {"64:ff9b::a00:1", false},
      {"localhost", false},       {"", false},
      {"192.0.0.8", false},       {"192.0.0.255", false},    {"192.0.1.1", true},
      {"198.18.0.1", false},      {"198.19.255.255", false}, {"198.17.255.255", true},
      {"198.20.0.1", true},       {"2002:c0a8:101::1", false}, {"2002::1", false},
      {"2001::1", false},         {"2001:0:ffff::1", false}, {"2001:200::1", true},
      {"64:ff9b:1::a", false},    {"64:ff9b:1:ffff::1", false}, {"64:ff9b:2::1", true},
      {"64:ff9b::808:808", true},
  };
  for (const auto& c : cases) EXPECT_EQ(shared_lib::http::is_public_address(c.address), c.public_address) << c.address;
}

}  // namespace

namespace {

// A body streamed from several buffers arrives whole, in order, with its exact length.
TEST_F(DownloadFixture, StreamedBodyArrivesWholeWithItsLength) {
  service_.route("/upload", shared_lib::ws::testing::Route{.status = 200, .headers = {}, .body = "{}"});
  // The 17 extra bytes keep the middle from being a whole number of chunks, so the last piece is a
  // short one, and the small buffers around it test the joins.
  std::string head = "head|", middle(3 * shared_lib::http::kBodyChunkBytes + 17, '\0'), tail = "|tail";
  for (std::size_t i = 0; i < middle.size(); ++i) middle[i] = static_cast<char>(i * 31);
  Request request;
  request.method = "POST";
  // Built without download(), so the restriction to public addresses stays at its default and the
  // loopback service can be reached.
  request.url = url("/upload");
  request.headers = {{"Content-Type", "application/octet-stream"}};
  // Asio buffers only point at the strings and do not own them. Head, middle and tail must stay
  // alive and unchanged until fetch returns, which it does only when the transfer is over.
  request.streamed_body = {boost::asio::buffer(head), boost::asio::buffer(middle), boost::asio::buffer(tail)};
  std::string error;
  auto reply = fetch(std::move(request), error);
  ASSERT_TRUE(reply) << error;
  EXPECT_EQ(reply->status, 200u);
  const auto seen = service_.routed_seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].body, head + middle + tail);
  // The header is compared as text. Head and tail have 5 bytes each, so the length is three chunks
  // plus 27.
  EXPECT_EQ(seen[0].content_length, std::to_string(head.size() + middle.size() + tail.size()));
}

}  // namespace

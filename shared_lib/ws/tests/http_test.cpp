// The HTTP helper against the loopback test service: retries, attempt counts, replies that
// cannot be read, and TLS refusals.
#include "shared_lib/http/http.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "platform/log/capture.hpp"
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

class HttpFixture : public ::testing::Test {
 protected:
  HttpFixture() : HttpFixture(ServiceOptions{}) {}
  explicit HttpFixture(ServiceOptions options) : service_(std::move(options)) { rt_.start(); }
  ~HttpFixture() override { rt_.stop(); }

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
    return rt_.block_on(shared_lib::http::send_json_with_retry<GetWebSocketTokenResponse>(
        http, token_url(), std::nullopt, body));
  }

  std::size_t failure_lines() {
    auto records = capture_.records();
    return static_cast<std::size_t>(std::count_if(records.begin(), records.end(), [](const auto& r) {
      return r.message.starts_with("Request failed: ");
    }));
  }

  platform::log::ScopedCapture capture_;
  platform::runtime::Runtime rt_{platform::runtime::Runtime::Options{.workers = 2, .name = "http-test"}};
  TestService service_;
};

TEST_F(HttpFixture, UnavailableThenOkSucceeds) {
  service_.script_token({reply(503, "busy"), TokenReply{}});
  auto reply = post(client());
  ASSERT_TRUE(reply.has_value()) << reply.error().to_string();
  EXPECT_EQ(reply->status, 200u);
  EXPECT_THAT(reply->body, HasSubstr("\"token\""));
  EXPECT_EQ(service_.token_requests().size(), 2u);
  EXPECT_EQ(failure_lines(), 0u);
}

TEST_F(HttpFixture, ClosedPortSpendsEveryAttemptAndLogsOnce) {
  service_.kill();
  auto reply = post(client());
  ASSERT_FALSE(reply.has_value());
  EXPECT_EQ(reply.error().inner().message, "Failed to send request. Attempts: 3");
  EXPECT_EQ(failure_lines(), 1u);
}

// Every attempt gets 503; the attempt count is what the server saw.
TEST_F(HttpFixture, MaxAttemptsZeroAndOneSendOneRequest) {
  for (std::uint32_t max : {0u, 1u}) {
    SCOPED_TRACE(max);
    const std::size_t before = service_.token_requests().size();
    service_.script_token({reply(503), reply(503), reply(503)});
    RetryConfig retry = kFast;
    retry.max_attempts = max;
    auto reply = post(client(retry));
    ASSERT_FALSE(reply.has_value());
    EXPECT_EQ(reply.error().inner().message, "Failed to send request. Attempts: 1");
    EXPECT_EQ(service_.token_requests().size() - before, 1u);
  }
  EXPECT_EQ(failure_lines(), 2u);
}

TEST_F(HttpFixture, UnreadableReplyIsNotRetried) {
  const std::vector<std::string> bodies = {"not json", R"({"token":"t","clientId":)",
                                           R"({"token":"t"})", R"({"token":"t","clientId":"c"} x)"};
  for (const auto& body : bodies) {
    SCOPED_TRACE(body);
    const std::size_t before = service_.token_requests().size();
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
  shared_lib::http::ClientOptions options;
  options.extra_ca_file = service_.ca_file();
  options.attempt_timeout = std::chrono::milliseconds(200);
  RetryConfig retry = kFast;
  retry.max_attempts = 1;
  auto made = HttpClient::create(std::move(options), retry);
  ASSERT_TRUE(made.has_value());
  auto reply = post(*made);
  ASSERT_FALSE(reply.has_value());
  EXPECT_EQ(reply.error().inner().message, "Failed to send request. Attempts: 1");
  // Whichever layer reports the expiry, the failure says it timed out.
  auto records = capture_.records();
  EXPECT_TRUE(std::any_of(records.begin(), records.end(), [](const auto& r) {
    return r.message == "Request failed: POST /api/ws_token: read: timed out";
  }));
}

TEST_F(HttpFixture, UnknownCertificateAuthorityIsRefused) {
  RetryConfig retry = kFast;
  retry.max_attempts = 1;
  auto reply = post(client(retry, /*trust_test_ca=*/false));
  ASSERT_FALSE(reply.has_value());
  EXPECT_TRUE(service_.token_requests().empty());
  EXPECT_EQ(failure_lines(), 1u);
}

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
  request.url = "http://127.0.0.1:1/x?secret=1";
  auto reply = rt.block_on(shared_lib::http::send_once(*made, request, error));
  EXPECT_FALSE(reply.has_value());
  EXPECT_EQ(error, "GET /x: only https URLs are allowed");
}

}  // namespace

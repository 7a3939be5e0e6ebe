#include "shared_lib/webrtc/socket.hpp"

#include "platform/log/log.hpp"
#include "shared_lib/utils/random.hpp"

namespace shared_lib::webrtc {

namespace {
spdlog::logger& log() { return platform::log::get("shared_lib::webrtc::socket"); }
namespace sfu = ws::sfu;
using errors::ApplicationError;
using errors::ErrorCode;

// Holds only the sending end of its start's incoming queue.
class Handler final : public ws::WsHandler<sfu::IncomingSFUMessage> {
 public:
  explicit Handler(platform::runtime::MpscSender<sfu::IncomingSFUMessage> tx) : tx_(std::move(tx)) {}
  boost::asio::awaitable<void> on_client_id(std::string) override { co_return; }
  boost::asio::awaitable<void> on_connected() override { co_return; }
  boost::asio::awaitable<void> on_message(ws::Message<sfu::IncomingSFUMessage> message) override {
    if (tx_.send(std::move(message.body))) log().error("Failed to emit sfu message SendError {{ .. }}");
    co_return;
  }
  boost::asio::awaitable<void> on_ack(std::string, bool) override { co_return; }

 private:
  platform::runtime::MpscSender<sfu::IncomingSFUMessage> tx_;
};
}  // namespace

WebrtcSocket::WebrtcSocket(std::string client_id_private_key, std::string client_id, ws::ServiceEndpoint endpoint,
                           std::optional<ws::WsConfig> config, WallClock wall_clock)
    : client_id_private_key_(std::move(client_id_private_key)),
      client_id_(std::move(client_id)),
      endpoint_(std::move(endpoint)),
      config_(std::move(config)),
      wall_clock_(std::move(wall_clock)) {}

WebrtcSocket::~WebrtcSocket() {
  close();
  log().debug("WebrtcSocket Dropped");
}

void WebrtcSocket::configure(std::string studio_id, ws::AuthTokenSource auth, platform::runtime::Executor runtime) {
  studio_id_ = std::move(studio_id);
  auth_ = std::move(auth);
  runtime_ = runtime;
}

Result<void> WebrtcSocket::update_clients(const std::vector<std::string>& clients,
                                          const std::set<std::string>& removed) {
  for (const auto& id : clients)
    if (id != client_id_) guests_.insert(id);
  for (const auto& id : removed) guests_.erase(id);
  if (!guests_.empty()) {
    if (close_timer_started_at_) {
      close_timer_started_at_.reset();
      log().debug("WebrtcSocket Close Timer Cancelled");
    }
    if (!is_running()) {
      log().debug("Guests available in studio, starting WebRTC socket");
      return start();
    }
    return {};
  }
  if (is_running() && !close_timer_started_at_) {
    log().debug("No guests in studio, begin WebRTC socket soft close");
    close_timer_started_at_ = wall_clock_().value_or(0);
    log().debug("WebrtcSocket Close Timer Started");
  }
  return {};
}

Result<void> WebrtcSocket::start() {
  if (!studio_id_)
    return ApplicationError::generic(ErrorCode::Error, "Cannot start webrtc socket. Studio ID is not set.");
  if (!auth_) return ApplicationError::generic(ErrorCode::Error, "Cannot start webrtc socket. Auth function is not set.");
  if (!runtime_) return ApplicationError::generic(ErrorCode::Error, "Cannot start webrtc socket. Runtime is not set.");
  auto http = http::HttpClient::create({.extra_ca_file = endpoint_.extra_ca_file});
  if (!http) return std::move(http).error();
  auto [tx, rx] = platform::runtime::unbounded_channel<sfu::IncomingSFUMessage>();
  ws::WsClientOptions options{.endpoint = endpoint_,
                              .http = std::move(*http),
                              .auth_token = auth_,
                              .client_id_private_key = client_id_private_key_,
                              .studio_id = *studio_id_};
  options.wall_clock = wall_clock_;
  ws::WsConfig config = config_ ? *config_ : ws::sfu_config(endpoint_);
  auto client = SfuClient::create(*runtime_, std::move(config), std::make_unique<Handler>(std::move(tx)),
                                  std::move(options));
  if (client_) client_->cancel();
  client_ = std::make_shared<const SfuClient>(std::move(client));
  incoming_.reset();
  incoming_.emplace(std::move(rx));
  return {};
}

bool WebrtcSocket::check_close_timer() {
  if (is_running()) {
    if (!close_timer_started_at_) return false;
    const auto now = static_cast<std::int64_t>(wall_clock_().value_or(0));
    if (now - static_cast<std::int64_t>(*close_timer_started_at_) >= kSoftCloseMs + 1) {
      log().debug("WebrtcSocket Close Timer Finished");
      close();
      return true;
    }
    return false;
  }
  if (close_timer_started_at_) {
    close_timer_started_at_.reset();
    log().debug("WebrtcSocket Close Timer Cancelled");
  }
  return false;
}

void WebrtcSocket::close() {
  if (client_) {
    client_->cancel();
    client_.reset();
  }
  incoming_.reset();
  if (close_timer_started_at_) {
    close_timer_started_at_.reset();
    log().debug("WebrtcSocket Close Timer Cancelled");
  }
  log().debug("WebrtcSocket Closed");
}

}  // namespace shared_lib::webrtc

// One controller connection, in the shape of Beast's websocket sessions: `run` reads the upgrade
// request, answers a plain HTTP request (426) or a refused one (401, 403) and ends, accepts the
// websocket, then serves: the read loop answers the requests one after another, and the send
// loop writes the connection's queue, which the broadcaster fills too.
//
// What a peer may take: the upgrade head within its size and the handshake time; a message
// within its size and, once its first byte came, within the message time; requests at the
// bucket's rate (beyond it each is answered with an error, in order); its queue within its bytes.
// Past any of them the connection is answered or cut off, never waited on.
//
// Threads: everything of one session runs on its strand. The session lives while either loop
// runs.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "outbound.hpp"
#include "server_state.hpp"
#include "shared_lib/errors/result.hpp"

namespace Quorvinta::commands::controller {

// Requests of one connection: `rate` per second, `burst` at once.
class RequestBucket {
 public:
  RequestBucket(double rate, double burst) : rate_(rate), burst_(burst), tokens_(burst) {}
  bool take();

 private:
  double rate_;
  double burst_;
  double tokens_;
  std::chrono::steady_clock::time_point last_ = std::chrono::steady_clock::now();
};

class Session : public std::enable_shared_from_this<Session> {
 public:
  // `socket` runs on `strand`; `id` names the connection in the log.
  Session(std::shared_ptr<ControllerServerState> state, Strand strand, boost::asio::ip::tcp::socket socket,
          std::string id);

  // The whole connection. Fails when the upgrade request or the handshake failed.
  boost::asio::awaitable<shared_lib::Result<void>> run();
  // Ends the connection from beneath the websocket: its pending read and write fail. On the
  // connection's strand.
  void cut_off();

 private:
  using Request = boost::beast::http::request<boost::beast::http::empty_body>;

  boost::asio::awaitable<boost::system::error_code> read_upgrade(Request& request);
  boost::asio::awaitable<void> answer_plainly(boost::beast::http::status status, unsigned version);
  boost::asio::awaitable<void> serve();
  boost::asio::awaitable<boost::system::error_code> read_message(boost::beast::flat_buffer& message);
  boost::asio::awaitable<Quorvinta::records::ControllerResponse> answer(std::string_view text);
  void reply(const Quorvinta::records::ControllerResponse& response);
  static boost::asio::awaitable<void> send_loop(std::shared_ptr<Session> self);

  const std::shared_ptr<ControllerServerState> state_;
  const Strand strand_;
  const std::string id_;
  boost::beast::websocket::stream<boost::beast::tcp_stream> ws_;
  std::shared_ptr<Outbound> outbound_;
  boost::asio::steady_timer message_deadline_;
  RequestBucket bucket_;
};

}  // namespace Quorvinta::commands::controller

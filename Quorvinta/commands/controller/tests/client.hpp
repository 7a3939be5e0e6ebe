// A controller client over 127.0.0.1: a Beast websocket whose reads carry a receive deadline,
// and raw sockets with the same deadline. Used by the controller's tests and by the program's
// test of its controller.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <sys/socket.h>
#include <sys/time.h>

#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace controller_testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

inline void receive_deadline(tcp::socket& socket, std::chrono::seconds limit = 10s) {
  timeval tv{static_cast<time_t>(limit.count()), 0};
  ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
}

inline tcp::socket connect_raw(asio::io_context& io, std::uint16_t port) {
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

// A connection made now: false when it is refused or not answered.
inline bool opens(std::uint16_t port) {
  try {
    Client client(port);
    return client.open();
  } catch (const std::exception&) {
    return false;
  }
}

// What the connection answers to `text` before it ends: none once it ended.
inline std::optional<std::string> answer_or_end(Client& client, std::string_view text) {
  try {
    client.send(text);
  } catch (const std::exception&) {
    return std::nullopt;
  }
  return client.next();
}

}  // namespace controller_testing

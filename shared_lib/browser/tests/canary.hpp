// A canary HTTP server for the page tests: counts every connection made to it, notes each
// request's line, answers "200 OK" with "canary <target>" and closes.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/write.hpp>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace shared_lib::browser::testing {

// The server thread writes and the test thread reads, so the count is atomic and the request heads
// sit behind a mutex. A connection counts as soon as it is accepted, even if it sends nothing,
// while saw() needs a complete request head.
class Canary {
 public:
  explicit Canary(const std::string& address)
      : acceptor_(io_, boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address(address), 0)), address_(address) {
    // Queued before the thread starts, or run() would find no work and return.
    accept();
    thread_ = std::thread([this] { io_.run(); });
  }
  ~Canary() {
    io_.stop();
    thread_.join();
  }
  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }
  // "<address>:<port>"
  std::string authority() const { return address_ + ":" + std::to_string(port()); }
  std::size_t connections() const { return connections_.load(); }
  // Each request's head, in arrival order.
  std::vector<std::string> requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }
  bool saw(const std::string& path) const {
    for (const auto& request : requests()) {
      const auto first = request.find(' ');
      // The added space makes the match whole: in "GET /image HTTP/1.1" the text from index 4 is
      // compared with "/image ", so "/image2" does not count, nor does a target with a query.
      if (request.compare(first + 1, path.size() + 1, path + " ") == 0) return true;
    }
    return false;
  }

 private:
  void accept() {
    acceptor_.async_accept([this](boost::system::error_code ec, boost::asio::ip::tcp::socket socket) {
      if (ec) return;
      ++connections_;
      auto s = std::make_shared<boost::asio::ip::tcp::socket>(std::move(socket));
      auto buffer = std::make_shared<std::string>();
      boost::asio::async_read_until(
          *s, boost::asio::dynamic_buffer(*buffer), "\r\n\r\n", [this, s, buffer](boost::system::error_code rec, std::size_t n) {
            if (rec) return;
            // The read may take in bytes past the blank line; n ends just after it.
            const std::string head = buffer->substr(0, n);
            {
              std::lock_guard lock(mutex_);
              requests_.push_back(head);
            }
            const auto first = head.find(' ');
            // For "GET /xhr HTTP/1.1" the spaces are at 3 and 8, so the target is 8 - 3 - 1 = 4
            // characters from index 4.
            const std::string target = head.substr(first + 1, head.find(' ', first + 1) - first - 1);
            const std::string body = "canary " + target;
            auto reply = std::make_shared<std::string>("HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: " +
                                                       std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body);
            boost::asio::async_write(*s, boost::asio::buffer(*reply), [s, reply](boost::system::error_code, std::size_t) {
              boost::system::error_code ignored;
              s->shutdown(boost::asio::ip::tcp::socket::shutdown_both, ignored);
            });
          });
      // Accepts the next connection without waiting for this one's request, so a silent client
      // does not hold up the others.
      accept();
    });
  }

  boost::asio::io_context io_;
  boost::asio::ip::tcp::acceptor acceptor_;
  std::string address_;
  std::thread thread_;
  std::atomic<std::size_t> connections_{0};
  mutable std::mutex mutex_;
  std::vector<std::string> requests_;
};

}  // namespace shared_lib::browser::testing

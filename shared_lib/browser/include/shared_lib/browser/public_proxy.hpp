// The page host's filtering proxy for pages that may reach public addresses only: a forward
// HTTP proxy on 127.0.0.1 that resolves each request's host itself and connects only to the
// addresses its rule accepts (by default the rule the HTTP client applies to downloads). The
// check is on the address actually connected, so a name that resolves to a private address,
// or resolves to one later, is refused like the address itself.
//
// It serves CONNECT tunnels (https, wss) and absolute-form requests (http, ws upgrades). A
// forwarded request asks the server to close after its reply, so a client connection never
// carries a second request to another host past the check. A refused connection is answered
// "403 Forbidden".
//
// Every connection runs against deadlines (see Limits): its request head must arrive within
// one ("408 Request Timeout"), the look-up and connect to the server within another ("504
// Gateway Timeout"), and a tunnel or forwarded exchange that carries no byte either way for a
// third is closed. At most `connections` client connections are open at once; one more is
// answered "503 Service Unavailable" and closed. Names are looked up each on a thread of its
// own, so a slow look-up holds no other; a look-up past its deadline is left to end on its own,
// and such left look-ups count towards the cap of look-ups running at once (also
// `connections`), so they cannot pile up.
//
// The pages of one page host share one web context, and so one network process and one proxy,
// which cannot tell their connections apart: the main program gives each page that may reach
// public addresses only a page host of its own, so these caps are that page's share, and one
// page's connections never refuse another's.
//
// Thread-safety: serves on a thread of its own; the object is made and destroyed on one
// thread, and its accessors may be called from any thread.
#pragma once

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace shared_lib::browser {

inline constexpr std::string_view kProxyLogTarget = "shared_lib::browser::public_proxy";

class PublicProxy {
 public:
  using AddressRule = std::function<bool(const boost::asio::ip::address&)>;
  // A blocking look-up of host and port (run on a look-up thread): the endpoints, or an error.
  using Resolve = std::function<std::vector<boost::asio::ip::tcp::endpoint>(
      const std::string& host, const std::string& port, boost::system::error_code& error)>;

  struct Limits {
    std::chrono::milliseconds head = std::chrono::seconds(10);     // from accept to the end of the head
    std::chrono::milliseconds connect = std::chrono::seconds(10);  // look-up and connect
    std::chrono::milliseconds idle = std::chrono::seconds(60);     // no byte either way
    std::size_t connections = 64;                                   // open at once
  };

  struct Options {
    AddressRule rule;  // none: public addresses only
    Limits limits;
    Resolve resolve;  // none: the system's resolver
  };

  // Whether an address may be connected to: public addresses only.
  static bool public_address(const boost::asio::ip::address& address);

  // Listens on 127.0.0.1 at a free port and serves; null when it cannot listen.
  static std::unique_ptr<PublicProxy> start(Options options);
  static std::unique_ptr<PublicProxy> start(AddressRule rule = &PublicProxy::public_address);
  ~PublicProxy();
  PublicProxy(const PublicProxy&) = delete;
  PublicProxy& operator=(const PublicProxy&) = delete;

  std::uint16_t port() const;
  // "http://127.0.0.1:<port>", for the web engine's proxy settings.
  std::string uri() const;
  // Connections refused by the rule so far.
  std::size_t refused() const;
  // Client connections turned away by the cap so far.
  std::size_t over_cap() const;
  // Client connections open now.
  std::size_t connections() const;

  struct State;

 private:
  explicit PublicProxy(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace shared_lib::browser

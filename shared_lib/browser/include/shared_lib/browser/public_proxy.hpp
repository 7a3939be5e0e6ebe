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
// Thread-safety: serves on a thread of its own; the object is made and destroyed on one
// thread, and its accessors may be called from any thread.
#pragma once

#include <boost/asio/ip/address.hpp>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace shared_lib::browser {

inline constexpr std::string_view kProxyLogTarget = "shared_lib::browser::public_proxy";

class PublicProxy {
 public:
  using AddressRule = std::function<bool(const boost::asio::ip::address&)>;

  // Whether an address may be connected to: public addresses only.
  static bool public_address(const boost::asio::ip::address& address);

  // Listens on 127.0.0.1 at a free port and serves; null when it cannot listen.
  static std::unique_ptr<PublicProxy> start(AddressRule rule = &PublicProxy::public_address);
  ~PublicProxy();
  PublicProxy(const PublicProxy&) = delete;
  PublicProxy& operator=(const PublicProxy&) = delete;

  std::uint16_t port() const;
  // "http://127.0.0.1:<port>", for the web engine's proxy settings.
  std::string uri() const;
  // Connections refused by the rule so far.
  std::size_t refused() const;

  struct State;

 private:
  explicit PublicProxy(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace shared_lib::browser

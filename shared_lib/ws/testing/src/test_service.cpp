/*
 * Runs a TLS server on one background thread where coroutines accept connections, answer HTTP
 * requests from a script and turn upgrades into websocket sessions. Each accepted socket passes
 * through serve(), which ends in a routed reply, a token reply or upgrade(), whose read loop feeds
 * on_text(). Outgoing frames go through write() into a session's outbox, and one write_loop() per
 * session drains it. Scripts and records are shared with the test thread under `mu`, while
 * sessions, held connections and the half-open timer belong to the service thread. Public members
 * reach those through on_thread(), which needs the io_context to be running.
 */
#include "shared_lib/ws/testing/test_service.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <chrono>
#include <deque>
#include <map>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>
#include <utility>

#include "platform/json/json.hpp"

namespace shared_lib::ws::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
namespace websocket = boost::beast::websocket;
using asio::ip::tcp;

namespace {

// ---- certificates made at run time -------------------------------------------------------

struct Pki {
  std::string ca_pem;
  std::string cert_pem;
  std::string key_pem;
};

// The caller owns the key and frees it with EVP_PKEY_free.
EVP_PKEY* new_key() {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  if (!key) throw std::runtime_error("EC key generation failed");
  return key;
}

// The memory BIO owns the bytes `data` points to, so they are copied into the string before the
// BIO is freed.
std::string pem_of(X509* cert) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(bio, cert);
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  std::string out(data, static_cast<std::size_t>(n));
  BIO_free(bio);
  return out;
}

std::string pem_of(EVP_PKEY* key) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  std::string out(data, static_cast<std::size_t>(n));
  BIO_free(bio);
  return out;
}

// Both certificates go into the context because a value such as "hash" is computed from the
// subject's public key; the key must therefore be set before this is called. A "critical," prefix
// in `value` sets the critical flag. X509_add_ext stores a copy, so the extension made here is
// freed.
void add_ext(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (!ext) throw std::runtime_error("certificate extension failed");
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

// Returns an unsigned certificate that the caller owns. Signing is left to make_pki() because the
// signature covers the extensions, which are added afterwards. Without an issuer the certificate
// names itself as issuer, as a root does.
X509* make_cert(EVP_PKEY* key, const char* cn, X509* issuer, long serial) {
  X509* cert = X509_new();
  // The field counts from zero: 2 means X.509 version 3, the version that allows extensions.
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), serial);
  // Valid from an hour ago, so a small clock difference does not make it "not yet valid", until 24
  // hours from now.
  X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert), 24 * 3600);
  X509_set_pubkey(cert, key);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn), -1, -1, 0);
  X509_set_issuer_name(cert, issuer ? X509_get_subject_name(issuer) : name);
  return cert;
}

// Makes a self-signed root and a server certificate signed with the root's key. Clients need just
// the root's PEM to check the server; the root's private key is freed here and never leaves the
// function.
Pki make_pki(const std::string& host) {
  EVP_PKEY* ca_key = new_key();
  X509* ca = make_cert(ca_key, "Quorvinta test CA", nullptr, 1);
  add_ext(ca, ca, NID_basic_constraints, "critical,CA:TRUE");
  add_ext(ca, ca, NID_key_usage, "critical,keyCertSign,cRLSign");
  add_ext(ca, ca, NID_subject_key_identifier, "hash");
  X509_sign(ca, ca_key, EVP_sha256());

  EVP_PKEY* key = new_key();
  X509* cert = make_cert(key, host.c_str(), ca, 2);
  add_ext(cert, ca, NID_basic_constraints, "critical,CA:FALSE");
  const std::string san = host == "localhost" ? "DNS:localhost,IP:127.0.0.1" : "DNS:" + host;
  add_ext(cert, ca, NID_subject_alt_name, san.c_str());
  add_ext(cert, ca, NID_ext_key_usage, "serverAuth");
  X509_sign(cert, ca_key, EVP_sha256());

  Pki pki{pem_of(ca), pem_of(cert), pem_of(key)};
  X509_free(cert);
  X509_free(ca);
  EVP_PKEY_free(key);
  EVP_PKEY_free(ca_key);
  return pki;
}

// asio's TLS stream, as the client uses: clang 16 finds Boost 1.81's beast::ssl_stream teardown
// ambiguous under a websocket.
using Stream = asio::ssl::stream<beast::tcp_stream>;
using WsStream = websocket::stream<Stream>;

// Queued like a text; tells the write loop to send half a frame and reset the connection.
constexpr std::string_view kMidFrameMarker = "\x01mid-frame-reset";
// Queued like a text; tells the write loop to send a protocol ping. The stream takes one ping at
// a time, so pings wait their turn with the texts instead of starting while one is in flight.
constexpr std::string_view kPingMarker = "\x01protocol-ping";

// Lingering for zero seconds makes close() drop unsent data and send a TCP reset instead of the
// usual orderly end. Errors are ignored because the peer may have gone already.
void reset_socket(tcp::socket& sock) {
  boost::system::error_code ignored;
  sock.set_option(asio::socket_base::linger(true, 0), ignored);
  sock.close(ignored);
}

// "/a/b?x=1" gives "/a/b". Without a question mark find() returns npos and the whole target is
// kept.
std::string path_of(std::string_view target) {
  return std::string(target.substr(0, target.find('?')));
}

// One websocket connection. The coroutines that read and write it hold shared pointers, so it
// outlives its removal from `sessions` until they finish. Its fields have no lock of their own and
// are used on the service thread.
struct Session {
  explicit Session(Stream s) : ws(std::move(s)) {}
  WsStream ws;
  std::deque<std::string> outbox;
  std::uint64_t number = 0;
  std::string target;
  // True while a write_loop() runs for this session. It keeps a second loop from starting, since
  // the stream takes one message write at a time.
  bool writing = false;
  // Tells write_loop() to stop even though texts are still queued.
  bool dead = false;
  bool closing = false;  // its close frame is sent: the stream takes one close at a time
  std::chrono::steady_clock::time_point read_until{};
};

}  // namespace

struct TestService::Impl {
  ServiceOptions options;
  Pki pki;
  std::filesystem::path dir;
  asio::io_context io;
  asio::ssl::context tls{asio::ssl::context::tls_server};
  std::optional<tcp::acceptor> acceptor;
  // Zero until the first listen(), which stores the port the system chose; later calls bind that
  // same one.
  std::uint16_t port = 0;
  std::thread thread;
  // Keeps io.run() from returning when nothing is pending, for example between kill() and
  // restart().
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;

  // Guards the fields from here down to `next_session`. The coroutines lock it in short blocks
  // that close before a co_await: a lock held across a suspension would block the test thread for
  // as long as the coroutine sleeps.
  mutable std::mutex mu;
  std::deque<TokenReply> token_script;
  std::string token = "tok-1";
  std::vector<SeenRequest> token_requests;
  std::deque<unsigned> upgrade_script;
  bool stall_handshakes = false;
  bool auto_ack = true;
  std::size_t read_rate = 0;
  std::vector<std::string> upgrade_targets;
  std::vector<std::string> texts;
  std::vector<std::string> message_ids;
  std::vector<std::string> client_acks;
  std::vector<unsigned> close_codes;
  std::size_t accepted = 0;
  std::size_t connections = 0;
  std::map<std::string, Route> routes;
  std::vector<std::string> routed;
  std::vector<SeenRequest> routed_seen;
  // Server messages not yet acknowledged by a client: id and envelope text, in sending order.
  std::deque<std::pair<std::string, std::string>> tracked;  // in the order sent
  SessionHook hook;  // read on the service thread under `mu`, called outside it
  TokenHook token_hook;
  std::uint64_t next_session = 0;

  // Touched on the service thread only.
  // While the link is half-open: what waits for it to heal waits on this timer (never expires;
  // cancelled by heal()).
  std::shared_ptr<asio::steady_timer> partition;
  std::set<std::shared_ptr<Session>> sessions;
  // Holding the pointer keeps the socket open after its coroutine has returned; letting go of the
  // last one would close it, and the client would see an end instead of a stall.
  std::vector<std::shared_ptr<Stream>> held;  // stalled or pending raw connections

  // Runs `f` on the service thread and blocks until it has finished, which is why capturing by
  // reference is enough. Called from the service thread itself it would wait for work that only
  // this thread can run, and hang.
  template <class F>
  void on_thread(F f) {
    std::promise<void> done;
    asio::post(io, [&] {
      f();
      done.set_value();
    });
    done.get_future().wait();
  }

  // Until the link heals: at once while it is not half-open.
  asio::awaitable<void> until_healed() {
    // A loop, because the link may be made half-open again between the cancel and this coroutine's
    // resumption.
    while (partition) {
      // A copy of the pointer keeps the timer alive for this wait, since heal() drops the member
      // right after cancelling.
      auto healing = partition;
      boost::system::error_code ignored;
      co_await healing->async_wait(asio::redirect_error(asio::use_awaitable, ignored));
    }
  }

  // Called by the constructor before the thread starts, and afterwards on the service thread
  // through restart().
  void listen() {
    acceptor.emplace(io);
    tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), port);
    acceptor->open(ep.protocol());
    // Lets restart() bind the port again while connections of the previous run still linger in the
    // system.
    acceptor->set_option(tcp::acceptor::reuse_address(true));
    acceptor->bind(ep);
    acceptor->listen();
    port = acceptor->local_endpoint().port();
    asio::co_spawn(io, accept_loop(), asio::detached);
  }

  asio::awaitable<void> accept_loop() {
    for (;;) {
      boost::system::error_code ec;
      if (!acceptor || !acceptor->is_open()) co_return;
      tcp::socket socket = co_await acceptor->async_accept(asio::redirect_error(asio::use_awaitable, ec));
      // Closing the acceptor completes the pending accept with an error and so ends the loop;
      // listen() starts a new one.
      if (ec) co_return;
      asio::co_spawn(io, serve(std::move(socket)), asio::detached);
    }
  }

  // Handles one connection and one request. Errors end the coroutine quietly, and its stream
  // closes with it unless it was put into `held`.
  asio::awaitable<void> serve(tcp::socket socket) {
    auto stream = std::make_shared<Stream>(beast::tcp_stream(std::move(socket)), tls);
    bool stall;
    {
      std::lock_guard lk(mu);
      stall = stall_handshakes;
      // Counted before the handshake, so a client that refuses the certificate is counted too.
      ++connections;
    }
    if (stall) {
      held.push_back(stream);
      co_return;
    }
    // A connection made while the link is half-open gets no answer until it heals.
    co_await until_healed();
    boost::system::error_code ec;
    auto use = asio::redirect_error(asio::use_awaitable, ec);
    co_await stream->async_handshake(asio::ssl::stream_base::server, use);
    if (ec) co_return;
    beast::flat_buffer buffer;
    bhttp::request<bhttp::string_body> req;
    co_await bhttp::async_read(*stream, buffer, req, use);
    if (ec) co_return;
    if (websocket::is_upgrade(req)) {
      co_await upgrade(stream, std::move(req));
      co_return;
    }
    SeenRequest seen{std::string(req.method_string()), std::string(req.target()),
                     std::string(req[bhttp::field::authorization]), std::string(req[bhttp::field::content_type]),
                     req.body(), std::string(req[bhttp::field::content_length])};
    std::optional<Route> routed_reply;
    {
      std::lock_guard lk(mu);
      if (auto it = routes.find(path_of(req.target())); it != routes.end()) {
        // Copied, so that the reply can be written after the lock is released.
        routed_reply = it->second;
        routed.emplace_back(req.target());
        routed_seen.push_back(seen);
      }
    }
    if (routed_reply) {
      co_await reply_routed(stream, std::move(*routed_reply));
      co_return;
    }
    // Source of the reply, in order: the script, then the hook, then the default values of
    // TokenReply.
    TokenReply reply;
    {
      std::lock_guard lk(mu);
      token_requests.push_back(seen);
      if (!token_script.empty()) {
        reply = token_script.front();
        token_script.pop_front();
      } else if (token_hook) {
        // Runs with `mu` held, so the hook must not call members of the service that lock it.
        reply = token_hook(seen);
      }
      // Also fills in a scripted or hooked reply that has status 200 and no body. An error status
      // with an empty body is sent empty.
      if (reply.body.empty() && reply.status == 200)
        reply.body = R"({"token":")" + token + R"(","clientId":"client-1"})";
    }
    if (reply.stall) {
      held.push_back(stream);
      co_return;
    }
    bhttp::response<bhttp::string_body> res{static_cast<bhttp::status>(reply.status), 11};
    res.set(bhttp::field::content_type, "application/json");
    res.body() = reply.body;
    res.prepare_payload();
    // serve() reads a single request per connection, so the client is told not to reuse it.
    res.keep_alive(false);
    co_await bhttp::async_write(*stream, res, use);
    co_await stream->async_shutdown(use);
  }

  // Writes the response by hand so that its length and its bytes can disagree. With a body of 100
  // bytes and stall_after 10, Content-Length says 100, 10 bytes follow, and the client waits for
  // the other 90. A stall_after beyond the body's end sends the whole body and still leaves the
  // connection open.
  asio::awaitable<void> reply_routed(std::shared_ptr<Stream> stream, Route route) {
    boost::system::error_code ec;
    auto use = asio::redirect_error(asio::use_awaitable, ec);
    std::string head = "HTTP/1.1 " + std::to_string(route.status) + " " +
                       std::string(bhttp::obsolete_reason(static_cast<bhttp::status>(route.status))) + "\r\n";
    for (const auto& [name, value] : route.headers) head += name + ": " + value + "\r\n";
    head += "Content-Length: " + std::to_string(route.body.size()) + "\r\nConnection: close\r\n\r\n";
    if (route.stall_after > 0) {
      head += route.body.substr(0, route.stall_after);
      co_await asio::async_write(*stream, asio::buffer(head), use);
      held.push_back(stream);
      co_return;
    }
    head += route.body;
    co_await asio::async_write(*stream, asio::buffer(head), use);
    if (ec) co_return;
    co_await stream->async_shutdown(use);
  }

  // Answers the upgrade, then stays in the session's read loop until the connection ends.
  asio::awaitable<void> upgrade(std::shared_ptr<Stream> stream, bhttp::request<bhttp::string_body> req) {
    unsigned status = 101;
    {
      std::lock_guard lk(mu);
      upgrade_targets.emplace_back(req.target());
      // A scripted status is used up even when the target turns out to be unknown, which gives 404
      // whatever the script said.
      if (!upgrade_script.empty()) {
        status = upgrade_script.front();
        upgrade_script.pop_front();
      }
    }
    boost::system::error_code ec;
    auto use = asio::redirect_error(asio::use_awaitable, ec);
    const std::string target(req.target());
    const bool known = target.starts_with("/ws/sfu/") || target.starts_with("/ws/multiplayer/");
    if (!known) status = 404;
    if (status != 101) {
      bhttp::response<bhttp::string_body> res{static_cast<bhttp::status>(status), 11};
      res.keep_alive(false);
      res.prepare_payload();
      co_await bhttp::async_write(*stream, res, use);
      co_return;
    }
    // The TLS stream moves into the session; from here on the connection is reached through
    // `session->ws`.
    auto session = std::make_shared<Session>(std::move(*stream));
    co_await session->ws.async_accept(req, use);
    if (ec) co_return;
    {
      std::lock_guard lk(mu);
      ++accepted;
    }
    // Nothing suspends between this insertion and the copy of `tracked`, and send_tracked() does
    // its work on this same thread. A tracked message is therefore queued for the new session
    // exactly once: by this copy, or by send_tracked() afterwards.
    sessions.insert(session);
    {
      std::vector<std::string> pending;
      {
        std::lock_guard lk(mu);
        for (const auto& [id, text] : tracked) pending.push_back(text);
      }
      for (auto& text : pending) write(session, std::move(text));
    }
    SessionHook opened;
    {
      std::lock_guard lk(mu);
      // Numbers start at 1 and are not reused after a restart. The number is set before the hook
      // runs, because deliver() finds a session by it.
      session->number = ++next_session;
      session->target = target;
      opened = hook;
    }
    // The opening call has a null text. Its frames queue behind the tracked messages written
    // above.
    if (opened) deliver(opened(session->number, session->target, nullptr));
    beast::flat_buffer buffer;
    for (;;) {
      buffer.clear();
      co_await session->ws.async_read(buffer, use);
      // What arrives while the link is half-open, the client's close included, is seen once it heals.
      co_await until_healed();
      if (ec) {
        if (ec == websocket::error::closed) {
          // Recorded when the websocket close handshake ended the session; a reset leaves no code.
          std::lock_guard lk(mu);
          close_codes.push_back(session->ws.reason().code);
        }
        break;
      }
      const std::size_t frame_bytes = buffer.size();
      on_text(session, beast::buffers_to_string(buffer.data()));
      // Waiting here delays the next read, which is what slows the client down.
      co_await pace_reading(*session, frame_bytes);
    }
    session->dead = true;
    // After reset_all() has cleared the set there is nothing left to erase, which does no harm.
    sessions.erase(session);
  }

  // A slow reader: after each frame, waits until the read rate allows its bytes, so the
  // client's writes back up in the connection as they do on a slow uplink.
  asio::awaitable<void> pace_reading(Session& s, std::size_t bytes) {
    std::size_t rate = 0;
    {
      std::lock_guard lk(mu);
      rate = read_rate;
    }
    if (rate == 0) co_return;
    const auto now = std::chrono::steady_clock::now();
    // At 1000 bytes per second a frame of 500 bytes moves `read_until` half a second on. Starting
    // from the later of the old limit and now means idle time earns no credit for a later burst.
    s.read_until = std::max(s.read_until, now) +
                   std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                       std::chrono::duration<double>(static_cast<double>(bytes) / static_cast<double>(rate)));
    if (s.read_until <= now) co_return;
    asio::steady_timer pause(io, s.read_until);
    boost::system::error_code ignored;
    co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
  }

  // Going frame by frame keeps the hook's order within each session. A frame that names a session
  // no longer open goes nowhere.
  void deliver(std::vector<HookFrame> frames) {
    for (auto& f : frames) {
      for (const auto& s : sessions)
        if (!f.session || *f.session == s->number) write(s, f.text);
    }
  }

  // Records the frame and decides on the answer under the lock, then writes and calls the hook
  // after releasing it. Text that is not a JSON object with string "kind" and "id" is kept in
  // `texts` and otherwise ignored.
  void on_text(const std::shared_ptr<Session>& s, std::string text) {
    std::string reply;
    SessionHook hooked;
    {
      std::lock_guard lk(mu);
      texts.push_back(text);
      // Copied for each frame, so a hook set later also serves sessions that are already open.
      if (hook && text != "ping" && text != "pong") hooked = hook;
      if (text == "ping") {
        reply = "pong";
      } else if (text != "pong") {
        auto v = platform::json::Value::parse(text);
        if (v && v->is_object()) {
          const auto* kind = v->find("kind");
          const auto* id = v->find("id");
          if (kind && id && kind->is_string() && id->is_string()) {
            if (kind->as_string() == "msg") {
              message_ids.emplace_back(id->as_string());
              // An installed hook replaces this acknowledgement. The id goes through to_text() so
              // that quotes or backslashes in it stay valid JSON.
              if (auto_ack && !hooked) reply = R"({"kind":"ack","id":)" + platform::json::to_text(std::string(id->as_string())) + R"(,"success":true})";
            } else if (kind->as_string() == "ack") {
              client_acks.emplace_back(id->as_string());
              // Acknowledged mostly in the order sent: the match is found near the front.
              const auto acked = std::find_if(tracked.begin(), tracked.end(),
                                              [&](const auto& t) { return t.first == id->as_string(); });
              // One acknowledgement removes one entry: an id tracked twice needs two. An unknown
              // id is recorded in `client_acks` and changes nothing here.
              if (acked != tracked.end()) tracked.erase(acked);
            }
          }
        }
      }
    }
    if (!reply.empty()) write(s, std::move(reply));
    if (hooked) deliver(hooked(s->number, s->target, &text));
  }

  // Queues the text and starts a loop if none is running. Must run on the service thread, as the
  // outbox has no lock.
  void write(const std::shared_ptr<Session>& s, std::string text) {
    s->outbox.push_back(std::move(text));
    if (s->writing) return;
    s->writing = true;
    asio::co_spawn(io, write_loop(s), asio::detached);
  }

  asio::awaitable<void> write_loop(std::shared_ptr<Session> s) {
    while (!s->outbox.empty() && !s->dead) {
      co_await until_healed();
      // Checked again because the session may have died while this loop waited for the link to
      // heal.
      if (s->outbox.empty() || s->dead) break;
      // Taken out of the queue before the write begins, so whatever kill() puts at the front comes
      // after this frame and does not cut into it.
      std::string text = std::move(s->outbox.front());
      s->outbox.pop_front();
      boost::system::error_code ec;
      if (text == kMidFrameMarker) {
        // A text frame header announcing 256 bytes, and 13 of them.
        static constexpr char kPartial[] = "\x81\x7e\x01\x00{\"kind\":\"msg\"";
        // Written to the TLS layer below the websocket, which would otherwise add a complete frame
        // header of its own. The size is taken from the array because the bytes contain a zero;
        // the minus one leaves out the literal's terminator. 4 header bytes and 13 of text go out.
        co_await asio::async_write(s->ws.next_layer(), asio::buffer(kPartial, sizeof kPartial - 1),
                                   asio::redirect_error(asio::use_awaitable, ec));
        s->dead = true;
        reset_socket(beast::get_lowest_layer(s->ws).socket());
        break;
      }
      if (text == kPingMarker) {
        co_await s->ws.async_ping({}, asio::redirect_error(asio::use_awaitable, ec));
      } else {
        s->ws.text(true);
        co_await s->ws.async_write(asio::buffer(text), asio::redirect_error(asio::use_awaitable, ec));
      }
      if (ec) break;
    }
    s->writing = false;
  }

  // The closed sockets make pending reads and writes fail, and their coroutines then finish by
  // themselves. Those completions run later on this thread, not during the loop, so the set does
  // not change while it is walked.
  void reset_all() {
    for (const auto& s : sessions) {
      s->dead = true;
      reset_socket(beast::get_lowest_layer(s->ws).socket());
    }
    sessions.clear();
    for (auto& h : held) {
      boost::system::error_code ignored;
      beast::get_lowest_layer(*h).socket().close(ignored);
    }
    held.clear();
  }
};

// The port is bound before the thread starts, so port() and endpoint() are valid as soon as the
// constructor returns.
TestService::TestService(ServiceOptions options) : impl_(std::make_unique<Impl>()) {
  impl_->options = std::move(options);
  impl_->pki = make_pki(impl_->options.certificate_host);
  // Process id and object address together keep the directories of services that live at the same
  // time apart.
  impl_->dir = std::filesystem::temp_directory_path() /
               ("quorvinta-ws-ca-" + std::to_string(::getpid()) + "-" +
                std::to_string(reinterpret_cast<std::uintptr_t>(this)));
  std::filesystem::create_directories(impl_->dir);
  // The temporary stream closes at the end of the statement, so the file is complete before a
  // client can be pointed at it.
  std::ofstream(impl_->dir / "ca.pem") << impl_->pki.ca_pem;
  impl_->tls.use_certificate_chain(asio::buffer(impl_->pki.cert_pem));
  impl_->tls.use_private_key(asio::buffer(impl_->pki.key_pem), asio::ssl::context::pem);
  impl_->listen();
  impl_->work.emplace(impl_->io.get_executor());
  impl_->thread = std::thread([this] { impl_->io.run(); });
}

// The sessions must be ended while the loop still runs, since on_thread() would otherwise wait
// forever. stop() then makes run() return even if coroutines are still suspended, and the thread
// can be joined.
TestService::~TestService() {
  impl_->on_thread([this] {
    impl_->reset_all();
    if (impl_->acceptor) impl_->acceptor->close();
  });
  impl_->work.reset();
  impl_->io.stop();
  impl_->thread.join();
  std::error_code ignored;
  std::filesystem::remove_all(impl_->dir, ignored);
}

std::uint16_t TestService::port() const { return impl_->port; }
ServiceEndpoint TestService::endpoint() const {
  return ServiceEndpoint{"https://127.0.0.1:" + std::to_string(impl_->port), ca_file()};
}
std::string TestService::ca_file() const { return (impl_->dir / "ca.pem").string(); }

// Replaces whatever is left of the previous script.
void TestService::script_token(std::vector<TokenReply> replies) {
  std::lock_guard lk(impl_->mu);
  impl_->token_script.assign(replies.begin(), replies.end());
}
void TestService::set_token(std::string token) {
  std::lock_guard lk(impl_->mu);
  impl_->token = std::move(token);
}
std::vector<SeenRequest> TestService::token_requests() const {
  std::lock_guard lk(impl_->mu);
  return impl_->token_requests;
}
void TestService::script_upgrades(std::vector<unsigned> statuses) {
  std::lock_guard lk(impl_->mu);
  impl_->upgrade_script.assign(statuses.begin(), statuses.end());
}
void TestService::set_stall_handshakes(bool stall) {
  std::lock_guard lk(impl_->mu);
  impl_->stall_handshakes = stall;
}
void TestService::set_auto_ack(bool ack) {
  std::lock_guard lk(impl_->mu);
  impl_->auto_ack = ack;
}
// Read after each frame: a new rate counts from the next frame on, and a pause already begun runs
// to its end.
void TestService::set_read_rate(std::size_t bytes_per_second) {
  std::lock_guard lk(impl_->mu);
  impl_->read_rate = bytes_per_second;
}
void TestService::set_token_hook(TokenHook hook) {
  std::lock_guard lk(impl_->mu);
  impl_->token_hook = std::move(hook);
}
void TestService::set_session_hook(SessionHook hook) {
  std::lock_guard lk(impl_->mu);
  impl_->hook = std::move(hook);
}
std::vector<std::string> TestService::upgrade_targets() const {
  std::lock_guard lk(impl_->mu);
  return impl_->upgrade_targets;
}
std::vector<std::string> TestService::texts() const {
  std::lock_guard lk(impl_->mu);
  return impl_->texts;
}
std::vector<std::string> TestService::message_ids() const {
  std::lock_guard lk(impl_->mu);
  return impl_->message_ids;
}
std::vector<std::string> TestService::client_acks() const {
  std::lock_guard lk(impl_->mu);
  return impl_->client_acks;
}
std::size_t TestService::client_ack_count() const {
  std::lock_guard lk(impl_->mu);
  return impl_->client_acks.size();
}
std::vector<unsigned> TestService::close_codes() const {
  std::lock_guard lk(impl_->mu);
  return impl_->close_codes;
}
std::size_t TestService::sessions_accepted() const {
  std::lock_guard lk(impl_->mu);
  return impl_->accepted;
}
// Asks on the service thread, because `sessions` is not guarded by `mu`.
std::size_t TestService::open_sessions() const {
  std::size_t n = 0;
  impl_->on_thread([&] { n = impl_->sessions.size(); });
  return n;
}

void TestService::send_text(std::string text) { send_texts({std::move(text)}); }
// Returns once the texts are queued, not once they are written. They go into the outboxes in one
// step, so no other frame gets between them.
void TestService::send_texts(std::vector<std::string> texts) {
  impl_->on_thread([&] {
    for (const auto& s : impl_->sessions) {
      for (const auto& text : texts) impl_->write(s, text);
    }
  });
}
void TestService::send_protocol_ping() {
  impl_->on_thread([&] {
    for (const auto& s : impl_->sessions) impl_->write(s, std::string(kPingMarker));
  });
}
void TestService::close_sessions(unsigned code) {
  impl_->on_thread([&] {
    for (const auto& s : impl_->sessions) {
      // Sets the flag and skips a session whose close was already started, here or by kill().
      if (std::exchange(s->closing, true)) continue;
      // The handler does nothing but hold the session, so the stream lives until the close
      // completes.
      s->ws.async_close(websocket::close_reason(static_cast<std::uint16_t>(code)), [s](boost::system::error_code) {});
    }
  });
}
// Ends the accept loop first in each case. Reset clears the sessions at once; the other two leave
// each session in the set until its own read loop sees the end.
void TestService::kill(KillKind kind) {
  impl_->on_thread([&] {
    if (impl_->acceptor) impl_->acceptor->close();
    switch (kind) {
      case KillKind::Reset:
        impl_->reset_all();
        return;
      case KillKind::MidFrame:
        for (const auto& s : impl_->sessions) {
          // After the frame being written, if any: a frame cut short, not two interleaved.
          s->outbox.emplace_front(kMidFrameMarker);
          // An idle session has no loop to pick up the marker, so one is started as write() does.
          if (!s->writing) {
            s->writing = true;
            asio::co_spawn(impl_->io, impl_->write_loop(s), asio::detached);
          }
        }
        break;
      case KillKind::GoingAway:
        for (const auto& s : impl_->sessions) {
          if (std::exchange(s->closing, true)) continue;
          s->ws.async_close(websocket::close_code::going_away, [s](boost::system::error_code) {});
        }
        break;
    }
    // The sessions end as their connections do; stalled connections end now.
    for (auto& h : impl_->held) reset_socket(beast::get_lowest_layer(*h).socket());
    impl_->held.clear();
  });
}

void TestService::go_half_open() {
  impl_->on_thread([&] {
    // A second call keeps the existing timer. With a new one, heal() would cancel only that and
    // leave those waiting on the old one asleep.
    if (!impl_->partition)
      impl_->partition = std::make_shared<asio::steady_timer>(impl_->io, asio::steady_timer::time_point::max());
  });
}
void TestService::heal() {
  impl_->on_thread([&] {
    if (!impl_->partition) return;
    // Wakes everything waiting on the timer. The member is cleared in the same step, so
    // until_healed() finds no timer when it resumes.
    impl_->partition->cancel();
    impl_->partition.reset();
  });
}

void TestService::send_tracked(std::string id, std::string body_json) {
  // `body_json` is inserted as it stands and must be valid JSON. Id m1 with body {"x":1} gives
  // {"kind":"msg","id":"m1","body":{"x":1}}.
  std::string text = R"({"kind":"msg","id":)" + platform::json::to_text(id) + R"(,"body":)" + body_json + "}";
  impl_->on_thread([&] {
    {
      std::lock_guard lk(impl_->mu);
      // Stored in the same step on the service thread as the sends below, so a session being
      // opened cannot miss the message.
      impl_->tracked.emplace_back(id, text);
    }
    for (const auto& s : impl_->sessions) impl_->write(s, text);
  });
}
std::size_t TestService::tracked_pending() const {
  std::lock_guard lk(impl_->mu);
  return impl_->tracked.size();
}
void TestService::route(std::string path, Route reply) {
  std::lock_guard lk(impl_->mu);
  // A second reply for the same path replaces the first. Requests are looked up without their
  // query, so a path given with one would not match.
  impl_->routes[std::move(path)] = std::move(reply);
}
std::vector<SeenRequest> TestService::routed_seen() const {
  std::lock_guard lk(impl_->mu);
  return impl_->routed_seen;
}

std::vector<std::string> TestService::routed_requests() const {
  std::lock_guard lk(impl_->mu);
  return impl_->routed;
}
std::size_t TestService::connections_accepted() const {
  std::lock_guard lk(impl_->mu);
  return impl_->connections;
}
void TestService::restart() {
  // Meant to follow kill(): the port is still stored, so clients find the service at the same
  // endpoint. Scripts, records and tracked messages carry over.
  impl_->on_thread([&] { impl_->listen(); });
}

}  // namespace shared_lib::ws::testing

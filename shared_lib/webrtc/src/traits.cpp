/*
 * Builds a GStreamer pipeline around one webrtcbin element and turns that element's signals into
 * events. create_peer_bin configures the element, gives it the STUN host and the TURN servers
 * found in the shared state, and adds it to the pipeline. The callbacks hooked up by
 * connect_common_handlers do no negotiation themselves: they post ICE candidates and connection
 * states through a WebrtcEventSender, to be handled wherever that queue is drained. The remaining
 * helpers rewrite TURN URLs and tune the ICE agent.
 */
#include "shared_lib/webrtc/traits.hpp"

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include "platform/log/log.hpp"
#include "shared_lib/gst/init.hpp"
#include "shared_lib/gst/utils.hpp"

namespace shared_lib::webrtc::traits {

namespace {
spdlog::logger& log() { return platform::log::get("shared_lib::webrtc::traits"); }

void replace_all(std::string& s, std::string_view from, std::string_view to) {
  for (std::size_t pos = s.find(from); pos != std::string::npos; pos = s.find(from, pos + to.size()))
    s.replace(pos, from.size(), to);
}

// User-info percent-encoding: everything but the unreserved characters, so ":" and "@" in a
// credential never split it.
std::string encode_userinfo(std::string_view text) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  // The bytes are read as unsigned: std::isalnum is undefined for negative values, and the shift
  // below needs an index from 0 to 15. For example ":" is 0x3A and becomes "%3A"; a UTF-8
  // character is encoded byte by byte.
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

struct StateHandler {
  std::string role;
  WebrtcEventSender sender;
};

// A notify signal carries no value, so the state is read back from the element. If it changes
// twice in quick succession, both events may report the later state.
void on_connection_state(GstElement* webrtcbin, GParamSpec*, gpointer data) {
  auto* h = static_cast<StateHandler*>(data);
  PeerConnectionState state = connection_state(webrtcbin);
  log().info("{} WebRTC connection state changed: {}", h->role, name(state));
  h->sender.send(event::ConnectionStateChanged{state});
}

void on_ice_candidate(GstElement* webrtcbin, guint m_line, gchar* candidate, gpointer data) {
  auto* sender = static_cast<WebrtcEventSender*>(data);
  if (!GST_IS_ELEMENT(webrtcbin)) {
    sender->send(event::Error{IceCandidateError{}});
    return;
  }
  // A null candidate is passed on as an empty optional, which keeps it distinct from an empty
  // string. The text is copied because the signal's argument need not outlive this callback.
  std::optional<std::string> text;
  if (candidate) text = candidate;
  sender->send(event::IceCandidate{std::move(text), m_line});
}

// libnice leaves loopback out of its gathering unless it is named.
void restrict_local_addresses(GstElement* webrtcbin, const std::vector<std::string>& addresses) {
  GObject* ice = nullptr;
  // g_object_get hands back a new reference for object properties, hence the unref of both the ICE
  // object and its inner agent below.
  g_object_get(webrtcbin, "ice-agent", &ice, nullptr);
  if (!ice) return;
  for (const auto& address : addresses) {
    gboolean added = FALSE;
    g_signal_emit_by_name(ice, "add-local-ip-address", address.c_str(), &added);
    if (!added) log().warn("Failed to add local ICE address {}", address);
  }
  // A vanished peer turns the connection Failed only with keep-alive connectivity checks.
  if (g_object_class_find_property(G_OBJECT_GET_CLASS(ice), "agent")) {
    GObject* agent = nullptr;
    g_object_get(ice, "agent", &agent, nullptr);
    if (agent) {
      // The properties are looked up first because support depends on the installed library, and
      // setting an unknown one makes GLib log a warning. ICE over TCP is turned off just when
      // local addresses were named.
      if (g_object_class_find_property(G_OBJECT_GET_CLASS(agent), "keepalive-conncheck"))
        g_object_set(agent, "keepalive-conncheck", TRUE, nullptr);
      if (!addresses.empty() && g_object_class_find_property(G_OBJECT_GET_CLASS(agent), "ice-tcp"))
        g_object_set(agent, "ice-tcp", FALSE, nullptr);
      g_object_unref(agent);
    }
  }
  g_object_unref(ice);
}
}  // namespace

std::vector<std::string> turn_urls(const IceServer& server) {
  std::vector<std::string> out;
  for (const auto& url : server.urls) {
    if (url.rfind("stun", 0) == 0) continue;
    std::string text = url;
    if (text.rfind("turns:", 0) == 0) {
      replace_all(text, "turns:", "turns://");
    } else {
      replace_all(text, "turn:", "turn://");
    }
    auto parsed = boost::urls::parse_uri(text);
    if (!parsed) continue;
    boost::urls::url u(*parsed);
    if (!u.has_authority()) {
      out.push_back(std::string(u.buffer()));
      continue;
    }
    if (server.username) u.set_encoded_user(encode_userinfo(*server.username));
    if (server.credential) u.set_encoded_password(encode_userinfo(*server.credential));
    out.push_back(std::string(u.buffer()));
  }
  return out;
}

PeerConnectionState connection_state(GstElement* webrtcbin) {
  // Starting from FAILED means that a read which sets nothing is reported as a failed connection.
  GstWebRTCPeerConnectionState state = GST_WEBRTC_PEER_CONNECTION_STATE_FAILED;
  g_object_get(webrtcbin, "connection-state", &state, nullptr);
  return peer_connection_state_from(static_cast<unsigned>(state));
}

bool add_turn_server(GstElement* webrtcbin, const std::string& url) {
  gboolean added = FALSE;
  g_signal_emit_by_name(webrtcbin, "add-turn-server", url.c_str(), &added);
  return added;
}

// Each handler gets its own heap copy of the sender, freed by the closure's destroy callback when
// the handler is disconnected or the element is finalized. The first copy must be made before the
// sender is moved into the second.
void connect_common_handlers(GstElement* webrtcbin, const std::string& role, WebrtcEventSender sender) {
  g_signal_connect_data(webrtcbin, "on-ice-candidate", G_CALLBACK(on_ice_candidate),
                        new WebrtcEventSender(sender),
                        [](gpointer d, GClosure*) { delete static_cast<WebrtcEventSender*>(d); },
                        GConnectFlags(0));
  g_signal_connect_data(webrtcbin, "notify::connection-state", G_CALLBACK(on_connection_state),
                        new StateHandler{role, std::move(sender)},
                        [](gpointer d, GClosure*) { delete static_cast<StateHandler*>(d); },
                        GConnectFlags(0));
}

boost::asio::awaitable<Result<PeerBin>> create_peer_bin(std::string name, std::uint32_t latency,
                                                        SharedStatePtr state, PeerSettings settings) {
  auto made = gst::pipeline::GstreamerPipeline::create(
      {.name = name, .use_shared_clock = true, .disable_start_time = true});
  if (!made) co_return std::move(made).error();
  GstElement* raw = gst_element_factory_make("webrtcbin", nullptr);
  if (!raw)
    co_return errors::ApplicationError::generic(errors::ErrorCode::Error,
                                                "Failed to create element webrtcbin", name);
  gst::ElementRef webrtcbin = gst::ElementRef::share(raw);
  gst_util_set_object_arg(G_OBJECT(raw), "bundle-policy", "max-bundle");
  g_object_set(raw, "latency", static_cast<guint>(latency), nullptr);
  if (settings.stun_host) {
    std::string stun = "stun://" + *settings.stun_host + ":3478";
    g_object_set(raw, "stun-server", stun.c_str(), nullptr);
  }
  if (settings.ice_relay_only) gst_util_set_object_arg(G_OBJECT(raw), "ice-transport-policy", "relay");
  restrict_local_addresses(raw, settings.ice_local_addresses);

  // The read lock is held to the end, so the servers added to the element are the same ones copied
  // into the PeerBin. A caller that holds the write lock on this state would deadlock here.
  auto guard = co_await state->lock.read();
  for (const auto& server : guard->ice_servers) {
    for (const auto& url : turn_urls(server)) {
      if (!add_turn_server(raw, url))
        log().warn("Failed to add TURN server for {}: {}", name, render(server));
    }
  }
  if (auto added = gst::utils::add_element_to_pipeline(*made, raw); !added)
    co_return std::move(added).error();
  PeerBin bin{std::move(*made), std::move(webrtcbin), guard->ice_servers, guard->awaiting_ice_servers};
  co_return bin;
}

}  // namespace shared_lib::webrtc::traits

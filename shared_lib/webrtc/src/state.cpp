#include "shared_lib/webrtc/state.hpp"

#include <mutex>

#include "shared_lib/utils/debug_described.hpp"
#include "shared_lib/utils/random.hpp"

namespace shared_lib::webrtc {

namespace {
std::string quoted(const std::string& s) { return "\"" + s + "\""; }
template <class T, class F>
std::string opt(const std::optional<T>& v, F f) {
  return v ? "Some(" + f(*v) + ")" : std::string("None");
}
std::string source_type_text(ws::sfu::MediaStreamSourceType t) {
  static constexpr const char* names[] = {"Devices", "Application",   "Browser", "Screen",
                                          "InboundWebrtc", "File", "Internal"};
  return names[static_cast<int>(t)];
}
std::string boolean(bool b) { return b ? "true" : "false"; }
}  // namespace

std::string render(const IceServer& server) {
  std::string urls = "[";
  for (std::size_t i = 0; i < server.urls.size(); ++i) {
    if (i) urls += ", ";
    urls += quoted(server.urls[i]);
  }
  urls += "]";
  return "IceServer { urls: " + urls + ", username: " + opt(server.username, quoted) +
         ", credential: " + ws::sfu::masked_credential(server.credential) + " }";
}

std::string render(const TrackState& t) {
  return "TrackState { enabled: " + boolean(t.enabled) + ", id: " + quoted(t.id) +
         ", is_publisher_track_ready: " + opt(t.is_publisher_track_ready, boolean) +
         ", kind: " + quoted(t.kind) + ", publisher_mid: " + quoted(t.publisher_mid) +
         ", publisher_client_id: " + quoted(t.publisher_client_id) +
         ", source_type: " + source_type_text(t.source_type) + ", stream_id: " + quoted(t.stream_id) +
         ", subscribed: " + opt(t.subscribed, boolean) +
         ", subscriber_mid: " + opt(t.subscriber_mid, quoted) + " }";
}

std::string render(const WebRTCState& s) {
  std::string servers = "[";
  for (std::size_t i = 0; i < s.ice_servers.size(); ++i) {
    if (i) servers += ", ";
    servers += render(s.ice_servers[i]);
  }
  servers += "]";
  std::string tracks = "{";
  bool first = true;
  for (const auto& [id, track] : s.tracks) {
    if (!first) tracks += ", ";
    first = false;
    tracks += quoted(id) + ": " + render(track);
  }
  tracks += "}";
  return "WebRTCState { ice_servers: " + servers + ", tracks: " + tracks +
         ", local_client_id: " + quoted(s.local_client_id) + " }";
}

void SharedState::publish_tracks(const std::unordered_map<std::string, TrackState>& tracks) {
  std::vector<TrackState> copy;
  copy.reserve(tracks.size());
  for (const auto& [id, t] : tracks) copy.push_back(t);
  std::unique_lock lk(snapshot_mu_);
  snapshot_ = std::move(copy);
}

std::optional<TrackState> SharedState::track_by_subscriber_mid(const std::string& mid) const {
  std::shared_lock lk(snapshot_mu_);
  for (const auto& t : snapshot_)
    if (t.subscriber_mid && *t.subscriber_mid == mid) return t;
  return std::nullopt;
}

void send_sfu(const SfuClient& client, ws::sfu::OutgoingSFUMessage message) {
  client.send(ws::Message<ws::sfu::OutgoingSFUMessage>{utils::random_string(24), std::move(message)});
}

}  // namespace shared_lib::webrtc

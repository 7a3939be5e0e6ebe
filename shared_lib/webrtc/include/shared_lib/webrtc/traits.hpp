// The peer-connection elements: a pipeline holding one webrtcbin with the STUN server and the
// SFU's TURN servers, and the two signal handlers both sides share.
// Thread-safety: the set-up runs on the manager's task; the handlers run on GStreamer's threads
// and only read properties and push events.
#pragma once

#include <gst/gst.h>

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <string>
#include <vector>

#include "shared_lib/errors/result.hpp"
#include "shared_lib/gst/gobject_ptr.hpp"
#include "shared_lib/gst/pipeline/gst_pipeline.hpp"
#include "shared_lib/webrtc/events.hpp"
#include "shared_lib/webrtc/state.hpp"

namespace shared_lib::webrtc::traits {

// The TURN URLs of one server in the form "add-turn-server" takes ("turn://user:pass@host:port"),
// in the order of its urls; STUN and unparsable urls yield nothing.
std::vector<std::string> turn_urls(const IceServer& server);

struct PeerBin {
  gst::pipeline::GstreamerPipeline pipeline;
  gst::ElementRef webrtcbin;
  std::vector<IceServer> ice_servers;  // the servers added, as they stood under the lock
  bool awaiting_ice_servers = true;
};

// Makes the pipeline `name` (shared clock, no start time) holding a webrtcbin, with the settings'
// STUN server and the state's TURN servers. The pipeline is left in its initial state.
boost::asio::awaitable<Result<PeerBin>> create_peer_bin(std::string name, std::uint32_t latency,
                                                        SharedStatePtr state, PeerSettings settings);

PeerConnectionState connection_state(GstElement* webrtcbin);

// Connects "on-ice-candidate" and "notify::connection-state" to handlers that post events.
void connect_common_handlers(GstElement* webrtcbin, const std::string& role, WebrtcEventSender sender);

// Emits "add-turn-server"; true when the webrtcbin took it.
bool add_turn_server(GstElement* webrtcbin, const std::string& url);

}  // namespace shared_lib::webrtc::traits

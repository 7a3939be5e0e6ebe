// The sound server's default audio endpoint (PulseAudio, or PipeWire's PulseAudio server), the
// device the host's microphone and speaker default to.
// Thread-safety: each call opens and closes its own connection; callable from any thread. It
// blocks until the server answers or the connection fails.
#pragma once

#include <string>

#include "shared_lib/errors/result.hpp"

namespace shared_lib::media_stream::devices {

struct AudioEndpoint {
  std::string id;             // the device's name on the server, what `pulsesrc device=` takes
  std::string friendly_name;  // its description
  bool operator==(const AudioEndpoint&) const = default;
};

// `flow` 0: the default sink (render); 1: the default source (capture). The server is the one
// the client library finds (PULSE_SERVER, then the user's runtime directory); none is spawned.
// Every failure is an Audio error of kind Error.
Result<AudioEndpoint> default_audio_endpoint(int flow);

}  // namespace shared_lib::media_stream::devices

// The sound server side of a loopback source: one pa_threaded_mainloop per capture, its
// record streams, and the 10 ms clock that mixes them into the embedded appsrc.
// Thread-safety: created and destroyed on any thread; everything inside runs on the capture's
// own loop thread or under its lock.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <string>

#include "shared_lib/errors/result.hpp"
#include "shared_lib/gst/audio/loopback.hpp"

namespace shared_lib::gst::audio::bridge::loopback::pulse {

inline constexpr std::string_view kLogTarget =
    "shared_lib::gst::audio::bridge::loopback::pulse";

class Capture {
 public:
  // Connects to the sound server and starts capturing; "Failed to connect to the sound
  // server" when the connection is not ready within 2 s. Nothing is pushed before
  // start_pushing.
  static boost::asio::awaitable<Result<std::unique_ptr<Capture>>> connect(
      std::string name, LoopbackSourceType type, AppSrcAudioSource sink);
  // Stops the loop thread (joined) and releases the streams and the connection.
  ~Capture();
  Capture(const Capture&) = delete;
  Capture& operator=(const Capture&) = delete;

  void start_pushing();

  struct Impl;

 private:
  explicit Capture(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace shared_lib::gst::audio::bridge::loopback::pulse

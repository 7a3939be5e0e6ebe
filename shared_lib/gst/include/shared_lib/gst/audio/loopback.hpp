// Loopback capture: what the computer plays (System) or what one process tree plays
// (Application, SelfApplication), captured from the sound server (libpulse; PipeWire's pulse
// server serves the same API) and offered as an audio bridge source. The source embeds an
// AppSrcAudioSource; a capture pushes 10 ms chunks of F32LE 48000 Hz stereo into it.
//
// Thread-safety: each active capture runs on its own pa_threaded_mainloop thread, which reads
// the streams, mixes them on a 10 ms clock and pushes into the appsrc; no runtime worker
// blocks. activate and deactivate take the state's write lock for their whole run, so they
// never overlap on one source and its clones; start and stop hold the capture slot's mutex.
// Clones share the capture, the state and the settings; the capture ends with the last of them.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/runtime/mutex.hpp"
#include "platform/runtime/rw_lock.hpp"
#include "shared_lib/gst/audio/bridge.hpp"

namespace shared_lib::gst::audio::bridge {

// What a loopback source captures.
struct LoopbackSourceType {
  enum class Kind : std::uint8_t { Application, SelfApplication, System };
  Kind kind = Kind::System;
  std::uint32_t process_id = 0;  // Application only

  static LoopbackSourceType application(std::uint32_t pid) { return {Kind::Application, pid}; }
  static LoopbackSourceType self_application() { return {Kind::SelfApplication, 0}; }
  static LoopbackSourceType system() { return {Kind::System, 0}; }
  bool operator==(const LoopbackSourceType&) const = default;
};
// "Application(4242)", "SelfApplication", "System".
std::string to_string(const LoopbackSourceType& type);

enum class LoopbackSourceState : std::uint8_t { Inactive, Active, Stopped };

namespace loopback {

inline constexpr std::uint32_t kRate = 48000;
inline constexpr std::uint32_t kChannels = 2;
inline constexpr std::size_t kChunkFrames = 480;          // 10 ms
inline constexpr std::size_t kMaxBacklogFrames = 4800;    // 100 ms

// Sums the captured streams into 10 ms chunks. One thread at a time (the capture's loop).
class Mixer {
 public:
  // Appends interleaved stereo samples of one stream (made known by its first append).
  void append(std::uint32_t stream, const float* samples, std::size_t count);
  void append_silence(std::uint32_t stream, std::size_t count);
  void remove(std::uint32_t stream);
  std::size_t stream_count() const { return streams_.size(); }
  // The next chunk: each stream's next 480 frames summed (what a stream lacks counts as
  // silence), clamped to [-1, 1], as F32LE bytes. A stream holding more than 100 ms after the
  // chunk keeps only its newest 10 ms: the backlog is dropped.
  std::vector<std::uint8_t> mix();

 private:
  struct Queue {
    std::vector<float> samples;
    std::size_t head = 0;  // first unread sample
    std::size_t size() const { return samples.size() - head; }
  };
  std::map<std::uint32_t, Queue> streams_;
  std::vector<float> sum_;
};

// True when `candidate` is `root` or descends from it (parents read from /proc/<pid>/stat, at
// most 64 generations up).
bool is_same_or_descendant(pid_t candidate, pid_t root);

namespace pulse {
class Capture;
}  // namespace pulse

}  // namespace loopback

class LoopbackAudioSource final : public AudioBridgeSource {
 public:
  // A new source: the embedded F32LE 48000 Hz stereo appsrc source, settings of its own with
  // the same values, state Inactive, no capture.
  static Result<LoopbackAudioSource> create(std::string name, LoopbackSourceType type);

  const pipeline::GstreamerPipeline& pipeline() const override { return bridge_.pipeline(); }
  const std::string& name() const override { return bridge_.name(); }
  // The loopback's own settings (the format the capture records).
  SettingsHandle settings() const override;
  boost::asio::awaitable<void> refresh_settings() override;
  // Inactive: connects (at most 2 s), starts the capture and plays the pipeline → Active.
  // Active: nothing. Stopped: "Loopback source is stopped".
  boost::asio::awaitable<Result<void>> activate() override;
  // Stops the capture and the pipeline → Stopped, for good. Stopped: nothing.
  boost::asio::awaitable<Result<void>> deactivate() override;
  const BridgeSourceOutput& output() const override { return bridge_.output(); }
  std::unique_ptr<AudioBridgeSource> clone_box() const override;
  // The embedded source's volume element.
  Result<ElementRef> volume_element() const override;

  LoopbackSourceType source_type() const { return type_; }
  boost::asio::awaitable<LoopbackSourceState> state() const;
  const AppSrcAudioSource& embedded() const { return bridge_; }

  // What the shared parts hold; public for the capture's hand-off only.
  struct Shared;

 private:
  LoopbackAudioSource(AppSrcAudioSource bridge, LoopbackSourceType type,
                      std::shared_ptr<Shared> shared);

  AppSrcAudioSource bridge_;
  LoopbackSourceType type_;
  std::shared_ptr<Shared> shared_;
};

}  // namespace shared_lib::gst::audio::bridge

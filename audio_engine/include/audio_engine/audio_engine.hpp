// The audio engine: the four mixes, the queue of AudioMessages and the loop "audio-engine"
// (1/60 s) that drains the queue, one message at a time, under the state's write lock, and then
// polls the mixes' buses ("AudioEnginePipelineMonitor").
//
// The loop ticks only when there is work: at the end of a tick it waits until a message is
// queued (at most kIdleWait), blocking the worker of the loop's own runtime that runs the tick,
// with the state unlocked. A queued message ends the wait at once, so it is handled by the next
// tick of the 1/60 s grid, as before; an idle engine ticks four times a second instead of sixty
// (its buses are polled as often).
//
// Thread-safety: send_message and send_studio_diff from any task or thread, never waiting.
// create and destroy are awaited on the shared runtime (never on the loop's own).
#pragma once

#include <boost/asio/awaitable.hpp>

#include <memory>

#include "audio_engine/audio_engine_state.hpp"
#include "audio_engine/work_signal.hpp"
#include "shared_lib/application_loop/application_loop.hpp"
#include "shared_lib/media_stream/events/internal_events.hpp"

namespace audio_engine {

using StateHandle = shared_lib::application_loop::StateHandle<AudioEngineState>;
using EmitterPtr =
    std::shared_ptr<const shared_lib::media_stream::events::internal_events::MediaStreamEmitter>;

inline constexpr std::chrono::nanoseconds kLoopPeriod{16'666'667};
// The longest the idle loop waits for a message before it ticks anyway.
inline constexpr std::chrono::milliseconds kIdleWait{250};

class AudioEngine {
 public:
  // Builds, registers and activates the mixes in the order vod, streaming, twitch, monitor,
  // then starts the loop. The first failure is returned.
  static boost::asio::awaitable<Result<std::shared_ptr<AudioEngine>>> create(
      MediaEvents media_events, StudioHandle studio, EmitterPtr emitter);
  ~AudioEngine();
  AudioEngine(const AudioEngine&) = delete;
  AudioEngine& operator=(const AudioEngine&) = delete;

  // Queues the message and wakes the idle loop. On a closed queue the receiver already holds
  // Audio/Error "Failed to send audio message, channel closed".
  ReplyReceiver send_message(AudioMessageBody body) const;
  ReplyReceiver send_studio_diff(SourceList changed, SourceList removed,
                                 MonitoredSet monitored) const;

  // Handles every queued message in order; the loop's step.
  static boost::asio::awaitable<void> handle_messages(AudioEngineState& state);

  // Stops the loop, then every mix to Null (stopping at the first failure), and closes the
  // queue so later messages are answered at once. Logs its outcome.
  boost::asio::awaitable<void> destroy();

  const StateHandle& state() const { return state_; }

 private:
  AudioEngine(platform::runtime::MpscSender<AudioMessage> sender, StateHandle state,
              std::shared_ptr<WorkSignal> work);

  platform::runtime::MpscSender<AudioMessage> sender_;
  StateHandle state_;
  std::shared_ptr<WorkSignal> work_;
  std::unique_ptr<shared_lib::application_loop::ApplicationLoop<AudioEngineState>> loop_;
};

}  // namespace audio_engine

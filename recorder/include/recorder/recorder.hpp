// The recorder: one recording pipeline at a time, its application loop (period 1 s, on a
// runtime of its own) and its status, live, stopped or ended.
//
// Thread-safety: every operation is awaited from a task of any runtime except the recorder's
// own. Lock order: the application's recorder slot (held by the callers), the state's lock,
// the status cell's lock. Nothing here blocks a runtime worker for long: bins are torn down
// and files probed on GStreamer's call-async threads, and the end of a recording is awaited at
// the outputs' sinks, not read from the bus the loop's monitor polls.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "recorder/recorder_state.hpp"
#include "shared_lib/application_loop/application_loop.hpp"
#include "shared_lib/media_stream/events/internal_events.hpp"

namespace recorder {

// What the recorder passes on to its pipeline monitor and to its successor.
struct RecorderContext {
  std::shared_ptr<const shared_lib::media_stream::events::internal_events::MediaStreamEmitter>
      emitter;
};

class Recorder;

// A recorder that replaced another, and the outputs the replaced one finished.
struct Recreated {
  std::shared_ptr<Recorder> recorder;
  std::vector<RecorderOutput> completed_outputs;
};

class Recorder {
 public:
  using StateHandle = shared_lib::application_loop::StateHandle<RecorderState>;

  // Builds a pipeline unless one is given, starts the loop with the pipeline monitor. With
  // QUORVINTA_DEBUG_STREAM=1 a fresh pipeline gets the output "debug" (FLV on
  // 127.0.0.1:33333).
  static boost::asio::awaitable<Result<std::shared_ptr<Recorder>>> create(
      RecorderContext context, AudioSettings audio, VideoSettings video,
      std::optional<RecorderState> prebuilt = std::nullopt);

  Recorder(const Recorder&) = delete;
  Recorder& operator=(const Recorder&) = delete;
  ~Recorder();

  boost::asio::awaitable<Result<void>> start();
  // `end` finishes a live recording (outputs Ended, files probed); otherwise a live recorder
  // is only marked stopped. Returns the outputs listed or finished.
  boost::asio::awaitable<Result<std::vector<RecorderOutput>>> stop(bool end);
  // An ending stop, then the loop is stopped. Returns what the stop returned.
  boost::asio::awaitable<Result<std::vector<RecorderOutput>>> destroy();
  // A new recorder with the given (or current) settings. The settings are checked and the new
  // pipeline built before this recorder is destroyed, so a refusal leaves it untouched. With
  // `keep_outputs` the outputs of a stopped recorder are finished here and added again to the
  // new one (same ids; a file that exists is written as "name (N).ext"). The new recorder is
  // live when this one was.
  boost::asio::awaitable<Result<Recreated>> recreate(std::optional<AudioSettings> audio,
                                                     std::optional<VideoSettings> video,
                                                     bool keep_outputs);
  boost::asio::awaitable<SerializedRecorderState> serialized_state();

  boost::asio::awaitable<Result<RecorderOutput>> add_output(OutputKind kind, std::string id);
  boost::asio::awaitable<Result<RecorderOutput>> remove_output(std::string id);

  const std::string& id() const { return id_; }
  const StateHandle& state() const { return state_; }

 private:
  Recorder(RecorderContext context, std::string id, StateHandle state);

  RecorderContext context_;
  std::string id_;
  StateHandle state_;
  std::unique_ptr<shared_lib::application_loop::ApplicationLoop<RecorderState>> loop_;
};

}  // namespace recorder

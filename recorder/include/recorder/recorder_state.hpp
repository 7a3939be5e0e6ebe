// The data of one recording pipeline: the pipeline with its two encoder inputs, the outputs fed
// from their tees, the status cell and the file probe; and the operations on the outputs.
//
// Thread-safety: a RecorderState lives behind the recorder loop's reader-writer lock; every
// operation here is called with that lock held (write for the ones that change the outputs).
// GStreamer's streaming threads touch only the per-output probe records (their own mutexes)
// and the failed-outputs list. Work that may block (bins to Null, the file probe) runs on
// GStreamer's call-async threads, never on a runtime worker; waits for a single output (its end
// of stream, its teardown) run after it is taken out, without the lock.
#pragma once

#include <gst/gst.h>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/runtime/oneshot.hpp"
#include "platform/runtime/rw_lock.hpp"
#include "recorder/inputs/audio.hpp"
#include "recorder/inputs/video.hpp"
#include "recorder/records.hpp"
#include "shared_lib/errors/result.hpp"
#include "shared_lib/gst/pipeline/gst_pipeline.hpp"
#include "shared_lib/gst/pipeline/monitor.hpp"
#include "shared_lib/gst/utils/file_probe.hpp"

namespace recorder {

using shared_lib::Result;
using shared_lib::media_types::AudioSettings;
using shared_lib::media_types::VideoSettings;

// Ids of outputs whose bins posted an error, noted by the bus's synchronous handler, or whose
// stream fell behind (a server that stopped reading), noted on the streaming thread; taken by
// the recorder loop, which removes those outputs.
struct FailedOutputs {
  std::mutex mutex;
  std::vector<std::string> ids;
};

// One live output: a bin of two error-ignoring inputs (an RTMP output's behind a leaky queue
// each), a multiqueue, a muxer and a sink, fed from one pad of each input tee. Its release tears
// the bin down: off the runtime's workers (on the tasks of `executor`) when released on one.
class OutputBin {
 public:
  struct TeePad {
    shared_lib::gst::ElementRef tee;
    shared_lib::gst::PadRef pad;
  };

  OutputBin(OutputKind kind, shared_lib::gst::pipeline::WeakGstreamerPipeline pipeline,
            std::string id, shared_lib::gst::BinRef bin);
  ~OutputBin();
  OutputBin(const OutputBin&) = delete;
  OutputBin& operator=(const OutputBin&) = delete;

  RecorderOutput describe() const { return RecorderOutput{id, kind, state}; }
  // The teardown, detached from this output (which then releases nothing): unlink and release
  // the tee pads left, bin out of the pipeline, bin to Null. May block (a sink stuck in a write
  // until its connection fails): run it off the runtime.
  std::function<void()> take_teardown();

  OutputKind kind;
  shared_lib::gst::pipeline::WeakGstreamerPipeline pipeline;
  std::string id;
  std::vector<TeePad> pads;  // video first, then audio
  // The ghost pads the links from the tee pads made on the input bins; the teardown takes them off.
  std::vector<shared_lib::gst::PadRef> passage_ghosts;
  shared_lib::gst::BinRef bin;
  OutputState state = OutputState::Inactive;
  shared_lib::gst::ElementRef sink;
  boost::asio::any_io_executor executor;
  bool released = false;
};

struct RecorderState {
  shared_lib::gst::pipeline::GstreamerPipeline pipeline;
  std::unique_ptr<inputs::audio::AudioInput> audio_input;
  std::unique_ptr<inputs::video::VideoInput> video_input;
  std::string id;
  VideoSettings video_settings;
  AudioSettings audio_settings;
  shared_lib::gst::pipeline::MonitoredPipelines monitored_pipelines;
  std::shared_ptr<platform::runtime::RwLock<RecorderStatus>> status;
  std::shared_ptr<shared_lib::gst::utils::FileProbe> probe;
  std::shared_ptr<FailedOutputs> failed_outputs;
  // Last, so that the outputs go before the inputs and the pipeline.
  std::map<std::string, std::unique_ptr<OutputBin>> outputs;

  boost::asio::awaitable<RecorderStatus> current_status() const;
  std::vector<RecorderOutput> current_outputs() const;
};

// Refuses settings the encoders cannot take (Recorder InvalidType naming the field): audio at
// a rate AAC level 2 allows (8000 to 48000 Hz), 1 or 2 channels, 8000 to 320000 bit/s; video of
// even size 16 to 4096, 0 < frame rate <= 120, 100 to 100000 kbit/s.
Result<void> validate_settings(const AudioSettings& audio, const VideoSettings& video);

// Builds a new recording pipeline in the Null state (validated first). Blocks briefly.
Result<RecorderState> build_pipeline(const AudioSettings& audio, const VideoSettings& video);

// What add_output does when the file of a file output already exists.
enum class ExistingFile { Refuse, NextFreeName };

// Adds, links and synchronises an output (the caller holds the state's write lock). Ids are
// non-empty and at most 256 bytes; an RTMP URL must be rtmp:// or rtmps:// with a host, no
// whitespace or controls, at most 2048 bytes (Recorder InvalidType otherwise); a file name has
// no '/' or NUL, and its directory exists. A file that exists is refused ("File already
// exists"), or with NextFreeName written as "name (N).ext" instead.
boost::asio::awaitable<Result<RecorderOutput>> add_output(RecorderState& state, OutputKind kind,
                                                          std::string id,
                                                          ExistingFile existing = ExistingFile::Refuse);

// An output taken out of the state with its end of stream on the way: what finish_output needs,
// which runs without the state's lock.
struct TakenOutput {
  TakenOutput(std::unique_ptr<OutputBin> output, platform::runtime::OneshotReceiver<bool> eos,
              bool eos_sent, std::shared_ptr<shared_lib::gst::utils::FileProbe> probe);
  TakenOutput(TakenOutput&&) noexcept;
  ~TakenOutput();

  std::unique_ptr<OutputBin> output;
  platform::runtime::OneshotReceiver<bool> eos;  // told when the end of stream reaches the sink
  bool eos_sent;
  std::shared_ptr<shared_lib::gst::utils::FileProbe> probe;
};

// Takes the output out of the state (the caller holds the write lock): its tee pads are
// unlinked and released, then an end of stream goes into its bin only. NotFound "Cannot find
// output" when there is none. Never waits for the output.
boost::asio::awaitable<Result<TakenOutput>> take_output(RecorderState& state,
                                                        const std::string& id);

// Finishes a taken output, with no lock held: the end of stream is awaited at its sink (at most
// `wait`), then the bin is torn down (awaited at most 5 s) and a file is probed for its
// duration. A failed probe leaves the duration out.
boost::asio::awaitable<RecorderOutput> finish_output(
    TakenOutput taken, std::chrono::milliseconds wait = std::chrono::seconds(5));

// take_output and finish_output in one, for a caller that holds the state anyway.
boost::asio::awaitable<Result<RecorderOutput>> remove_output(
    RecorderState& state, const std::string& id,
    std::chrono::milliseconds wait = std::chrono::seconds(5));

// Ends the recording in two halves, so that no wait holds the state's lock. take_recording (the
// caller holds the write lock): every output taken out as Ended, with a watch on its sink for the
// end of stream, then an end of stream into both encoders. finish_outputs (no lock held): the
// taken outputs finished side by side (see finish_output, with `wait` for the end of stream), so
// an ending takes one output's limits at most, not their sum.
boost::asio::awaitable<std::vector<TakenOutput>> take_recording(RecorderState& state);
boost::asio::awaitable<std::vector<RecorderOutput>> finish_outputs(
    std::vector<TakenOutput> taken, std::chrono::milliseconds wait = std::chrono::seconds(10));

// Takes the outputs noted as failed out of the state (the caller holds the write lock); logs
// each.
boost::asio::awaitable<std::vector<std::unique_ptr<OutputBin>>> take_failed_outputs(
    RecorderState& state);

// Tears taken outputs down, with no lock held. Each teardown is awaited at most 5 s (as for
// removal and ending); one held up by a stuck sink finishes on its own, out of the pipeline.
boost::asio::awaitable<void> tear_down_outputs(std::vector<std::unique_ptr<OutputBin>> outputs);

// The file location of a file output: path + "/" + filename.
std::string file_location(const output_kind::File& file);

}  // namespace recorder

/*
 * Checks the audio and video settings, then assembles the recording pipeline and moves its parts
 * into one RecorderState: two encoder bins, a file probe, the table of monitored pipelines and the
 * list of failed outputs. A step that fails returns its error at once, so the caller gets a state
 * only after all steps succeeded. The bus handler and the state share one FailedOutputs, which the
 * handler fills under its mutex while the pipeline runs. The getters at the end read a state
 * already built: the status under its lock, the outputs without taking one.
 */
#include <chrono>
#include <cmath>

#include "gst_build.hpp"
#include "platform/log/log.hpp"
#include "recorder/recorder_state.hpp"
#include "shared_lib/gst/utils.hpp"

namespace recorder {

namespace gst = shared_lib::gst;
using shared_lib::errors::ApplicationError;
using shared_lib::errors::ErrorCode;

namespace {

// What follows this prefix in a bin's name is taken as the output's id, so the bins have to be
// named with exactly this text.
constexpr std::string_view kOutputBinPrefix = "output_muxer::";

// Notes the output whose bin an error came from; the message still goes on to the monitor.
GstBusSyncReply note_failed_output(GstBus*, GstMessage* message, gpointer data) {
  // A sync handler runs on the thread that posts the message, so the shared list below needs its
  // mutex.
  if (GST_MESSAGE_TYPE(message) != GST_MESSAGE_ERROR) return GST_BUS_PASS;
  auto& failed = **static_cast<std::shared_ptr<FailedOutputs>*>(data);
  // The walk holds a reference to the object it looks at, and gst_object_get_parent returns one as
  // well; both ways out of the loop give it back.
  GstObject* object =
      GST_MESSAGE_SRC(message) ? GST_OBJECT(gst_object_ref(GST_MESSAGE_SRC(message))) : nullptr;
  while (object) {
    const std::string name = gst::object_name(object);
    // An error from a sink inside "output_muxer::kept" climbs to that bin and notes "kept". One
    // from outside such a bin climbs past the pipeline to a null parent and notes nothing.
    if (GST_IS_BIN(object) && name.rfind(kOutputBinPrefix, 0) == 0) {
      std::lock_guard lock(failed.mutex);
      failed.ids.push_back(name.substr(kOutputBinPrefix.size()));
      gst_object_unref(object);
      break;
    }
    GstObject* parent = gst_object_get_parent(object);
    gst_object_unref(object);
    object = parent;
  }
  return GST_BUS_PASS;
}

bool aac_rate(std::uint32_t rate) {
  for (std::uint32_t allowed : {8000u, 11025u, 12000u, 16000u, 22050u, 24000u, 32000u, 44100u,
                                48000u}) {
    if (rate == allowed) return true;
  }
  return false;
}

}  // namespace

Result<void> validate_settings(const AudioSettings& audio, const VideoSettings& video) {
  auto refuse = [](std::string_view what) {
    return ApplicationError::recorder(ErrorCode::InvalidType, what);
  };
  if (!aac_rate(audio.sample_rate)) return refuse("Unsupported audio sample rate");
  if (audio.channels < 1 || audio.channels > 2) return refuse("Unsupported audio channel count");
  if (audio.bitrate < 8000 || audio.bitrate > 320000) return refuse("Unsupported audio bitrate");
  auto even_size = [](std::uint32_t v) { return v >= 16 && v <= 4096 && v % 2 == 0; };
  if (!even_size(video.width) || !even_size(video.height)) return refuse("Unsupported video size");
  // NaN fails every comparison, so the range checks alone would let it pass.
  if (!std::isfinite(video.framerate) || video.framerate <= 0.0 || video.framerate > 120.0) {
    return refuse("Unsupported video frame rate");
  }
  if (video.bitrate < 100 || video.bitrate > 100000) return refuse("Unsupported video bitrate");
  return {};
}

Result<RecorderState> build_pipeline(const AudioSettings& audio, const VideoSettings& video) {
  // Refused before anything is created, so bad settings leave no half-built pipeline.
  if (auto valid = validate_settings(audio, video); !valid) return std::move(valid).error();
  const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  const std::string name = "recorder-pipeline::" + std::to_string(now);
  auto pipeline = gst::pipeline::GstreamerPipeline::create({.name = name});
  if (!pipeline) return std::move(pipeline).error();

  auto video_bin = inputs::video::build_encoder_bin(video, *pipeline);
  if (!video_bin) return std::move(video_bin).error();
  auto video_input = std::make_unique<inputs::video::VideoInput>(
      shared_lib::media_stream::static_track_key(), video, std::move(*video_bin), *pipeline);

  // The bin needs the channel name first, as the key is moved into the AudioInput afterwards.
  auto audio_key = shared_lib::media_stream::static_track_key_for("vod");
  auto audio_bin = inputs::audio::build_encoder_bin(audio, audio_key.to_channel_name(), *pipeline);
  if (!audio_bin) return std::move(audio_bin).error();
  auto audio_input = std::make_unique<inputs::audio::AudioInput>(
      std::move(audio_key), audio, std::move(*audio_bin), *pipeline);

  auto probe = gst::utils::file_probe::create();
  if (!probe) return std::move(probe).error();

  auto bus = gst::utils::get_bus(*pipeline);
  if (!bus) return std::move(bus).error();
  // The handler gets a heap-held shared_ptr of its own, deleted when the bus drops the handler, so
  // the list lives as long as either side uses it.
  auto failed = std::make_shared<FailedOutputs>();
  gst_bus_set_sync_handler(bus->get(), note_failed_output,
                           new std::shared_ptr<FailedOutputs>(failed), [](gpointer data) {
                             delete static_cast<std::shared_ptr<FailedOutputs>*>(data);
                           });

  gst::pipeline::MonitoredPipelines monitored;
  // Has to come before the pipeline is moved into the state.
  if (auto added = gst::pipeline::add_to_table(monitored, *pipeline, "Recorder"); !added) {
    return std::move(added).error();
  }

  RecorderState state{
      .pipeline = std::move(*pipeline),
      .audio_input = std::move(audio_input),
      .video_input = std::move(video_input),
      .id = name,
      .video_settings = video,
      .audio_settings = audio,
      .monitored_pipelines = std::move(monitored),
      .status = std::make_shared<platform::runtime::RwLock<RecorderStatus>>(RecorderStatus::Stopped),
      .probe = std::move(*probe),
      .failed_outputs = std::move(failed),
      .outputs = {},
  };
  return state;
}

boost::asio::awaitable<RecorderStatus> RecorderState::current_status() const {
  auto guard = co_await status->read();
  co_return *guard;
}

std::vector<RecorderOutput> RecorderState::current_outputs() const {
  std::vector<RecorderOutput> listed;
  listed.reserve(outputs.size());
  for (const auto& entry : outputs) listed.push_back(entry.second->describe());
  return listed;
}

}  // namespace recorder

// File streams through the manager's commands: media files made by GStreamer in the test's
// temporary directory, played by playbin3 into the manager's channels.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <fstream>
#include <thread>
#include <utility>

#include "manager_support.hpp"
#include "platform/log/capture.hpp"

namespace shared_lib::media_stream {
namespace {

namespace ie = events::internal_events;
using gst::testing::temp_dir;
using namespace testing;

// `seconds` of 320x240 H.264 at 30/1 with a 440 Hz AAC tone, in MP4.
std::filesystem::path make_av_mp4(const std::string& name, int seconds) {
  auto path = temp_dir() / name;
  if (std::filesystem::exists(path)) return path;
  gst::testing::run_to_end(
      "mp4mux name=mux ! filesink location=\"" + path.string() + "\" "
      "videotestsrc num-buffers=" + std::to_string(seconds * 30) +
      " ! video/x-raw,width=320,height=240,framerate=30/1 ! x264enc speed-preset=ultrafast ! mux. "
      "audiotestsrc num-buffers=" + std::to_string(seconds * 47) +
      " samplesperbuffer=1024 ! audio/x-raw,rate=48000,channels=2 ! avenc_aac ! mux.");
  return path;
}

studio::Source file_source(const std::string& id, const std::string& location, bool audio, bool video,
                           studio::PlaybackState playback = studio::PlaybackState::Playing, bool looping = false) {
  studio::FileSource file;
  file.id = id;
  file.key = id;
  file.name = id;
  file.client_id = "client";
  file.stream_id = "stream-" + id;
  file.playback_state = playback;
  file.looping = looping;
  if (audio) file.audio = studio::AudioSourceData::make(location);
  if (video) file.video = studio::VideoSourceData{location, 320, 240, 30, false, std::nullopt};
  return studio::Source{file};
}

GstState pipeline_state(const gst::pipeline::GstreamerPipeline& pipeline) {
  GstState current = GST_STATE_VOID_PENDING;
  gst_element_get_state(GST_ELEMENT(pipeline.pipeline()), &current, nullptr, 0);
  return current;
}

struct FileStreams : ManagerFixture {
  void SetUp() override {
    ManagerFixture::SetUp();
    start();
  }
  // The sink pad where the source's playbin hands over its video (the channel's consumer
  // repeats its last frame, so only the playback pipeline tells how far the file played).
  GstPad* played_video_pad(const studio::Source& source) {
    return with_state([&](MediaStreamManagerState& s) -> GstPad* {
      auto controller = playback_controller_for(s, source.id());
      if (!controller) return nullptr;
      GstElement* sink = nullptr;
      GstIterator* it = gst_bin_iterate_recurse(GST_BIN(controller->pipeline().pipeline()));
      GValue item = G_VALUE_INIT;
      while (!sink && gst_iterator_next(it, &item) == GST_ITERATOR_OK) {
        auto* element = GST_ELEMENT(g_value_get_object(&item));
        GstElementFactory* factory = gst_element_get_factory(element);
        if (factory && std::string_view(GST_OBJECT_NAME(factory)) == "intervideosink") {
          sink = GST_ELEMENT(gst_object_ref(element));
        }
        g_value_reset(&item);
      }
      g_value_unset(&item);
      gst_iterator_free(it);
      if (!sink) return nullptr;
      GstPad* pad = sink_pad_of(sink);
      gst_object_unref(sink);
      return pad;
    });
  }
  std::unique_ptr<PadWatch> watch_played_video(const studio::Source& source) {
    GstPad* pad = played_video_pad(source);
    if (!pad) return nullptr;
    auto watch = std::make_unique<PadWatch>(pad);
    gst_object_unref(pad);
    return watch;
  }
  // The playback state the source's controller reports.
  gst::demuxer::DemuxerState playback_state(const studio::Source& source) {
    return with_state([&](MediaStreamManagerState& s) {
      auto controller = playback_controller_for(s, source.id());
      return controller ? controller->state() : gst::demuxer::DemuxerState::Playing;
    });
  }
  // The state of the file pipeline of the source, or VOID when there is no stream.
  GstState file_pipeline_state(const studio::Source& source) {
    return with_state([&](MediaStreamManagerState& s) {
      auto controller = playback_controller_for(s, source.id());
      return controller ? pipeline_state(controller->pipeline()) : GST_STATE_VOID_PENDING;
    });
  }
};

TEST_F(FileStreams, AnAudioVideoFilePlaysIntoItsTracks) {
  const auto path = make_av_mp4("av-long.mp4", 8);
  auto source = file_source("f1", path.string(), true, true);
  auto events = manager->emitter->subscribe();
  ASSERT_TRUE(sync(studio_of({source})));

  auto [count, type, has_controller, audio_rate] = with_state([&](MediaStreamManagerState& s) {
    const MediaStream* stream = state::media_stream_of_source(s, source);
    return std::tuple(s.stream_map.streams.size(), stream ? stream->source_type : MediaStreamSourceType::Devices,
                      stream && stream->playback_controller != nullptr,
                      stream && stream->audio_track ? stream->audio_track->settings.sample_rate : 0u);
  });
  EXPECT_EQ(count, 1u);
  EXPECT_EQ(type, MediaStreamSourceType::File);
  EXPECT_TRUE(has_controller);
  EXPECT_EQ(audio_rate, 48000u) << "the probed audio settings";
  EXPECT_EQ(uses(), (std::map<std::string, std::set<std::string>>{{"audio:f1::" + path.string(), {"f1"}},
                                                                     {"video:f1::" + path.string(), {"f1"}}}));

  auto video = watch_video(source);
  auto audio = watch_audio(source);
  ASSERT_TRUE(video && audio);
  ASSERT_TRUE(poll_until([&] { return video->buffers() > 5 && audio->buffers() > 5; }));
  EXPECT_EQ(video->size(), (std::pair<int, int>(320, 240)));
  EXPECT_TRUE(poll_until([&] { return audio->level_db() > -40; })) << "the tone, not silence";
  EXPECT_EQ(file_pipeline_state(source), GST_STATE_PLAYING);

  // The controller's positions reach the broadcast under the stream's key.
  std::uint64_t last_position = 0;
  ASSERT_TRUE(poll_until([&] {
    while (auto event = events.try_receive()) {
      if (auto* update = std::get_if<ie::InternalFileUpdateEvent>(&*event)) {
        EXPECT_TRUE(update->media_stream_key.audio_track && update->media_stream_key.video_track);
        last_position = std::max(last_position, update->position_ms);
      }
    }
    return last_position >= 500;
  }));

  // Paused and stopped through the commands; the pipeline follows.
  ASSERT_TRUE(command(mse::SetFilePlaybackState{"f1", std::uint8_t(studio::PlaybackState::Paused), {}}));
  EXPECT_TRUE(poll_until([&] { return file_pipeline_state(source) == GST_STATE_PAUSED; }));
  const auto frames_paused = video->buffers();
  ASSERT_TRUE(command(mse::SeekFile{"f1", 0, {}}));
  ASSERT_TRUE(command(mse::SetFilePlaybackState{"f1", std::uint8_t(studio::PlaybackState::Playing), {}}));
  EXPECT_TRUE(poll_until([&] { return video->buffers() > frames_paused + 5; }));
  ASSERT_TRUE(command(mse::SetFilePlaybackState{"f1", std::uint8_t(studio::PlaybackState::Stopped), {}}));
  EXPECT_TRUE(poll_until([&] { return file_pipeline_state(source) != GST_STATE_PLAYING; }));

  // The studio without the source releases the stream and its tracks.
  ASSERT_TRUE(sync(studio_of({})));
  EXPECT_EQ(stream_count(), 0u);
  EXPECT_TRUE(uses().empty());
}

// playbin3 can lose the start of a file's player (see gst::testing::LostStarts): its source stops
// before a stream starts. The stream is built all the same, and plays.
TEST_F(FileStreams, AFileWhosePlayerLosesItsStartIsBuiltAllTheSame) {
  const auto path = make_av_mp4("av.mp4", 2);
  auto source = file_source("lost-start", path.string(), false, true);
  {
    gst::testing::LostStarts lost;
    ASSERT_TRUE(sync(studio_of({source})));
    EXPECT_EQ(lost.lost(), 1) << "no start was lost";
  }
  auto played = watch_played_video(source);
  ASSERT_TRUE(played);
  EXPECT_TRUE(poll_until([&] { return played->buffers() > 10; })) << played->buffers() << " frames played";
  EXPECT_EQ(file_pipeline_state(source), GST_STATE_PLAYING);
  ASSERT_TRUE(sync(studio_of({})));
}

// How a new file stream starts: playing only when asked to and shown by an active node.
TEST_F(FileStreams, StartStateFollowsPlaybackAndNodes) {
  const auto path = make_av_mp4("av.mp4", 2);
  struct Case {
    std::string id;
    studio::PlaybackState playback;
    bool hidden;
    GstState expected;
  };
  const std::vector<Case> cases = {
      {"playing-shown", studio::PlaybackState::Playing, false, GST_STATE_PLAYING},
      {"playing-hidden", studio::PlaybackState::Playing, true, GST_STATE_PAUSED},
      {"paused-shown", studio::PlaybackState::Paused, false, GST_STATE_PAUSED},
      {"stopped-shown", studio::PlaybackState::Stopped, false, GST_STATE_PAUSED},
  };
  for (const auto& c : cases) {
    auto source = file_source(c.id, path.string(), false, true, c.playback);
    std::set<std::string> hidden;
    if (c.hidden) hidden.insert(c.id);
    ASSERT_TRUE(sync(studio_of({source}, hidden))) << c.id;
    EXPECT_TRUE(poll_until([&] { return file_pipeline_state(source) == c.expected; })) << c.id;
    ASSERT_TRUE(sync(studio_of({})));
    EXPECT_EQ(stream_count(), 0u) << c.id;
  }
}

TEST_F(FileStreams, ALoopingFilePlaysOnWithoutAGap) {
  const auto path = make_av_mp4("one-second.mp4", 1);
  auto looping = file_source("loop", path.string(), false, true, studio::PlaybackState::Playing, true);
  // Track keys name the source and the file: two sources of one file have streams of their own.
  auto once = file_source("once", path.string(), false, true);
  ASSERT_TRUE(sync(studio_of({looping, once})));
  auto looped = watch_played_video(looping);
  auto ended = watch_played_video(once);
  ASSERT_TRUE(looped && ended);
  // A one-second file at 30/1 gives 30 frames; the looping one goes on well past that.
  ASSERT_TRUE(poll_until([&] { return looped->buffers() > 75; }, std::chrono::seconds(30)))
      << looped->buffers() << " frames played, " << ended->buffers() << " of the other";
  EXPECT_LE(ended->buffers(), 31u);
  EXPECT_TRUE(poll_until([&] { return playback_state(once) == gst::demuxer::DemuxerState::Stopped; }))
      << "stopped at its end";
  // Looping turned off: the next end is the end, and the stream stops there.
  ASSERT_TRUE(command(mse::SetFileLooping{"loop", false, {}}));
  // The controller asks for no next round after this one.
  EXPECT_EQ(with_state([&](MediaStreamManagerState& s) {
              auto controller = playback_controller_for(s, looping.id());
              return controller ? int(controller->looping()) : -1;
            }),
            0);
  EXPECT_TRUE(poll_until([&] { return playback_state(looping) == gst::demuxer::DemuxerState::Stopped; }));
  // No error reached the UI or the pipeline monitor's log.
  EXPECT_TRUE(ui.with("internal-media-stream-events", "rror").empty());
  ASSERT_TRUE(sync(studio_of({})));
}

// Holds back the start of every round after the first at a playbin's video sink, as a machine
// too busy to begin the next round at once would: until the next round's first frame reaches
// the sink, the player stands at the end of the file. A round begins where the frames' times
// go back. Counts the rounds that the player's restart cut short (the pad is flushing when the
// hold ends).
class SlowRoundStarts {
 public:
  SlowRoundStarts(GstPad* pad, std::chrono::milliseconds hold)
      : pad_(GST_PAD(gst_object_ref(pad))), state_(std::make_shared<State>()) {
    state_->hold = hold;
    // The probe holds the state too: a call already running when the probe is removed (holding
    // back its round) ends on it after this object is gone.
    id_ = gst_pad_add_probe(pad_, GST_PAD_PROBE_TYPE_BUFFER, &SlowRoundStarts::on_buffer,
                            new std::shared_ptr<State>(state_),
                            +[](gpointer data) { delete static_cast<std::shared_ptr<State>*>(data); });
  }
  ~SlowRoundStarts() {
    gst_pad_remove_probe(pad_, id_);
    gst_object_unref(pad_);
  }
  SlowRoundStarts(const SlowRoundStarts&) = delete;
  SlowRoundStarts& operator=(const SlowRoundStarts&) = delete;
  int rounds() const { return state_->rounds.load(); }
  int cut_short() const { return state_->cut_short.load(); }

 private:
  struct State {
    std::chrono::milliseconds hold{0};
    GstClockTime last_pts = GST_CLOCK_TIME_NONE;  // on the streaming thread only
    std::atomic<int> rounds{0};
    std::atomic<int> cut_short{0};
  };
  static GstPadProbeReturn on_buffer(GstPad* pad, GstPadProbeInfo* info, gpointer data) {
    State& state = **static_cast<std::shared_ptr<State>*>(data);
    const GstClockTime pts = GST_BUFFER_PTS(GST_PAD_PROBE_INFO_BUFFER(info));
    const GstClockTime last = std::exchange(state.last_pts, pts);
    if (!GST_CLOCK_TIME_IS_VALID(pts) || !GST_CLOCK_TIME_IS_VALID(last) || pts >= last) return GST_PAD_PROBE_OK;
    if (state.rounds.fetch_add(1) == 0) return GST_PAD_PROBE_OK;
    // The slow next round itself, on the streaming thread: not a wait of the test.
    std::this_thread::sleep_for(state.hold);
    if (GST_PAD_IS_FLUSHING(pad)) state.cut_short.fetch_add(1);
    return GST_PAD_PROBE_OK;
  }
  GstPad* pad_;
  std::shared_ptr<State> state_;
  gulong id_ = 0;
};

// A looping file goes round on the player's own rounds. At each end the player stands still
// until the next round starts; the controller's end-of-file check must not take a slow round
// for the end of playback and restart the player through Null (a gap, and the round asked for
// dropped). (A next round that never comes has the controller restart the player, later, so
// the rounds go on.)
TEST_F(FileStreams, ALoopingFileGoesRoundManyTimesWithoutARestart) {
  platform::log::ScopedFilter log_filter("debug");
  platform::log::ScopedCapture capture;
  const auto path = make_av_mp4("one-second.mp4", 1);
  auto looping = file_source("rounds", path.string(), false, true, studio::PlaybackState::Playing, true);
  auto events = manager->emitter->subscribe();
  ASSERT_TRUE(sync(studio_of({looping})));
  auto played = watch_played_video(looping);
  ASSERT_TRUE(played);
  // Longer than two of the controller's 200 ms cycles.
  SlowRoundStarts slow(played->pad(), std::chrono::milliseconds(450));
  // More rounds: each end of the file is a chance for the check to step in (five; three in the
  // slower sanitizer build).
  const int rounds = gst::testing::kSanitized ? 4 : 6;
  ASSERT_TRUE(poll_until([&] { return slow.rounds() >= rounds; }, std::chrono::seconds(60)))
      << slow.rounds() << " rounds, " << played->buffers() << " frames played";
  EXPECT_EQ(slow.cut_short(), 0) << "the controller restarted a player handing over to its next round";
  int restarts = 0;
  for (const auto& record : capture.records()) restarts += record.message == "Manually looping file demuxer";
  EXPECT_LT(restarts, slow.rounds()) << "the player's own rounds made no round";
  EXPECT_EQ(playback_state(looping), gst::demuxer::DemuxerState::Playing);
  while (auto event = events.try_receive()) {
    if (auto* update = std::get_if<ie::InternalFileUpdateEvent>(&*event)) {
      EXPECT_EQ(update->state, gst::demuxer::DemuxerState::Playing);
    }
  }
  ASSERT_TRUE(sync(studio_of({})));
}

// Makes every source that a playbin builds after it is attached slow, as a busy machine makes
// the source of a next round: its demuxer's first buffer comes late, and the first link of its
// streams into the decoder takes long (the link is made by the thread that switches the player
// over to the new source, while it holds the player's own lock). Counts the sources built.
class SlowNewSources {
 public:
  SlowNewSources(GstElement* pipeline, std::chrono::milliseconds first_buffer, std::chrono::milliseconds first_link)
      : state_(std::make_shared<State>()), pipeline_(GST_ELEMENT(gst_object_ref(pipeline))) {
    state_->first_buffer = first_buffer;
    state_->first_link = first_link;
    id_ = g_signal_connect_data(pipeline_, "deep-element-added", G_CALLBACK(&SlowNewSources::on_added),
                                new std::shared_ptr<State>(state_), &SlowNewSources::drop, GConnectFlags(0));
  }
  ~SlowNewSources() {
    g_signal_handler_disconnect(pipeline_, id_);
    gst_object_unref(pipeline_);
  }
  SlowNewSources(const SlowNewSources&) = delete;
  SlowNewSources& operator=(const SlowNewSources&) = delete;
  int sources() const { return state_->sources.load(); }

 private:
  struct State {
    std::chrono::milliseconds first_buffer{};
    std::chrono::milliseconds first_link{};
    std::atomic<int> sources{0};
  };
  // What one new element's handlers share: the state, and whether the slow step was taken.
  struct Once {
    std::shared_ptr<State> state;
    std::atomic<bool> taken{false};
  };
  static void drop(gpointer data, GClosure*) { delete static_cast<std::shared_ptr<State>*>(data); }
  static void drop_once(gpointer data, GClosure*) { delete static_cast<std::shared_ptr<Once>*>(data); }
  static std::string_view factory_of(GstElement* element) {
    GstElementFactory* factory = gst_element_get_factory(element);
    return factory ? std::string_view(GST_OBJECT_NAME(factory)) : std::string_view();
  }
  static void on_added(GstBin*, GstBin*, GstElement* element, gpointer data) {
    const auto& state = *static_cast<std::shared_ptr<State>*>(data);
    const std::string_view factory = factory_of(element);
    if (factory != "urisourcebin" && factory != "qtdemux") return;
    if (factory == "urisourcebin") state->sources.fetch_add(1);
    auto once = std::make_shared<Once>();
    once->state = state;
    g_signal_connect_data(element, "pad-added",
                          G_CALLBACK(factory == "qtdemux" ? &SlowNewSources::on_demuxer_pad : &SlowNewSources::on_source_pad),
                          new std::shared_ptr<Once>(once), &SlowNewSources::drop_once, GConnectFlags(0));
  }
  static void on_demuxer_pad(GstElement*, GstPad* pad, gpointer data) {
    auto once = *static_cast<std::shared_ptr<Once>*>(data);
    gst_pad_add_probe(
        pad, GST_PAD_PROBE_TYPE_BUFFER,
        +[](GstPad*, GstPadProbeInfo*, gpointer held) {
          auto& shared = *static_cast<std::shared_ptr<Once>*>(held);
          // On the demuxer's streaming thread: the slowness itself, not a wait of the test.
          if (!shared->taken.exchange(true)) std::this_thread::sleep_for(shared->state->first_buffer);
          return GST_PAD_PROBE_REMOVE;
        },
        new std::shared_ptr<Once>(once), +[](gpointer held) { delete static_cast<std::shared_ptr<Once>*>(held); });
  }
  static void on_source_pad(GstElement*, GstPad* pad, gpointer data) {
    g_signal_connect_data(pad, "linked", G_CALLBACK(+[](GstPad*, GstPad*, gpointer held) {
                            auto& shared = *static_cast<std::shared_ptr<Once>*>(held);
                            if (!shared->taken.exchange(true)) std::this_thread::sleep_for(shared->state->first_link);
                          }),
                          new std::shared_ptr<Once>(*static_cast<std::shared_ptr<Once>*>(data)),
                          &SlowNewSources::drop_once, GConnectFlags(0));
  }
  std::shared_ptr<State> state_;
  GstElement* pipeline_;
  gulong id_ = 0;
};

// A looping file of two streams (video and sound, only the video played) goes round with the
// frames flowing and without the controller's restart, however slowly the machine would build
// and link the source of a next round.
TEST_F(FileStreams, ALoopingFileGoesRoundWhenNewSourcesAreSlow) {
  platform::log::ScopedFilter log_filter("debug");
  platform::log::ScopedCapture capture;
  const auto path = make_av_mp4("one-second.mp4", 1);
  auto looping = file_source("slow-sources", path.string(), false, true, studio::PlaybackState::Playing, true);
  ASSERT_TRUE(sync(studio_of({looping})));
  auto played = watch_played_video(looping);
  ASSERT_TRUE(played);
  GstElement* pipeline = with_state([&](MediaStreamManagerState& s) -> GstElement* {
    auto controller = playback_controller_for(s, looping.id());
    return controller ? GST_ELEMENT(gst_object_ref(controller->pipeline().pipeline())) : nullptr;
  });
  ASSERT_NE(pipeline, nullptr);
  const std::size_t before = played->buffers();
  {
    SlowNewSources slow(pipeline, std::chrono::milliseconds(200), std::chrono::milliseconds(300));
    gst_object_unref(pipeline);
    // Five rounds past the first.
    EXPECT_TRUE(poll_until([&] { return played->buffers() >= before + 150; }, std::chrono::seconds(40)))
        << played->buffers() - before << " frames played, " << slow.sources() << " sources built";
    RecordProperty("sources_built", std::to_string(slow.sources()));
  }
  int restarts = 0;
  for (const auto& record : capture.records()) restarts += record.message == "Manually looping file demuxer";
  EXPECT_EQ(restarts, 0) << "the controller restarted a player that stood still";
  EXPECT_EQ(playback_state(looping), gst::demuxer::DemuxerState::Playing);
  ASSERT_TRUE(sync(studio_of({})));
}

TEST_F(FileStreams, RefusedAndFailingFilesLeaveNoStream) {
  const auto video_only = gst::testing::make_mp4("video-only.mp4", 1);
  const auto not_media = temp_dir() / "notes.txt";
  std::ofstream(not_media) << "not a media file\n";
  struct Case {
    std::string name;
    studio::Source source;
    std::string message;  // empty: any error
  };
  const std::vector<Case> cases = {
      {"http", file_source("http", "http://127.0.0.1:9/clip.mp4", true, true), "Unsupported file source location"},
      {"relative", file_source("rel", "clip.mp4", true, true), "Unsupported file source location"},
      {"directory", file_source("dir", temp_dir().string(), false, true), "Unsupported file source location"},
      {"missing", file_source("missing", (temp_dir() / "none.mp4").string(), false, true),
       "Unsupported file source location"},
      {"audio record on a video-only file", file_source("novideo", video_only.string(), true, true),
       "Audio source specified, but no audio stream found in file"},
      {"not media", file_source("text", not_media.string(), false, true), ""},
  };
  for (const auto& c : cases) {
    auto synced = sync(studio_of({c.source}));
    ASSERT_FALSE(synced) << c.name;
    if (!c.message.empty()) {
      EXPECT_EQ(synced.error().inner().message, c.message) << c.name;
    }
    EXPECT_EQ(stream_count(), 0u) << c.name;
    EXPECT_TRUE(uses().empty()) << c.name;
  }
  // A file URI of a real file is taken.
  auto uri = file_source("uri", *gst::utils::file_uri(video_only.string()), false, true);
  ASSERT_TRUE(sync(studio_of({uri})));
  EXPECT_EQ(stream_count(), 1u);
}

// With the program's local choices, a file source opens only the path this client kept for its
// stream: its record's device name (the file's name, or whatever a peer wrote there) is never
// opened, and a source without a kept path builds nothing.
struct LocalFileStreams : ManagerFixture {
  std::map<std::string, std::string> kept;
  void SetUp() override {
    ManagerFixture::SetUp();
    MediaStreamManagerOptions options;
    options.local.file_path = [this](const std::string& stream_id) -> std::optional<std::string> {
      auto it = kept.find(stream_id);
      if (it == kept.end()) return std::nullopt;
      return it->second;
    };
    start(std::move(options));
  }
};

TEST_F(LocalFileStreams, AFileSourceOpensOnlyThePathKeptHere) {
  const auto clip = gst::testing::make_mp4("video-only.mp4", 1);
  const auto other = gst::testing::make_mp4("other.mp4", 1);
  kept["stream-kept"] = clip.string();
  kept["stream-moved"] = (temp_dir() / "gone.mp4").string();
  struct Case {
    std::string name;
    studio::Source source;
  };
  const std::vector<Case> refused = {
      {"a real file's path in the record, none kept", file_source("forged", other.string(), false, true)},
      {"a real file's URI in the record, none kept",
       file_source("forged-uri", *gst::utils::file_uri(other.string()), false, true)},
      {"a kept path that is no file", file_source("moved", "gone.mp4", false, true)},
  };
  for (const auto& c : refused) {
    auto synced = sync(studio_of({c.source}));
    ASSERT_FALSE(synced) << c.name;
    EXPECT_EQ(synced.error().inner().message, "Unsupported file source location") << c.name;
    EXPECT_EQ(stream_count(), 0u) << c.name;
  }
  // The file's name in the record, its path kept here: built, whatever else the record names.
  auto own = file_source("kept", "video-only.mp4", false, true);
  ASSERT_TRUE(sync(studio_of({own})));
  EXPECT_EQ(stream_count(), 1u);
  auto controller = with_state([&](MediaStreamManagerState& s) { return playback_controller_for(s, "kept"); });
  ASSERT_TRUE(controller);
}

// A burst of commands queued together is answered in queue order.
TEST_F(FileStreams, ABurstIsAnsweredInOrder) {
  const auto path = make_av_mp4("av.mp4", 2);
  auto source = file_source("f1", path.string(), true, true);
  std::vector<events::ReplyReceiver<void>> syncs;
  std::vector<events::ReplyReceiver<std::shared_ptr<mse::AudioTrack>>> keys;
  // Queued while the state is held, so the next step finds them all.
  with_state([&](MediaStreamManagerState&) {
    for (auto studio : {studio_of({source}), studio_of({}), studio_of({source})}) {
      auto [slot, reply] = events::reply_slot<void>();
      EXPECT_TRUE(events::push(*manager->media_stream_sender,
                               mse::MediaStreamCommand{mse::SyncMediaStreams{nullptr, studio, std::move(slot)}},
                               mse::kTexts));
      syncs.push_back(std::move(reply));
      auto [key_slot, key_reply] = events::reply_slot<std::shared_ptr<mse::AudioTrack>>();
      EXPECT_TRUE(events::push(*manager->media_stream_sender,
                               mse::MediaStreamCommand{mse::RequestSourceTrack{source, std::move(key_slot)}},
                               mse::kTexts));
      keys.push_back(std::move(key_reply));
    }
    return 0;
  });
  std::vector<bool> had_track;
  for (std::size_t i = 0; i < syncs.size(); ++i) {
    auto synced = runtime.block_on(errors::events::receive_notification<void>(std::move(syncs[i])));
    ASSERT_TRUE(synced) << i << ": " << synced.error().debug(false);
    auto key = runtime.block_on(errors::events::receive_notification<std::shared_ptr<mse::AudioTrack>>(
        std::move(keys[i])));
    ASSERT_TRUE(key) << i;
    had_track.push_back(*key != nullptr);
  }
  EXPECT_EQ(had_track, (std::vector<bool>{true, false, true}));
  EXPECT_EQ(stream_count(), 1u);
}

// Notes when each tick of the manager's loop begins.
class TickClock final : public application_loop::Tickable<MediaStreamManagerState> {
 public:
  std::string id() const override { return "tick_clock"; }
  Hook pre_tick(application_loop::Duration, application_loop::StateHandle<MediaStreamManagerState>) override {
    {
      std::lock_guard lock(mutex_);
      starts_.push_back(std::chrono::steady_clock::now());
    }
    co_return Result<void>{};
  }
  std::size_t ticks() const {
    std::lock_guard lock(mutex_);
    return starts_.size();
  }
  // The longest time between two tick starts from tick `from` on.
  std::chrono::milliseconds longest_gap(std::size_t from) const {
    std::lock_guard lock(mutex_);
    std::chrono::steady_clock::duration longest{};
    for (std::size_t i = std::max<std::size_t>(from, 1); i < starts_.size(); ++i) {
      longest = std::max(longest, starts_[i] - starts_[i - 1]);
    }
    return std::chrono::duration_cast<std::chrono::milliseconds>(longest);
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::chrono::steady_clock::time_point> starts_;
};

GstPadProbeReturn hold_buffers(GstPad*, GstPadProbeInfo*, gpointer) { return GST_PAD_PROBE_OK; }

// The file commands run on GStreamer's threads: the loop goes on ticking while a resume waits for
// its preroll or a burst of seeks and pauses runs, and none of their state changes holds a
// runtime worker.
TEST_F(FileStreams, SeeksAndPausesLeaveTheLoopTicking) {
  const auto path = make_av_mp4("av-long.mp4", 8);
  auto source = file_source("f1", path.string(), true, true);
  ASSERT_TRUE(sync(studio_of({source})));
  auto clock = std::make_shared<TickClock>();
  runtime.block_on(manager->app_loop->register_tickable(clock));
  ASSERT_TRUE(poll_until([&] { return clock->ticks() >= 3; }));
  gst::testing::WorkerThreadLines lines;

  // A resume of a stopped file prerolls it first; with its video sink holding every buffer back
  // the preroll cannot end, and the resume waits.
  // (The sink is found while it plays: a stopped player takes its sinks out of its bin.)
  GstPad* held = played_video_pad(source);
  ASSERT_NE(held, nullptr);
  ASSERT_TRUE(command(mse::SetFilePlaybackState{"f1", std::uint8_t(studio::PlaybackState::Stopped), {}}));
  const gulong hold = gst_pad_add_probe(
      held, GstPadProbeType(GST_PAD_PROBE_TYPE_BLOCK | GST_PAD_PROBE_TYPE_BUFFER), hold_buffers, nullptr, nullptr);
  auto [slot, resumed] = events::reply_slot<void>();
  ASSERT_TRUE(events::push(*manager->media_stream_sender,
                           mse::MediaStreamCommand{mse::SetFilePlaybackState{
                               "f1", std::uint8_t(studio::PlaybackState::Playing), std::move(slot)}},
                           mse::kTexts));
  const std::size_t before = clock->ticks();
  EXPECT_TRUE(poll_until([&] { return clock->ticks() >= before + 10; }, std::chrono::seconds(8)))
      << "the loop stopped ticking while a resume waited: " << clock->ticks() - before << " ticks";
  EXPECT_EQ(resumed.try_receive().error(), platform::runtime::RecvError::empty) << "the resume ended early";
  gst_pad_remove_probe(held, hold);
  gst_object_unref(held);
  auto resume = runtime.block_on(errors::events::receive_notification<void>(std::move(resumed)));
  EXPECT_TRUE(resume) << resume.error().debug(false);

  // A burst of seeks and pauses, all queued at once, answered in order and all done.
  const std::size_t burst_from = clock->ticks();
  std::vector<events::ReplyReceiver<void>> replies;
  for (int i = 0; i < 20; ++i) {
    auto [seek_slot, seek_reply] = events::reply_slot<void>();
    ASSERT_TRUE(events::push(*manager->media_stream_sender,
                             mse::MediaStreamCommand{mse::SeekFile{"f1", std::uint64_t(i % 7) * 900, std::move(seek_slot)}},
                             mse::kTexts));
    replies.push_back(std::move(seek_reply));
    auto [state_slot, state_reply] = events::reply_slot<void>();
    const auto next = i % 2 ? studio::PlaybackState::Paused : studio::PlaybackState::Playing;
    ASSERT_TRUE(events::push(*manager->media_stream_sender,
                             mse::MediaStreamCommand{mse::SetFilePlaybackState{"f1", std::uint8_t(next), std::move(state_slot)}},
                             mse::kTexts));
    replies.push_back(std::move(state_reply));
  }
  for (std::size_t i = 0; i < replies.size(); ++i) {
    auto done = runtime.block_on(errors::events::receive_notification<void>(std::move(replies[i])));
    EXPECT_TRUE(done) << i << ": " << done.error().debug(false);
  }
  EXPECT_EQ(playback_state(source), gst::demuxer::DemuxerState::Paused);
  // How late the loop's ticks came while the burst ran (measured, not judged: the benchmark does).
  RecordProperty("longest_tick_gap_ms", std::to_string(clock->longest_gap(burst_from).count()));
  EXPECT_EQ(lines.state_changes_on_worker(), std::vector<std::string>{});
}

}  // namespace
}  // namespace shared_lib::media_stream

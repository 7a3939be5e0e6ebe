// The media stream manager as the program starts it, driven through its command channels:
// studios built here, every UI event the manager emits, and pads watched for what flows.
#pragma once

#include <gst/gst.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <mutex>
#include <string>
#include <vector>

#include "platform/runtime/runtime.hpp"
#include "shared_lib/gst/background_work.hpp"
#include "shared_lib/gst/pipeline/gst_pipeline.hpp"
#include "shared_lib/gst/video/bridge/gst_texture_source.hpp"
#include "shared_lib/media_stream/manager.hpp"
#include "shared_lib/media_stream/manager/operations.hpp"
#include "test_support.hpp"

namespace shared_lib::media_stream::testing {

namespace mse = events::media_state_events;
using gst::testing::poll_until;

// Every event the manager sends to the UI, by name, in order.
class UiEvents {
 public:
  explicit UiEvents(studio::InProcessEventSink& sink) {
    for (const char* name : {"internal-media-stream-events", "device_manager_event"}) {
      sink.listen(name, [this, name](std::string_view body) {
        std::lock_guard guard(mutex_);
        events_.emplace_back(name, std::string(body));
      });
    }
  }
  std::vector<std::string> bodies(const std::string& name) const {
    std::lock_guard guard(mutex_);
    std::vector<std::string> out;
    for (const auto& [n, body] : events_) {
      if (n == name) out.push_back(body);
    }
    return out;
  }
  // The bodies of `name` that contain `text`.
  std::vector<std::string> with(const std::string& name, const std::string& text) const {
    std::vector<std::string> out;
    for (auto& body : bodies(name)) {
      if (body.find(text) != std::string::npos) out.push_back(body);
    }
    return out;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::pair<std::string, std::string>> events_;
};

// Counts the buffers through a pad and keeps the size and the level of the last one.
class PadWatch {
 public:
  explicit PadWatch(GstPad* pad) : pad_(GST_PAD(gst_object_ref(pad))) {
    id_ = gst_pad_add_probe(pad_, GST_PAD_PROBE_TYPE_BUFFER, &PadWatch::on_buffer, this, nullptr);
  }
  ~PadWatch() {
    gst_pad_remove_probe(pad_, id_);
    gst_object_unref(pad_);
  }
  PadWatch(const PadWatch&) = delete;
  PadWatch& operator=(const PadWatch&) = delete;

  GstPad* pad() const { return pad_; }
  std::size_t buffers() const {
    std::lock_guard guard(mutex_);
    return buffers_;
  }
  std::pair<int, int> size() const {
    std::lock_guard guard(mutex_);
    return {width_, height_};
  }
  // The RMS (dBFS) of the S16 or F32 audio seen since the last reset.
  double level_db() const {
    std::lock_guard guard(mutex_);
    if (samples_ == 0) return -200;
    return 10 * std::log10(std::max(sum_squares_ / samples_, 1e-20));
  }
  // Audio samples (all channels) seen since the last reset.
  std::size_t samples() const {
    std::lock_guard guard(mutex_);
    return samples_;
  }
  void reset_level() {
    std::lock_guard guard(mutex_);
    sum_squares_ = 0;
    samples_ = 0;
  }

 private:
  static GstPadProbeReturn on_buffer(GstPad* pad, GstPadProbeInfo* info, gpointer data) {
    auto* self = static_cast<PadWatch*>(data);
    GstBuffer* buffer = GST_PAD_PROBE_INFO_BUFFER(info);
    GstCaps* caps = gst_pad_get_current_caps(pad);
    std::lock_guard guard(self->mutex_);
    ++self->buffers_;
    if (!caps) return GST_PAD_PROBE_OK;
    const GstStructure* s = gst_caps_get_structure(caps, 0);
    gst_structure_get_int(s, "width", &self->width_);
    gst_structure_get_int(s, "height", &self->height_);
    const char* format = gst_structure_get_string(s, "format");
    GstMapInfo map;
    if (format && gst_structure_has_name(s, "audio/x-raw") && gst_buffer_map(buffer, &map, GST_MAP_READ)) {
      if (std::string_view(format) == "S16LE") {
        const auto* samples = reinterpret_cast<const std::int16_t*>(map.data);
        for (std::size_t i = 0; i < map.size / 2; ++i) {
          const double v = samples[i] / 32768.0;
          self->sum_squares_ += v * v;
        }
        self->samples_ += map.size / 2;
      } else if (std::string_view(format) == "F32LE") {
        const auto* samples = reinterpret_cast<const float*>(map.data);
        for (std::size_t i = 0; i < map.size / 4; ++i) self->sum_squares_ += double(samples[i]) * samples[i];
        self->samples_ += map.size / 4;
      }
      gst_buffer_unmap(buffer, &map);
    }
    gst_caps_unref(caps);
    return GST_PAD_PROBE_OK;
  }

  GstPad* pad_;
  gulong id_ = 0;
  mutable std::mutex mutex_;
  std::size_t buffers_ = 0;
  int width_ = 0, height_ = 0;
  double sum_squares_ = 0;
  std::size_t samples_ = 0;
};

inline GstPad* sink_pad_of(GstElement* element) { return gst_element_get_static_pad(element, "sink"); }

// A studio of these sources, each shown by one active node (unless `hidden` names it).
inline std::shared_ptr<const studio::StudioState> studio_of(const std::vector<studio::Source>& sources,
                                                            const std::set<std::string>& hidden = {}) {
  auto state = std::make_shared<studio::StudioState>(studio::StudioState::new_default());
  for (const auto& source : sources) {
    state->graph.sources.insert_or_assign(source.id(), source);
    if (hidden.contains(source.id())) continue;
    auto node = studio::graph::Node::for_source(source, "scene", 0);
    state->graph.nodes.insert_or_assign(node.id, node);
  }
  return state;
}

struct ManagerFixture : ::testing::Test {
  platform::runtime::Runtime runtime{{.workers = 2, .blocking_threads = 1, .name = "streams"}};
  std::shared_ptr<studio::InProcessEventSink> app = std::make_shared<studio::InProcessEventSink>();
  UiEvents ui{*app};
  const utils::ClientKeys keys{"client", "session", "private", "salt"};
  std::optional<MediaStreamManager> manager;

  void SetUp() override { runtime.start(); }

  void start(MediaStreamManagerOptions options = {}) {
    auto made = runtime.block_on(MediaStreamManager::create(app, keys, std::move(options)));
    ASSERT_TRUE(made) << made.error().to_string();
    manager.emplace(std::move(*made));
  }

  Result<void> sync(std::shared_ptr<const studio::StudioState> studio,
                    std::shared_ptr<const studio::OverlayState> overlay = nullptr) {
    auto [slot, reply] = events::reply_slot<void>();
    return runtime.block_on(mse::send_media_stream_command(
        *manager->media_stream_sender,
        mse::SyncMediaStreams{std::move(overlay), std::move(studio), std::move(slot)},
        std::move(reply)));
  }
  template <class Command>
  Result<void> command(Command command_value) {
    auto [slot, reply] = events::reply_slot<void>();
    command_value.reply = std::move(slot);
    return runtime.block_on(
        mse::send_media_stream_command(*manager->media_stream_sender, std::move(command_value), std::move(reply)));
  }

  // Runs `f` on the state, held exclusively.
  template <class F>
  auto with_state(F f) {
    auto task = [](application_loop::StateHandle<MediaStreamManagerState> state,
                   F g) -> boost::asio::awaitable<decltype(g(std::declval<MediaStreamManagerState&>()))> {
      auto guard = co_await state->write();
      co_return g(*guard);
    };
    return runtime.block_on(task(manager->state, std::move(f)));
  }

  std::size_t stream_count() {
    return with_state([](MediaStreamManagerState& s) { return s.stream_map.streams.size(); });
  }
  // The uses of each audio and video track by name.
  std::map<std::string, std::set<std::string>> uses() {
    return with_state([](MediaStreamManagerState& s) {
      std::map<std::string, std::set<std::string>> out;
      for (const auto& [key, entry] : s.stream_map.audio_tracks) out["audio:" + key.name] = entry.source_ids;
      for (const auto& [key, entry] : s.stream_map.video_tracks) out["video:" + key.name] = entry.source_ids;
      return out;
    });
  }
  // Watches the appsink of the source's video track (frames that reach the compositor's slot).
  std::unique_ptr<PadWatch> watch_video(const studio::Source& source) {
    return with_state([&](MediaStreamManagerState& s) -> std::unique_ptr<PadWatch> {
      const VideoTrack* track = state::video_track_of_source(s, source);
      if (!track) return nullptr;
      auto* texture = dynamic_cast<gst::video::bridge::GstTextureSource*>(track->source.get());
      if (!texture) return nullptr;
      GstPad* pad = sink_pad_of(texture->app_sink());
      auto watch = std::make_unique<PadWatch>(pad);
      gst_object_unref(pad);
      return watch;
    });
  }
  // Watches the input of the tee the source's audio track hands out.
  std::unique_ptr<PadWatch> watch_audio(const studio::Source& source) {
    return with_state([&](MediaStreamManagerState& s) -> std::unique_ptr<PadWatch> {
      const AudioTrack* track = state::audio_track_of_source(s, source);
      if (!track) return nullptr;
      GstPad* pad = sink_pad_of(track->bridge->output().tee.get());
      auto watch = std::make_unique<PadWatch>(pad);
      gst_object_unref(pad);
      return watch;
    });
  }

  void TearDown() override {
    // A pipeline let go on a runtime worker is set to Null later, on GStreamer's own thread;
    // the teardown waits for those releases so none runs after the program's statics are gone.
    std::vector<std::unique_ptr<GWeakRef, void (*)(GWeakRef*)>> pipelines;
    if (manager) {
      with_state([&](MediaStreamManagerState& s) {
        auto watch = [&](GstElement* element) {
          if (!element) return;
          auto* weak = new GWeakRef;
          g_weak_ref_init(weak, element);
          pipelines.emplace_back(weak, [](GWeakRef* w) {
            g_weak_ref_clear(w);
            delete w;
          });
        };
        for (const auto& [name, entry] : s.monitored_pipelines) watch(entry.pipeline.try_upgrade().get());
        watch(s.dsp_provider.pipeline().pipeline());
        return 0;
      });
    }
    // As the program does: the loop ends its tick before the layer goes. A tick still awaiting
    // when the runtime stops would never end, and its frame would hold the pipelines for good.
    if (manager) runtime.block_on(manager->app_loop->stop());
    manager.reset();
    runtime.stop();
    // As the program does before its logger goes: every release handed over has ended.
    EXPECT_TRUE(gst::wait_for_background_work(std::chrono::seconds(20)))
        << gst::outstanding_background_work() << " pieces of work outstanding";
    EXPECT_EQ(gst::outstanding_background_work(), 0u);
    EXPECT_TRUE(poll_until([&] {
      for (const auto& weak : pipelines) {
        if (GObject* alive = static_cast<GObject*>(g_weak_ref_get(weak.get()))) {
          g_object_unref(alive);
          return false;
        }
      }
      return true;
    })) << "pipelines still being released";
  }
};

}  // namespace shared_lib::media_stream::testing

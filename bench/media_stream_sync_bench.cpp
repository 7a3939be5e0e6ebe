// The media stream manager's share of a studio change (no pipelines are built or torn down).
//
// SyncStudio200Existing: one synchronisation of 200 changed camera sources whose streams exist:
// each gets its settings applied and its use renewed. Goal: at most 2 ms, so a burst of changes
// fits one tick of the manager's loop (8 ms).
//
// RemoveTrackSourceRef500: a source giving back its track among 500 streams (the stream goes
// with it). Goal: at most 2 ms.

#include <benchmark/benchmark.h>

#include "ratio_reporter.hpp"
#include "temp_dir.hpp"
#include <gst/gst.h>

#include <filesystem>

#include "platform/runtime/runtime.hpp"
#include "shared_lib/gst/init.hpp"
#include "shared_lib/gst/video/bridge/gst_texture_source.hpp"
#include "shared_lib/media_stream/manager.hpp"
#include "shared_lib/media_stream/manager/operations.hpp"

namespace {

namespace ms = shared_lib::media_stream;
namespace studio = shared_lib::studio;

bool start_media() {
  // A function-local static is initialised once per process, so the framework starts on the first
  // call and every later call returns that first result, a failure included. The benchmark library
  // may call a benchmark function several times while it settles the iteration count.
  static const bool started =
      shared_lib::gst::init_media_framework(bench::program_temp_dir().string()).has_value();
  return started;
}

// The index keeps the sources apart: 7 gives id, key and name "source-7", stream id "stream-7" and
// video "Camera 7", all under the one client id "client".
studio::Source camera_source(int i) {
  studio::DevicesSource devices;
  devices.id = "source-" + std::to_string(i);
  devices.key = devices.id;
  devices.name = devices.id;
  devices.client_id = "client";
  devices.stream_id = "stream-" + std::to_string(i);
  devices.video = studio::VideoSourceData{"Camera " + std::to_string(i), 1280, 720, 30, false, std::nullopt};
  return studio::Source{devices};
}

// A stream of the source's derived key whose video track is fed by the program (no pipeline).
ms::MediaStream stream_for(const studio::Source& source) {
  // The key and its video track are dereferenced below, so the source passed in must yield both,
  // which is why camera_source fills in video.
  auto key = ms::state::media_stream_key(source, false);
  ms::MediaStream stream;
  stream.key = *key;
  shared_lib::media_types::VideoSettings settings{shared_lib::media_types::VideoCodec::Raw, 1280, 720, 30, 8000,
                                                  shared_lib::media_types::PixelFormat::Bgra, {}};
  stream.video_track = ms::VideoTrack{*key->video_track, settings,
                                      std::make_shared<shared_lib::gst::video::bridge::ExternalTextureSource>(
                                          key->video_track->to_channel_name(), nullptr, settings)};
  return stream;
}

void SyncStudio200Existing(benchmark::State& state) {
  if (!start_media()) {
    state.SkipWithError("media framework did not start");
    return;
  }
  platform::runtime::Runtime runtime{{.workers = 2, .blocking_threads = 1, .name = "bench"}};
  runtime.start();
  {
    // `made` lives in this inner block so that it is destroyed before runtime.stop() below, while
    // the runtime it was created on still runs.
    auto made = runtime.block_on(ms::MediaStreamManager::create(std::make_shared<studio::InProcessEventSink>(),
                                                                {"client", "session", "private", "salt"}));
    if (!made) {
      state.SkipWithError("manager did not start");
      runtime.stop();
      return;
    }
    std::vector<studio::Source> sources;
    for (int i = 0; i < 200; ++i) sources.push_back(camera_source(i));
    // The coroutine reaches `state` and `sources` through the closure's references, so the closure
    // and both locals must outlive it. They do, because block_on returns only when the coroutine
    // has finished.
    auto body = [&state, &sources](shared_lib::application_loop::StateHandle<ms::MediaStreamManagerState> handle)
        -> boost::asio::awaitable<void> {
      // One write guard is held from the setup to the clean-up, so taking the lock is not part of
      // the timed loop.
      auto guard = co_await handle->write();
      for (const auto& source : sources) {
        if (!ms::state::add_media_stream(*guard, stream_for(source), source)) {
          state.SkipWithError("stream refused");
          co_return;
        }
      }
      const std::vector<studio::graph::Node> nodes;
      // The loop sits inside the coroutine, which keeps the cost of block_on out of the figure.
      // One iteration covers all 200 sources.
      for (auto _ : state) {
        auto syncing = ms::state::sync_media_streams(*guard, sources, nodes);
        auto synced = co_await std::move(syncing);
        if (!synced) state.SkipWithError("sync failed");
      }
      // The map is emptied while the write guard is still held and the runtime is still running.
      guard->stream_map = {};
    };
    runtime.block_on(body(made->state));
  }
  runtime.stop();
}
BENCHMARK(SyncStudio200Existing)->Unit(benchmark::kMicrosecond);

// The stream has an audio track only, so taking that track away leaves it with none.
ms::MediaStream map_stream(int i) {
  ms::MediaTrackKey key{"Mic " + std::to_string(i), "client", ms::MediaStreamSourceType::Devices,
                        ms::MediaTrackKind::Audio, std::nullopt};
  ms::MediaStream stream;
  stream.key = ms::MediaStreamKey{key, std::nullopt};
  stream.audio_track = ms::AudioTrack{key, {}, nullptr, std::nullopt};
  return stream;
}

void RemoveTrackSourceRef500(benchmark::State& state) {
  ms::MediaStreamMap map;
  for (int i = 0; i < 499; ++i) {
    if (!ms::stream_map::insert_media_stream(map, map_stream(i), "source-" + std::to_string(i))) {
      state.SkipWithError("stream refused");
      return;
    }
  }
  for (auto _ : state) {
    // A removal uses up its stream, so each pass puts it back with the clock stopped: 499 + 1 =
    // 500 streams when timing resumes, 499 after the removal.
    state.PauseTiming();
    (void)ms::stream_map::insert_media_stream(map, map_stream(499), "leaving");
    state.ResumeTiming();
    ms::stream_map::remove_track_source_ref(map, "leaving", ms::MediaTrackKind::Audio);
  }
  // A stream left behind by the removals would make the size exceed 499.
  if (map.streams.size() != 499) state.SkipWithError("the stream did not go");
}
BENCHMARK(RemoveTrackSourceRef500)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  return bench::run_with_goals(argc, argv, [](const bench::RatioReporter& r) {
    // 2000 us for 200 sources allows 10 us per source.
    r.print_time("SyncStudio200Existing", "SyncStudio200Existing", "us", "<= 2000 us");
    r.print_time("RemoveTrackSourceRef500", "RemoveTrackSourceRef500", "us", "<= 2000 us");
  });
}

// The programme's frames while sources arrive: the compositor loop runs at the program's 60 fps
// on llvmpipe with a studio of one shape, and a page, a file and a camera are added to it, one
// push, as a command adds them: the studio changed, then SyncResources. The media layer builds
// them one after the other on its one serial queue, as the real one does: the page in 300 ms,
// the file in 500 ms, and the camera opens in the benchmark's argument (1 s, 3 s); only then does
// it answer the compositor's texture request of each. A frame must never wait for it.
//
// Measured: every frame's start (the compositor's upload of pending frames), from half a second
// before the push (the loop's first frames, which make its pipelines, are left out) until every
// texture landed and one second more; the longest interval between two frames, in frame periods,
// is the goal line (no interval above two periods). Beside it, the longest interval of the half
// second before the push, and when the longest one ended (seconds after the push).
#include <benchmark/benchmark.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ratio_reporter.hpp"

#include "graphics_engine/canvas_state.hpp"
#include "graphics_engine/graphics_engine_state/frame.hpp"
#include "graphics_engine/graphics_engine_state/messages.hpp"
#include "graphics_engine/graphics_engine_state/start_up.hpp"
#include "platform/runtime/runtime.hpp"
#include "shared_lib/media_stream/events/channels.hpp"
#include "shared_lib/media_stream/manager/video_texture.hpp"

namespace {

namespace ge = graphics_engine;
namespace gpu = platform::gpu;
namespace studio = shared_lib::studio;
namespace media_stream = shared_lib::media_stream;
namespace mse = media_stream::events::media_state_events;
using namespace std::chrono_literals;

constexpr double kFramesPerSecond = 60.0;

// Longest interval between frames, in periods, per camera opening time (ms).
std::map<int, double>& longest_intervals() {
  static std::map<int, double> longest;
  return longest;
}

// The media layer's serial queue: each request waits for the build of its source, and builds
// come one after the other.
boost::asio::awaitable<void> serve_media(platform::runtime::MpscReceiver<mse::MediaStreamCommand> rx,
                                         gpu::Device device, std::map<std::string, std::chrono::milliseconds> builds) {
  auto executor = co_await boost::asio::this_coro::executor;
  for (;;) {
    auto command = co_await rx.receive();
    if (!command) co_return;
    auto* request = std::get_if<mse::RequestVideoTexture>(&*command);
    if (!request) continue;
    const auto& source = request->request->source;
    if (auto build = builds.find(source.id()); build != builds.end()) {
      boost::asio::steady_timer timer(executor, build->second);
      co_await timer.async_wait(boost::asio::use_awaitable);
      builds.erase(build);  // built once
    }
    auto size = source.try_size().value_or(std::pair{16u, 16u});
    auto reply = std::make_shared<mse::VideoTexture>();
    reply->key = media_stream::MediaTrackKey{source.id(), "", media_stream::MediaStreamSourceType::Devices,
                                             media_stream::MediaTrackKind::Video, std::nullopt};
    reply->texture = std::make_shared<gpu::Texture>(device.create_texture(
        {"media " + source.id(), {size.first, size.second, 1}, 1, 1, gpu::TextureFormat::bgra8unorm,
         gpu::TextureUsage::render_attachment | gpu::TextureUsage::texture_binding}));
    reply->width = size.first;
    reply->height = size.second;
    request->reply.send(std::move(reply));
  }
}

studio::Node node_of(const std::string& id, const std::string& source_id, std::uint32_t order, float x) {
  studio::Node node;
  node.id = id;
  node.source_id = source_id;
  node.parent_source_id = "A";
  node.sort_order = order;
  node.graphics = studio::GraphicsNodeData{};
  node.graphics->x = x;
  node.graphics->scale_x = node.graphics->scale_y = 0.25f;
  return node;
}

std::vector<studio::Source> arriving_sources() {
  studio::BrowserSource page;
  page.id = "page";
  page.url = "https://page.invalid/";
  page.video.width = 1280;
  page.video.height = 720;
  studio::FileSource file;
  file.id = "file";
  file.video = studio::VideoSourceData{};
  file.video->width = 1280;
  file.video->height = 720;
  studio::DevicesSource camera;
  camera.id = "camera";
  camera.video = studio::VideoSourceData{};
  camera.video->width = 640;
  camera.video->height = 480;
  return {studio::Source{page}, studio::Source{file}, studio::Source{camera}};
}

void BM_FramesWhileSourcesArrive(benchmark::State& state) {
  const auto camera_opening = std::chrono::milliseconds(state.range(0));
  platform::runtime::Runtime runtime{{2, 1, "arrival"}};
  runtime.start();
  auto [media_tx, media_rx] = platform::runtime::unbounded_channel<mse::MediaStreamCommand>();
  ge::StartUpConfig config;
  config.realtime = true;  // as the program starts it (where the process may)
  config.surface_size = {1280, 720};
  config.output_size = {1920, 1080};
  config.events = std::make_shared<studio::InProcessEventSink>();
  config.studio = std::make_shared<platform::runtime::RwLock<studio::StudioState>>();
  config.media.media_stream = media_tx;
  auto [tx, rx] = ge::graphics_channel();
  ge::GraphicsSender sender(std::move(tx));
  config.message_receiver = rx;
  std::mutex mutex;
  std::vector<std::chrono::steady_clock::time_point> frames;
  // A page, a file and a camera hand over a new picture every frame: every frame is drawn, as
  // the program draws while such sources play.
  config.upload_pending = [&mutex, &frames](const gpu::Queue&) {
    std::lock_guard lock(mutex);
    frames.push_back(std::chrono::steady_clock::now());
    return true;
  };
  auto started = runtime.block_on(ge::GraphicsEngine::create(std::move(config)));
  if (!started) {
    state.SkipWithError("no GPU");
    return;
  }
  ge::StartedEngine engine = std::move(*started);
  using ge::StudioHandle;
  (void)runtime.block_on(engine.engine->on_register(engine.state, runtime.executor()));
  runtime.spawn(serve_media(std::move(media_rx), engine.engine->device,
                            {{"page", 300ms}, {"file", 500ms}, {"camera", camera_opening}}));
  StudioHandle studio_state;
  {
    ge::GraphicsEngineState& s = **engine.state->try_write();
    ge::CanvasState& main = *ge::main_canvas(s);
    studio_state = main.studio;
    auto& doc = **main.studio->try_write();
    doc.settings.active_scene_id = "A";
    studio::SceneSource scene;
    scene.id = "A";
    scene.width = 1920;
    scene.height = 1080;
    doc.graph.sources.emplace("A", studio::Source{scene});
  }
  // The shape goes in through a first push, before the measure.
  auto push = [&](std::vector<studio::Source> sources, std::vector<studio::Node> nodes) {
    {
      auto doc = runtime.block_on(studio_state->write());
      for (const auto& source : sources) doc->graph.sources.insert_or_assign(source.id(), source);
      for (const auto& node : nodes) doc->graph.insert_node(node);
    }
    ge::message::SyncResources m;
    m.changed_sources = std::make_shared<const std::vector<studio::Source>>(std::move(sources));
    m.changed_nodes = std::make_shared<const std::vector<studio::Node>>(std::move(nodes));
    (void)sender.try_send({std::move(m)});
  };
  {
    studio::ShapeSource shape;
    shape.id = "shape";
    shape.color = {0, 0.5f, 1, 1};
    shape.width = 1920;
    shape.height = 1080;
    push({studio::Source{shape}}, {node_of("shape-node", "shape", 0, 0)});
  }
  auto landed = [&] {
    auto s = engine.state->try_write();  // between two frames
    if (!s) return false;
    const ge::CanvasState* main = ge::main_canvas(**s);
    return main && main->resources.contains("page") && main->resources.contains("file") &&
           main->resources.contains("camera");
  };

  for (auto _ : state) {
    {
      std::lock_guard lock(mutex);
      frames.clear();
    }
    auto loop = ge::make_engine_loop(engine, kFramesPerSecond);
    runtime.block_on(loop->register_tickable(engine.engine));
    (void)runtime.block_on(loop->start(true));
    // The loop's first frames make its pipelines: the measure starts once it runs.
    std::this_thread::sleep_for(500ms);
    {
      std::lock_guard lock(mutex);
      frames.clear();
    }
    std::this_thread::sleep_for(500ms);
    const auto pushed = std::chrono::steady_clock::now();
    push(arriving_sources(), {node_of("page-node", "page", 1, 0), node_of("file-node", "file", 2, 480),
                              node_of("camera-node", "camera", 3, 960)});
    const auto limit = std::chrono::steady_clock::now() + camera_opening + 20s;
    bool all = false;
    while (!(all = landed()) && std::chrono::steady_clock::now() < limit) std::this_thread::sleep_for(10ms);
    std::this_thread::sleep_for(1s);
    runtime.block_on(loop->stop());
    std::lock_guard lock(mutex);
    // The longest interval of all, and for comparison the longest of the second before the push.
    double longest = 0, longest_before = 0, longest_at = 0;
    for (std::size_t i = 1; i < frames.size(); ++i) {
      const double interval = std::chrono::duration<double>(frames[i] - frames[i - 1]).count();
      if (frames[i] <= pushed) longest_before = std::max(longest_before, interval);
      if (interval > longest) {
        longest = interval;
        longest_at = std::chrono::duration<double>(frames[i] - pushed).count();
      }
    }
    state.counters["longest_before_push_ms"] = longest_before * 1000;
    state.counters["longest_ends_after_push_s"] = longest_at;
    const double periods = longest * kFramesPerSecond;
    state.counters["longest_interval_ms"] = longest * 1000;
    state.counters["longest_interval_periods"] = periods;
    state.counters["frames"] = double(frames.size());
    state.counters["all_landed"] = all ? 1 : 0;
    longest_intervals()[static_cast<int>(state.range(0))] = periods;
    if (!all) state.SkipWithError("the sources' textures did not all land");
  }
  engine.state.reset();
  runtime.stop();
}
BENCHMARK(BM_FramesWhileSourcesArrive)->Arg(1000)->Arg(3000)->Unit(benchmark::kSecond)->UseRealTime()->Iterations(1);

}  // namespace

int main(int argc, char** argv) {
  return bench::run_with_goals(argc, argv, [](const bench::RatioReporter&) {
    for (const auto& [opening, periods] : longest_intervals()) {
      std::printf("longest frame interval while a page, a file and a camera opening in %d ms are added = %.2f periods "
                  "(goal <= 2)\n",
                  opening, periods);
    }
  });
}

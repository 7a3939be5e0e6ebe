// The compositor's frame against GStreamer's glvideomixer, and its frame-rate report under load.
//
// Studio: 8 layers of 960 x 540 BGRA (cropped 5 % on each side, corner radius 24, 4 px border),
// each uploaded every frame, in a 4 x 2 grid of a 1920 x 1080 programme.
// (a) BM_CompositorTick: the compositor's own work for one frame (message step, pre-tick with
//     the layers' upload on the GL thread, as the media bridges' frames are uploaded, and tick
//     with a 1280 x 720 window pass and its readback), until the GPU is done. No presentation
//     interval is in it: the device is surfaceless and the frames are not paced. Its threads keep
//     an ordinary scheduling policy, as the peer's do: the ratio compares work.
// (b) BM_GlvideomixerPeer: the same frames, places and crops through
//     appsrc ! glupload ! glvideomixer ! gldownload ! appsink, one output frame per iteration.
// (c) BM_CompositorPacedFrame: that studio on the compositor loop at 60 fps for 5 s, with an
//     ordinary policy on a machine left as it is: the mean time between frames, against the
//     frame period.
// (d) BM_FrameRateUnderLoad: that studio on the compositor loop at 60 fps for 10 s while 8
//     threads spin, started as the program starts it (real-time where allowed); every
//     "frame_info" is compared with the tick rate the bench counts.
// After the report: the goal lines, and where the frames of (a), (c) and (d) spent their time.
// Runs under its own Xvfb (GStreamer's GL needs a display).

#include <gst/app/gstappsink.h>
#include <gst/app/gstappsrc.h>
#include <gst/gst.h>

#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "ratio_reporter.hpp"

#include "graphics_engine/canvas_state.hpp"
#include "graphics_engine/gpu_pipeline/pipelines.hpp"
#include "graphics_engine/graphics_engine_state/canvas_draw.hpp"
#include "graphics_engine/graphics_engine_state/frame.hpp"
#include "graphics_engine/graphics_engine_state/start_up.hpp"
#include "platform/runtime/runtime.hpp"
#include "platform/shell/testing/xvfb.hpp"

namespace {

namespace ge = graphics_engine;
namespace gpu = platform::gpu;
namespace studio = shared_lib::studio;

constexpr std::uint32_t kLayerW = 960, kLayerH = 540, kLayers = 8;
constexpr std::uint32_t kCropX = 48, kCropY = 27;  // 5 %

// Per benchmark, the mean time of each stage of its frames, printed after the report.
std::map<std::string, ge::FrameTimings::Totals>& stage_totals() {
  static std::map<std::string, ge::FrameTimings::Totals> totals;
  return totals;
}
double frame_rate_under_load = -1;  // counted ticks per second; negative: not run
double paced_frame_ms = -1;         // mean time between paced frames; negative: not run

double mean_ms(const ge::FrameTimings::Totals& totals, std::size_t stage) {
  return std::chrono::duration<double, std::milli>(totals.mean(static_cast<ge::FrameStage>(stage))).count();
}

// The stages as counters (ms per frame), and kept for the lines after the report.
void report_stages(benchmark::State& state, const std::string& name, const ge::FrameTimings& timings) {
  const ge::FrameTimings::Totals totals = timings.totals();
  for (std::size_t i = 0; i < ge::kFrameStageCount; ++i) {
    std::string counter(ge::frame_stage_name(static_cast<ge::FrameStage>(i)));
    std::replace(counter.begin(), counter.end(), ' ', '_');
    state.counters[counter + "_ms"] = mean_ms(totals, i);
  }
  stage_totals()[name] = totals;
}

platform::shell::testing::Xvfb& display() {
  static platform::shell::testing::Xvfb x;
  return x;
}

std::vector<std::uint8_t> layer_bytes(std::uint32_t seed) {
  std::vector<std::uint8_t> bytes(static_cast<std::size_t>(kLayerW) * kLayerH * 4);
  for (std::size_t i = 0; i < bytes.size(); i += 4) {
    bytes[i] = static_cast<std::uint8_t>(seed * 31);
    bytes[i + 1] = static_cast<std::uint8_t>(i / 4 % 251);
    bytes[i + 2] = static_cast<std::uint8_t>(seed * 17 + 40);
    bytes[i + 3] = 255;
  }
  return bytes;
}

// A started compositor holding the studio, with its source textures.
struct Compositor {
  platform::runtime::Runtime runtime{{2, 1, "bench"}};
  std::optional<ge::StartedEngine> engine;
  std::vector<gpu::Texture> layers;
  std::vector<std::vector<std::uint8_t>> frames;
  std::atomic<std::uint64_t> presented{0};
  std::shared_ptr<studio::InProcessEventSink> events = std::make_shared<studio::InProcessEventSink>();
  std::optional<ge::GraphicsSender> sender;

  explicit Compositor(bool realtime) {
    runtime.start();
    ge::StartUpConfig config;
    config.realtime = realtime;
    config.surface_size = {1280, 720};
    config.output_size = {1920, 1080};
    config.events = events;
    config.studio = std::make_shared<platform::runtime::RwLock<studio::StudioState>>();
    auto [tx, rx] = ge::graphics_channel();
    sender.emplace(std::move(tx));
    config.message_receiver = rx;
    config.frame_sink = [this](ge::PresentedFrame) { presented.fetch_add(1); };
    auto started = runtime.block_on(ge::GraphicsEngine::create(std::move(config)));
    if (!started) return;
    engine.emplace(std::move(*started));
    (void)runtime.block_on(engine->engine->on_register(engine->state, runtime.executor()));
    const gpu::Device& device = engine->engine->device;
    ge::GraphicsEngineState& state = **engine->state->try_write();
    ge::CanvasState& main = *ge::main_canvas(state);
    auto& doc = **main.studio->try_write();
    doc.settings.active_scene_id = "A";
    doc.settings.theme.apply_to_media = true;  // borders are the theme's, for media
    studio::SceneSource scene;
    scene.id = "A";
    scene.width = 1920;
    scene.height = 1080;
    doc.graph.sources.emplace("A", studio::Source{scene});
    for (std::uint32_t i = 0; i < kLayers; ++i) {
      const std::string id = "layer" + std::to_string(i);
      studio::ImageSource image;
      image.id = id;
      image.width = kLayerW;
      image.height = kLayerH;
      doc.graph.sources.emplace(id, studio::Source{image});
      studio::Node node;
      node.id = "n" + std::to_string(i);
      node.source_id = id;
      node.parent_source_id = "A";
      node.sort_order = i;
      node.graphics = studio::GraphicsNodeData{};
      node.graphics->x = static_cast<float>(i % 4 * 480);
      node.graphics->y = static_cast<float>(i / 4 * 270);
      node.graphics->scale_x = node.graphics->scale_y = 0.5f;
      node.graphics->crop = studio::crop::UserCrop{0.05f, 0.05f, 0.05f, 0.05f};
      node.graphics->corner_radius = studio::CornerRadius{24, 24, 24, 24};
      node.graphics->border = studio::GraphicsNodeBorder{4, {1, 1, 1}};
      doc.graph.nodes.emplace(node.id, node);
      frames.push_back(layer_bytes(i));
      gpu::Texture texture = device.create_texture({"texture_" + id, {kLayerW, kLayerH, 1}, 1, 1,
                                                    gpu::TextureFormat::bgra8unorm,
                                                    gpu::TextureUsage::copy_dst | gpu::TextureUsage::texture_binding});
      ge::SourceTexture quad = ge::gpu_pipeline::create_image_quad(id, device, device.queue(),
                                                                   engine->engine->layouts.texture, kLayerW, kLayerH,
                                                                   {0, 0, 0});
      quad.texture = texture;
      quad.bind_group = ge::canvas_state::create_texture_bind_group(
          id, texture.create_view(), ge::gpu_pipeline::create_source_sampler(device), device,
          engine->engine->layouts.texture);
      main.resources[id] = quad;
      layers.push_back(texture);
      const std::string path = "/" + node.id;
      ge::canvas_state::insert_uniform(main, node.id, path,
                                       ge::canvas_state::create_uniform_entry("uniform_buffer_" + path, {}, device,
                                                                              engine->engine->layouts));
      (void)ge::canvas_state::node_uniform(main, node.id, doc.graph.sources.at(id));
    }
    main.placement->try_write().value()->current = ge::DomRect{0, 0, 1280, 720, 0, 0, 0, 0};
  }
  ~Compositor() { runtime.stop(); }

  // Every layer's new frame, as the media bridges hand them over each frame.
  void upload() {
    const gpu::Queue queue = engine->engine->device.queue();
    for (std::uint32_t i = 0; i < kLayers; ++i) {
      queue.write_texture({layers[i], 0, {}}, std::as_bytes(std::span(frames[i])), {0, 4 * kLayerW, kLayerH},
                          {kLayerW, kLayerH, 1});
    }
  }

  static boost::asio::awaitable<void> one_frame(ge::StartedEngine e) {
    {
      auto step = ge::engine_step(e);
      auto guard = co_await e.state->write();
      co_await step(*guard);
    }
    auto pre = co_await e.engine->pre_tick(std::chrono::milliseconds(16), e.state);
    auto ticked = co_await e.engine->tick(std::chrono::milliseconds(16), e.state);
    (void)pre;
    (void)ticked;
  }
};

void BM_CompositorTick(benchmark::State& state) {
  Compositor c(false);
  if (!c.engine) {
    state.SkipWithError("no GPU");
    return;
  }
  Compositor* compositor = &c;
  // Every layer gets a new frame each frame: every frame is changed, and drawn.
  c.engine->engine->upload_pending = [compositor](const gpu::Queue&) {
    compositor->upload();
    return true;
  };
  for (auto _ : state) {
    auto done = boost::asio::co_spawn(c.engine->executor, Compositor::one_frame(*c.engine), boost::asio::use_future);
    done.get();
    c.engine->engine->device.poll(true);
  }
  state.counters["frames_per_second"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
  state.counters["window_frames"] = double(c.presented.load());
  report_stages(state, "BM_CompositorTick", *c.engine->engine->timings);
}
BENCHMARK(BM_CompositorTick)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(5.0);

void BM_GlvideomixerPeer(benchmark::State& state) {
  if (!display().ok()) {
    state.SkipWithError(display().error().c_str());
    return;
  }
  gst_init(nullptr, nullptr);
  std::string description = "glvideomixer name=mix ! video/x-raw(memory:GLMemory),width=1920,height=1080 ! gldownload ! "
                            "video/x-raw,format=BGRA ! appsink name=out sync=false max-buffers=2 ";
  for (std::uint32_t i = 0; i < kLayers; ++i) {
    description += "appsrc name=src" + std::to_string(i) +
                   " format=time caps=video/x-raw,format=BGRA,width=960,height=540,framerate=60/1 ! glupload ! mix. ";
  }
  GError* error = nullptr;
  GstElement* pipeline = gst_parse_launch(description.c_str(), &error);
  if (!pipeline) {
    state.SkipWithError(error ? error->message : "no pipeline");
    return;
  }
  GstElement* mixer = gst_bin_get_by_name(GST_BIN(pipeline), "mix");
  std::vector<GstElement*> sources;
  for (std::uint32_t i = 0; i < kLayers; ++i) {
    const std::string name = "src" + std::to_string(i);
    sources.push_back(gst_bin_get_by_name(GST_BIN(pipeline), name.c_str()));
  }
  // The mixer's sink pads in request order: places, sizes and crops of the 8 layers.
  GstIterator* pads = gst_element_iterate_sink_pads(mixer);
  GValue item = G_VALUE_INIT;
  std::uint32_t index = 0;
  while (gst_iterator_next(pads, &item) == GST_ITERATOR_OK) {
    GstPad* pad = GST_PAD(g_value_get_object(&item));
    g_object_set(pad, "xpos", static_cast<int>(index % 4 * 480), "ypos", static_cast<int>(index / 4 * 270), "width", 480,
                 "height", 270, "crop-left", kCropX, "crop-right", kCropX, "crop-top", kCropY, "crop-bottom", kCropY,
                 nullptr);
    g_value_reset(&item);
    ++index;
  }
  g_value_unset(&item);
  gst_iterator_free(pads);
  GstAppSink* out = GST_APP_SINK(gst_bin_get_by_name(GST_BIN(pipeline), "out"));
  gst_element_set_state(pipeline, GST_STATE_PLAYING);
  std::vector<std::vector<std::uint8_t>> frames;
  for (std::uint32_t i = 0; i < kLayers; ++i) frames.push_back(layer_bytes(i));
  GstClockTime pts = 0;
  const GstClockTime duration = GST_SECOND / 60;
  for (auto _ : state) {
    for (std::uint32_t i = 0; i < kLayers; ++i) {
      GstBuffer* buffer = gst_buffer_new_memdup(frames[i].data(), frames[i].size());
      GST_BUFFER_PTS(buffer) = pts;
      GST_BUFFER_DURATION(buffer) = duration;
      gst_app_src_push_buffer(GST_APP_SRC(sources[i]), buffer);
    }
    pts += duration;
    GstSample* sample = gst_app_sink_try_pull_sample(out, 10 * GST_SECOND);
    if (!sample) {
      state.SkipWithError("no mixed frame");
      break;
    }
    gst_sample_unref(sample);
  }
  state.counters["frames_per_second"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
  gst_element_set_state(pipeline, GST_STATE_NULL);
  for (auto* s : sources) gst_object_unref(s);
  gst_object_unref(out);
  gst_object_unref(mixer);
  gst_object_unref(pipeline);
}
BENCHMARK(BM_GlvideomixerPeer)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(5.0);

void BM_CompositorPacedFrame(benchmark::State& state) {
  Compositor c(false);
  if (!c.engine) {
    state.SkipWithError("no GPU");
    return;
  }
  std::mutex mutex;
  std::vector<std::chrono::steady_clock::time_point> ticks;
  Compositor* compositor = &c;
  c.engine->engine->upload_pending = [&mutex, &ticks, compositor](const gpu::Queue&) {
    compositor->upload();
    std::lock_guard lock(mutex);
    ticks.push_back(std::chrono::steady_clock::now());
    return true;
  };
  for (auto _ : state) {
    auto loop = ge::make_engine_loop(*c.engine, 60.0);
    c.runtime.block_on(loop->register_tickable(c.engine->engine));
    (void)c.runtime.block_on(loop->start(true));
    std::this_thread::sleep_for(std::chrono::seconds(5));
    c.runtime.block_on(loop->stop());
  }
  std::lock_guard lock(mutex);
  // The first second is left out: the loop and the driver's caches settle in it.
  const auto settled = ticks.empty() ? std::chrono::steady_clock::time_point{} : ticks.front() + std::chrono::seconds(1);
  auto first = std::find_if(ticks.begin(), ticks.end(), [&](auto t) { return t >= settled; });
  const auto counted = std::distance(first, ticks.end());
  const double frame_ms =
      counted > 1 ? std::chrono::duration<double, std::milli>(ticks.back() - *first).count() / double(counted - 1) : 0;
  state.counters["frames"] = double(counted);
  state.counters["frame_ms"] = frame_ms;
  paced_frame_ms = frame_ms;
  report_stages(state, "BM_CompositorPacedFrame", *c.engine->engine->timings);
}
BENCHMARK(BM_CompositorPacedFrame)->Unit(benchmark::kSecond)->UseRealTime()->Iterations(1);

void BM_FrameRateUnderLoad(benchmark::State& state) {
  Compositor c(true);
  if (!c.engine) {
    state.SkipWithError("no GPU");
    return;
  }
  std::mutex mutex;
  std::vector<std::chrono::steady_clock::time_point> ticks;
  std::vector<std::pair<std::chrono::steady_clock::time_point, double>> reports;
  Compositor* compositor = &c;
  c.engine->engine->upload_pending = [&mutex, &ticks, compositor](const gpu::Queue&) {
    compositor->upload();
    std::lock_guard lock(mutex);
    ticks.push_back(std::chrono::steady_clock::now());
    return true;
  };
  c.events->listen("frame_info", [&mutex, &reports](std::string_view payload) {
    const auto colon = payload.find(':');
    const double fps = std::stod(std::string(payload.substr(colon + 1)));
    std::lock_guard lock(mutex);
    reports.emplace_back(std::chrono::steady_clock::now(), fps);
  });
  for (auto _ : state) {
    std::atomic<bool> busy{true};
    std::vector<std::thread> load;
    for (int i = 0; i < 8; ++i) {
      load.emplace_back([&busy] {
        volatile std::uint64_t spin = 0;
        while (busy.load(std::memory_order_relaxed)) spin = spin + 1;
      });
    }
    auto loop = ge::make_engine_loop(*c.engine, 60.0);
    c.runtime.block_on(loop->register_tickable(c.engine->engine));
    (void)c.runtime.block_on(loop->start(true));
    std::this_thread::sleep_for(std::chrono::seconds(10));
    c.runtime.block_on(loop->stop());
    busy = false;
    for (auto& t : load) t.join();
  }
  std::lock_guard lock(mutex);
  double lowest = 1e9, worst_gap = 0;
  for (std::size_t i = 1; i < reports.size(); ++i) {
    const auto from = reports[i - 1].first, to = reports[i].first;
    const auto counted = std::count_if(ticks.begin(), ticks.end(), [&](auto t) { return t > from && t <= to; });
    const double rate = counted / std::chrono::duration<double>(to - from).count();
    lowest = std::min(lowest, reports[i].second);
    worst_gap = std::max(worst_gap, std::fabs(rate - reports[i].second));
  }
  if (!reports.empty()) lowest = std::min(lowest, reports.front().second);
  state.counters["reports"] = double(reports.size());
  state.counters["lowest_frame_info"] = reports.empty() ? 0 : lowest;
  state.counters["worst_gap_to_counted_rate"] = worst_gap;
  state.counters["ticks_per_second"] = double(ticks.size()) / 10.0;
  frame_rate_under_load = double(ticks.size()) / 10.0;
  report_stages(state, "BM_FrameRateUnderLoad", *c.engine->engine->timings);
}
BENCHMARK(BM_FrameRateUnderLoad)->Unit(benchmark::kSecond)->UseRealTime()->Iterations(1);

}  // namespace

int main(int argc, char** argv) {
  (void)display();  // before the first GL or GTK call of the process
  return bench::run_with_goals(argc, argv, [](const bench::RatioReporter& r) {
    r.print_ratio("compositor frame / glvideomixer", "BM_CompositorTick/min_time:5.000/real_time",
                  "BM_GlvideomixerPeer/min_time:5.000/real_time", "<= 0.40");
    if (paced_frame_ms > 0) {
      std::printf("paced compositor frame / frame period at 60 fps = %.3f (goal <= 1.05)\n",
                  paced_frame_ms / (1000.0 / 60.0));
    }
    if (frame_rate_under_load >= 0) {
      std::printf("frame rate under load = %.1f fps (goal >= 30)\n", frame_rate_under_load);
    }
    for (const auto& [name, totals] : stage_totals()) {
      std::printf("%s, mean per frame:", name.c_str());
      for (std::size_t i = 0; i < ge::kFrameStageCount; ++i) {
        std::printf("%s %s %.2f ms", i == 0 ? "" : ",",
                    std::string(ge::frame_stage_name(static_cast<ge::FrameStage>(i))).c_str(), mean_ms(totals, i));
      }
      std::printf("\n");
    }
  });
}

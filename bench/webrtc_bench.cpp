// The WebRTC manager's main pass (post_tick) as the media-stream manager's loop runs it every
// period: idle (no peer connection, no command), and draining 1000 queued publisher events.
// The publisher is a real one, made by joining the stand-in SFU on the loopback test service.
//
// Latency: a 1920x1080, 30 fps producer's frames reach the stand-in SFU through our publisher
// (1279x719 VP8), against a bare pair of webrtcbin elements in one pipeline with the same scaler
// and encoder settings. Each frame carries its number as blocks in its luma plane; the time from
// the producer's capsfilter to the decoded frame is taken per frame after a warm-up. The reported
// two run in turns, three times each; counters give each run's p95 and their medians in ms.
#include <benchmark/benchmark.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gst/video/video.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "ratio_reporter.hpp"

#include "platform/log/log.hpp"
#include "platform/runtime/runtime.hpp"
#include "shared_lib/gst/bridge_channel.hpp"
#include "shared_lib/gst/init.hpp"
#include "shared_lib/studio/studio_state.hpp"
#include "shared_lib/webrtc/webrtc_manager.hpp"
#include "shared_lib/ws/testing/test_service.hpp"
#include "support/sfu_fixture.hpp"

namespace bench {

namespace webrtc = shared_lib::webrtc;
namespace cmd = shared_lib::media_stream::events::webrtc_events;
using shared_lib::ws::testing::TestService;

// Runs one pass to completion on the calling thread.
void run_pass(boost::asio::io_context& io, webrtc::WebrtcManager& manager) {
  // co_spawn only queues the pass; io.run() executes it and returns when no work is left. That
  // return leaves the context stopped, so restart() has to come before each run, or the second
  // pass would never execute and done.get() would wait for ever.
  auto done = boost::asio::co_spawn(io, manager.run(), boost::asio::use_future);
  io.restart();
  io.run();
  if (!done.get()) std::abort();
}

// Brings a manager to the point where it holds a publisher: the constructor queues the join
// commands, then runs passes until the service sees the session and, after the fixture's replies,
// until the publisher exists. Users can therefore use publisher() straight after construction.
struct Joined {
  Joined() {
    rt.start();
    auto [tx, rx] = platform::runtime::unbounded_channel<webrtc::Command>();
    commands = std::make_unique<platform::runtime::MpscSender<webrtc::Command>>(std::move(tx));
    webrtc::WebrtcManagerOptions o;
    o.client_id = "host";
    o.client_id_private_key = "private-key";
    o.endpoint = service.endpoint();
    o.peers.ice_local_addresses = {"127.0.0.1"};
    manager = std::make_unique<webrtc::WebrtcManager>(std::move(o), std::move(rx));
    manager->on_register(rt.executor());
    auto [slot, reply] = shared_lib::media_stream::events::reply_slot<void>();
    commands->send(cmd::StudioJoined{"studio", [] { return shared_lib::Result<std::string>(std::string("t")); },
                                     std::move(slot)});
    auto studio = std::make_shared<shared_lib::studio::StudioState>();
    // The studio lists "host", the manager's own client_id, together with one other client.
    for (const char* id : {"host", "guest"}) {
      shared_lib::studio::Client c;
      c.id = id;
      studio->clients.emplace(id, c);
    }
    commands->send(cmd::StudioSynced{studio, nullptr});
    // Sending a command only queues it, so passes must run before the session opens. The fixture
    // answers after that, once there is a session to answer on.
    pump_until([&] { return service.open_sessions() == 1; });
    fixture.joined({});
    fixture.ice_servers({});
    pump_until([&] { return manager->publisher() != nullptr; });
  }
  ~Joined() {
    // The manager was registered with this runtime's executor, so it is destroyed while the
    // runtime still runs.
    manager.reset();
    rt.stop();
  }
  // Runs message handling and a main pass on the runtime, then tests done on the calling thread,
  // about every 10 ms. After 30 seconds without success the process aborts, as no benchmark could
  // go on from a half-made join.
  template <class Done>
  void pump_until(Done done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!done()) {
      // The manager is passed as a parameter and not captured: a coroutine keeps its parameters in
      // its own frame, whereas captures live in the lambda object, which may be gone when the
      // coroutine resumes.
      rt.block_on([](webrtc::WebrtcManager& m) -> boost::asio::awaitable<void> {
        (void)co_await m.handle_sfu_messages();
        (void)co_await m.run();
      }(*manager));
      if (std::chrono::steady_clock::now() > deadline) std::abort();
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }

  platform::runtime::Runtime rt{platform::runtime::Runtime::Options{.workers = 2, .name = "webrtc-bench"}};
  TestService service;
  webrtc::testing::SfuFixture fixture{service};
  std::unique_ptr<platform::runtime::MpscSender<webrtc::Command>> commands;
  std::unique_ptr<webrtc::WebrtcManager> manager;
};

void BM_MainPassIdle(benchmark::State& state) {
  // tx stays in scope for the whole benchmark, though nothing is sent on it, so each pass meets an
  // open, empty channel.
  auto [tx, rx] = platform::runtime::unbounded_channel<webrtc::Command>();
  webrtc::WebrtcManagerOptions o;
  o.client_id = "host";
  o.endpoint = shared_lib::ws::ServiceEndpoint{"https://127.0.0.1:9", std::nullopt};
  webrtc::WebrtcManager manager(std::move(o), std::move(rx));
  boost::asio::io_context io;
  for (auto _ : state) run_pass(io, manager);
}
BENCHMARK(BM_MainPassIdle)->Unit(benchmark::kMicrosecond);

// Activations of tracks the publisher does not hold: each is received, looked up and marks a
// negotiation, which then waits for tracks.
void BM_MainPassDrains1000Events(benchmark::State& state) {
  // Joining is done once, outside the timing loop. The timed passes then run on the local
  // io_context, on the calling thread, and not on the workers of Joined's runtime.
  Joined joined;
  boost::asio::io_context io;
  shared_lib::media_stream::MediaTrackKey key;
  key.name = "absent";
  for (auto _ : state) {
    // Queuing the 1000 events is kept out of the measurement; only the pass that drains them is
    // timed.
    state.PauseTiming();
    for (int i = 0; i < 1000; ++i) joined.manager->publisher()->events.send(webrtc::event::TrackActivated{key});
    state.ResumeTiming();
    run_pass(io, *joined.manager);
  }
}
BENCHMARK(BM_MainPassDrains1000Events)->Unit(benchmark::kMillisecond);

// ---- latency ----

constexpr int kStampBits = 16;
// Sixteen blocks of 96 pixels take 1536 of the 1920 columns, so every bit fits in one row of
// blocks.
constexpr int kStampBlock = 96;  // pixels at the 1920-wide source: 64 after scaling to 1279
constexpr int kSourceWidth = 1920;
constexpr int kSourceHeight = 1080;
// At 30 fps the warm-up is 2 seconds and the 300 measured frames are 10 more, well inside the 60
// second limit the runs give to wait_for.
constexpr int kWarmupFrames = 60;
constexpr std::size_t kMeasuredFrames = 300;

// is-live makes the source produce frames at clock pace, as a camera would. The capsfilter's name
// is what stamp_at_source looks up, and its size must agree with kSourceWidth and kSourceHeight,
// from which the reader works out block positions.
const char* const kSource =
    "videotestsrc is-live=true pattern=black ! "
    "capsfilter name=stamp caps=video/x-raw,format=I420,width=1920,height=1080,framerate=30/1";
// The publisher's scaler and encoder settings.
const char* const kEncode =
    "videorate drop-only=true ! videoconvertscale ! "
    "capsfilter caps=\"video/x-raw,width=(int)[1,1279],height=(int)[1,1279],framerate=30/1,pixel-aspect-ratio=1/1\" ! "
    "vp8enc deadline=1 error-resilient=default cpu-used=8 threads=1 lag-in-frames=0 end-usage=cbr "
    "min-quantizer=2 max-quantizer=52 auto-alt-ref=true ! rtpvp8pay picture-id-mode=15-bit mtu=1200 ! "
    "application/x-rtp,media=video,encoding-name=VP8,payload=96";

// A steady clock never jumps back, and both ends of a frame's trip are in this process, so their
// readings can be subtracted directly.
std::int64_t now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Stamps frame numbers at the source and takes each decoded frame's age.
struct Latency {
  // Send time by frame number, with 0 for a number that has no frame under way. Numbers repeat
  // after 65,536 frames, about 36 minutes at 30 fps, far longer than a run.
  std::array<std::atomic<std::int64_t>, 1 << kStampBits> sent{};
  std::atomic<std::uint32_t> next{0};
  std::atomic<std::uint64_t> decoded{0};
  // Guards ms, which the decoding side appends to while the benchmark's thread polls samples().
  std::mutex mu;
  std::vector<double> ms;

  // Runs for each buffer leaving the stamp capsfilter. A buffer whose format is not known or that
  // cannot be mapped passes on with no send time, so on_decoded will not count it.
  static GstPadProbeReturn on_source(GstPad* pad, GstPadProbeInfo* info, gpointer data) {
    auto* self = static_cast<Latency*>(data);
    GstCaps* caps = gst_pad_get_current_caps(pad);
    if (!caps) return GST_PAD_PROBE_OK;
    GstVideoInfo vinfo;
    const bool known = gst_video_info_from_caps(&vinfo, caps);
    gst_caps_unref(caps);
    if (!known) return GST_PAD_PROBE_OK;
    // Making the buffer writable may give up the old one and return a copy, so the result must be
    // put back into the probe info; otherwise the pipeline would carry on with a buffer it no
    // longer owns.
    GstBuffer* buffer = gst_buffer_make_writable(GST_PAD_PROBE_INFO_BUFFER(info));
    GST_PAD_PROBE_INFO_DATA(info) = buffer;
    const std::uint32_t n = self->next++ & ((1u << kStampBits) - 1);
    GstVideoFrame frame;
    if (!gst_video_frame_map(&frame, &vinfo, buffer, GST_MAP_WRITE)) return GST_PAD_PROBE_OK;
    auto* y = static_cast<guint8*>(GST_VIDEO_FRAME_PLANE_DATA(&frame, 0));
    const int stride = GST_VIDEO_FRAME_PLANE_STRIDE(&frame, 0);
    // Draws one block per bit, lowest bit leftmost, white (235) for 1 and black (16) for 0. For n
    // = 5, bits 0 and 2 are set, so columns 0 to 95 and 192 to 287 turn white in the top 96 rows.
    for (int row = 0; row < kStampBlock; ++row)
      for (int bit = 0; bit < kStampBits; ++bit)
        std::fill_n(y + row * stride + bit * kStampBlock, kStampBlock, (n >> bit) & 1 ? 235 : 16);
    gst_video_frame_unmap(&frame);
    // Taken after drawing, so the stamping itself is not counted, and before the probe returns, so
    // the time is in place before the frame can reach the decoder.
    self->sent[n] = now_ns();
    return GST_PAD_PROBE_OK;
  }

  void on_decoded(GstPad* pad, GstBuffer* buffer) {
    // Read first, so that mapping the frame and decoding its number add nothing to its age.
    const std::int64_t arrived = now_ns();
    GstCaps* caps = gst_pad_get_current_caps(pad);
    if (!caps) return;
    GstVideoInfo vinfo;
    const bool known = gst_video_info_from_caps(&vinfo, caps);
    gst_caps_unref(caps);
    if (!known || GST_VIDEO_INFO_FORMAT(&vinfo) != GST_VIDEO_FORMAT_I420) return;
    GstVideoFrame frame;
    if (!gst_video_frame_map(&frame, &vinfo, buffer, GST_MAP_READ)) return;
    const auto* y = static_cast<const guint8*>(GST_VIDEO_FRAME_PLANE_DATA(&frame, 0));
    const int stride = GST_VIDEO_FRAME_PLANE_STRIDE(&frame, 0);
    const int width = GST_VIDEO_FRAME_WIDTH(&frame);
    const int height = GST_VIDEO_FRAME_HEIGHT(&frame);
    // Samples the middle of the blocks, scaled to the decoded size, to stay clear of edges blurred
    // by scaling and encoding. At 1279x719 the row is 48 * 719 / 1080 = 31, and the column of bit
    // 15 is 1488 * 1279 / 1920 = 991. The multiplication comes before the division, so integer
    // rounding loses less than a pixel.
    const int row = kStampBlock / 2 * height / kSourceHeight;
    std::uint32_t n = 0;
    for (int bit = 0; bit < kStampBits; ++bit) {
      const int col = (bit * kStampBlock + kStampBlock / 2) * width / kSourceWidth;
      // The threshold lies near the middle of 16 and 235, which leaves wide room for compression
      // error on both sides.
      if (y[row * stride + col] > 128) n |= 1u << bit;
    }
    gst_video_frame_unmap(&frame);
    // Reading and clearing in one step means a number can be used once; a repeat of the same frame
    // finds 0.
    const std::int64_t at = sent[n].exchange(0);
    if (at == 0 || arrived < at) return;  // not stamped, or a frame seen twice
    // Only frames matched to a send time count towards the warm-up, so the 61st such frame gives
    // the first sample.
    if (++decoded <= kWarmupFrames) return;
    std::lock_guard lk(mu);
    ms.push_back(static_cast<double>(arrived - at) / 1e6);
  }
  std::size_t samples() {
    std::lock_guard lk(mu);
    return ms.size();
  }
  // The p95 of the frames' ages (ms).
  double p95() {
    // Sorts the samples in place and needs at least one; callers ask only after wait_for has seen
    // kMeasuredFrames of them. With 300 samples the index is 285, the 286th smallest age.
    std::lock_guard lk(mu);
    std::sort(ms.begin(), ms.end());
    return ms[std::min(ms.size() - 1, ms.size() * 95 / 100)];
  }
};

// The parser can report an error and still return a partly built pipeline, so the error is tested
// and not the pointer. The caller owns the result and hands it to stop().
GstElement* launch(const std::string& description) {
  GError* error = nullptr;
  GstElement* pipeline = gst_parse_launch(description.c_str(), &error);
  if (error) {
    std::fprintf(stderr, "launch: %s\n", error->message);
    g_error_free(error);
    std::abort();
  }
  return pipeline;
}

// The probe keeps a plain pointer to latency, which must therefore outlive the pipeline. Dropping
// the references here does not remove the probe, since the element keeps its pad.
void stamp_at_source(GstElement* pipeline, Latency& latency) {
  GstElement* stamp = gst_bin_get_by_name(GST_BIN(pipeline), "stamp");
  GstPad* pad = gst_element_get_static_pad(stamp, "src");
  gst_pad_add_probe(pad, GST_PAD_PROBE_TYPE_BUFFER, Latency::on_source, &latency, nullptr);
  gst_object_unref(pad);
  gst_object_unref(stamp);
}

void stop(GstElement* pipeline) {
  gst_element_set_state(pipeline, GST_STATE_NULL);
  gst_object_unref(pipeline);
}

// Limits ICE to the loopback address. It has to be called before candidates are gathered, which
// setting the local description starts.
void add_loopback(GstElement* webrtcbin) {
  GObject* ice = nullptr;
  g_object_get(webrtcbin, "ice-agent", &ice, nullptr);
  gboolean added = FALSE;
  g_signal_emit_by_name(ice, "add-local-ip-address", "127.0.0.1", &added);
  g_object_unref(ice);
}

// Waits for the offer or answer and returns it as the caller's own. The reply belongs to the
// promise, so the description is taken out before the promise is released.
GstWebRTCSessionDescription* take_description(GstElement* w, const char* signal, const char* field) {
  GstPromise* promise = gst_promise_new();
  g_signal_emit_by_name(w, signal, nullptr, promise);
  gst_promise_wait(promise);
  GstWebRTCSessionDescription* d = nullptr;
  if (const GstStructure* reply = gst_promise_get_reply(promise))
    gst_structure_get(reply, field, GST_TYPE_WEBRTC_SESSION_DESCRIPTION, &d, nullptr);
  gst_promise_unref(promise);
  if (!d) std::abort();
  return d;
}
// Waits for the promise, so the next signalling step starts only after this description has been
// dealt with.
void apply(GstElement* w, const char* signal, GstWebRTCSessionDescription* d) {
  GstPromise* promise = gst_promise_new();
  g_signal_emit_by_name(w, signal, d, promise);
  gst_promise_wait(promise);
  gst_promise_unref(promise);
}

// Each webrtcbin is connected with the other one as user data, so a candidate found by one goes
// straight to its peer.
void on_candidate(GstElement*, guint mline, gchar* candidate, gpointer other) {
  g_signal_emit_by_name(static_cast<GstElement*>(other), "add-ice-candidate", mline, candidate);
}

// Borrowed pointers for the pad callbacks. The object lives on run_bare_pair's stack, so the
// pipeline must be stopped before that function returns.
struct DecodeTo {
  GstElement* pipeline;
  Latency* latency;
};
GstPadProbeReturn on_decoded_frame(GstPad* pad, GstPadProbeInfo* info, gpointer data) {
  static_cast<Latency*>(data)->on_decoded(pad, GST_PAD_PROBE_INFO_BUFFER(info));
  return GST_PAD_PROBE_OK;
}
void on_decoded_pad(GstElement*, GstPad* pad, gpointer data) {
  auto* d = static_cast<DecodeTo*>(data);
  GstElement* sink = gst_element_factory_make("fakesink", nullptr);
  // Without sync, frames are taken as soon as they are decoded and not held for their presentation
  // time. Without async, a sink added late does not make the running pipeline wait for a preroll.
  g_object_set(sink, "sync", FALSE, "async", FALSE, nullptr);
  gst_bin_add(GST_BIN(d->pipeline), sink);
  gst_element_sync_state_with_parent(sink);
  GstPad* sinkpad = gst_element_get_static_pad(sink, "sink");
  gst_pad_link(pad, sinkpad);
  gst_pad_add_probe(sinkpad, GST_PAD_PROBE_TYPE_BUFFER, on_decoded_frame, d->latency, nullptr);
  gst_object_unref(sinkpad);
}
void on_received_pad(GstElement*, GstPad* pad, gpointer data) {
  auto* d = static_cast<DecodeTo*>(data);
  // webrtcbin also announces its sink pads through this signal; only source pads carry received
  // media.
  if (GST_PAD_DIRECTION(pad) != GST_PAD_SRC) return;
  GstElement* decodebin = gst_element_factory_make("decodebin", nullptr);
  // decodebin creates its output pads once it has seen the data, so the handler is connected
  // before the link that lets data in.
  g_signal_connect(decodebin, "pad-added", G_CALLBACK(on_decoded_pad), d);
  gst_bin_add(GST_BIN(d->pipeline), decodebin);
  gst_element_sync_state_with_parent(decodebin);
  GstPad* sinkpad = gst_element_get_static_pad(decodebin, "sink");
  gst_pad_link(pad, sinkpad);
  gst_object_unref(sinkpad);
}

// Polls every 10 ms, calling step between polls; the publisher's run uses it to drive the manager,
// while the bare pair needs no driving. Returns false once the limit has passed with too few
// samples.
bool wait_for(Latency& latency, std::chrono::seconds limit, const std::function<void()>& step = [] {}) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (latency.samples() < kMeasuredFrames) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    step();
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// Sender and receiver webrtcbin in one pipeline, signalled directly; false when too few frames
// came through.
bool run_bare_pair(Latency& latency) {
  {
    GstElement* pipeline = launch(std::string(kSource) + " ! " + kEncode +
                                  " ! webrtcbin name=send bundle-policy=max-bundle "
                                  "webrtcbin name=recv bundle-policy=max-bundle");
    stamp_at_source(pipeline, latency);
    GstElement* send = gst_bin_get_by_name(GST_BIN(pipeline), "send");
    GstElement* recv = gst_bin_get_by_name(GST_BIN(pipeline), "recv");
    add_loopback(send);
    add_loopback(recv);
    // Connected before any description is set, so no candidate is missed.
    g_signal_connect(send, "on-ice-candidate", G_CALLBACK(on_candidate), recv);
    g_signal_connect(recv, "on-ice-candidate", G_CALLBACK(on_candidate), send);
    DecodeTo decode{pipeline, &latency};
    g_signal_connect(recv, "pad-added", G_CALLBACK(on_received_pad), &decode);
    gst_element_set_state(pipeline, GST_STATE_PLAYING);
    GArray* transceivers = nullptr;
    g_signal_emit_by_name(send, "get-transceivers", &transceivers);
    // The direction has to be set before the offer is created, because the offer's media section
    // states it.
    for (guint i = 0; transceivers && i < transceivers->len; ++i)
      g_object_set(g_array_index(transceivers, GstWebRTCRTPTransceiver*, i), "direction",
                   GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_SENDONLY, nullptr);
    if (transceivers) g_array_unref(transceivers);
    // The offer is applied to both ends before the answer is asked for, since recv can answer only
    // an offer it has been given. apply waits each time, so a description can be freed after its
    // second use.
    GstWebRTCSessionDescription* offer = take_description(send, "create-offer", "offer");
    apply(send, "set-local-description", offer);
    apply(recv, "set-remote-description", offer);
    gst_webrtc_session_description_free(offer);
    GstWebRTCSessionDescription* answer = take_description(recv, "create-answer", "answer");
    apply(recv, "set-local-description", answer);
    apply(send, "set-remote-description", answer);
    gst_webrtc_session_description_free(answer);
    const bool done = wait_for(latency, std::chrono::seconds(60));
    // The pipeline goes to NULL while decode and latency, which its callbacks point to, still
    // exist. The references from the lookup by name are released afterwards.
    stop(pipeline);
    gst_object_unref(send);
    gst_object_unref(recv);
    return done;
  }
}

// Our publisher, made by the manager on joining the stand-in SFU, carrying a producer's frames
// from its intersink; false when too few frames came through.
bool run_publisher(Latency& latency) {
  {
    Joined joined;
    // Set before the track is published, so the first decoded frames already count towards the
    // warm-up.
    joined.fixture.observe_publisher_frames([&latency](GstPad* pad, GstBuffer* buffer) { latency.on_decoded(pad, buffer); });
    const std::string channel = "bench-programme";
    GstElement* producer = launch(std::string(kSource) + " ! intersink producer-name=" + channel);
    stamp_at_source(producer, latency);
    auto track = std::make_shared<cmd::TrackDescription>();
    track->resources.stream_id = "bench-programme-stream";
    track->resources.key = {channel, "host", shared_lib::media_stream::MediaStreamSourceType::Internal,
                            shared_lib::media_stream::MediaTrackKind::Video, std::nullopt};
    track->resources.video = std::make_shared<webrtc::PublisherVideoResources>(
        webrtc::PublisherVideoResources{shared_lib::gst::pipeline::WeakGstreamerPipeline(channel, producer), channel});
    joined.commands->send(cmd::PublishTrack{std::move(track)});
    // PublishTrack is only queued by the send; it makes progress through the manager passes run
    // here between polls.
    const bool done = wait_for(latency, std::chrono::seconds(60), [&] {
      joined.rt.block_on([](webrtc::WebrtcManager& m) -> boost::asio::awaitable<void> {
        (void)co_await m.handle_sfu_messages();
        (void)co_await m.run();
      }(*joined.manager));
    });
    // The observer refers to the caller's latency, so it is cleared before teardown. The manager
    // goes next, ahead of the producer whose frames it carries; the later reset in ~Joined then
    // finds nothing to do.
    joined.fixture.observe_publisher_frames(nullptr);
    joined.manager.reset();
    stop(producer);
    return done;
  }
}

// The bare pair and the publisher in turns, each run several times (ABBA order, so neither
// always meets the machine first): a shared machine's load moves a single run's p95 by more than
// the publisher's own cost, so the figure of each is the median of its runs' p95. Counters give
// each run's p95 and the medians (ms); the iteration's time is the publisher's median.
constexpr int kTurns = 3;
void BM_LatencyInTurns(benchmark::State& state) {
  for (auto _ : state) {
    std::vector<double> bare, ours;
    for (int turn = 0; turn < 2 * kTurns; ++turn) {
      // For turns 0 to 5 this gives bare, publisher, publisher, bare, bare, publisher: three runs
      // each.
      const bool bare_turn = (turn % 4 == 0) || (turn % 4 == 3);
      // A new object for each run restarts frame numbers, warm-up and samples, so nothing carries
      // over between runs.
      Latency latency;
      if (!(bare_turn ? run_bare_pair(latency) : run_publisher(latency))) {
        state.SkipWithError(bare_turn ? "bare pair: too few frames" : "publisher: too few frames");
        return;
      }
      const double p95 = latency.p95();
      (bare_turn ? bare : ours).push_back(p95);
      // The size is read after the push, so the counter names run from 1 to 3.
      state.counters[(bare_turn ? "bare_p95_ms_" : "publisher_p95_ms_") +
                     std::to_string((bare_turn ? bare : ours).size())] = p95;
    }
    std::sort(bare.begin(), bare.end());
    std::sort(ours.begin(), ours.end());
    // With three runs the middle one is at index 1; an even kTurns would give the upper of the two
    // middle values.
    const double bare_median = bare[bare.size() / 2], ours_median = ours[ours.size() / 2];
    state.counters["bare_p95_median_ms"] = bare_median;
    state.counters["publisher_p95_median_ms"] = ours_median;
    // A bare median of 50 ms allows 1.1 * 50 + 10 = 65 ms; a publisher median of 52 ms would then
    // give a ratio of 0.80.
    state.counters["allowed_ms"] = 1.1 * bare_median + 10.0;
    state.counters["publisher_per_allowed"] = ours_median / (1.1 * bare_median + 10.0);
    // The library expects seconds, hence the division.
    state.SetIterationTime(ours_median / 1e3);
  }
}
// The fixed iteration count and manual time become part of the run's name, which main uses to find
// the counters; changing either means changing that string.
BENCHMARK(BM_LatencyInTurns)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace bench

int main(int argc, char** argv) {
  platform::log::set_filter("warn");
  std::string dir = "/tmp/qv-webrtc-bench-registry";
  if (!shared_lib::gst::init_media_framework(dir)) return 1;
  benchmark::Initialize(&argc, argv);
  bench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  auto& t = reporter.times;
  const std::string turns = "BM_LatencyInTurns/iterations:1/manual_time";
  // A run that was filtered out, or that stopped early for too few frames, has no allowed_ms
  // counter, and its summary is left out.
  if (auto run = reporter.counters.find(turns); run != reporter.counters.end() && run->second.count("allowed_ms")) {
    auto& c = run->second;
    std::printf("publisher p95 %.1f ms, bare pair p95 %.1f ms (medians of %d runs each, in turns); allowed 1.1 x bare "
                "+ 10 ms = %.1f ms\n",
                c["publisher_p95_median_ms"], c["bare_p95_median_ms"], bench::kTurns, c["allowed_ms"]);
    // The publisher's frames reach the SFU decoded within a tenth and 10 ms of the bare pair's.
    std::printf("publisher p95 / allowed, medians in turns = %.3f (goal <= 1.00)\n", c["publisher_per_allowed"]);
  }
  const std::string drain = "BM_MainPassDrains1000Events";
  const std::string idle = "BM_MainPassIdle";
  // The printed units match the Unit each benchmark was registered with. The goals are only shown:
  // missing one does not change the exit code.
  if (t.count(drain)) std::printf("main pass draining 1000 events %.3f ms (goal < 2 ms)\n", t[drain]);
  if (t.count(idle)) std::printf("main pass idle %.3f us (goal < 10 us)\n", t[idle]);
  benchmark::Shutdown();
  return 0;
}

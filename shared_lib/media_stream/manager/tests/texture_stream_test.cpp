// Texture streams of the manager's "ephemeral_streams": a texture of the GPU layer on
// surfaceless EGL, read back as the compositor's render thread would, offered on a channel.
#include <gst/app/gstappsink.h>
#include <gtest/gtest.h>

#include <cstring>

#include "manager_support.hpp"
#include "platform/gpu/gpu.hpp"
#include "shared_lib/gpu_interop/readback.hpp"

namespace shared_lib::media_stream {
namespace {

namespace gpu = platform::gpu;
namespace ie = events::internal_events;
namespace ese = events::ephemeral_stream_events;
using namespace testing;

struct Published {
  MediaTrackKey key;
  std::string stream_id;
  std::string channel;
};

// Runs the manager against a real GPU device and records what it asks to have published. The
// callback fills the list and the test body reads it, so both take the mutex.
struct TextureStreams : ManagerFixture {
  void SetUp() override {
    ManagerFixture::SetUp();
    auto adapter = instance.request_adapter();
    ASSERT_TRUE(adapter.has_value()) << "no EGL/GL 4.5 adapter";
    device = adapter->request_device({"streams", gpu::Feature::none, gpu::RenderThread::dedicated});
    ASSERT_TRUE(device.is_valid());
    MediaStreamManagerOptions options;
    // The callback has to be in the options before start, which takes them over. It keeps the key,
    // stream id and channel, and ignores the sender and the weak pipeline.
    options.publish_texture_stream = [this](const events::webrtc_events::Sender&, const MediaTrackKey& key,
                                            const std::string& stream_id, gst::pipeline::WeakGstreamerPipeline,
                                            std::string channel) {
      std::lock_guard guard(mutex);
      published.push_back({key, stream_id, std::move(channel)});
    };
    start(std::move(options));
  }

  // A texture of one colour (BGRA bytes).
  gpu::Texture solid(std::uint32_t width, std::uint32_t height, std::array<std::uint8_t, 4> bgra) {
    // copy_dst is needed for the write below, and copy_src lets the texture be copied out again
    // for read-back.
    gpu::Texture texture = device.create_texture({"programme", {width, height, 1}, 1, 1, gpu::TextureFormat::bgra8unorm,
                                                  gpu::TextureUsage::copy_dst | gpu::TextureUsage::copy_src |
                                                      gpu::TextureUsage::render_attachment});
    std::vector<std::array<std::uint8_t, 4>> texels(std::size_t(width) * height, bgra);
    // Rows are tightly packed at four bytes a pixel, so a texture 64 wide has a row stride of 256
    // bytes.
    device.queue().write_texture({texture, 0, {}}, std::as_bytes(std::span(texels)), {0, width * 4, height},
                                 {width, height, 1});
    return texture;
  }

  // This only sends the event and does not wait for the stream, so a test has to poll for the
  // effect. The event gets its own shared handles to the texture, device and queue.
  void create(const MediaTrackKey& key, const std::string& stream_id, const gpu::Texture& texture, bool publish) {
    ie::send(*manager->emitter,
             ie::CreateTextureStream{key, stream_id, publish, std::make_shared<gpu::Texture>(texture),
                                     std::make_shared<gpu::Device>(device), std::make_shared<gpu::Queue>(device.queue())});
  }

  // The streams table: key → (channel, pipeline state).
  std::map<std::string, GstState> table() {
    // Only the shared pointer is taken under the manager's state; the tables themselves are read
    // afterwards, in a coroutine run to its end on the runtime.
    auto ephemeral = with_state([](MediaStreamManagerState& s) { return s.tickables; });
    auto read = [](std::shared_ptr<platform::runtime::RwLock<TickableTable>> tickables)
        -> boost::asio::awaitable<std::map<std::string, GstState>> {
      std::map<std::string, GstState> out;
      std::shared_ptr<EphemeralStreams> streams;
      {
        // The inner block releases this guard before the streams table is locked, so the two locks
        // are not held together. The shared pointer copied out keeps the entry alive meanwhile.
        auto guard = co_await tickables->read();
        for (const auto& [id, tickable] : *guard) {
          if (id == "ephemeral_streams") streams = std::dynamic_pointer_cast<EphemeralStreams>(tickable);
        }
      }
      // With no such entry the result is empty, just as for an entry without streams, so an empty
      // table does not tell the two apart.
      if (!streams) co_return out;
      auto table_guard = co_await streams->streams()->read();
      for (const auto& [key, stream] : *table_guard) {
        GstState current = GST_STATE_VOID_PENDING;
        // The zero timeout returns the present state at once, even in the middle of a change, so a
        // pipeline that is still starting does not block the poll.
        gst_element_get_state(GST_ELEMENT(stream->pipeline().pipeline()), &current, nullptr, 0);
        out[key.to_channel_name()] = current;
      }
      co_return out;
    };
    return runtime.block_on(read(ephemeral));
  }

  // The slot travels with the command and the reply is awaited here, so the call blocks until the
  // command is answered and returns that answer, including a refusal.
  Result<void> activate(const MediaTrackKey& key) {
    auto [slot, reply] = events::reply_slot<void>();
    return runtime.block_on(ese::send_ephemeral_stream_command(*manager->ephemeral_stream_sender,
                                                               ese::ActivateStream{key, std::move(slot)}, std::move(reply)));
  }

  // The instance is declared before the device, so it is destroyed after it.
  gpu::Instance instance;
  gpu::Device device;
  std::mutex mutex;
  std::vector<Published> published;
};

// Reads a channel into an appsink.
struct Consumer {
  GstElement* pipeline = nullptr;
  GstAppSink* sink = nullptr;
  explicit Consumer(const std::string& channel) {
    // The channel name is the producer name that intersrc looks for. With sync=false the sink
    // hands over frames without waiting for their clock time.
    pipeline = gst_parse_launch(("intersrc producer-name=" + channel + " ! appsink name=out sync=false").c_str(), nullptr);
    sink = GST_APP_SINK(gst_bin_get_by_name(GST_BIN(pipeline), "out"));
    gst_element_set_state(pipeline, GST_STATE_PLAYING);
  }
  ~Consumer() {
    // A pipeline must be in Null before its last reference goes. The sink has its own unref
    // because gst_bin_get_by_name returned a new reference.
    gst_element_set_state(pipeline, GST_STATE_NULL);
    gst_object_unref(sink);
    gst_object_unref(pipeline);
  }
};

MediaTrackKey programme_key() {
  return MediaTrackKey{"programme", "client", MediaStreamSourceType::Internal, MediaTrackKind::Video, std::nullopt};
}

TEST_F(TextureStreams, ACreatedStreamWaitsThenCarriesTheTexture) {
  const auto key = programme_key();
  create(key, "stream-1", solid(64, 32, {0, 0, 255, 255}), false);
  // The key takes the event's stream id; the stream waits in Null, watched by the monitor.
  MediaTrackKey keyed = key;
  // Table, monitor and commands are all addressed with the completed key. The channel name comes
  // from it, so the key must have its stream id before the name is formed.
  keyed.stream_id = "stream-1";
  const std::string channel = keyed.to_channel_name();
  ASSERT_TRUE(poll_until([&] { return table().contains(channel); }));
  EXPECT_EQ(table().at(channel), GST_STATE_NULL);
  auto watched = with_state([&](MediaStreamManagerState& s) {
    std::set<std::string> ids;
    for (const auto& [name, entry] : s.monitored_pipelines) ids.insert(entry.source_ids.begin(), entry.source_ids.end());
    return ids;
  });
  EXPECT_TRUE(watched.contains("ephemeral::" + channel));
  {
    std::lock_guard guard(mutex);
    EXPECT_TRUE(published.empty()) << "published only when asked";
  }

  // Activated: each read-back frame reaches the channel as BGRA at the texture's size, 30/1.
  // The start runs on GStreamer's call-async thread, not on a runtime worker.
  gst::testing::WorkerThreadLines lines;
  // The line recorder is created before this call so that it sees the state changes of the start
  // itself; the check further down expects none of them on a worker.
  ASSERT_TRUE(activate(keyed));
  Consumer consumer(channel);
  GstSample* sample = nullptr;
  ASSERT_TRUE(poll_until([&] {
    // The test plays the render thread here: each round drives the pending read-backs, then waits
    // at most 5 ms for a frame. Waiting for a sample without this call would leave the read-backs
    // undriven.
    gpu_interop::read_back_pending(device);
    sample = gst_app_sink_try_pull_sample(consumer.sink, 5 * GST_MSECOND);
    return sample != nullptr;
  }));
  const GstStructure* s = gst_caps_get_structure(gst_sample_get_caps(sample), 0);
  int width = 0, height = 0, num = 0, den = 0;
  gst_structure_get_int(s, "width", &width);
  gst_structure_get_int(s, "height", &height);
  gst_structure_get_fraction(s, "framerate", &num, &den);
  EXPECT_STREQ(gst_structure_get_string(s, "format"), "BGRA");
  EXPECT_EQ(width, 64);
  EXPECT_EQ(height, 32);
  EXPECT_EQ(num, 30);
  EXPECT_EQ(den, 1);
  GstMapInfo map;
  ASSERT_TRUE(gst_buffer_map(gst_sample_get_buffer(sample), &map, GST_MAP_READ));
  ASSERT_GE(map.size, 64u * 32 * 4);
  // Looks at the last pixel, row 31 and column 63: (31 * 64 + 63) * 4 = 8188, the final four bytes
  // of 8192. A wrong stride or a cut-off frame would show up here, where the first pixel could
  // still match.
  EXPECT_EQ(std::memcmp(map.data + (31 * 64 + 63) * 4, std::array<std::uint8_t, 4>{0, 0, 255, 255}.data(), 4), 0);
  gst_buffer_unmap(gst_sample_get_buffer(sample), &map);
  gst_sample_unref(sample);
  EXPECT_TRUE(poll_until([&] { return table().at(channel) == GST_STATE_PLAYING; }));
  EXPECT_EQ(lines.state_changes_on_worker(), std::vector<std::string>{});

  // A new texture of another size is followed; removal ends the stream.
  ie::send(*manager->emitter, ie::UpdateTextureStream{keyed, std::make_shared<gpu::Texture>(solid(32, 16, {255, 0, 0, 255})),
                                                      std::make_shared<gpu::Device>(device)});
  // Frames of the old size may still arrive after the update, so samples are pulled and released
  // until one is 32 wide. The width is read before the unref because the caps belong to the
  // sample.
  ASSERT_TRUE(poll_until([&] {
    gpu_interop::read_back_pending(device);
    GstSample* next = gst_app_sink_try_pull_sample(consumer.sink, 5 * GST_MSECOND);
    if (!next) return false;
    int w = 0;
    gst_structure_get_int(gst_caps_get_structure(gst_sample_get_caps(next), 0), "width", &w);
    gst_sample_unref(next);
    return w == 32;
  }));
  ie::send(*manager->emitter, ie::RemoveTextureStream{keyed});
  EXPECT_TRUE(poll_until([&] { return table().empty(); }));
  // Activating what is gone is refused.
  auto gone = activate(keyed);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().inner().message, "Failed to activate ephemeral stream, not found");
}

// The key is sent without a stream id, yet the published key must carry the one from the event,
// and the channel must be the name of that completed key.
TEST_F(TextureStreams, AStreamIsPublishedWhenAsked) {
  create(programme_key(), "stream-2", solid(16, 16, {0, 255, 0, 255}), true);
  ASSERT_TRUE(poll_until([&] {
    std::lock_guard guard(mutex);
    return !published.empty();
  }));
  // The lock inside the poll is released on each return, so taking the mutex again here does not
  // deadlock.
  std::lock_guard guard(mutex);
  ASSERT_EQ(published.size(), 1u);
  EXPECT_EQ(published[0].stream_id, "stream-2");
  EXPECT_EQ(published[0].key.stream_id, std::optional<std::string>("stream-2"));
  EXPECT_EQ(published[0].channel, published[0].key.to_channel_name());
}

}  // namespace
}  // namespace shared_lib::media_stream

// The video bridges with real pipelines and the GPU layer on surfaceless llvmpipe. The test
// thread is the render thread: it calls upload_pending and read_back_pending as the
// compositor's tick would.

#include <gst/app/gstappsink.h>
#include <gst/app/gstappsrc.h>
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <array>
#include <cmath>
#include <cstring>
#include <limits>
#include <set>
#include <thread>

#include "platform/gpu/testing.hpp"
#include "platform/log/capture.hpp"
#include "shared_lib/gpu_interop/readback.hpp"
#include "shared_lib/gpu_interop/upload.hpp"
#include "shared_lib/gst/video/bridge/gst_texture_source.hpp"
#include "shared_lib/gst/video/bridge/gst_video_texture_stream.hpp"
#include "test_support.hpp"

namespace shared_lib::gst::video::bridge {
namespace {

namespace gpu = platform::gpu;
using gst::testing::poll_until;

// Runs as a static initialiser, so the environment is registered before main starts the tests. The
// variable exists only to make that call happen; gtest takes ownership of the object, so nothing
// here deletes it.
const auto* const environment = ::testing::AddGlobalTestEnvironment(new gst::testing::MediaEnvironment);

// Runs one task of the async API to its end on this thread.
template <class T>
T run(boost::asio::awaitable<T> task) {
  // The context lives only for this call. The coroutine captures `out` and `task` by reference,
  // which holds because io.run() does not return while the spawned coroutine is still outstanding.
  boost::asio::io_context io;
  // An optional, so that T needs no default constructor; the coroutine fills it when the task
  // completes.
  std::optional<T> out;
  auto body = [&]() -> boost::asio::awaitable<void> { out.emplace(co_await std::move(task)); };
  boost::asio::co_spawn(io, body, boost::asio::detached);
  io.run();
  return std::move(*out);
}

// One texel in the memory order of a BGRA frame, blue byte first. Four single bytes leave no
// padding, so the struct can be copied to and from mapped buffers and compared member by member.
struct Bgra {
  std::uint8_t b, g, r, a;
  bool operator==(const Bgra&) const = default;
};
constexpr Bgra kRed{0, 0, 255, 255};
constexpr Bgra kBlue{255, 0, 0, 255};
constexpr Bgra kGreen{0, 255, 0, 255};
constexpr Bgra kBlack{0, 0, 0, 255};

// Expects tightly packed rows of `width` texels, with no stride. For a width of 96, texel (95, 0)
// is at byte 380 and (0, 1) at byte 384. There is no bounds check, so the caller must know the
// size of `bytes`.
Bgra texel_of(const std::uint8_t* bytes, std::uint32_t width, std::uint32_t x, std::uint32_t y) {
  Bgra value;
  std::memcpy(&value, bytes + (std::size_t(y) * width + x) * 4, 4);
  return value;
}

// What a source told its resize listener.
struct Resize {
  VideoTextureKey key;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

// Every resize the sources it listens to tell of, from any thread.
class Resizes {
 public:
  // The callback holds its own share of the record, so it stays usable even if a source calls it
  // after this object is gone. The lock is needed because a source may report from a streaming
  // thread while the test reads.
  ResizeListener listener() const {
    return [told = told_](const VideoTextureKey& key, std::uint32_t width, std::uint32_t height) {
      std::lock_guard lock(told->mutex);
      told->resizes.push_back({key, width, height});
    };
  }
  // Returns a copy taken under the lock, so a test can walk it while further resizes come in.
  std::vector<Resize> updates() const {
    std::lock_guard lock(told_->mutex);
    return told_->resizes;
  }

 private:
  struct Told {
    std::mutex mutex;
    std::vector<Resize> resizes;
  };
  // Shared with each listener handed out; listeners of several sources therefore add to one list.
  std::shared_ptr<Told> told_ = std::make_shared<Told>();
};

// Everything but size and rate is fixed, so two results compare equal exactly when those three
// values do. The tests use this to check that settings were kept or replaced.
VideoSettings settings_of(std::uint32_t width, std::uint32_t height, double rate = 30) {
  return VideoSettings{media_types::VideoCodec::Raw, width, height, rate, 8000, media_types::PixelFormat::Bgra, {}};
}

// Two calls with the same canvas name give equal keys, which the tests use to ask twice for one
// canvas.
VideoTextureKey key_of(std::string canvas) { return VideoTextureKey{{std::move(canvas), {}, {}}, "camera", 0}; }

// A channel as the media layer names one of its tracks.
std::string channel_of(const std::string& name) { return "client::video::internal::" + name; }

// A live solid-colour source whose size a capsfilter named "size" sets.
ElementRef solid_source(std::uint32_t argb, std::uint32_t width, std::uint32_t height) {
  // The colour goes into the description as a decimal number: 0xff00ff00, opaque green in ARGB
  // order, becomes 4278255360. The caps name no pixel format, so that is left to negotiation with
  // whatever is linked downstream.
  std::string description = "videotestsrc is-live=true pattern=solid-color foreground-color=" + std::to_string(argb) +
                            " ! capsfilter name=size caps=video/x-raw,width=" + std::to_string(width) +
                            ",height=" + std::to_string(height) + ",framerate=30/1";
  GError* error = nullptr;
  // TRUE makes ghost pads for unlinked pads, which gives the bin a source pad of its own to link
  // like a single element.
  GstElement* bin = gst_parse_bin_from_description(description.c_str(), TRUE, &error);
  EXPECT_EQ(error, nullptr);
  return ElementRef::share(bin);
}

// A live source of frames of one four-byte pixel in `format`, as the screen capture gives them
// (its BGRx with the padding byte 0).
struct PixelFrames {
  // The bytes as they lie in memory for the chosen format, so their meaning changes with it: xRGB
  // puts its padding byte first, BGRx last.
  std::array<std::uint8_t, 4> pixel;
  std::uint32_t width, height;
};

// Called by the appsrc when it wants data; each call supplies one frame. The buffer carries no
// timestamp, because pixel_source turns on do-timestamp.
void push_pixel_frame(GstAppSrc* src, guint, gpointer data) {
  const auto& frames = *static_cast<const PixelFrames*>(data);
  const std::size_t size = std::size_t(frames.width) * frames.height * 4;
  GstBuffer* buffer = gst_buffer_new_allocate(nullptr, size, nullptr);
  GstMapInfo map;
  gst_buffer_map(buffer, &map, GST_MAP_WRITE);
  // The size is a multiple of 4 by construction, so the last copy ends exactly at the end of the
  // buffer.
  for (std::size_t i = 0; i < size; i += 4) std::memcpy(map.data + i, frames.pixel.data(), 4);
  gst_buffer_unmap(buffer, &map);
  // Takes ownership of the buffer, hence no unref here.
  gst_app_src_push_buffer(src, buffer);
}

// `rate` 0: frames of no fixed rate, as a graph gives them.
ElementRef pixel_source(const char* format, std::array<std::uint8_t, 4> pixel, std::uint32_t width,
                        std::uint32_t height, int rate) {
  GstElement* src = gst_element_factory_make("appsrc", nullptr);
  // The rate becomes the fraction rate/1, so 0 gives 0/1, which in GStreamer caps means a variable
  // frame rate.
  GstCaps* caps = gst_caps_new_simple("video/x-raw", "format", G_TYPE_STRING, format, "width", G_TYPE_INT,
                                      static_cast<int>(width), "height", G_TYPE_INT, static_cast<int>(height),
                                      "framerate", GST_TYPE_FRACTION, rate, 1, nullptr);
  // The format has to be time, since an appsrc counts in bytes by default and the timestamps made
  // by do-timestamp would not fit its segment. The property keeps its own reference to the caps,
  // so ours is dropped next.
  g_object_set(src, "caps", caps, "is-live", TRUE, "do-timestamp", TRUE, "format", GST_FORMAT_TIME, nullptr);
  gst_caps_unref(caps);
  GstAppSrcCallbacks callbacks{};
  callbacks.need_data = &push_pixel_frame;
  // The PixelFrames object now belongs to the appsrc, which frees it through the destroy function
  // when it lets go of the callbacks. It must not live on this function's stack, as frames are
  // requested long after the return.
  gst_app_src_set_callbacks(GST_APP_SRC(src), &callbacks, new PixelFrames{pixel, width, height},
                            [](gpointer data) { delete static_cast<PixelFrames*>(data); });
  return ElementRef::share(src);
}

// Changes the size of a running solid_source by giving its capsfilter new caps, so later frames
// arrive in the new size. Sources without a filter named "size" fail the assertion, which leaves
// only this helper and not the calling test.
void resize_source(const GstTextureSource& source, std::uint32_t width, std::uint32_t height) {
  // The lookup also searches nested bins, which is needed because the filter sits inside the
  // source's own bin. It returns a new reference, released at the end.
  GstElement* filter = gst_bin_get_by_name(GST_BIN(source.pipeline()->pipeline()), "size");
  ASSERT_NE(filter, nullptr);
  GstCaps* caps = gst_caps_from_string(("video/x-raw,width=" + std::to_string(width) + ",height=" +
                                        std::to_string(height) + ",framerate=30/1").c_str());
  g_object_set(filter, "caps", caps, nullptr);
  gst_caps_unref(caps);
  gst_object_unref(filter);
}

// Collects the factory names of the pipeline's direct children. The iteration does not descend
// into nested bins, and being a set the result shows whether a factory occurs, not how often.
std::set<std::string> factories_of(const GstTextureSource& source) {
  std::set<std::string> names;
  GstIterator* it = gst_bin_iterate_elements(GST_BIN(source.pipeline()->pipeline()));
  GValue item = G_VALUE_INIT;
  while (gst_iterator_next(it, &item) == GST_ITERATOR_OK) {
    GstElementFactory* factory = gst_element_get_factory(GST_ELEMENT(g_value_get_object(&item)));
    if (factory) names.insert(GST_OBJECT_NAME(factory));
    // Drops the reference to the element that the value holds and leaves it ready for the next
    // round.
    g_value_reset(&item);
  }
  g_value_unset(&item);
  gst_iterator_free(it);
  return names;
}

class VideoBridge : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure in SetUp makes gtest skip the test body, so the tests can use device_
    // without checking it.
    auto adapter = instance_.request_adapter();
    ASSERT_TRUE(adapter.has_value()) << "no EGL/GL 4.5 adapter";
    device_ = adapter->request_device({"bridge", gpu::Feature::none, gpu::RenderThread::current});
    ASSERT_TRUE(device_.is_valid());
  }

  // Reads the whole texture back to look at its top left texel. That is enough for the
  // solid-colour frames used here, but says nothing about the rest of the texture.
  Bgra first_texel(const gpu::Texture& texture) {
    auto bytes = gpu::testing::read_texture(device_, texture);
    return texel_of(reinterpret_cast<const std::uint8_t*>(bytes.data()), texture.width(), 0, 0);
  }

  // Uploads until the texture's first texel is `colour`.
  bool uploads_to(const gpu::Texture& texture, Bgra colour) {
    // Frames arrive from another thread at their own pace, so each round uploads what is there and
    // then looks. An older frame or the initial black only costs another round; the result is
    // false if the colour never shows up before polling gives up.
    return poll_until([&] {
      gpu_interop::upload_pending(device_.queue());
      return first_texel(texture) == colour;
    });
  }

  // A consumer pipeline reading `channel`.
  struct Consumer {
    GstElement* pipeline = nullptr;
    GstAppSink* sink = nullptr;
    explicit Consumer(const std::string& channel) {
      // With sync=false the appsink hands over a sample as soon as it arrives instead of waiting
      // for its time on the clock.
      pipeline = gst_parse_launch(("intersrc producer-name=" + channel + " ! appsink name=out sync=false").c_str(),
                                  nullptr);
      // Returns a reference of its own, which the destructor gives back.
      sink = GST_APP_SINK(gst_bin_get_by_name(GST_BIN(pipeline), "out"));
      gst_element_set_state(pipeline, GST_STATE_PLAYING);
    }
    ~Consumer() {
      // The pipeline must be in Null before its last reference goes, since GStreamer does not
      // allow running elements to be disposed of.
      gst_element_set_state(pipeline, GST_STATE_NULL);
      gst_object_unref(sink);
      gst_object_unref(pipeline);
    }
  };

  // Calls read_back_pending, as each rendered frame would, until `consumer` has a sample.
  GstSample* read_back_until_sample(Consumer& consumer) {
    // Stays null if polling gives up, so callers assert on it. A sample that is returned belongs
    // to the caller, who must unref it.
    GstSample* sample = nullptr;
    poll_until([&] {
      gpu_interop::read_back_pending(device_);
      // Waits only 5 ms, so that the loop soon comes back to read_back_pending. Both run on this
      // thread, and a long wait here would hold up the very copy that the sample depends on.
      sample = gst_app_sink_try_pull_sample(consumer.sink, 5 * GST_MSECOND);
      return sample != nullptr;
    });
    return sample;
  }

  // Makes a texture whose first row is red and whose other rows are blue, so that a frame
  // delivered upside down or with shifted rows can be told from a correct one.
  gpu::Texture red_over_blue(std::uint32_t width, std::uint32_t height) {
    gpu::Texture texture = device_.create_texture({"programme", {width, height, 1}, 1, 1, gpu::TextureFormat::bgra8unorm,
                                                   gpu::TextureUsage::copy_dst | gpu::TextureUsage::copy_src |
                                                       gpu::TextureUsage::render_attachment});
    std::vector<Bgra> texels(std::size_t(width) * height, kBlue);
    // The texels are stored row by row, so the first `width` of them are exactly the top row.
    std::fill(texels.begin(), texels.begin() + width, kRed);
    // The layout states the row pitch in bytes: 96 texels give 384, with no padding between rows.
    device_.queue().write_texture({texture, 0, {}}, std::as_bytes(std::span(texels)), {0, width * 4, height},
                                  {width, height, 1});
    return texture;
  }

  // Declared before the device, so it is destroyed after it.
  gpu::Instance instance_;
  gpu::Device device_;
};

// ---- texture streams ----

TEST_F(VideoBridge, AReadBackFrameReachesTheChannelRedRowFirst) {
  auto stream = GstVideoTextureStream::create(channel_of("programme"), red_over_blue(96, 4), device_);
  ASSERT_TRUE(stream);
  auto& s = **stream;
  // This texture was made directly on the device and belongs to no source, so there are no slot
  // frames to take and the stream depends on read_back_pending.
  EXPECT_FALSE(s.takes_slot_frames());
  GstCaps* caps = gst_app_src_get_caps(GST_APP_SRC(s.app_src()));
  EXPECT_STREQ(gst_structure_get_string(gst_caps_get_structure(caps, 0), "colorimetry"), "sRGB");
  gst_caps_unref(caps);

  Consumer consumer(s.channel());
  ASSERT_TRUE(s.pipeline().set_state(GST_STATE_PLAYING));
  GstSample* sample = read_back_until_sample(consumer);
  ASSERT_NE(sample, nullptr);
  const GstStructure* structure = gst_caps_get_structure(gst_sample_get_caps(sample), 0);
  EXPECT_STREQ(gst_structure_get_string(structure, "format"), "BGRA");
  GstMapInfo map;
  ASSERT_TRUE(gst_buffer_map(gst_sample_get_buffer(sample), &map, GST_MAP_READ));
  // 1536 bytes, four rows of 384 with nothing in between. A row pitch rounded up to 256 would have
  // been 512, so padding left over from a GPU copy would show here.
  ASSERT_EQ(map.size, 96u * 4 * 4);
  // Both ends of the first row must be red and the start of the second blue, which checks the row
  // order and the row length together.
  EXPECT_EQ(texel_of(map.data, 96, 0, 0), kRed);
  EXPECT_EQ(texel_of(map.data, 96, 95, 0), kRed);
  EXPECT_EQ(texel_of(map.data, 96, 0, 1), kBlue);
  EXPECT_TRUE(GST_BUFFER_PTS_IS_VALID(gst_sample_get_buffer(sample)));
  gst_buffer_unmap(gst_sample_get_buffer(sample), &map);
  gst_sample_unref(sample);

  // No rendered frame, no push: once the copies in flight have gone out nothing more comes.
  std::atomic<int> pushed{0};
  // The probe counts buffers as they leave the appsrc, on its streaming thread, which is why the
  // counter is atomic.
  GstPad* pad = gst_element_get_static_pad(s.app_src(), "src");
  gulong probe = gst_pad_add_probe(pad, GST_PAD_PROBE_TYPE_BUFFER,
                                   [](GstPad*, GstPadProbeInfo*, gpointer data) {
                                     ++*static_cast<std::atomic<int>*>(data);
                                     // Passes the buffer on and keeps the probe installed.
                                     return GST_PAD_PROBE_OK;
                                   },
                                   &pushed, nullptr);
  while (GstSample* more = gst_app_sink_try_pull_sample(consumer.sink, 300 * GST_MSECOND)) gst_sample_unref(more);
  // The loop above ends at the first 300 ms without a sample. Nothing calls read_back_pending from
  // here on, so the count must stay the same over the next 300 ms.
  const int settled = pushed.load();
  EXPECT_EQ(gst_app_sink_try_pull_sample(consumer.sink, 300 * GST_MSECOND), nullptr);
  EXPECT_EQ(pushed.load(), settled);
  // The probe writes to the local `pushed`, so it has to go before that variable does.
  gst_pad_remove_probe(pad, probe);
  gst_object_unref(pad);
  ASSERT_TRUE(s.pipeline().set_state(GST_STATE_NULL));
}

TEST_F(VideoBridge, AnUpdatedStreamFollowsTheTextureSizeAndTheChannel) {
  auto stream = GstVideoTextureStream::create(channel_of("programme"), red_over_blue(64, 4), device_);
  ASSERT_TRUE(stream);
  auto& s = **stream;
  // Kept as a copy, because the stream itself moves to another channel further down.
  const std::string old_channel = s.channel();
  auto producer = [&] {
    gchar* name = nullptr;
    // The property getter returns a newly allocated string, which may be null when no name is set.
    g_object_get(s.inter_sink(), "producer-name", &name, nullptr);
    std::string text = name ? name : "";
    g_free(name);
    return text;
  };

  // Same channel, new size: new caps without colorimetry.
  ASSERT_TRUE(s.update_resources(red_over_blue(32, 8), device_, channel_of("programme")));
  GstCaps* caps = gst_app_src_get_caps(GST_APP_SRC(s.app_src()));
  // Borrowed from the caps and valid only until they are released, so all fields are read before
  // the unref.
  const GstStructure* structure = gst_caps_get_structure(caps, 0);
  gint width = 0, height = 0;
  gst_structure_get_int(structure, "width", &width);
  gst_structure_get_int(structure, "height", &height);
  EXPECT_EQ(width, 32);
  EXPECT_EQ(height, 8);
  EXPECT_FALSE(gst_structure_has_field(structure, "colorimetry"));
  gst_caps_unref(caps);
  EXPECT_EQ(producer(), old_channel);

  // A new channel: frames only there.
  ASSERT_TRUE(s.update_resources(red_over_blue(32, 8), device_, channel_of("programme2")));
  EXPECT_EQ(producer(), channel_of("programme2"));
  EXPECT_EQ(s.channel(), channel_of("programme2"));
  // Both consumers are listening before the stream plays, so a frame sent to the old channel would
  // have somewhere to arrive.
  Consumer old_consumer(old_channel);
  Consumer new_consumer(channel_of("programme2"));
  ASSERT_TRUE(s.pipeline().set_state(GST_STATE_PLAYING));
  GstSample* sample = read_back_until_sample(new_consumer);
  ASSERT_NE(sample, nullptr);
  gst_sample_unref(sample);
  // Checked only after the new channel has delivered a sample. By then frames are known to flow,
  // so silence here means they do not go to the old channel, not that it is too early.
  EXPECT_EQ(gst_app_sink_try_pull_sample(old_consumer.sink, 300 * GST_MSECOND), nullptr);
  ASSERT_TRUE(s.pipeline().set_state(GST_STATE_NULL));
}

TEST_F(VideoBridge, APushWithoutAClockIsLoggedAndDropped) {
  auto stream = GstVideoTextureStream::create(channel_of("clockless"), red_over_blue(16, 2), device_);
  ASSERT_TRUE(stream);
  // In place before the appsrc starts, so that the message cannot slip by unrecorded.
  platform::log::ScopedCapture capture;
  // The appsrc plays on its own, without the clock its pipeline gave it.
  ASSERT_TRUE(gst_element_set_clock((*stream)->app_src(), nullptr));
  gst_element_set_state((*stream)->app_src(), GST_STATE_PLAYING);
  auto logged = [&] {
    for (const auto& record : capture.records()) {
      if (record.message == "Failed to get clock time, not pushing buffer") return true;
    }
    return false;
  };
  // The message appears only when a frame is about to be pushed, so frames are read back until one
  // gets that far.
  EXPECT_TRUE(poll_until([&] {
    gpu_interop::read_back_pending(device_);
    return logged();
  }));
  // Only the appsrc was started, not its pipeline, so it has to be put back to Null by itself.
  gst_element_set_state((*stream)->app_src(), GST_STATE_NULL);
}

// ---- GstTextureSource ----

TEST_F(VideoBridge, ASourceTextureStartsBlackAndTakesTheFramesColour) {
  Resizes resizes;
  // The source sends 320 by 240 while the settings say 100 by 100, so a width of 320 can only have
  // come from a frame.
  auto made = GstTextureSource::create("camera", resizes.listener(), solid_source(0xff00ff00, 320, 240),
                                       settings_of(100, 100), TextureSourceBehavior::MediaDriven);
  ASSERT_TRUE(made);
  GstTextureSource& source = *made;
  ASSERT_TRUE(run(source.activate()));
  // Frames before the first texture set the settings' size, and nobody is told.
  ASSERT_TRUE(poll_until([&] { return source.video_settings().width == 320; }));
  EXPECT_EQ(source.video_settings().height, 240u);
  EXPECT_TRUE(source.is_active());

  auto texture = run(source.create_texture(key_of("main"), device_, device_.queue()));
  ASSERT_TRUE(texture);
  EXPECT_EQ(texture->width, 320u);
  EXPECT_EQ(texture->texture.width(), 320u);
  // Frames are already flowing, but nothing has called upload_pending yet, so the texture must
  // still hold its initial black.
  EXPECT_EQ(first_texel(texture->texture), kBlack);
  EXPECT_TRUE(uploads_to(texture->texture, kGreen));
  EXPECT_TRUE(resizes.updates().empty());

  // A stream on this texture takes the source's frames, with no readback.
  auto stream = GstVideoTextureStream::create(channel_of("camera"), texture->texture, device_);
  ASSERT_TRUE(stream);
  EXPECT_TRUE((*stream)->takes_slot_frames());
  Consumer consumer((*stream)->channel());
  ASSERT_TRUE((*stream)->pipeline().set_state(GST_STATE_PLAYING));
  // A plain wait without read_back_pending: the sample can arrive only if the stream is fed from
  // the source's frames.
  GstSample* sample = gst_app_sink_try_pull_sample(consumer.sink, 20 * GST_SECOND);
  ASSERT_NE(sample, nullptr);
  GstMapInfo map;
  ASSERT_TRUE(gst_buffer_map(gst_sample_get_buffer(sample), &map, GST_MAP_READ));
  // The last texel of the frame, at byte (239 * 320 + 319) * 4 = 307196 of 307200.
  EXPECT_EQ(texel_of(map.data, 320, 319, 239), kGreen);
  gst_buffer_unmap(gst_sample_get_buffer(sample), &map);
  gst_sample_unref(sample);
  ASSERT_TRUE((*stream)->pipeline().set_state(GST_STATE_NULL));
  ASSERT_TRUE(run(source.deactivate()));
  EXPECT_FALSE(source.is_active());
}

// The converter carries a padding byte over into the alpha: a screen capture's frames (BGRx,
// padding 0) would be drawn fully transparent.
TEST_F(VideoBridge, FramesOfAFormatWithAPaddingByteAreOpaqueAndRealAlphaIsKept) {
  Resizes resizes;
  struct Case {
    const char* format;
    std::array<std::uint8_t, 4> pixel;
    TextureSourceBehavior behavior;
    Bgra expected;
  };
  // Blue, green and red all differ, so a swap of any two channels would be noticed.
  constexpr Bgra kOpaque{0x60, 0xc0, 0x30, 0xff};
  // Each pixel spells the same colour in the byte order of its format. For xRGB the bytes 00 30 c0
  // 60 are padding, red, green and blue, giving blue 60, green c0, red 30. Padding must come out
  // as alpha ff, while the alpha of 40 in BGRA and ARGB must survive.
  const Case cases[] = {
      {"BGRx", {0x60, 0xc0, 0x30, 0x00}, TextureSourceBehavior::MediaDriven, kOpaque},
      {"BGRx", {0x60, 0xc0, 0x30, 0x00}, TextureSourceBehavior::GraphDriven, kOpaque},
      {"xRGB", {0x00, 0x30, 0xc0, 0x60}, TextureSourceBehavior::Static, kOpaque},
      {"RGBx", {0x30, 0xc0, 0x60, 0x00}, TextureSourceBehavior::MediaDriven, kOpaque},
      {"BGRA", {0x60, 0xc0, 0x30, 0x40}, TextureSourceBehavior::MediaDriven, {0x60, 0xc0, 0x30, 0x40}},
      {"ARGB", {0x40, 0x30, 0xc0, 0x60}, TextureSourceBehavior::GraphDriven, {0x60, 0xc0, 0x30, 0x40}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.format);
    const int rate = c.behavior == TextureSourceBehavior::GraphDriven ? 0 : 30;
    auto made = GstTextureSource::create("capture", resizes.listener(), pixel_source(c.format, c.pixel, 64, 48, rate),
                                         settings_of(64, 48), c.behavior);
    ASSERT_TRUE(made);
    GstTextureSource& source = *made;
    // Created before activation, unlike in the test above, so the very first frame already finds a
    // texture. The size of 64 by 48 comes from the settings and matches the frames.
    auto texture = run(source.create_texture(key_of("main"), device_, device_.queue()));
    ASSERT_TRUE(texture);
    ASSERT_TRUE(run(source.activate()));
    EXPECT_TRUE(uploads_to(texture->texture, c.expected)) << "first texel: " << int(first_texel(texture->texture).a);
    ASSERT_TRUE(run(source.deactivate()));
  }
}

TEST_F(VideoBridge, AResizeTellsEachCanvasOnceAndTheNextTextureHasTheNewSize) {
  Resizes resizes;
  auto made = GstTextureSource::create("camera", resizes.listener(), solid_source(0xffff0000, 320, 240),
                                       settings_of(320, 240), TextureSourceBehavior::MediaDriven);
  ASSERT_TRUE(made);
  GstTextureSource& source = *made;
  ASSERT_TRUE(run(source.activate()));
  ASSERT_TRUE(poll_until([&] { return source.slot()->generation() > 0 || source.video_settings().width == 320; }));

  auto first = run(source.create_texture(key_of("main"), device_, device_.queue()));
  auto second = run(source.create_texture(key_of("preview"), device_, device_.queue()));
  auto again = run(source.create_texture(key_of("main"), device_, device_.queue()));  // an equal key, once
  ASSERT_TRUE(first && second && again);
  // Canvases of one source share a single texture; a second canvas or a repeated key does not
  // create another.
  EXPECT_EQ(first->texture, second->texture);
  EXPECT_EQ(first->texture, again->texture);
  EXPECT_TRUE(uploads_to(first->texture, kRed));

  resize_source(source, 640, 480);
  ASSERT_TRUE(poll_until([&] { return resizes.updates().size() >= 2; }));
  auto updates = resizes.updates();
  // The poll above accepts two or more; exactly two shows that the repeated key for "main" was not
  // told twice.
  ASSERT_EQ(updates.size(), 2u);
  std::set<std::string> canvases;
  for (const auto& update : updates) {
    EXPECT_EQ(update.width, 640u);
    EXPECT_EQ(update.height, 480u);
    canvases.insert(update.key.canvas_key.canvas_id);
  }
  // The set proves that the two reports went to different canvases rather than twice to the same
  // one.
  EXPECT_EQ(canvases, (std::set<std::string>{"main", "preview"}));
  EXPECT_EQ(source.video_settings().width, 640u);
  // The slot stays empty until the compositor asks again.
  EXPECT_EQ(source.slot()->latest(), nullptr);
  // The old texture has lost its tie to the slot, so it takes no more frames once the size has
  // changed.
  EXPECT_EQ(gpu_interop::slot_for(first->texture), nullptr);

  auto resized = run(source.create_texture(key_of("main"), device_, device_.queue()));
  ASSERT_TRUE(resized);
  EXPECT_NE(resized->texture, first->texture);
  EXPECT_EQ(resized->texture.width(), 640u);
  EXPECT_EQ(resized->height, 480u);
  EXPECT_TRUE(uploads_to(resized->texture, kRed));
  // Frames of the new size have been uploaded by now, and they must not have set off a second
  // round of reports.
  EXPECT_EQ(resizes.updates().size(), 2u);
  ASSERT_TRUE(run(source.deactivate()));
}

// ---- play control ----

// The pipeline's current and pending states once it has settled (at most 10 s).
std::pair<GstState, GstState> settled_state(const GstTextureSource& source) {
  GstState current = GST_STATE_VOID_PENDING, pending = GST_STATE_VOID_PENDING;
  // Blocks while a state change is under way. If the 10 s run out, the current state is returned
  // with the target still pending, so callers compare the state themselves.
  gst_element_get_state(source.pipeline()->pipeline(), &current, &pending, 10 * GST_SECOND);
  return {current, pending};
}

void expect_refused(const Result<void>& result, std::string_view state, const std::string& pipeline) {
  // Ends this helper early, because there is no error to read from a successful result. The same
  // goes for the null check on the kind below.
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().variant(), errors::ApplicationError::Variant::Generic);
  ASSERT_NE(result.error().kind(), nullptr);
  EXPECT_EQ(result.error().kind()->tag, errors::ErrorKind::Tag::Error);
  EXPECT_EQ(result.error().inner().message, "Failed to set pipeline state to " + std::string(state));
  EXPECT_EQ(result.error().inner().id, pipeline);
}

TEST_F(VideoBridge, ThePlayingQueryReadsOnlyTheCurrentState) {
  Resizes resizes;
  auto made = GstTextureSource::create("query", resizes.listener(), solid_source(0xff0000ff, 64, 48),
                                       settings_of(64, 48), TextureSourceBehavior::MediaDriven);
  ASSERT_TRUE(made);
  GstTextureSource& source = *made;
  struct Case {
    GstState state;
    bool playing;
  };
  // Besides going down from Playing, the list climbs from Ready back to Playing, so the answer has
  // to follow the state in both directions.
  for (const Case& c : {Case{GST_STATE_PLAYING, true}, Case{GST_STATE_PAUSED, false}, Case{GST_STATE_READY, false},
                        Case{GST_STATE_PLAYING, true}, Case{GST_STATE_NULL, false}}) {
    // Only an outright failure counts. A change that completes later, or a live source that has no
    // data while Paused, is also a valid answer here.
    ASSERT_NE(gst_element_set_state(source.pipeline()->pipeline(), c.state), GST_STATE_CHANGE_FAILURE);
    ASSERT_EQ(settled_state(source).first, c.state) << gst_element_state_get_name(c.state);
    EXPECT_EQ(source.is_active(), c.playing) << gst_element_state_get_name(c.state);
  }
}

// A live source held back at its pad: the sink cannot finish its change to Playing, so the
// pipeline stays Paused with Playing pending. Play succeeds at once all the same.
TEST_F(VideoBridge, PlaySucceedsAtOnceWhileTheChangeIsStillUnderWay) {
  Resizes resizes;
  ElementRef live = ElementRef::share(gst_element_factory_make("videotestsrc", nullptr));
  g_object_set(live.get(), "is-live", TRUE, nullptr);
  auto made = GstTextureSource::create("pending", resizes.listener(), live, settings_of(64, 48),
                                       TextureSourceBehavior::MediaDriven);
  ASSERT_TRUE(made);
  GstTextureSource& source = *made;
  GstPad* pad = gst_element_get_static_pad(live.get(), "src");
  // Returning OK from a blocking probe keeps the pad blocked, so no frame passes until the probe
  // is removed.
  const gulong hold = gst_pad_add_probe(pad, GST_PAD_PROBE_TYPE_BLOCK_DOWNSTREAM,
                                        [](GstPad*, GstPadProbeInfo*, gpointer) { return GST_PAD_PROBE_OK; },
                                        nullptr, nullptr);
  ASSERT_NE(gst_element_set_state(source.pipeline()->pipeline(), GST_STATE_PAUSED), GST_STATE_CHANGE_FAILURE);
  // A live source produces nothing while Paused, so the pipeline can settle there even with the
  // pad held.
  ASSERT_EQ(settled_state(source).first, GST_STATE_PAUSED);

  // Nothing happens before the task runs.
  auto play = source.activate();
  GstState pending = GST_STATE_VOID_PENDING;
  // A timeout of 0 only looks and does not wait. Void pending means that no change is under way,
  // so calling activate() has not touched the pipeline yet.
  gst_element_get_state(source.pipeline()->pipeline(), nullptr, &pending, 0);
  EXPECT_EQ(pending, GST_STATE_VOID_PENDING);

  EXPECT_TRUE(run(std::move(play)));
  GstState current = GST_STATE_VOID_PENDING;
  gst_element_get_state(source.pipeline()->pipeline(), &current, &pending, 0);
  EXPECT_EQ(current, GST_STATE_PAUSED);
  EXPECT_EQ(pending, GST_STATE_PLAYING);
  EXPECT_FALSE(source.is_active()) << "Paused with Playing pending is not playing";

  // Lets the first frame through to the sink, which is what the change to Playing was waiting for.
  gst_pad_remove_probe(pad, hold);
  gst_object_unref(pad);
  EXPECT_EQ(settled_state(source).first, GST_STATE_PLAYING);
  EXPECT_TRUE(source.is_active());
  EXPECT_TRUE(run(source.activate())) << "playing a playing source";
  EXPECT_TRUE(run(source.deactivate()));
  EXPECT_FALSE(source.is_active());
  EXPECT_EQ(settled_state(source).first, GST_STATE_NULL);
  EXPECT_TRUE(run(source.deactivate())) << "stopping a stopped source";
}

TEST_F(VideoBridge, APipelineThatRefusesPlayingFailsPlayWithItsName) {
  Resizes resizes;
  ElementRef file = ElementRef::share(gst_element_factory_make("filesrc", nullptr));
  // A filesrc opens its file on the way to Paused, so a missing one makes the state change fail at
  // once instead of later on the bus.
  const std::string missing = (gst::testing::temp_dir() / "no-such-file.mp4").string();
  g_object_set(file.get(), "location", missing.c_str(), nullptr);
  auto made = GstTextureSource::create("missing", resizes.listener(), file, settings_of(64, 48),
                                       TextureSourceBehavior::Static);
  ASSERT_TRUE(made);
  GstTextureSource& source = *made;
  // The error's id is the pipeline's name, formed from the source name "missing" and a fixed
  // suffix.
  expect_refused(run(source.activate()), "Playing", "missing::d3d-pipeline");
  EXPECT_FALSE(source.is_active());
  // Not rolled back: stopping afterwards still works.
  EXPECT_TRUE(run(source.deactivate()));
}

// A texture request dropped before it runs gives back what it held and changes nothing.
TEST_F(VideoBridge, ADroppedTextureRequestReleasesItsKeyAndGpuHandles) {
  Resizes resizes;
  auto made = GstTextureSource::create("dropped", resizes.listener(), solid_source(0xff0000ff, 64, 48),
                                       settings_of(64, 48), TextureSourceBehavior::MediaDriven);
  ASSERT_TRUE(made);
  GstTextureSource& source = *made;
  // The count before the request is the reference point, as the fixture and the source may hold
  // handles of their own.
  const long handles = device_.core().use_count();
  {
    // The task is never awaited. Its arguments live in the suspended coroutine, and leaving the
    // block destroys that together with the device and queue handles.
    auto task = source.create_texture(key_of("main"), device_, device_.queue());
    EXPECT_GT(device_.core().use_count(), handles) << "the task holds the device and the queue";
  }
  EXPECT_EQ(device_.core().use_count(), handles);
  EXPECT_NE(source.debug_text().find("keys: 0"), std::string::npos) << source.debug_text();
  // The same key works afterwards, and now it is registered because the task runs to its end.
  auto texture = run(source.create_texture(key_of("main"), device_, device_.queue()));
  ASSERT_TRUE(texture);
  EXPECT_NE(source.debug_text().find("keys: 1"), std::string::npos) << source.debug_text();
}

TEST_F(VideoBridge, TheChainFollowsTheBehaviour) {
  Resizes resizes;
  struct Case {
    TextureSourceBehavior behavior;
    bool videorate;
    bool capsfilter;
  };
  for (const Case& c : {Case{TextureSourceBehavior::Static, true, false},
                        Case{TextureSourceBehavior::MediaDriven, true, false},
                        Case{TextureSourceBehavior::GraphDriven, false, true}}) {
    // A new element for each round, since a GStreamer element can have only one parent.
    ElementRef element = ElementRef::share(gst_element_factory_make("videotestsrc", nullptr));
    auto source = GstTextureSource::create("chain", resizes.listener(), element, settings_of(64, 48), c.behavior);
    ASSERT_TRUE(source);
    // Looks at the pipeline's direct children, so either element must have been added by the
    // source itself.
    auto names = factories_of(*source);
    EXPECT_EQ(names.count("videorate") == 1, c.videorate);
    EXPECT_EQ(names.count("capsfilter") == 1, c.capsfilter);
    EXPECT_EQ(source->pipeline()->name(), "chain::d3d-pipeline");
  }
}

TEST_F(VideoBridge, AnInvalidFramerateIsRefused) {
  Resizes resizes;
  // The last value is 2^31, one more than a 32-bit int can hold, and GStreamer's fractions are
  // made of such ints. The others are not a number, not finite, zero and negative.
  for (double rate : {std::nan(""), std::numeric_limits<double>::infinity(), 0.0, -30.0, 2147483648.0}) {
    ElementRef element = ElementRef::share(gst_element_factory_make("videotestsrc", nullptr));
    auto source = GstTextureSource::create("bad", resizes.listener(), element, settings_of(64, 48, rate),
                                           TextureSourceBehavior::Static);
    ASSERT_FALSE(source) << rate;
    EXPECT_EQ(source.error().inner().error_code, errors::ErrorCode::InvalidType);
  }
}

TEST_F(VideoBridge, NewSettingsApplyOnlyToGraphDrivenSources) {
  Resizes resizes;
  // Turns the appsink's caps into text so that they can be compared before and after. Both the
  // caps and the text are owned here and must be released.
  auto caps_text = [](GstElement* sink) {
    GstCaps* caps = gst_app_sink_get_caps(GST_APP_SINK(sink));
    gchar* text = gst_caps_to_string(caps);
    std::string result = text;
    g_free(text);
    gst_caps_unref(caps);
    return result;
  };
  for (auto behavior : {TextureSourceBehavior::Static, TextureSourceBehavior::MediaDriven,
                        TextureSourceBehavior::GraphDriven}) {
    ElementRef element = ElementRef::share(gst_element_factory_make("videotestsrc", nullptr));
    auto source = GstTextureSource::create("settings", resizes.listener(), element, settings_of(64, 48), behavior);
    ASSERT_TRUE(source);
    const std::string before = caps_text(source->app_sink());
    // Succeeds for all three behaviours: a source that does not take new settings ignores them
    // without an error.
    ASSERT_TRUE(run(source->update_video_settings(settings_of(128, 96, 25))));
    if (behavior == TextureSourceBehavior::GraphDriven) {
      EXPECT_EQ(source->video_settings(), settings_of(128, 96, 25));
      // The caps must change along with the stored settings, or frames would keep coming in the
      // old size.
      EXPECT_NE(caps_text(source->app_sink()).find("width=(int)128"), std::string::npos);
    } else {
      EXPECT_EQ(source->video_settings(), settings_of(64, 48));
      EXPECT_EQ(caps_text(source->app_sink()), before);
    }
  }
}

// ---- ExternalTextureSource ----

std::shared_ptr<gpu_interop::VideoFrame> solid_frame(std::uint32_t width, std::uint32_t height, Bgra colour) {
  GstBuffer* buffer = gst_buffer_new_allocate(nullptr, std::size_t(width) * height * 4, nullptr);
  GstMapInfo map;
  gst_buffer_map(buffer, &map, GST_MAP_WRITE);
  for (std::size_t i = 0; i < std::size_t(width) * height; ++i) std::memcpy(map.data + i * 4, &colour, 4);
  gst_buffer_unmap(buffer, &map);
  return gpu_interop::make_frame(buffer, width, height);
}

TEST_F(VideoBridge, AnExternalSourcesFramesAppearAfterUploadAndFollowTheResizeProtocol) {
  Resizes resizes;
  ExternalTextureSource source("page", resizes.listener(), settings_of(48, 32));
  // Active from the start, without activate(), as there is no pipeline whose state could be asked.
  EXPECT_TRUE(source.is_active());
  EXPECT_FALSE(source.pipeline().has_value());
  // Accepted without an error but without effect, as for the Static and MediaDriven sources above.
  ASSERT_TRUE(run(source.update_video_settings(settings_of(10, 10))));
  EXPECT_EQ(source.video_settings(), settings_of(48, 32));

  auto texture = run(source.create_texture(key_of("main"), device_, device_.queue()));
  ASSERT_TRUE(texture);
  std::atomic<bool> stop{false};
  // Publishes without pause from another thread while this one uploads, so both sides work on the
  // source at the same time.
  std::thread owner([&] {
    while (!stop) source.publish(solid_frame(48, 32, kBlue));
  });
  // The result is kept and checked after the join. Leaving the test while the thread is still
  // joinable would terminate the whole program.
  const bool blue = uploads_to(texture->texture, kBlue);
  stop = true;
  owner.join();
  EXPECT_TRUE(blue);

  std::thread resizer([&] { source.publish(solid_frame(96, 64, kGreen)); });
  resizer.join();
  // Read without polling: once the thread is joined, publish has returned, and the report must
  // have been made by then.
  auto updates = resizes.updates();
  ASSERT_EQ(updates.size(), 1u);
  EXPECT_EQ(updates[0].key, key_of("main"));
  EXPECT_EQ(updates[0].width, 96u);
  EXPECT_EQ(updates[0].height, 64u);
  auto resized = run(source.create_texture(key_of("main"), device_, device_.queue()));
  ASSERT_TRUE(resized);
  EXPECT_EQ(resized->texture.width(), 96u);
  // Published once the new texture exists and in its exact size, so this frame can be uploaded
  // without another resize.
  source.publish(solid_frame(96, 64, kGreen));
  EXPECT_TRUE(uploads_to(resized->texture, kGreen));
}

}  // namespace
}  // namespace shared_lib::gst::video::bridge

// Frame slots, uploads and readbacks on surfaceless llvmpipe; the test thread is the render thread.

#include <gst/gst.h>
#include <gst/video/video.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include "platform/gpu/gpu.hpp"
#include "platform/gpu/testing.hpp"
#include "shared_lib/gpu_interop/frame_slot.hpp"
#include "shared_lib/gpu_interop/readback.hpp"
#include "shared_lib/gpu_interop/upload.hpp"

namespace shared_lib::gpu_interop {
namespace {

namespace gpu = platform::gpu;

// Members follow the byte order of a BGRA texel in memory, so values can be copied and compared as
// four raw bytes.
struct Bgra {
  std::uint8_t b, g, r, a;
};
constexpr Bgra kRed{0, 0, 255, 255};
constexpr Bgra kBlue{255, 0, 0, 255};
constexpr Bgra kGreen{0, 255, 0, 255};

// A BGRA frame whose row y is `rows[y]`, rows `stride` bytes apart (padding 0xEE), described
// by a GstVideoMeta when the stride is not tight.
std::shared_ptr<VideoFrame> frame_of(std::uint32_t width, const std::vector<Bgra>& rows, std::uint32_t stride = 0) {
  const auto height = static_cast<std::uint32_t>(rows.size());
  if (stride == 0) stride = width * 4;
  GstBuffer* buffer = gst_buffer_new_allocate(nullptr, std::size_t(stride) * height, nullptr);
  GstMapInfo map;
  gst_buffer_map(buffer, &map, GST_MAP_WRITE);
  // Fills the padding with a value no test colour has, so padding read as texels would not pass
  // for a colour.
  std::memset(map.data, 0xEE, map.size);
  for (std::uint32_t y = 0; y < height; ++y) {
    for (std::uint32_t x = 0; x < width; ++x) std::memcpy(map.data + y * stride + x * 4, &rows[y], 4);
  }
  gst_buffer_unmap(buffer, &map);
  // Without the meta, frame_from_sample falls back on the stride from the caps, which for BGRA is
  // width * 4.
  if (stride != width * 4) {
    gsize offsets[GST_VIDEO_MAX_PLANES] = {0};
    gint strides[GST_VIDEO_MAX_PLANES] = {gint(stride)};
    gst_buffer_add_video_meta_full(buffer, GST_VIDEO_FRAME_FLAG_NONE, GST_VIDEO_FORMAT_BGRA, width, height, 1,
                                   offsets, strides);
  }
  GstCaps* caps = gst_caps_new_simple("video/x-raw", "format", G_TYPE_STRING, "BGRA", "width", G_TYPE_INT,
                                      gint(width), "height", G_TYPE_INT, gint(height), nullptr);
  GstSample* sample = gst_sample_new(buffer, caps, nullptr, nullptr);
  // The sample holds its own references to the caps and the buffer, so the local ones are dropped.
  gst_caps_unref(caps);
  gst_buffer_unref(buffer);
  auto frame = frame_from_sample(sample);
  gst_sample_unref(sample);
  return frame;
}

// Reads one texel from tightly packed rows: at width 37, x 36 and y 1 the offset is (37 + 36) * 4
// = 292.
Bgra texel(const std::vector<std::byte>& bytes, std::uint32_t width, std::uint32_t x, std::uint32_t y) {
  Bgra value;
  std::memcpy(&value, bytes.data() + (std::size_t(y) * width + x) * 4, 4);
  return value;
}

bool same(Bgra a, Bgra b) { return std::memcmp(&a, &b, 4) == 0; }

// Gives each test its own device, with helpers to create a texture that can be copied to and from
// and to fill it with one colour.
class GpuInterop : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { gst_init(nullptr, nullptr); }

  void SetUp() override {
    auto adapter = instance_.request_adapter();
    ASSERT_TRUE(adapter.has_value()) << "no EGL/GL 4.5 adapter";
    // Makes the test thread the render thread, so read_back_pending works directly in the call
    // instead of posting itself.
    device_ = adapter->request_device({"interop", gpu::Feature::none, gpu::RenderThread::current});
    ASSERT_TRUE(device_.is_valid());
  }

  gpu::Texture texture(std::uint32_t width, std::uint32_t height) {
    return device_.create_texture({"frame", {width, height, 1}, 1, 1, gpu::TextureFormat::bgra8unorm,
                                   gpu::TextureUsage::copy_dst | gpu::TextureUsage::copy_src |
                                       gpu::TextureUsage::texture_binding});
  }

  void fill(const gpu::Texture& target, Bgra colour) {
    std::vector<Bgra> texels(std::size_t(target.width()) * target.height(), colour);
    device_.queue().write_texture({target, 0, {}}, std::as_bytes(std::span(texels)), {0, target.width() * 4, 0},
                                  target.size());
  }

  gpu::Instance instance_;
  gpu::Device device_;
};

TEST(FrameSlot, KeepsTheNewestFrameAndCountsGenerations) {
  gst_init(nullptr, nullptr);
  auto slot = FrameSlot::create();
  EXPECT_EQ(slot->latest(), nullptr);
  std::vector<std::uint64_t> heard;
  auto subscription = slot->listen([&](const FramePtr& frame) { heard.push_back(frame->generation); });
  slot->publish(frame_of(2, {kRed}));
  slot->publish(frame_of(2, {kBlue}));
  ASSERT_NE(slot->latest(), nullptr);
  EXPECT_EQ(slot->latest()->generation, 2u);
  // The limit is exclusive: with the newest at generation 2, asking above 2 gives nothing and
  // above 1 gives the frame.
  EXPECT_EQ(slot->newer_than(2), nullptr);
  EXPECT_NE(slot->newer_than(1), nullptr);
  subscription.reset();
  slot->publish(frame_of(2, {kGreen}));
  EXPECT_EQ(heard, (std::vector<std::uint64_t>{1, 2}));
  slot->clear();
  EXPECT_EQ(slot->latest(), nullptr);
  // clear dropped the frame but left the count of three publishes.
  EXPECT_EQ(slot->generation(), 3u);
}

TEST(FrameSlot, RefusesABufferTooShortForItsSize) {
  gst_init(nullptr, nullptr);
  // Two tight rows of 2 texels need 8 + 8 = 16 bytes. make_frame owns the buffer in both cases, so
  // neither is released here.
  EXPECT_EQ(make_frame(gst_buffer_new_allocate(nullptr, 15, nullptr), 2, 2), nullptr);
  EXPECT_NE(make_frame(gst_buffer_new_allocate(nullptr, 16, nullptr), 2, 2), nullptr);
}

TEST_F(GpuInterop, UploadWritesTheNewestUnseenFrameWithItsStride) {
  auto slot = FrameSlot::create();
  gpu::Texture target = texture(37, 2);
  auto registration = register_upload(slot, target, device_);
  // A row is 148 bytes of texels; the rest up to the stride is padding the upload must step over.
  slot->publish(frame_of(37, {kGreen, kGreen}, 256));
  slot->publish(frame_of(37, {kRed, kBlue}, 160));  // the first is skipped
  upload_pending(device_.queue());
  auto bytes = gpu::testing::read_texture(device_, target);
  EXPECT_TRUE(same(texel(bytes, 37, 0, 0), kRed));
  EXPECT_TRUE(same(texel(bytes, 37, 36, 0), kRed));
  EXPECT_TRUE(same(texel(bytes, 37, 36, 1), kBlue));

  // A frame already uploaded is not written again.
  fill(target, kGreen);
  // The entry has already seen generation 2, so this call finds nothing newer and the green fill,
  // written straight to the texture, survives.
  upload_pending(device_.queue());
  EXPECT_TRUE(same(texel(gpu::testing::read_texture(device_, target), 37, 0, 0), kGreen));
  EXPECT_EQ(slot_for(target), slot);
}

TEST_F(GpuInterop, AFrameOfAnotherSizeIsNeverUploaded) {
  auto slot = FrameSlot::create();
  gpu::Texture target = texture(4, 2);
  fill(target, kGreen);
  auto registration = register_upload(slot, target, device_);
  slot->publish(frame_of(4, {kRed, kRed, kRed}));
  // 5x2 against a 4x2 texture: the newest frame differs in width, so the upload leaves the green
  // fill alone.
  slot->publish(frame_of(5, {kRed, kRed}));
  upload_pending(device_.queue());
  EXPECT_TRUE(same(texel(gpu::testing::read_texture(device_, target), 4, 0, 0), kGreen));
}

TEST_F(GpuInterop, ADroppedRegistrationUploadsNothing) {
  auto slot = FrameSlot::create();
  gpu::Texture target = texture(4, 1);
  fill(target, kGreen);
  {
    // The registration owns the entry and the registry only refers to it weakly, so leaving this
    // block ends it.
    auto registration = register_upload(slot, target, device_);
    EXPECT_EQ(slot_for(target), slot);
  }
  EXPECT_EQ(slot_for(target), nullptr);
  slot->publish(frame_of(4, {kRed}));
  upload_pending(device_.queue());
  EXPECT_TRUE(same(texel(gpu::testing::read_texture(device_, target), 4, 0, 0), kGreen));
}

struct Received {
  std::vector<std::vector<std::uint8_t>> frames;
};

TEST_F(GpuInterop, ReadbackHandsOutTightRowsTopFirst) {
  // 70 texels: 280-byte rows, the copy's pitch is 512; 64 texels: rows as long as the pitch.
  for (std::uint32_t w : {70u, 64u}) {
    SCOPED_TRACE(w);
    gpu::Texture target = texture(w, 2);
    std::vector<Bgra> texels(2 * w, kRed);
    std::fill(texels.begin() + w, texels.end(), kBlue);
    device_.queue().write_texture({target, 0, {}}, std::as_bytes(std::span(texels)), {0, w * 4, 2}, target.size());
    // The callbacks capture received and wanted by reference, so both are declared before the
    // registration and outlive it.
    Received received;
    bool wanted = true;
    auto registration = register_readback(target, device_,
                                           {[&] { return wanted; },
                                            [&](GstBuffer* frame) {
                                              GstMapInfo map;
                                              gst_buffer_map(frame, &map, GST_MAP_READ);
                                              // The bytes are copied out because unref hands the
                                              // buffer back to the pool for reuse.
                                              received.frames.emplace_back(map.data, map.data + map.size);
                                              gst_buffer_unmap(frame, &map);
                                              gst_buffer_unref(frame);
                                            }});
    ASSERT_TRUE(registration);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    int calls = 0;
    // The first call can only start a copy; a later one pushes it once its map is complete.
    // Nothing here waits for the GPU, hence the loop with a deadline.
    while (received.frames.empty() && std::chrono::steady_clock::now() < deadline) {
      read_back_pending(device_);
      ++calls;
    }
    ASSERT_FALSE(received.frames.empty());
    EXPECT_LE(int(received.frames.size()), calls);
    const auto& frame = received.frames.front();
    // Two tight rows: for 70 texels that is 560 bytes, not the 1024 of the padded copy.
    ASSERT_EQ(frame.size(), std::size_t(w) * 2 * 4);
    EXPECT_EQ(frame[0], 0);
    EXPECT_EQ(frame[2], 255);
    // Red byte of the last texel in row 0, at 69 * 4 + 2 = 278 for 70 texels; row 1 starts at 280.
    EXPECT_EQ(frame[(w - 1) * 4 + 2], 255);
    EXPECT_EQ(frame[w * 4], 255);  // row 1 blue: B first
    EXPECT_EQ(frame[w * 4 + 2], 0);
    EXPECT_EQ(frame[(2 * w - 1) * 4], 255);

    // Not wanted: the copies in flight still arrive, then nothing more.
    wanted = false;
    device_.poll(true);
    // At most three copies can be outstanding and each call pushes one, so four calls empty the
    // ring.
    for (int i = 0; i < 4; ++i) read_back_pending(device_);
    const std::size_t settled = received.frames.size();
    device_.poll(true);
    for (int i = 0; i < 4; ++i) read_back_pending(device_);
    EXPECT_EQ(received.frames.size(), settled);
  }
}

TEST_F(GpuInterop, ReadbackRefusesATextureWithoutCopySource) {
  gpu::Texture target = device_.create_texture({"plain", {4, 4, 1}, 1, 1, gpu::TextureFormat::bgra8unorm,
                                                gpu::TextureUsage::texture_binding});
  // A refused registration comes back empty and tests false.
  EXPECT_FALSE(register_readback(target, device_, {nullptr, [](GstBuffer* frame) { gst_buffer_unref(frame); }}));
}

TEST_F(GpuInterop, ADroppedReadbackPushesNoMore) {
  gpu::Texture target = texture(4, 4);
  fill(target, kRed);
  std::atomic<int> pushed{0};
  auto registration = register_readback(target, device_, {nullptr, [&](GstBuffer* frame) {
                                                            pushed++;
                                                            gst_buffer_unref(frame);
                                                          }});
  read_back_pending(device_);
  read_back_pending(device_);  // copies still in flight when the registration goes
  // Assigning an empty registration destroys the old one, which marks the entry dead; no push can
  // follow.
  registration = {};
  // Read after the drop, since the second call may already have pushed a frame.
  const int before = pushed.load();
  device_.poll(true);
  for (int i = 0; i < 4; ++i) read_back_pending(device_);
  EXPECT_EQ(pushed.load(), before);
}

// A streaming thread publishes while the render thread uploads: the texture ends up holding a
// whole published frame, never a mix of two.
TEST_F(GpuInterop, PublishingWhileTheRenderThreadUploads) {
  auto slot = FrameSlot::create();
  gpu::Texture target = texture(64, 64);
  auto registration = register_upload(slot, target, device_);
  std::atomic<bool> done{false};
  const Bgra colours[] = {kRed, kBlue, kGreen};
  std::thread streaming([&] {
    // Each frame is a single colour, so a texture mixing two frames would show differing rows.
    for (int i = 0; i < 300; ++i) slot->publish(frame_of(64, std::vector<Bgra>(64, colours[i % 3])));
    slot->publish(frame_of(64, std::vector<Bgra>(64, kGreen)));
    // Set after the last publish, so the loop below keeps uploading until the thread is through.
    done = true;
  });
  while (!done) upload_pending(device_.queue());
  streaming.join();
  // Picks up the last frame if the loop ended before uploading it; if not, this does nothing.
  upload_pending(device_.queue());
  auto bytes = gpu::testing::read_texture(device_, target);
  // Samples the last column of every seventh row, from 0 to 63.
  for (std::uint32_t y = 0; y < 64; y += 7) EXPECT_TRUE(same(texel(bytes, 64, 63, y), kGreen)) << y;
}

}  // namespace
}  // namespace shared_lib::gpu_interop

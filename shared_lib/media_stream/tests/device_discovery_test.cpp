/*
 * Checks how GStreamer devices are turned into audio and video records, without real hardware. A
 * small GstDevice subclass adds the "internal-name" property, and `make_device` fills an instance
 * from plain strings for class, caps and properties. Table-driven tests pass these devices to
 * `media_device_from_gst` and compare ids, APIs, loopback flags and capabilities. The remaining
 * tests cover failures, log lines and the reference count, with a log capture that is new for each
 * test.
 */
#include <gtest/gtest.h>

#include <gst/gst.h>

#include <optional>
#include <string>
#include <vector>

#include "platform/log/capture.hpp"
#include "shared_lib/media_stream/device_discovery.hpp"

// A device as a provider would report it, with PulseAudio's "internal-name" property.
typedef struct {
  // Must stay the first member: GObject casts between the parent and the derived struct rely on
  // both starting at the same address.
  GstDevice parent;
  // Owned by the instance and released in `test_device_finalize`; null when the property is not
  // given.
  gchar* internal_name;
} TestDevice;
typedef struct {
  GstDeviceClass parent_class;
} TestDeviceClass;

// Generates `test_device_get_type` and `test_device_parent_class`, and expects the init and
// class-init functions below under exactly these names.
G_DEFINE_TYPE(TestDevice, test_device, GST_TYPE_DEVICE)

static void test_device_init(TestDevice*) {}
static void test_device_finalize(GObject* object) {
  g_free(reinterpret_cast<TestDevice*>(object)->internal_name);
  // Chaining up comes last, because the parent's finalize releases what the base class holds and
  // leads to the instance being freed.
  G_OBJECT_CLASS(test_device_parent_class)->finalize(object);
}
static void test_device_set(GObject* object, guint, const GValue* value, GParamSpec*) {
  auto* self = reinterpret_cast<TestDevice*>(object);
  // Frees the former value before storing a duplicate, so the instance owns its string
  // independently of the GValue.
  g_free(self->internal_name);
  self->internal_name = g_value_dup_string(value);
}
static void test_device_get(GObject* object, guint, GValue* value, GParamSpec*) {
  // `g_value_set_string` copies the text, so the caller's value does not depend on this instance's
  // lifetime.
  g_value_set_string(value, reinterpret_cast<TestDevice*>(object)->internal_name);
}
static void test_device_class_init(TestDeviceClass* klass) {
  auto* object_class = G_OBJECT_CLASS(klass);
  object_class->finalize = test_device_finalize;
  object_class->set_property = test_device_set;
  object_class->get_property = test_device_get;
  // Property ids start at 1, as GObject reserves 0. With this one property installed, the setter
  // and getter can ignore the id. Being construct-only, it has to be passed to `g_object_new`.
  g_object_class_install_property(
      object_class, 1,
      g_param_spec_string("internal-name", "", "", nullptr,
                          static_cast<GParamFlags>(G_PARAM_READWRITE | G_PARAM_CONSTRUCT_ONLY)));
}

namespace shared_lib::media_stream::devices {
namespace {

using media_types::AudioCodec;
using media_types::AudioDeviceCap;
using media_types::DeviceApi;
using media_types::DeviceType;
using media_types::VideoCodec;
using media_types::VideoDeviceCap;

// The cases initialise this by position, so the field order is part of how they read: name, class,
// caps, properties, internal name. Trailing fields left out keep their defaults.
struct FakeDevice {
  std::string name = "Device";
  std::string klass;
  std::string caps;   // empty: none
  std::string props;  // empty: none
  std::string internal_name;  // empty: none
};

// Returns a device with one reference owned by the caller, which the tests pass on to
// `media_device_from_gst`.
GstDevice* make_device(const FakeDevice& fake) {
  GstCaps* caps = fake.caps.empty() ? nullptr : gst_caps_from_string(fake.caps.c_str());
  GstStructure* props = fake.props.empty() ? nullptr : gst_structure_from_string(fake.props.c_str(), nullptr);
  // Null caps, properties or internal name stand for a device that does not report them. The final
  // null ends the argument list and is required.
  auto* device = static_cast<GstDevice*>(g_object_new(
      test_device_get_type(), "display-name", fake.name.c_str(), "device-class", fake.klass.c_str(),
      "caps", caps, "properties", props, "internal-name",
      fake.internal_name.empty() ? nullptr : fake.internal_name.c_str(), nullptr));
  // The new object keeps its own hold on the caps and its own copy of the structure, so the local
  // ones are released here.
  if (caps) gst_caps_unref(caps);
  if (props) gst_structure_free(props);
  // A new GstObject starts with a floating reference. Sinking it makes that an ordinary owned one,
  // so the counts in the reference test begin at 1.
  return static_cast<GstDevice*>(gst_object_ref_sink(device));
}

class DeviceDiscovery : public ::testing::Test {
 protected:
  // GStreamer must be initialised before caps are parsed or devices created; once for the suite is
  // enough.
  static void SetUpTestSuite() { gst_init(nullptr, nullptr); }

  std::vector<std::string> lines() {
    std::vector<std::string> out;
    // Keeps only the discovery code's own messages, so output of other components cannot satisfy a
    // search.
    for (const auto& r : capture_.records())
      if (r.target == kLogTarget) out.push_back(r.message);
    return out;
  }
  platform::log::ScopedCapture capture_;
};

TEST_F(DeviceDiscovery, VideoRecords) {
  struct Case {
    std::string name;
    FakeDevice fake;
    DeviceType type;
    DeviceApi api;
    std::string id;
    // The path or unique id when there is one, otherwise the display name: "Screen 1" has an empty
    // id but still gets a usable value here.
    std::string dedupe_id;
    std::vector<VideoDeviceCap> caps;
  };
  // Fixes format and size but not the frame rate, which the cases append in their own form.
  const std::string cam = "video/x-raw, format=(string)YUY2, width=(int)640, height=(int)480";
  // Fractions are reduced before duplicates are dropped: 30/1, 15/1 and 60/2 leave two
  // capabilities, since 60/2 equals 30/1, and 0/5 becomes 0/1. A width range such as 1 to 1920 is
  // stored as -1, while a frame rate range keeps its maximum, 60/1. Two formats in one structure
  // give two capabilities, and the order of the caps is preserved.
  const std::vector<Case> cases = {
      {"display", {"Screen 1", "Source/Monitor", cam + ", framerate=(fraction)30/1"},
       DeviceType::DisplaySource, DeviceApi::Unknown, "", "Screen 1",
       {{VideoCodec::Raw, "YUY2", 640, 480, {30, 1}}}},
      {"camera: a framerate list gives one capability per fraction; the path is the id",
       {"Cam", "Video/Source", cam + ", framerate=(fraction){ 30/1, 15/1, 60/2 }",
        "props, device.path=(string)/dev/video0, device.api=(string)v4l2"},
       DeviceType::VideoSource, DeviceApi::Unknown, "/dev/video0", "/dev/video0",
       {{VideoCodec::Raw, "YUY2", 640, 480, {30, 1}}, {VideoCodec::Raw, "YUY2", 640, 480, {15, 1}}}},
      {"ranges: width -1, the maximum rate, two formats",
       {"Cam", "Video/Source",
        "video/x-raw, format=(string){ NV12, YUY2 }, width=(int)[ 1, 1920 ], height=(int)720, "
        "framerate=(fraction)[ 1/1, 60/1 ]"},
       DeviceType::VideoSource, DeviceApi::Unknown, "", "Cam",
       {{VideoCodec::Raw, "NV12", -1, 720, {60, 1}}, {VideoCodec::Raw, "YUY2", -1, 720, {60, 1}}}},
      {"an unknown video class, caps order kept, an unknown media type",
       {"Cam", "Video/Weird",
        "image/jpeg, width=(int)640, height=(int)480, framerate=(fraction)30/1; "
        "video/x-weird, width=(int)640, height=(int)480, framerate=(fraction)0/5; "
        "image/jpeg, width=(int)640, height=(int)480, framerate=(fraction)60/2"},
       DeviceType::Unknown, DeviceApi::Unknown, "", "Cam",
       {{VideoCodec::JpegImage, std::nullopt, 640, 480, {30, 1}},
        {VideoCodec::Unknown, std::nullopt, 640, 480, {0, 1}}}},
      {"avf falls back to its unique id",
       {"Cam", "Video/Source", cam + ", framerate=(fraction)30/1",
        "props, device.api=(string)avf, avf.unique_id=(string)0x1234"},
       DeviceType::VideoSource, DeviceApi::Avf, "0x1234", "0x1234",
       {{VideoCodec::Raw, "YUY2", 640, 480, {30, 1}}}},
  };
  for (const auto& c : cases) {
    // The call takes over the reference from `make_device`, so nothing is released here.
    auto got = media_device_from_gst(make_device(c.fake));
    ASSERT_TRUE(got) << c.name;
    const auto* video = got->video();
    ASSERT_NE(video, nullptr) << c.name;
    EXPECT_EQ(video->device_class, c.type) << c.name;
    EXPECT_EQ(video->api, c.api) << c.name;
    EXPECT_EQ(video->id, c.id) << c.name;
    EXPECT_EQ(video->dedupe_id, c.dedupe_id) << c.name;
    EXPECT_EQ(video->caps, c.caps) << c.name;
    EXPECT_TRUE(video->device) << c.name;
  }
  // Both lines stem from the "Video/Weird" case, which still produced a record: an unknown class
  // or media type is logged and is not an error.
  auto logged = lines();
  EXPECT_NE(std::find(logged.begin(), logged.end(), "Unknown class: Unknown"), logged.end());
  EXPECT_NE(std::find(logged.begin(), logged.end(), "Found unknown media type: video/x-weird"),
            logged.end());
}

// Name and caps are identical and only the device path differs, so the deduplication id must come
// from the path. Using the name would merge the two cameras into one.
TEST_F(DeviceDiscovery, TwoIdenticalCamerasStayTwo) {
  const std::string caps = "video/x-raw, width=(int)640, height=(int)480, framerate=(fraction)30/1";
  auto a = media_device_from_gst(make_device({"USB Cam", "Video/Source", caps, "p, device.path=(string)/dev/video0"}));
  auto b = media_device_from_gst(make_device({"USB Cam", "Video/Source", caps, "p, device.path=(string)/dev/video2"}));
  ASSERT_TRUE(a);
  ASSERT_TRUE(b);
  EXPECT_NE(a->video()->dedupe_id, b->video()->dedupe_id);
}

TEST_F(DeviceDiscovery, AudioRecords) {
  // Audio keeps ranges as a minimum and maximum pair, so channels from 1 to 32 are expected as {1,
  // 32}, unlike the -1 for a video width range.
  const std::string raw = "audio/x-raw, format=(string)S16LE, rate=(int)[ 1, 384000 ], channels=(int)[ 1, 32 ]";
  struct Case {
    std::string name;
    FakeDevice fake;
    DeviceApi api;
    std::string id;
    // The lower-case hex part inside braces when the id has one: "{x}.{0a1b-2c3d}" gives
    // "0a1b-2c3d". Without such a part, as in "{0A1B}" or "X", the id is used unchanged.
    std::string dedupe_id;
    // Set by the wasapi2 loopback property or by PulseAudio's "monitor" class. The sink case
    // carries the wasapi2 property too and must still be false.
    bool loopback;
    std::vector<AudioDeviceCap> caps;
  };
  const AudioDeviceCap s16{AudioCodec::Raw, {1, 32}, {1, 384000}, "S16LE"};
  // In the last case four structures give three capabilities. The first yields S16LE and U8 with
  // single values widened to {2, 2} and {48000, 48000}; the second has no format and yields
  // nothing; the third repeats the first S16LE entry. The fourth has an unknown media type, and
  // its rate and channels have the wrong types, so both become {0, 0}.
  const std::vector<Case> cases = {
      {"wasapi strid", {"Mic", "Audio/Source", raw, "p, device.api=(string)wasapi, device.strid=(string)\"{x}.{0a1b-2c3d}\""},
       DeviceApi::Wasapi, "{x}.{0a1b-2c3d}", "0a1b-2c3d", false, {s16}},
      {"directsound guid", {"Mic", "Audio/Source", raw, "p, device.api=(string)directsound, device.guid=(string)\"{0a1b-2c3d}\""},
       DeviceApi::DirectSound, "{0a1b-2c3d}", "0a1b-2c3d", false, {s16}},
      {"wasapi2 id and loopback",
       {"Mic", "Audio/Source", raw, "p, device.api=(string)wasapi2, device.id=(string)\"a}.{0a1b-2c3d}#{more\", wasapi2.device.loopback=(boolean)true"},
       DeviceApi::Wasapi2, "a}.{0a1b-2c3d}#{more", "0a1b-2c3d", true, {s16}},
      {"loopback ignored on a sink",
       {"Out", "Audio/Sink", raw, "p, device.api=(string)wasapi2, device.id=(string)X, wasapi2.device.loopback=(boolean)true"},
       DeviceApi::Wasapi2, "X", "X", false, {s16}},
      {"capitals are used whole", {"Mic", "Audio/Source", raw, "p, device.api=(string)directsound, device.guid=(string)\"{0A1B}\""},
       DeviceApi::DirectSound, "{0A1B}", "{0A1B}", false, {s16}},
      {"no properties: the display name", {"Mic", "Audio/Source", raw}, DeviceApi::Unknown, "Mic", "Mic", false, {s16}},
      {"pulse monitor: internal name, loopback",
       {"Monitor of Null", "Audio/Source", raw, "p, device.class=(string)monitor", "null.monitor"},
       DeviceApi::Unknown, "null.monitor", "null.monitor", true, {s16}},
      {"caps order kept, first duplicate wins, formats per structure",
       {"Mic", "Audio/Source",
        "audio/x-raw, format=(string){ S16LE, U8 }, rate=(int)48000, channels=(int)2; "
        "audio/x-raw, rate=(int)44100, channels=(int)1; "
        "audio/x-raw, format=(string)S16LE, rate=(int)48000, channels=(int)2; "
        "audio/x-wat, format=(string)F32LE, rate=(fraction)1/2, channels=(string)x",
        "", ""},
       DeviceApi::Unknown, "Mic", "Mic", false,
       {{AudioCodec::Raw, {2, 2}, {48000, 48000}, "S16LE"},
        {AudioCodec::Raw, {2, 2}, {48000, 48000}, "U8"},
        {AudioCodec::Unknown, {0, 0}, {0, 0}, "F32LE"}}},
  };
  for (const auto& c : cases) {
    auto got = media_device_from_gst(make_device(c.fake));
    ASSERT_TRUE(got) << c.name;
    // Null if the device was recorded as video, so it is asserted before the fields are read.
    const auto* audio = got->audio();
    ASSERT_NE(audio, nullptr) << c.name;
    EXPECT_EQ(audio->api, c.api) << c.name;
    EXPECT_EQ(audio->id, c.id) << c.name;
    EXPECT_EQ(audio->dedupe_id, c.dedupe_id) << c.name;
    EXPECT_EQ(audio->is_loopback, c.loopback) << c.name;
    EXPECT_EQ(audio->caps, c.caps) << c.name;
  }
}

TEST_F(DeviceDiscovery, Failures) {
  struct Case {
    std::string name;
    FakeDevice fake;
    std::string message;
    // The id attached to the error: the class string when the class cannot be determined, the
    // display name in the other cases.
    std::string id;
  };
  // A device that names an API but gives no id fails, whereas one without properties falls back to
  // its display name in `AudioRecords`. A structure without formats is skipped there because
  // others remain; here it is the only one, so no capability is left and the call fails.
  const std::vector<Case> cases = {
      {"no known class word", {"Thing", "Generic/Box", ""}, "Failed to get device class", "Generic/Box"},
      {"audio without an id", {"Mic", "Audio/Source", "audio/x-raw, format=(string)S16LE", "p, device.api=(string)alsa"},
       "Failed to get device id", "Mic"},
      {"audio without caps", {"Mic", "Audio/Source", ""}, "Failed to get audio caps", "Mic"},
      {"audio caps without formats", {"Mic", "Audio/Source", "audio/x-raw, rate=(int)48000"},
       "Failed to get audio caps", "Mic"},
  };
  for (const auto& c : cases) {
    auto got = media_device_from_gst(make_device(c.fake));
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(got.error().variant(), errors::ApplicationError::Variant::Device) << c.name;
    EXPECT_EQ(got.error().inner().message, c.message) << c.name;
    EXPECT_EQ(got.error().inner().id, std::optional<std::string>(c.id)) << c.name;
  }
}

TEST_F(DeviceDiscovery, UnknownAudioClassAndApis) {
  // The word "Audio" is enough to make an audio record; the unrecognised second half only leaves
  // the class as `Unknown` and logs a line naming the device.
  auto got = media_device_from_gst(make_device({"Mic", "Audio/Strange", "audio/x-raw, format=(string)S16LE"}));
  ASSERT_TRUE(got);
  EXPECT_EQ(got->audio()->device_class, DeviceType::Unknown);
  // Both names map to `Unknown`. They differ in the log: "pulse" must be reported, while "v4l2"
  // must not appear at warning level or above.
  EXPECT_EQ(device_api("pulse"), DeviceApi::Unknown);
  EXPECT_EQ(device_api("v4l2"), DeviceApi::Unknown);
  auto logged = lines();
  EXPECT_NE(std::find(logged.begin(), logged.end(), "Device: Mic found unknown class: Unknown"), logged.end());
  EXPECT_NE(std::find(logged.begin(), logged.end(), "Unknown Device API: pulse"), logged.end());
  // Linux's own APIs are expected: no error line.
  for (const auto& r : capture_.records())
    if (r.level >= spdlog::level::warn) {
      EXPECT_NE(r.message, "Unknown Device API: v4l2");
    }
}

// Missing caps are tolerated for video and leave an empty list, while an audio device without them
// is an error in `Failures`.
TEST_F(DeviceDiscovery, NoVideoCapsWarns) {
  auto got = media_device_from_gst(make_device({"Cam", "Video/Source", ""}));
  ASSERT_TRUE(got);
  EXPECT_TRUE(got->video()->caps.empty());
  auto logged = lines();
  EXPECT_NE(std::find(logged.begin(), logged.end(), "No caps"), logged.end());
}

TEST_F(DeviceDiscovery, TheRecordHoldsOneReference) {
  GstDevice* device = make_device({"Cam", "Video/Source", ""});
  // A second reference held by the test keeps the device alive after the records are gone, so its
  // count can still be read.
  gst_object_ref(device);
  {
    auto got = media_device_from_gst(device);
    ASSERT_TRUE(got);
    // Still 2, one from the test and one from the record: the call took over the first reference
    // without adding its own. Copying the record adds one, giving 3.
    EXPECT_EQ(GST_OBJECT_REFCOUNT_VALUE(device), 2);
    auto copy = *got;
    EXPECT_EQ(GST_OBJECT_REFCOUNT_VALUE(device), 3);
  }
  // Leaving the block destroyed both records and released a reference for each, so 3 falls to 1,
  // the test's own, which is dropped next.
  EXPECT_EQ(GST_OBJECT_REFCOUNT_VALUE(device), 1);
  gst_object_unref(device);
}

}  // namespace
}  // namespace shared_lib::media_stream::devices

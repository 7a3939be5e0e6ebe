/*
 * Exercises the default audio endpoint lookup and the device records against a private PulseAudio
 * server with one null sink. The lookup is tested for both flows, for a bad flow and with no
 * server to reach. The last test lists devices through a GStreamer monitor and checks the sink and
 * its monitor source. Tests that need the server first poll until a lookup succeeds, because a
 * started server may not answer yet.
 */
#include <gtest/gtest.h>

#include <stdlib.h>

#include <filesystem>

#include <gst/gst.h>

#include <algorithm>
#include <vector>

#include "pulse_server.hpp"
#include "shared_lib/media_stream/default_endpoint.hpp"
#include "shared_lib/media_stream/device_discovery.hpp"

namespace shared_lib::media_stream::devices {
namespace {

TEST(DefaultAudioEndpoint, BothFlowsOfARunningServer) {
  testing::PulseServer server;
  ASSERT_TRUE(server.started());
  ASSERT_TRUE(server.wait_until([] { return static_cast<bool>(default_audio_endpoint(0)); }))
      << "the server never answered";

  struct Case {
    int flow;
    AudioEndpoint endpoint;
  };
  // Flow 0 is the playback side and gives the sink itself; flow 1 is the capture side and gives
  // that sink's monitor.
  const Case cases[] = {
      {0, {"testsink", "Test_Sink"}},
      {1, {"testsink.monitor", "Monitor of Test_Sink"}},
  };
  for (const auto& c : cases) {
    auto got = default_audio_endpoint(c.flow);
    ASSERT_TRUE(got) << c.flow;
    EXPECT_EQ(*got, c.endpoint) << c.flow;
  }
  // Only 0 and 1 are flows, so 2 must fail even though the server is running.
  auto bad_flow = default_audio_endpoint(2);
  ASSERT_FALSE(bad_flow);
  EXPECT_EQ(bad_flow.error().inner().message, "Failed to get default audio endpoint");
}

TEST(DefaultAudioEndpoint, NoServerIsAnAudioError) {
  const auto missing = std::filesystem::temp_directory_path() / "quorvinta-no-pulse-here";
  // Points the client at a socket path that is not expected to exist, so the connection fails. The
  // variable is process-wide, and the last argument replaces a value already set.
  setenv("PULSE_SERVER", ("unix:" + missing.string()).c_str(), 1);
  auto got = default_audio_endpoint(0);
  // Cleared before the assertions: a failed ASSERT leaves the test at once and would otherwise
  // leave the variable set for later tests.
  unsetenv("PULSE_SERVER");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().variant(), errors::ApplicationError::Variant::Audio);
  EXPECT_EQ(got.error().inner().message, "Failed to create MMDeviceEnumerator");
}

// The records of the audio devices a monitor lists, made by `media_device_from_gst`. Audio
// only: the video providers (Vulkan among them) leak what they log on a machine without a GPU.
std::vector<media_types::MediaDevice> monitored_devices() {
  std::vector<media_types::MediaDevice> out;
  GstDeviceMonitor* monitor = gst_device_monitor_new();
  gst_device_monitor_add_filter(monitor, "Audio", nullptr);
  // A monitor that did not start needs no stop, only its reference released. The empty list makes
  // a polling caller try again.
  if (!gst_device_monitor_start(monitor)) {
    gst_object_unref(monitor);
    return out;
  }
  GList* devices = gst_device_monitor_get_devices(monitor);
  for (GList* l = devices; l; l = l->next) {
    // The list's reference goes to the record.
    auto record = media_device_from_gst(GST_DEVICE(l->data));
    // Devices that cannot be turned into a record are skipped and do not fail the listing.
    if (record) out.push_back(std::move(*record));
  }
  // Frees only the list cells. The device references were handed over in the loop, so releasing
  // them here too would drop them twice.
  g_list_free(devices);
  gst_device_monitor_stop(monitor);
  gst_object_unref(monitor);
  return out;
}

// The result points into `devices` and is valid only until that vector is changed or destroyed;
// null means no audio device has this id.
const media_types::AudioDevice* find(const std::vector<media_types::MediaDevice>& devices,
                                     std::string_view id) {
  for (const auto& d : devices)
    if (d.audio() && d.audio()->id == id) return d.audio();
  return nullptr;
}

TEST(PulseDevices, TheSinkAndItsMonitorWithIdsLoopbackAndCaps) {
  gst_init(nullptr, nullptr);
  testing::PulseServer server;
  ASSERT_TRUE(server.started());
  // The provider's probe leaks its connection when the server is not up yet: wait for it first.
  ASSERT_TRUE(server.wait_until([] { return static_cast<bool>(default_audio_endpoint(0)); }))
      << "the server never answered";
  std::vector<media_types::MediaDevice> devices;
  ASSERT_TRUE(server.wait_until([&] {
    // Each poll replaces the whole vector, so the pointers used below are taken only after the
    // wait has ended.
    devices = monitored_devices();
    return find(devices, "testsink") && find(devices, "testsink.monitor");
  })) << "the monitor never listed the null sink and its monitor";

  const auto* sink = find(devices, "testsink");
  EXPECT_EQ(sink->device_class, media_types::DeviceType::AudioSink);
  EXPECT_EQ(sink->name, "Test_Sink");
  EXPECT_EQ(sink->dedupe_id, "testsink");
  EXPECT_FALSE(sink->is_loopback);
  EXPECT_TRUE(sink->device);

  const auto* monitor = find(devices, "testsink.monitor");
  EXPECT_EQ(monitor->device_class, media_types::DeviceType::AudioSource);
  EXPECT_TRUE(monitor->is_loopback) << "a monitor source captures what the sink plays";

  for (const auto* device : {sink, monitor}) {
    // Guards the `front()` call that follows, which is undefined on an empty list.
    ASSERT_FALSE(device->caps.empty());
    // The server's own format comes first, so a picker without constraints takes it.
    EXPECT_EQ(device->caps.front().format, "S16LE") << device->id;
    std::vector<std::string> formats;
    for (const auto& cap : device->caps) {
      EXPECT_EQ(cap.mimetype, media_types::AudioCodec::Raw) << device->id;
      // Compares against the formats seen so far, so the count is 0 unless an earlier capability
      // had the same one.
      EXPECT_EQ(std::count(formats.begin(), formats.end(), cap.format), 0)
          << device->id << ": one capability per format";
      formats.push_back(cap.format);
    }
  }
}

}  // namespace
}  // namespace shared_lib::media_stream::devices

/*
 * Starts the media framework once in a temporary directory and checks what it leaves behind: the
 * registry path, the encoder set, the clock, the base time and the log lines. The tests share one
 * process-wide GStreamer registry, so their order matters. The first must run before anything else
 * initializes GStreamer, because the registry path is read at that moment, and before the second
 * adds a plug-in that the probe would count. The last checks duration text alone.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "platform/log/capture.hpp"
#include "shared_lib/gst/init.hpp"
#include "test_support.hpp"

namespace shared_lib::gst {
namespace {

const auto* const environment =
    ::testing::AddGlobalTestEnvironment(new testing::TempDirEnvironment);

TEST(InitMediaFramework, StartsOncePointsTheRegistryAndFillsTheCells) {
  platform::log::ScopedFilter log_filter("debug");
  platform::log::ScopedCapture capture;
  auto dir = testing::temp_dir() / "cache";
  ASSERT_TRUE(init_media_framework(dir.string()).has_value());

  EXPECT_EQ(std::string(g_getenv("GST_REGISTRY")), (dir / "registry.bin").string());
  EXPECT_TRUE(std::filesystem::exists(dir / "registry.bin"));
  // No hardware encoder has registered a feature here (nvcodec and qsv may be installed).
  auto encoders = system_encoders();
  ASSERT_TRUE(encoders);
  EXPECT_EQ(encoders->encoders, std::set<EncoderKind>{EncoderKind::Software});
  ClockRef clock = system_clock();
  // Obtaining the clock returns a new reference to GStreamer's one system clock, so comparing
  // pointers is enough, and the unref gives back only this reference.
  GstClock* system = gst_system_clock_obtain();
  EXPECT_EQ(clock.get(), system);
  gst_object_unref(system);
  EXPECT_EQ(base_time(), std::optional<GstClockTime>(0));
  // Our own elements are there.
  GstElementFactory* factory = gst_element_factory_find("intersink");
  ASSERT_NE(factory, nullptr);
  gst_object_unref(factory);

  int encoder_lines = 0, init_lines = 0;
  for (const auto& record : capture.records()) {
    if (record.target != "shared_lib::gst") continue;
    if (record.message == "System encoders: {Software}") ++encoder_lines;
    if (record.message.rfind("gst GStreamer 1.", 0) == 0 &&
        record.message.find(" initialized in ") != std::string::npos) {
      ++init_lines;
    }
  }
  EXPECT_EQ(encoder_lines, 1);
  EXPECT_EQ(init_lines, 1);

  // A second call changes nothing and logs nothing.
  capture.clear();
  // This directory does not exist, so success together with the unchanged variable shows that the
  // path is ignored once started.
  ASSERT_TRUE(init_media_framework("/nonexistent/elsewhere").has_value());
  EXPECT_EQ(std::string(g_getenv("GST_REGISTRY")), (dir / "registry.bin").string());
  EXPECT_TRUE(capture.records().empty());
}

// Only the registry entry matters to the probe, so a plain bin type stands behind the feature.
gboolean register_one_feature(GstPlugin* plugin) {
  return gst_element_register(plugin, "qvfakeamfh264enc", GST_RANK_NONE, GST_TYPE_BIN);
}

TEST(InitMediaFramework, ProbeCountsOnlyPluginsWithFeatures) {
  ASSERT_TRUE(gst_init_check(nullptr, nullptr, nullptr));
  // Installed plug-ins without features ("nvcodec", "qsv" on this machine) stay out.
  EXPECT_EQ(probe_encoders(gst_registry_get()).encoders, std::set<EncoderKind>{EncoderKind::Software});
  ASSERT_TRUE(gst_plugin_register_static(GST_VERSION_MAJOR, GST_VERSION_MINOR, "amfcodec",
                                         "test stand-in", register_one_feature, "1.0",
                                         "Proprietary", "test", "test", "test"));
  EXPECT_EQ(probe_encoders(gst_registry_get()).encoders,
            (std::set<EncoderKind>{EncoderKind::AMD, EncoderKind::Software}));
}

TEST(InitMediaFramework, DurationsReadLikeTheirUnits) {
  using namespace std::chrono;
  // The largest unit that gives at least 1 is chosen and trailing zeros go: 1500 ms reads 1.5s,
  // 16,666,667 ns reads 16.666667ms.
  EXPECT_EQ(format_duration(nanoseconds(80)), "80ns");
  EXPECT_EQ(format_duration(microseconds(12)), "12µs");
  EXPECT_EQ(format_duration(nanoseconds(16'666'667)), "16.666667ms");
  EXPECT_EQ(format_duration(milliseconds(1500)), "1.5s");
  EXPECT_EQ(format_duration(seconds(2)), "2s");
}

}  // namespace
}  // namespace shared_lib::gst

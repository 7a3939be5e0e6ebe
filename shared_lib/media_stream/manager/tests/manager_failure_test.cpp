// The start-up in a process whose media framework lacks our own inter elements: the echo
// reference cannot be built.
#include <gst/gst.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

#include "platform/log/capture.hpp"
#include "platform/runtime/runtime.hpp"
#include "shared_lib/media_stream/manager.hpp"

namespace shared_lib::media_stream {
namespace {

using errors::ErrorCode;

TEST(ManagerStartUp, AMissingBridgeElementReleasesEverythingAndReturnsItsError) {
  // A registry of the test's own, as the other media tests keep.
  std::string pattern = (std::filesystem::temp_directory_path() / "qv-manager-XXXXXX").string();
  // g_mkdtemp replaces the X characters inside pattern's own buffer, so the string has to be
  // writable and is not a literal.
  const std::filesystem::path registry_dir(g_mkdtemp(pattern.data()));
  // GStreamer reads this variable while it initialises, so it has to be set before gst_init_check
  // to have any effect on where the registry is kept.
  setenv("GST_REGISTRY", (registry_dir / "registry.bin").c_str(), 1);
  ASSERT_TRUE(gst_init_check(nullptr, nullptr, nullptr));
  // The test rests on this precondition: with the element present, start-up would get past the
  // step that has to fail.
  ASSERT_EQ(gst_element_factory_find("intersrc"), nullptr) << "registered elsewhere";

  platform::runtime::Runtime runtime{{.workers = 2, .blocking_threads = 1, .name = "failing"}};
  runtime.start();
  platform::log::ScopedFilter filter("debug");
  platform::log::ScopedCapture capture;
  auto app = std::make_shared<studio::InProcessEventSink>();
  auto made = runtime.block_on(
      MediaStreamManager::create(app, utils::ClientKeys{"client", "session", "private", "salt"}));
  // Stopped before the checks, so the records and the reference count are read with the runtime no
  // longer running.
  runtime.stop();

  ASSERT_FALSE(made);
  // The bridge's own error, unchanged.
  EXPECT_EQ(made.error().inner().error_code, ErrorCode::NotFound);
  EXPECT_EQ(made.error().inner().message, "Failed to create element intersrc");
  int released = 0, loop_lines = 0, errors = 0;
  for (const auto& r : capture.records()) {
    // Each comparison adds 0 or 1, so the sum counts matching records: 0 would mean the monitor
    // was never released, 2 that it was released twice.
    released += r.message == "Device monitor stopped and released";
    loop_lines += r.message.find("application loop") != std::string::npos ||
                  r.message.find("tickable") != std::string::npos;
    errors += r.level >= spdlog::level::err;
  }
  EXPECT_EQ(released, 1);
  EXPECT_EQ(loop_lines, 0) << "a loop was made or a tickable registered";
  EXPECT_EQ(errors, 0) << "the bridge's error is handed to the caller, which writes it";
  // The one remaining reference is the test's own app pointer.
  EXPECT_EQ(app.use_count(), 1) << "the application handle is still held";
  std::filesystem::remove_all(registry_dir);
}

}  // namespace
}  // namespace shared_lib::media_stream

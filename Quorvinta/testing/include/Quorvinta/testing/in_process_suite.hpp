// The suite of tests that run the program in their own process (see in_process.hpp): what the
// process needs before any thread starts, set up once per suite. The media framework's registry
// goes under the test target's home, beside the other in-process runs'; the desktop stack uses
// X11 and no accessibility bridge.
#pragma once

#include "shared_lib/gst/init.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

namespace Quorvinta::testing {

class InProcessSuite : public ::testing::Test {
 protected:
  // From the fixture's SetUpTestSuite, with the test target's home directory.
  static void prepare_process(const std::filesystem::path& test_home) {
    setenv("XDG_CACHE_HOME", (test_home / "cache").c_str(), 1);
    setenv("GDK_BACKEND", "x11", 1);
    setenv("NO_AT_BRIDGE", "1", 1);
    media_dir_ = std::make_unique<std::string>(shared_lib::gst::prepare_registry_environment());
  }
  static void TearDownTestSuite() { media_dir_.reset(); }

  // The registry directory, for InProcessOptions::media_dir.
  static const std::string& media_dir() { return *media_dir_; }

 private:
  static inline std::unique_ptr<std::string> media_dir_;
};

}  // namespace Quorvinta::testing

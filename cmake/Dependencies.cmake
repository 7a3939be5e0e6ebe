# Every library comes from a Debian 12 package (scripts/install-deps).
find_package(Threads REQUIRED)
find_package(Boost 1.81 REQUIRED)
find_package(fmt REQUIRED)
find_package(spdlog REQUIRED)
find_package(GTest REQUIRED)
find_package(PkgConfig REQUIRED)
if(QUORVINTA_BENCH)
  find_package(benchmark REQUIRED)
endif()
# GStreamer and the libraries of its plugins base, for platform/gst and shared_lib/gst; the
# harness library only for tests that drive one element.
pkg_check_modules(GST REQUIRED IMPORTED_TARGET
  gstreamer-1.0 gstreamer-base-1.0 gstreamer-app-1.0 gstreamer-pbutils-1.0
  gstreamer-video-1.0 gstreamer-audio-1.0)
pkg_check_modules(GST_CHECK REQUIRED IMPORTED_TARGET gstreamer-check-1.0)

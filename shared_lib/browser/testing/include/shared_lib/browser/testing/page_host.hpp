// The page host as the tests and benchmarks of pages run it: a runtime directory of their own
// for its sockets, a thread that plays the program's main thread, the engine started with
// quorvinta-helper (and the pump, when the caller has none of its own), a server of the pages
// they show it on 127.0.0.1, and the pixels of the frames that come back.
//
// Thread-safety: each object belongs to the thread that made it, except where said.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "platform/gpu/gpu.hpp"
#include "platform/runtime/runtime.hpp"
#include "shared_lib/browser/engine.hpp"
#include "shared_lib/browser/process_manager.hpp"
#include "shared_lib/gpu_interop/frame_slot.hpp"
#include "shared_lib/gst/video/bridge/gst_texture_source.hpp"
#include "shared_lib/media_types/texture_key.hpp"

namespace shared_lib::browser::testing {

// Makes `dir` (the owner's alone) and points XDG_RUNTIME_DIR at it: the page host keeps its
// channels and plugin links there, and a private one leaves the desktop's untouched.
void use_runtime_dir(const std::filesystem::path& dir);

// The program's main thread: a thread of its own running the closures handed to it in turn.
class MainThread {
 public:
  MainThread();
  ~MainThread();
  MainThread(const MainThread&) = delete;
  MainThread& operator=(const MainThread&) = delete;
  // What the engine's start hands its main-thread work to (any thread).
  engine::MainThreadRunner runner();

 private:
  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard_;
  std::thread thread_;
};

// An HTTP answer: "HTTP/1.1 <status>", text/html, the body's length, "Connection: close", then
// `headers` (each line ending in "\r\n") and the body.
std::string http_answer(const std::string& status, const std::string& body, const std::string& headers = "");

// Serves pages on 127.0.0.1 from a thread of its own: `answer` gives the whole answer (see
// http_answer) to a GET of each path, on that thread.
class PageServer {
 public:
  using Answer = std::function<std::string(const std::string& path)>;
  explicit PageServer(Answer answer);
  ~PageServer();
  PageServer(const PageServer&) = delete;
  PageServer& operator=(const PageServer&) = delete;
  // "http://127.0.0.1:<port><path>"
  std::string url(const std::string& path) const;

 private:
  void accept();

  Answer answer_;
  boost::asio::io_context io_;
  boost::asio::ip::tcp::acceptor acceptor_;
  std::thread thread_;
};

struct PageHostOptions {
  std::string helper_path{};            // the quorvinta-helper to start
  std::filesystem::path cache_dir{};    // the engine's cache and data
  std::string assets_dir{};             // where file: pages may come from (empty: the installed ones)
  bool pump = true;                     // false: the caller's own loop pumps the engine
  platform::runtime::Runtime::Options runtime{};  // the runtime the engine starts on
};

// The runtime, the main thread and the started engine, with the pump unless asked otherwise;
// the engine is forgotten, the pump stopped and the runtime stopped as the object goes. One
// at a time per process (the engine is the process's).
class RunningPageHost {
 public:
  explicit RunningPageHost(PageHostOptions options);
  ~RunningPageHost();
  RunningPageHost(const RunningPageHost&) = delete;
  RunningPageHost& operator=(const RunningPageHost&) = delete;

  // Empty once the engine (and the pump asked for) started; else why not.
  const std::string& failure() const { return failure_; }
  bool started() const { return failure_.empty(); }
  platform::runtime::Runtime& runtime() { return runtime_; }

  template <class T>
  T run(boost::asio::awaitable<T> task) {
    return runtime_.block_on(std::move(task));
  }

 private:
  platform::runtime::Runtime runtime_;
  MainThread main_;
  std::shared_ptr<media_stream::process_manager::ProcessManagerLoop> pump_;
  std::string failure_;
};

// ---- what comes back ----

// A device whose render thread is the calling thread (which then polls it); invalid when there
// is no EGL/GL 4.5 adapter.
platform::gpu::Device device_on_this_thread(platform::gpu::Instance& instance);

// The latest frame of a page's source. When there is none yet, asks for the source's texture
// on `device` under `key`, as the compositor does when it first draws the source (the page
// host sends frames only then), and gives none.
gpu_interop::FramePtr latest_frame(gst::video::bridge::ExternalTextureSource& source,
                                   const media_types::VideoTextureKey& key,
                                   const platform::gpu::Device& device, platform::runtime::Runtime& runtime);

struct Bgra {
  int b, g, r;
};
// Within `tolerance` in each channel.
bool near(const Bgra& a, const Bgra& b, int tolerance);
// The pixel at (x, y) of a BGRA frame; none outside the frame or its buffer.
std::optional<Bgra> pixel(const gpu_interop::FramePtr& frame, std::uint32_t x, std::uint32_t y);
std::optional<Bgra> centre(const gpu_interop::FramePtr& frame);

}  // namespace shared_lib::browser::testing

// One web-page source: its page in the page host, its picture in an ExternalTextureSource and,
// with sound, its audio in an AppSrcAudioSource.
//
// The page's frames come through the receiving pipeline "browser::<id>::video"
// (`shmsrc ! gdpdepay ! appsink`), its sound through "browser::<id>::audio" (`shmsrc ! appsink`);
// both are exposed for the media stream manager's monitor. When the page host is lost each
// posts one error; when the page opens again they restart, and the texture source and the
// audio bridge stay the same.
//
// Thread-safety: every operation may be called from any thread. Settings sit behind a
// reader-writer lock; the page number behind a mutex. Page events arrive on the host's strand
// and only post the pipelines' restart to GStreamer's call-async thread; the controller's
// release is posted there too, and none of its operations waits for a state change.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>

#include "shared_lib/browser/helper_host.hpp"
#include "shared_lib/errors/events.hpp"
#include "shared_lib/errors/result.hpp"
#include "shared_lib/gst/audio/bridge.hpp"
#include "shared_lib/gst/pipeline/gst_pipeline.hpp"
#include "shared_lib/gst/video/bridge/gst_texture_source.hpp"
#include "shared_lib/media_stream/events/internal_events.hpp"

namespace shared_lib::browser {

inline constexpr std::string_view kControllerLogTarget = "shared_lib::browser::browser_controller";

struct BrowserSettings {
  std::string url;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t framerate = 0;
  bool enable_audio = false;
  bool operator==(const BrowserSettings&) const = default;
};
// `BrowserSettings { url: "…", width: …, height: …, framerate: …, enable_audio: … }`, the URL
// redacted.
std::string debug_text(const BrowserSettings& settings);

// Where a page may connect: anywhere (the local client's own pages, the host's choice), or to
// public addresses only (pages of other clients' sources), checked on the address connected.
enum class PageReach { Any, PublicOnly };

class BrowserController {
 public:
  using Emitter = media_stream::events::internal_events::MediaStreamEmitter;

  // Builds the controller on the engine's UI thread within `made_within` and waits until its
  // page renders (10 s). "CEF is not initialized" before the engine started; "Failed to post
  // CEF task" when the engine takes no task; the cause when the controller cannot be made or
  // its page not opened ("URL not allowed", "Too many browser pages", …) or the page host
  // refuses the page; a time-out when the UI thread has not run the task within `made_within`
  // (the task then makes nothing when it runs), the closed-channel error when the engine drops
  // it unrun; "Failed to receive BrowserController" when the page host does not answer in time.
  // A page that reaches public addresses only renders in a page host of its own within
  // `client`'s share (engine::public_page_host): while that host waits for room the controller
  // is made at once, its picture empty until room frees and the page opens.
  static boost::asio::awaitable<Result<std::shared_ptr<BrowserController>>> create(
      std::string id, BrowserSettings settings, std::shared_ptr<const Emitter> emitter,
      PageReach reach = PageReach::Any, std::string client = {}, errors::events::EngineDeadline made_within = {});
  ~BrowserController();
  BrowserController(const BrowserController&) = delete;
  BrowserController& operator=(const BrowserController&) = delete;

  const std::string& id() const { return id_; }
  BrowserSettings settings() const;
  // A changed enable_audio relaunches the page (sound sent only when true); otherwise a new URL
  // loads and a new size resizes; the frame rate alone changes nothing.
  void update_settings(BrowserSettings settings);
  // Runs the script in the page; dropped while no page is open.
  void execute_javascript(std::string script);
  // Closes the page; the controller has none afterwards.
  void close_browser();

  gst::video::bridge::ExternalTextureSource& texture_source() { return *texture_; }
  // Present when created with enable_audio; never changes.
  const std::optional<gst::audio::bridge::AppSrcAudioSource>& audio_source() const { return audio_; }
  const gst::pipeline::GstreamerPipeline& video_pipeline() const { return video_pipeline_; }
  const std::optional<gst::pipeline::GstreamerPipeline>& audio_pipeline() const { return audio_pipeline_; }
  // The page number in the host while one is open.
  std::optional<std::uint32_t> page() const;
  // The page host the page renders in: for a page that reaches public addresses only, a host of
  // its own.
  const HelperHost& host() const { return *host_; }

  struct Listener;

 private:
  BrowserController(std::string id, BrowserSettings settings, std::shared_ptr<HelperHost> host,
                    std::shared_ptr<gst::video::bridge::ExternalTextureSource> texture,
                    std::optional<gst::audio::bridge::AppSrcAudioSource> audio,
                    gst::pipeline::GstreamerPipeline video_pipeline,
                    std::optional<gst::pipeline::GstreamerPipeline> audio_pipeline);
  static Result<std::shared_ptr<BrowserController>> make(std::string id, BrowserSettings settings,
                                                         std::shared_ptr<const Emitter> emitter, PageReach reach,
                                                         const std::string& client);
  Result<void> launch();

  std::string id_;
  std::shared_ptr<HelperHost> host_;
  mutable std::shared_mutex settings_mutex_;
  BrowserSettings settings_;
  std::shared_ptr<gst::video::bridge::ExternalTextureSource> texture_;
  std::optional<gst::audio::bridge::AppSrcAudioSource> audio_;
  gst::pipeline::GstreamerPipeline video_pipeline_;
  std::optional<gst::pipeline::GstreamerPipeline> audio_pipeline_;
  std::shared_ptr<Listener> listener_;
};

}  // namespace shared_lib::browser

// The main program's side of the page host `quorvinta-helper`: starts it with a scrubbed
// environment and its end of a socket pair as fd 3, greets it, keeps the pages open in it and
// supervises it. A helper that closes the channel, exits or misses three pings in a row (one
// every 2 s) is killed; its pages' listeners hear `on_lost`, and a new helper is started after
// backoff_delay(500, 30000, attempt) ms (attempts counted afresh once a helper lived 60 s),
// which reopens every page. The program itself never ends over it.
//
// Thread-safety: every public operation may be called from any thread; the host's state lives
// on its strand, where the listeners are called. Listeners must not block.
#pragma once

#include <sys/types.h>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "shared_lib/errors/result.hpp"

namespace shared_lib::browser {

inline constexpr std::string_view kHostLogTarget = "shared_lib::browser::helper_host";

struct PageSettings {
  std::string url;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t fps = 0;
  bool audio = false;
};

// What a page's owner hears, on the host's strand.
class PageListener {
 public:
  virtual ~PageListener() = default;
  // The helper renders the page (again, after a restart of the helper).
  virtual void on_opened(std::uint32_t page) = 0;
  // The helper refused the page; it is forgotten.
  virtual void on_failed(std::uint32_t page, const std::string& message) = 0;
  // The page stopped rendering: its helper is gone (it reopens with the next one), or its own
  // pipeline failed (it is forgotten).
  virtual void on_lost(std::uint32_t page, bool reopening) = 0;
};

class HelperHost : public std::enable_shared_from_this<HelperHost> {
 public:
  struct Options {
    std::string helper_path;
    std::string cache_dir;
    // Where file: pages may come from (both sides check); empty: the install prefix's
    // browser-source assets.
    std::string assets_dir;
    // The helper connects its pages to public addresses only (pages of other clients): their
    // requests, sub-resources and websockets go through a filtering proxy of the helper's own,
    // which refuses every connection to an address that is not public. The helper's pages share
    // one web context and so that proxy and its caps: the engine gives each such page a host of
    // its own (engine::public_page_host).
    bool public_only = false;
    std::chrono::milliseconds ping_interval{2000};
    unsigned missed_pongs = 3;
    std::chrono::milliseconds ready_timeout{10000};
    std::chrono::milliseconds stable_uptime{60000};
    std::uint32_t base_delay_ms = 500;
    std::uint32_t max_delay_ms = 30000;
  };

  // Makes the runtime directory; an error when no private one can be made.
  static Result<std::shared_ptr<HelperHost>> create(boost::asio::any_io_executor executor, Options options);
  ~HelperHost();

  // Starts the first helper and waits for its greeting within the ready timeout; the
  // supervision goes on afterwards. An error leaves the host stopped.
  boost::asio::awaitable<Result<void>> start();
  // Kills the helper, waits for its end and stops supervising; pages are forgotten unannounced
  // and the host's runtime directory is removed. Idempotent.
  void stop();

  // A free page number and its registration, or an error when kMaxPages pages are open.
  Result<std::uint32_t> open_page(PageSettings page_settings, std::weak_ptr<PageListener> listener);
  void load(std::uint32_t page, std::string url);
  void resize(std::uint32_t page, std::uint32_t width, std::uint32_t height);
  void run_js(std::uint32_t page, std::string script);
  void close_page(std::uint32_t page);

  const std::string& runtime_dir() const { return runtime_dir_; }
  const std::string& assets_dir() const { return assets_dir_; }
  bool public_only() const;
  // The host's strand, where the listeners are called.
  boost::asio::any_io_executor executor() const;
  // The running helper's process id, 0 when none.
  pid_t pid() const;
  // Helpers started so far.
  unsigned launches() const;
  // Sends raw bytes on the channel (tests of the helper's guards).
  void send_raw(std::string bytes);

  struct Core;

 private:
  HelperHost(std::shared_ptr<Core> core, std::string runtime_dir, std::string assets_dir)
      : core_(std::move(core)), runtime_dir_(std::move(runtime_dir)), assets_dir_(std::move(assets_dir)) {}
  std::shared_ptr<Core> core_;
  std::string runtime_dir_;
  std::string assets_dir_;
};

// The environment the helper runs with (tests read it): locale, HOME, PATH, the runtime
// directory, XDG cache and data homes at `cache_dir`, a registry of its own, the log filter,
// system audio sinks ranked none, engine logs at warning, and the sandbox switch.
std::vector<std::string> helper_environment(const std::string& cache_dir, const std::string& runtime_dir,
                                            bool sandbox);
// Whether bubblewrap can make a sandbox here; asked once per process.
bool sandbox_usable();

}  // namespace shared_lib::browser

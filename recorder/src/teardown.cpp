#include "teardown.hpp"

#include "entry_pad.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include <mutex>
#include <optional>

#include "platform/log/log.hpp"
#include "platform/log/outside.hpp"
#include "shared_lib/errors/report.hpp"
#include "shared_lib/gst/call_async.hpp"
#include "shared_lib/gst/utils.hpp"

namespace recorder::detail {

namespace gst = shared_lib::gst;
using gst::ElementRef;

namespace {

spdlog::logger& outputs_log() { return platform::log::get("recorder::recorder::outputs"); }

struct EosWatch {
  std::mutex mutex;
  std::optional<platform::runtime::OneshotSender<bool>> sender;
};

GstPadProbeReturn eos_probe(GstPad*, GstPadProbeInfo* info, gpointer data) {
  GstEvent* event = GST_PAD_PROBE_INFO_EVENT(info);
  if (GST_EVENT_TYPE(event) != GST_EVENT_EOS) return GST_PAD_PROBE_OK;
  auto& watch = **static_cast<std::shared_ptr<EosWatch>*>(data);
  std::lock_guard lock(watch.mutex);
  if (watch.sender) {
    watch.sender->send(true);
    watch.sender.reset();
  }
  return GST_PAD_PROBE_REMOVE;
}

// Runs the job through the counted call and reports its end.
boost::asio::awaitable<void> teardown_call(ElementRef anchor, std::function<void()> job,
                                           platform::runtime::OneshotSender<bool> done) {
  auto work = [job = std::move(job)](GstElement*) {
    job();
    return true;
  };
  auto call = gst::call_async(std::move(anchor), std::move(work));
  (void)co_await std::move(call);
  done.send(true);
}

boost::asio::awaitable<std::optional<std::uint64_t>> probe_duration(
    ElementRef anchor, std::shared_ptr<gst::utils::FileProbe> probe, std::string location) {
  gchar* uri = gst_filename_to_uri(location.c_str(), nullptr);
  if (!uri) co_return std::nullopt;
  std::string text = uri;
  g_free(uri);
  auto task = gst::call_async(std::move(anchor), [probe, text](GstElement*) {
    return probe->probe(text);
  });
  auto probed = co_await std::move(task);
  if (!probed || !*probed) co_return std::nullopt;
  co_return (*probed)->duration;
}

}  // namespace

platform::runtime::OneshotReceiver<bool> watch_eos(const OutputBin& output) {
  auto [tx, rx] = platform::runtime::oneshot<bool>();
  auto watch = std::make_shared<EosWatch>();
  watch->sender.emplace(std::move(tx));
  if (GstPad* pad = gst_element_get_static_pad(output.sink.get(), "sink")) {
    gst_pad_add_probe(pad, GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM, eos_probe,
                      new std::shared_ptr<EosWatch>(watch),
                      [](gpointer data) { delete static_cast<std::shared_ptr<EosWatch>*>(data); });
    gst_object_unref(pad);
  }
  return std::move(rx);
}

std::vector<gst::PadRef> detach_tee_pads(std::vector<OutputBin::TeePad> pads) {
  std::vector<gst::PadRef> entries;
  for (const auto& tee_pad : pads) {
    if (GstPad* peer = gst_pad_get_peer(tee_pad.pad.get())) {
      gst_pad_unlink(tee_pad.pad.get(), peer);
      entries.push_back(gst::PadRef::adopt(peer));
    }
    gst_element_release_request_pad(tee_pad.tee.get(), tee_pad.pad.get());
  }
  return entries;
}

void tear_down(const std::string& id, const gst::pipeline::WeakGstreamerPipeline& pipeline,
               const gst::BinRef& bin, const std::vector<OutputBin::TeePad>& pads,
               const std::vector<gst::PadRef>& passage_ghosts) {
  // Detached first: a tee pad pushing into a bin on its way to Null would get "flushing" and
  // stop the tee for every output.
  (void)detach_tee_pads(pads);
  // Out of the pipeline before it goes to Null: a sink stuck in a write (a server that stopped
  // reading) holds up its state change until its connection fails, and the pipeline's own
  // changes must not wait for that.
  if (auto removed = gst::utils::remove_bin(pipeline, bin.get()); !removed) {
    shared_lib::errors::log_error(outputs_log(), spdlog::level::err, "failed bin removal",
                                  "Failed to remove output bin while dropping " + platform::log::peer_text(id, 64),
                                  removed.error());
  }
  gst_element_set_state(GST_ELEMENT(bin.get()), GST_STATE_NULL);
  remove_passage_ghosts(passage_ghosts);
  outputs_log().info("Output bin {} dropped", id);
}

void start_teardown(boost::asio::any_io_executor executor, ElementRef anchor,
                    std::function<void()> job) {
  // Nobody waits for the answer.
  auto [tx, rx] = platform::runtime::oneshot<bool>();
  rx = {};
  boost::asio::co_spawn(executor, teardown_call(std::move(anchor), std::move(job), std::move(tx)),
                        boost::asio::detached);
}

boost::asio::awaitable<void> run_teardown(std::string id, ElementRef anchor,
                                          std::function<void()> job,
                                          std::chrono::milliseconds limit) {
  auto [tx, rx] = platform::runtime::oneshot<bool>();
  auto executor = co_await boost::asio::this_coro::executor;
  // Spawned, not awaited: the call goes on by itself when the wait below gives up.
  boost::asio::co_spawn(executor, teardown_call(std::move(anchor), std::move(job), std::move(tx)),
                        boost::asio::detached);
  // own bound: the teardown's limit, past which the call finishes on its own
  auto waiting = rx.receive_for(limit);
  if (auto done = co_await std::move(waiting); !done) {
    outputs_log().warn("Output bin {} is still stopping; it finishes on its own", id);
  }
}

boost::asio::awaitable<RecorderOutput> retire(std::unique_ptr<OutputBin> output,
                                              std::shared_ptr<gst::utils::FileProbe> probe) {
  RecorderOutput described = output->describe();
  ElementRef anchor = ElementRef::share(GST_ELEMENT(output->bin.get()));
  auto job = output->take_teardown();
  output.reset();
  auto torn = run_teardown(described.id, anchor, std::move(job));
  co_await std::move(torn);
  if (auto* file = std::get_if<output_kind::File>(&described.output)) {
    auto probing = probe_duration(anchor, probe, file_location(*file));
    file->duration_ms = co_await std::move(probing);
  }
  co_return described;
}

}  // namespace recorder::detail

#include "shared_lib/media_stream/default_endpoint.hpp"

#include <pulse/pulseaudio.h>

#include <memory>
#include <optional>

namespace shared_lib::media_stream::devices {
namespace {

using errors::ApplicationError;
using errors::ErrorCode;

ApplicationError fail(std::string_view message) {
  return ApplicationError::audio(ErrorCode::Error, message);
}

struct MainloopDeleter {
  void operator()(pa_mainloop* m) const { pa_mainloop_free(m); }
};
struct ContextDeleter {
  void operator()(pa_context* c) const {
    pa_context_disconnect(c);
    pa_context_unref(c);
  }
};

// Runs the loop until `op` is done; false when the loop fails.
bool wait_for(pa_mainloop* loop, pa_operation* op) {
  if (!op) return false;
  bool ok = true;
  while (pa_operation_get_state(op) == PA_OPERATION_RUNNING) {
    if (pa_mainloop_iterate(loop, 1, nullptr) < 0) {
      ok = false;
      break;
    }
  }
  pa_operation_unref(op);
  return ok;
}

struct Lookup {
  std::optional<std::string> name;
  std::optional<std::string> description;
  bool capture = false;  // the default source, not the sink
  bool found = false;
};

void on_server_info(pa_context*, const pa_server_info* info, void* data) {
  auto* lookup = static_cast<Lookup*>(data);
  if (!info) return;
  const char* name = lookup->capture ? info->default_source_name : info->default_sink_name;
  if (name && *name) lookup->name = name;
}

template <class Info>
void on_device_info(pa_context*, const Info* info, int eol, void* data) {
  auto* lookup = static_cast<Lookup*>(data);
  if (eol != 0 || !info) return;
  lookup->found = true;
  if (info->description && *info->description) lookup->description = info->description;
}

}  // namespace

Result<AudioEndpoint> default_audio_endpoint(int flow) {
  if (flow != 0 && flow != 1) return fail("Failed to get default audio endpoint");
  std::unique_ptr<pa_mainloop, MainloopDeleter> loop(pa_mainloop_new());
  if (!loop) return fail("Failed to initialize COM library");
  std::unique_ptr<pa_context, ContextDeleter> context(
      pa_context_new(pa_mainloop_get_api(loop.get()), "quorvinta"));
  if (!context) return fail("Failed to initialize COM library");

  if (pa_context_connect(context.get(), nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0)
    return fail("Failed to create MMDeviceEnumerator");
  for (;;) {
    const auto state = pa_context_get_state(context.get());
    if (state == PA_CONTEXT_READY) break;
    if (!PA_CONTEXT_IS_GOOD(state) || pa_mainloop_iterate(loop.get(), 1, nullptr) < 0)
      return fail("Failed to create MMDeviceEnumerator");
  }

  Lookup lookup;
  lookup.capture = flow == 1;
  if (!wait_for(loop.get(), pa_context_get_server_info(context.get(), on_server_info, &lookup)) ||
      !lookup.name) {
    return fail("Failed to get default audio endpoint");
  }
  pa_operation* op =
      flow == 0 ? pa_context_get_sink_info_by_name(context.get(), lookup.name->c_str(),
                                                   on_device_info<pa_sink_info>, &lookup)
                : pa_context_get_source_info_by_name(context.get(), lookup.name->c_str(),
                                                     on_device_info<pa_source_info>, &lookup);
  if (!wait_for(loop.get(), op) || !lookup.found) return fail("Failed to open property store");
  if (!lookup.description) return fail("Failed to get Windows device name");
  return AudioEndpoint{std::move(*lookup.name), std::move(*lookup.description)};
}

}  // namespace shared_lib::media_stream::devices

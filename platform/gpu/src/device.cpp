// Instance, adapter and device: the EGL display, the context on the render thread, posting.

#include "core.hpp"
#include "realtime.hpp"
#include "x_errors.hpp"

#include <future>

namespace platform::gpu {
namespace detail {

spdlog::logger& logger() { return platform::log::get("platform::gpu"); }

// Cuts first and trims after, so a newline left at the end by the cut goes too. For example "link
// failed\n\0" comes back as "link failed".
std::string cut_log(std::string text) {
  constexpr size_t kMax = 4096;
  if (text.size() > kMax) text.resize(kMax);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\0')) text.pop_back();
  return text;
}

namespace {

// Matches whole words of a space-separated list. Looking for EGL_EXT_foo in "EGL_EXT_foo_bar
// EGL_EXT_foo", the hit at 0 is followed by '_' and skipped, and the one at 16 ends the list and
// counts. A null list offers nothing; the name must not be empty, or the search would not advance.
bool has_extension(const char* list, std::string_view name) {
  if (!list) return false;
  std::string_view all(list);
  size_t at = 0;
  while ((at = all.find(name, at)) != std::string_view::npos) {
    size_t end = at + name.size();
    if ((at == 0 || all[at - 1] == ' ') && (end == all.size() || all[end] == ' ')) return true;
    at = end;
  }
  return false;
}

EGLContext make_context(InstanceState& instance) {
  // EGL keeps the bound API per thread, so it is bound again on whichever thread makes a context.
  if (!eglBindAPI(EGL_OPENGL_API)) return EGL_NO_CONTEXT;
  EGLConfig config = EGL_NO_CONFIG_KHR;
  if (!instance.no_config_context) {
    const EGLint wanted[] = {EGL_RENDERABLE_TYPE, EGL_OPENGL_BIT, EGL_RED_SIZE, 8, EGL_GREEN_SIZE, 8,
                             EGL_BLUE_SIZE, 8, EGL_NONE};
    EGLint count = 0;
    // eglChooseConfig can succeed with no matching config, hence the test of the count as well.
    if (!eglChooseConfig(instance.display, wanted, &config, 1, &count) || count == 0) return EGL_NO_CONTEXT;
  }
  // Out-of-bounds shader accesses stay defined; callers still guard their indices.
  const EGLint attributes[] = {EGL_CONTEXT_MAJOR_VERSION, 4, EGL_CONTEXT_MINOR_VERSION, 5,
                               EGL_CONTEXT_OPENGL_PROFILE_MASK, EGL_CONTEXT_OPENGL_CORE_PROFILE_BIT,
                               EGL_CONTEXT_OPENGL_ROBUST_ACCESS, EGL_TRUE, EGL_NONE};
  return eglCreateContext(instance.display, config, EGL_NO_CONTEXT, attributes);
}

// Needs a GL context current on the calling thread. A negative answer from GL becomes 0 rather
// than wrapping to a huge unsigned limit.
void query_capabilities(InstanceState& instance) {
  auto get = [](GLenum name) {
    GLint value = 0;
    glGetIntegerv(name, &value);
    return static_cast<uint32_t>(value > 0 ? value : 0);
  };
  auto get_indexed = [](GLenum name, GLuint index) {
    GLint value = 0;
    glGetIntegeri_v(name, index, &value);
    return static_cast<uint32_t>(value > 0 ? value : 0);
  };
  Limits& limits = instance.limits;
  limits.max_texture_dimension_2d = get(GL_MAX_TEXTURE_SIZE);
  limits.max_uniform_buffer_binding_size = get(GL_MAX_UNIFORM_BLOCK_SIZE);
  // Asked as 64 bits because a storage block limit may not fit a GLint.
  GLint64 storage = 0;
  glGetInteger64v(GL_MAX_SHADER_STORAGE_BLOCK_SIZE, &storage);
  limits.max_storage_buffer_binding_size = static_cast<uint64_t>(storage);
  limits.max_compute_workgroup_storage_size = get(GL_MAX_COMPUTE_SHARED_MEMORY_SIZE);
  limits.max_compute_invocations_per_workgroup = get(GL_MAX_COMPUTE_WORK_GROUP_INVOCATIONS);
  limits.max_compute_workgroup_size_x = get_indexed(GL_MAX_COMPUTE_WORK_GROUP_SIZE, 0);
  limits.max_compute_workgroup_size_y = get_indexed(GL_MAX_COMPUTE_WORK_GROUP_SIZE, 1);
  limits.max_compute_workgroup_size_z = get_indexed(GL_MAX_COMPUTE_WORK_GROUP_SIZE, 2);
  limits.max_texel_buffer_elements = get(GL_MAX_TEXTURE_BUFFER_SIZE);
  // Capped at 65535: a driver reporting 2147483647 still yields 65535.
  limits.max_compute_workgroups_per_dimension =
      std::min<uint32_t>(65535, get_indexed(GL_MAX_COMPUTE_WORK_GROUP_COUNT, 0));
  auto text = [](GLenum name) {
    const auto* value = reinterpret_cast<const char*>(glGetString(name));
    return std::string(value ? value : "");
  };
  instance.info = {text(GL_RENDERER), text(GL_VENDOR), text(GL_VERSION), 0};
  Feature features = Feature::bgra8unorm_storage;
  GLint counter_bits = 0;
  // GL reports zero counter bits for a timer it does not have, so timestamps are offered only
  // above zero.
  glGetQueryiv(GL_TIMESTAMP, GL_QUERY_COUNTER_BITS, &counter_bits);
  if (counter_bits > 0) features = features | Feature::timestamp_query;
  // This feature follows the instance's option, not a GL query, so `emulate_f16` must be set
  // before the display is opened.
  if (instance.emulate_f16) features = features | Feature::shader_f16;
  instance.features = features;
}

// GL errors are our faults (the layer validates first); compile errors are reported elsewhere.
void GLAPIENTRY on_gl_message(GLenum source, GLenum type, GLuint, GLenum severity, GLsizei, const GLchar* message,
                              const void*) {
  if (source == GL_DEBUG_SOURCE_SHADER_COMPILER) return;
  // Errors pass at any severity, and other messages only at high severity. Synchronous debug
  // output is not enabled, so the driver may call this late or from a thread of its own; it
  // therefore touches no device state.
  if (type == GL_DEBUG_TYPE_ERROR || severity == GL_DEBUG_SEVERITY_HIGH) {
    platform::log::get("platform::gpu::gl").warn("{}", message);
  }
}

// EGL hands every instance on one native display the same EGLDisplay, and one eglTerminate
// ends it for all: the contexts current on other instances' render threads then no longer
// count as current, and GL entry points looked up later fail. The display is initialized by
// its first instance and terminated with its last.
std::mutex& displays_mutex() {
  static std::mutex m;
  return m;
}

std::map<EGLDisplay, int>& display_users() {
  static std::map<EGLDisplay, int> users;
  return users;
}

// Initializing and counting happen under one lock, so another instance's last release cannot
// terminate the display between the two. A failure adds no user, and the caller must then not
// release.
bool acquire_display(EGLDisplay display, EGLint& major, EGLint& minor) {
  std::lock_guard lock(displays_mutex());
  if (!eglInitialize(display, &major, &minor)) return false;
  display_users()[display]++;
  return true;
}

// With two instances on a display the first release takes the count from 2 to 1 and stops there;
// the second reaches 0, forgets the entry and terminates. A display without an entry is left
// alone.
void release_display(EGLDisplay display) {
  std::lock_guard lock(displays_mutex());
  auto users = display_users().find(display);
  if (users == display_users().end() || --users->second > 0) return;
  display_users().erase(users);
  eglTerminate(display);
}

}  // namespace

// Initializes the instance's display and reads the implementation's limits and features; false
// (logged) without a display or a GL 4.5 core context.
bool open_display(InstanceState& instance) {
  EGLint major = 0, minor = 0;
  if (!acquire_display(instance.display, major, minor)) {
    logger().error("no EGL display (EGL error {:#x})", eglGetError());
    // No user was counted, so the destructor must not see a display to release. The later failure
    // below keeps the display set, because by then its count has been taken.
    instance.display = EGL_NO_DISPLAY;
    return false;
  }
  const char* extensions = eglQueryString(instance.display, EGL_EXTENSIONS);
  instance.no_config_context = has_extension(extensions, "EGL_KHR_no_config_context");
  // A short-lived context on this thread reads the GL implementation's limits.
  EGLContext probe = make_context(instance);
  if (probe == EGL_NO_CONTEXT || !eglMakeCurrent(instance.display, EGL_NO_SURFACE, EGL_NO_SURFACE, probe)) {
    logger().error("no OpenGL 4.5 core context (EGL error {:#x})", eglGetError());
    if (probe != EGL_NO_CONTEXT) eglDestroyContext(instance.display, probe);
    return false;
  }
  query_capabilities(instance);
  // Unbound first, since EGL puts off destroying a context that is still current.
  eglMakeCurrent(instance.display, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT);
  eglDestroyContext(instance.display, probe);
  eglReleaseThread();
  return true;
}

// Devices and surfaces share ownership of this state, so the display outlives them, even when the
// Instance handle goes first.
InstanceState::~InstanceState() {
  if (display != EGL_NO_DISPLAY) release_display(display);
  unregister_x_display(static_cast<Display*>(x11_display));
}

bool DeviceCore::init_context() {
  // Set before anything else, so that `on_render_thread` already answers correctly for the rest of
  // the setup. In `RenderThread::current` mode this is the thread that asked for the device.
  render_thread_id = std::this_thread::get_id();
  context = make_context(*instance);
  if (context == EGL_NO_CONTEXT ||
      !eglMakeCurrent(instance->display, EGL_NO_SURFACE, EGL_NO_SURFACE, context)) {
    logger().error("{}: no OpenGL 4.5 core context (EGL error {:#x})", label, eglGetError());
    return false;
  }
  // WebGPU's conventions: row 0 is the top, depth 0..1.
  glClipControl(GL_UPPER_LEFT, GL_ZERO_TO_ONE);
  glEnable(GL_DEBUG_OUTPUT);
  glDebugMessageCallback(on_gl_message, nullptr);
  glPixelStorei(GL_PACK_ALIGNMENT, 1);
  glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
  // A core profile context cannot draw without a vertex array bound, even when a draw reads no
  // attributes.
  glCreateVertexArrays(1, &empty_vertex_array);
  counters.vertex_arrays++;
  glCreateFramebuffers(1, &scratch_framebuffer);
  counters.framebuffers++;
  return true;
}

// Runs on the thread that has the context current; a second call does nothing. Callbacks still
// waiting are destroyed without being called. Callers set `stopped` first, so buffers dropped by
// these clears queue no frees: their GL names go with the context.
void DeviceCore::destroy_context() {
  if (context == EGL_NO_CONTEXT) return;
  pending_maps.clear();
  pending_done.clear();
  eglMakeCurrent(instance->display, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT);
  eglDestroyContext(instance->display, context);
  eglReleaseThread();
  context = EGL_NO_CONTEXT;
}

void DeviceCore::push(std::function<void()> task) {
  {
    std::lock_guard lock(mutex);
    // A task refused here is destroyed with the parameter, after the lock is gone, so a destructor
    // among its captures may call `push` again without deadlock.
    if (stopping) return;
    queue.push_back(std::move(task));
  }
  cv.notify_one();
}

void DeviceCore::release(std::function<void()> free) {
  // Once stopped there is no context to free names in; they ended with it.
  if (stopped) return;
  if (on_render_thread()) {
    releases.push_back(std::move(free));
  } else {
    push(std::move(free));
  }
}

void DeviceCore::run_releases() {
  // A free may drop the last handle of another object and so add to the list; the loop goes round
  // until none are left.
  while (!releases.empty()) {
    // Taken out before they run: the list stays valid whatever a free does.
    std::vector<std::function<void()>> frees;
    frees.swap(releases);
    for (auto& free : frees) free();
  }
}

// On the render thread the task has run by the time this returns, with earlier posts drained
// first. Called from inside a post, `drain` returns at once, so the task runs nested, ahead of
// posts still queued; `push` keeps queue order instead.
void DeviceCore::run(std::function<void()> task) {
  if (stopped) return;
  if (on_render_thread()) {
    drain();
    task();
  } else {
    push(std::move(task));
  }
}

void DeviceCore::drain() {
  // A post may call `run` or `poll`, which come back here. Without this flag the nested call would
  // start later posts in the middle of the current one.
  if (draining) return;
  draining = true;
  run_releases();
  for (;;) {
    std::function<void()> task;
    {
      // Held only to take one post out: the post itself may queue more, which needs the same lock.
      std::lock_guard lock(mutex);
      if (queue.empty()) break;
      task = std::move(queue.front());
      queue.pop_front();
    }
    task();
    // The post may have held the last handle of an object: its free runs now, not behind the
    // posts queued since (a waiting `poll` among them).
    task = nullptr;
    run_releases();
  }
  draining = false;
  process_fences(false);
}

// Render thread only. After glFinish all earlier GL work is complete, so with `wait` the fences
// pending at entry are all found signaled in this pass.
void DeviceCore::process_fences(bool wait) {
  if (wait) glFinish();
  auto signaled = [&](GLsync fence) {
    // A zero timeout only asks. A failed wait counts as ready too, so its entry cannot stay in the
    // list for good.
    return glClientWaitSync(fence, 0, 0) != GL_TIMEOUT_EXPIRED;
  };
  // Callbacks may post more work: take the ready ones out first.
  std::vector<PendingMap> ready_maps;
  for (auto it = pending_maps.begin(); it != pending_maps.end();) {
    if (signaled(it->fence)) {
      ready_maps.push_back(std::move(*it));
      it = pending_maps.erase(it);
    } else {
      ++it;
    }
  }
  std::vector<PendingDone> ready_done;
  for (auto it = pending_done.begin(); it != pending_done.end();) {
    if (signaled(it->fence)) {
      ready_done.push_back(std::move(*it));
      it = pending_done.erase(it);
    } else {
      ++it;
    }
  }
  for (auto& map : ready_maps) {
    glDeleteSync(map.fence);
    counters.fences--;
    BufferState& buffer = *map.buffer;
    // The buffer was destroyed, failed or was unmapped while the GPU worked. The callback still
    // gets its one answer, and the state is reset only if it is still pending, so a newer state is
    // not overwritten.
    if (buffer.destroyed || !buffer.valid || buffer.map_state != MapState::pending) {
      if (buffer.map_state == MapState::pending) buffer.map_state = MapState::unmapped;
      map.callback(MapAsyncStatus::aborted);
      continue;
    }
    // The copy holds just the mapped range: for offset 256 and size 64 it has 64 bytes, and its
    // first is byte 256 of the buffer. An empty range succeeds without a GL read.
    if (!buffer.persistent) {
      buffer.mapped.resize(map.size);
      if (map.size > 0) glGetNamedBufferSubData(buffer.name, map.offset, map.size, buffer.mapped.data());
    }
    buffer.mapped_offset = map.offset;
    buffer.mapped_size = map.size;
    // Stored last: a thread that sees `mapped` in this atomic also sees the range and bytes
    // written above.
    buffer.map_state = MapState::mapped;
    map.callback(MapAsyncStatus::success);
  }
  for (auto& done : ready_done) {
    glDeleteSync(done.fence);
    counters.fences--;
    done.callback();
  }
  // Dropping the entries releases the buffers and captures they held, so it comes before the frees
  // are run.
  ready_maps.clear();
  ready_done.clear();
  run_releases();  // of what the callbacks held last
}

void DeviceCore::log_limited(spdlog::level::level_enum level, const std::string& object, const std::string& message) {
  auto now = std::chrono::steady_clock::now();
  LogRate& rate = log_rate[object];
  // With reports at 0.0, 0.2, 0.9 and 1.0 seconds, the first is logged, two are counted and the
  // last is logged with "2 more". The key is the label alone, so a different message under the
  // same label is held back too.
  if (rate.last != std::chrono::steady_clock::time_point{} && now - rate.last < std::chrono::seconds(1)) {
    rate.suppressed++;
    return;
  }
  if (rate.suppressed > 0) {
    logger().log(level, "\"{}\": {} ({} more like it not logged)", object, message, rate.suppressed);
  } else {
    logger().log(level, "\"{}\": {}", object, message);
  }
  rate.last = now;
  rate.suppressed = 0;
}

void DeviceCore::report(ErrorType type, const std::string& object, const std::string& message) {
  std::string text = cut_log(message);
  log_limited(spdlog::level::err, object, text);
  // Outside the rate limit, so the callback also hears what the log leaves out. It gets the same
  // shortened text, such as "blur": bad size.
  if (error_callback) error_callback(type, "\"" + object + "\": " + text);
}

void DeviceCore::thread_main() {
  for (;;) {
    {
      std::unique_lock lock(mutex);
      auto ready = [&] { return stopping || !queue.empty(); };
      // A finished fence does not notify the condition variable, so while one is pending the
      // thread wakes every 500 microseconds and lets `drain` check. With none pending it sleeps
      // until a post or the stop.
      if (pending_maps.empty() && pending_done.empty()) {
        cv.wait(lock, ready);
      } else {
        cv.wait_for(lock, std::chrono::microseconds(500), ready);
      }
      // Posts accepted before the stop still run: the loop ends only once the queue is empty.
      if (stopping && queue.empty()) break;
    }
    drain();
  }
  drain();
  // Set before the context goes, so that objects dropped from now on do not try to free their
  // names.
  stopped = true;
  destroy_context();
}

void DeviceCore::shutdown() {
  if (mode == RenderThread::dedicated) {
    {
      std::lock_guard lock(mutex);
      if (stopping) return;
      stopping = true;
    }
    cv.notify_one();
    // There is no thread to join when the device was refused before one started, or when its
    // failed start was already joined.
    if (!thread.joinable()) return;
    if (thread.get_id() == std::this_thread::get_id()) {
      thread.detach();  // the last device handle dropped in a posted task
    } else {
      thread.join();
    }
  } else {
    // Posts may use GL, so they run only where the context is current.
    if (on_render_thread()) drain();
    // Posts that never ran are destroyed outside the lock: one may hold the last handle of an
    // object whose destructor queues its free, which takes the lock again.
    std::deque<std::function<void()>> never_run;
    {
      std::lock_guard lock(mutex);
      stopping = true;
      never_run.swap(queue);
    }
    never_run.clear();
    stopped = true;
    destroy_context();
  }
}

FormatInfo format_info(TextureFormat format) {
  switch (format) {
    case TextureFormat::bgra8unorm:
      // Stored as RGBA8, as GL has no BGRA internal format; the transfer format reorders. Bytes 10
      // 20 30 40 are read as blue 10, green 20, red 30, alpha 40.
      return {GL_RGBA8, GL_BGRA, GL_UNSIGNED_BYTE};
    case TextureFormat::rgba8unorm:
      return {GL_RGBA8, GL_RGBA, GL_UNSIGNED_BYTE};
    case TextureFormat::depth32float:
      return {GL_DEPTH_COMPONENT32F, GL_DEPTH_COMPONENT, GL_FLOAT};
    case TextureFormat::undefined:
      break;
  }
  return {};
}

}  // namespace detail

// Each defined format takes 4 bytes, so a row of 100 texels is 400. A new format of another size
// needs its own case here.
uint32_t texel_size(TextureFormat format) { return format == TextureFormat::undefined ? 0 : 4; }

// Instance and adapter.

Instance::Instance(const InstanceDescriptor& descriptor) : state_(std::make_shared<detail::InstanceState>()) {
  state_->x11_display = descriptor.x11_display;
  detail::register_x_display(static_cast<Display*>(descriptor.x11_display));
  state_->emulate_f16 = descriptor.emulate_f16;
  const char* client = eglQueryString(EGL_NO_DISPLAY, EGL_EXTENSIONS);
  // Given an X display, only the X11 platform is tried. Without its extension the instance stays
  // invalid instead of falling back to a surfaceless display.
  if (descriptor.x11_display) {
    if (detail::has_extension(client, "EGL_KHR_platform_x11") || detail::has_extension(client, "EGL_EXT_platform_x11")) {
      state_->display = eglGetPlatformDisplayEXT(EGL_PLATFORM_X11_KHR, descriptor.x11_display, nullptr);
    }
  } else if (detail::has_extension(client, "EGL_MESA_platform_surfaceless")) {
    state_->display = eglGetPlatformDisplayEXT(EGL_PLATFORM_SURFACELESS_MESA, EGL_DEFAULT_DISPLAY, nullptr);
  }
  if (state_->display == EGL_NO_DISPLAY) {
    detail::logger().error("no EGL display (EGL error {:#x})", eglGetError());
    return;
  }
  if (!descriptor.realtime_workers) {
    state_->valid = detail::open_display(*state_);
    return;
  }
  // The driver starts its workers with the display's first context: made on a thread that asked
  // for the real-time class, they inherit it.
  std::thread opener([this] {
    detail::request_realtime(detail::kDriverWorkerPriority, "GPU driver workers");
    state_->valid = detail::open_display(*state_);
  });
  // Joined at once, so the captured `this` stays alive and `valid` is settled before the
  // constructor returns. The calling thread's own scheduling is left as it was.
  opener.join();
}

std::optional<Adapter> Instance::request_adapter() const {
  if (!state_->valid) return std::nullopt;
  return Adapter(state_);
}

Feature Adapter::features() const { return instance_->features; }
const Limits& Adapter::limits() const { return instance_->limits; }
const AdapterInfo& Adapter::get_info() const { return instance_->info; }

// Shared by the device's handles, while buffers and other objects hold only the core. The device
// thus stops with its last handle, even if objects still keep the core's memory alive.
struct Device::Owner {
  explicit Owner(std::shared_ptr<detail::DeviceCore> c) : core(std::move(c)) {}
  Owner(const Owner&) = delete;
  Owner& operator=(const Owner&) = delete;
  ~Owner() { core->shutdown(); }
  std::shared_ptr<detail::DeviceCore> core;
};

Device Adapter::request_device(const DeviceDescriptor& descriptor) const {
  auto core = std::make_shared<detail::DeviceCore>();
  core->instance = instance_;
  core->label = descriptor.label.empty() ? "device" : descriptor.label;
  core->mode = descriptor.render_thread;
  core->features = instance_->features;
  core->limits = instance_->limits;
  core->info = instance_->info;
  Device device;
  device.core_ = core;
  device.owner_ = std::make_shared<Device::Owner>(core);
  // The early returns hand back a device that is not valid but has its core, so its limits,
  // features and label can still be read.
  if (!instance_->valid) return device;
  // Finds bits that are required but not offered: required 0b101 against offered 0b001 leaves
  // 0b100, and the request is refused.
  if ((static_cast<uint32_t>(descriptor.required_features) & ~static_cast<uint32_t>(core->features)) != 0) {
    detail::logger().error("{}: a required feature is not offered", core->label);
    return device;
  }
  if (descriptor.render_thread == RenderThread::current) {
    core->valid = core->init_context();
  } else {
    // The creating thread waits for the new render thread once, before any object exists.
    std::promise<bool> started;
    auto started_future = started.get_future();
    detail::DeviceCore* raw = core.get();
    const bool realtime = descriptor.realtime;
    core->thread = std::thread([raw, &started, realtime] {
      if (realtime) detail::request_realtime(detail::kRenderThreadPriority, "GPU render thread");
      bool ok = raw->init_context();
      started.set_value(ok);
      if (ok) raw->thread_main();
    });
    core->valid = started_future.get();
    // The thread ended without entering `thread_main`. Marking the core stopped makes later posts
    // and polls return at once rather than queue for a thread that is gone.
    if (!core->valid) {
      core->thread.join();
      core->stopped = true;
    }
  }
  return device;
}

bool Device::is_valid() const { return core_ && core_->valid; }
Feature Device::features() const { return core_->features; }
const Limits& Device::limits() const { return core_->limits; }
const AdapterInfo& Device::info() const { return core_->info; }
bool Device::is_render_thread() const { return core_->on_render_thread(); }

void Device::set_error_callback(ErrorCallback callback) const {
  // Set through a post, so errors of earlier posts still go to the previous callback. The raw
  // pointer keeps a queued task from owning the core that holds the queue.
  core_->run([core = core_.get(), callback = std::move(callback)] { core->error_callback = callback; });
}

void Device::post(std::function<void()> task) const { core_->run(std::move(task)); }

// Unlike `post`, never runs the task inside this call, not even on the render thread.
void Device::defer(std::function<void()> task) const {
  if (core_->stopped) return;
  core_->push(std::move(task));
}

void Device::poll(bool wait) const {
  if (core_->stopped) return;
  if (core_->on_render_thread()) {
    core_->drain();
    core_->process_fences(wait);
    return;
  }
  // Without `wait` another thread has nothing to do here: a dedicated render thread checks its
  // fences by itself.
  if (!wait) return;
  std::promise<void> done;
  auto done_future = done.get_future();
  // Queued behind earlier posts, so maps they started are complete, and their callbacks called,
  // before the promise is set. The promise lives in this frame, which is why the wait below must
  // outlast the task.
  core_->run([core = core_.get(), &done] {
    core->process_fences(true);
    done.set_value();
  });
  if (core_->stopped) return;
  done_future.wait();
}

}  // namespace platform::gpu

#pragma once

// The device: it creates every object and owns the one render thread.
//
// Threading: the render thread owns the GL context. Every object is a shared handle usable
// from any thread. A call made on another thread is posted, in call order, to the render
// thread and returns at once (a new handle is usable at once; its GL object is made when the
// post runs). A call made on the render thread first runs the posts queued before it, then
// itself. The render thread never waits for another thread.
//
// The render thread is either the device's own (`RenderThread::dedicated`) or the thread that
// created the device (`RenderThread::current`), which must then call `poll` regularly (the
// compositor's loop does so every frame).
//
// Nothing throws: a failure makes an invalid object and one report to the error callback,
// logged at error level under "platform::gpu".

#include "platform/gpu/bind_group.hpp"
#include "platform/gpu/bind_group_layout.hpp"
#include "platform/gpu/buffer.hpp"
#include "platform/gpu/command_encoder.hpp"
#include "platform/gpu/compute_pipeline.hpp"
#include "platform/gpu/pipeline_layout.hpp"
#include "platform/gpu/query_set.hpp"
#include "platform/gpu/queue.hpp"
#include "platform/gpu/render_pipeline.hpp"
#include "platform/gpu/sampler.hpp"
#include "platform/gpu/shader_module.hpp"
#include "platform/gpu/texture.hpp"
#include "platform/gpu/types.hpp"

#include <cstddef>
#include <functional>
#include <memory>
#include <span>

namespace platform::gpu {

enum class RenderThread { dedicated, current };

struct DeviceDescriptor {
  std::string label;
  Feature required_features = Feature::none;
  RenderThread render_thread = RenderThread::dedicated;
  // The dedicated render thread asks for SCHED_FIFO at the media loops' priority before it makes
  // its context (best effort; a refusal is logged once per process). A thread that paces frames
  // needs it: under load an ordinary thread's wake-up queues behind busy cores.
  bool realtime = false;
};

struct BufferInitDescriptor {
  std::string label;
  std::span<const std::byte> contents;
  BufferUsage usage = BufferUsage::none;
};

class Device {
 public:
  Device() = default;

  explicit operator bool() const { return core_ != nullptr; }
  // False when no GL 4.5 context could be made (reported to the log).
  bool is_valid() const;

  Feature features() const;
  bool has_feature(Feature feature) const { return any(features(), feature); }
  const Limits& limits() const;
  const AdapterInfo& info() const;
  Queue queue() const { return Queue(core_); }

  Buffer create_buffer(const BufferDescriptor& descriptor) const;
  Buffer create_buffer_init(const BufferInitDescriptor& descriptor) const;
  Texture create_texture(const TextureDescriptor& descriptor) const;
  Sampler create_sampler(const SamplerDescriptor& descriptor = {}) const;
  BindGroupLayout create_bind_group_layout(const BindGroupLayoutDescriptor& descriptor) const;
  BindGroup create_bind_group(const BindGroupDescriptor& descriptor) const;
  PipelineLayout create_pipeline_layout(const PipelineLayoutDescriptor& descriptor) const;
  ShaderModule create_shader_module(const ShaderModuleDescriptor& descriptor) const;
  RenderPipeline create_render_pipeline(const RenderPipelineDescriptor& descriptor) const;
  ComputePipeline create_compute_pipeline(const ComputePipelineDescriptor& descriptor) const;
  CommandEncoder create_command_encoder(const CommandEncoderDescriptor& descriptor = {}) const;
  QuerySet create_query_set(const QuerySetDescriptor& descriptor) const;

  // Replaces the error callback (it runs on the render thread).
  void set_error_callback(ErrorCallback callback) const;

  // On the render thread: runs queued posts and completes finished maps; with `wait`, first
  // waits for the GPU to finish. Elsewhere with `wait`: blocks until the render thread has done
  // that (never call it so from a thread the render thread waits on). Elsewhere without: nothing.
  void poll(bool wait = false) const;
  // Runs `task` on the render thread in order with the device's own posts.
  void post(std::function<void()> task) const;
  // Queues `task` behind the posts before it, even on the render thread (never inline): what an
  // executor's post needs.
  void defer(std::function<void()> task) const;
  bool is_render_thread() const;

  const std::shared_ptr<detail::DeviceCore>& core() const { return core_; }

 private:
  friend class Adapter;
  struct Owner;
  std::shared_ptr<detail::DeviceCore> core_;
  std::shared_ptr<Owner> owner_;  // the last Device copy stops the render thread
};

}  // namespace platform::gpu

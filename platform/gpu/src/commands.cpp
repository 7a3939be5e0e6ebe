// Command encoders record closures; the queue replays them on the render thread at submit.

#include "core.hpp"

namespace platform::gpu {
namespace detail {

GLenum compare_of(CompareFunction compare);

// The objects a replay points at are kept by the command buffer's uses; so are those the
// commands point at, whose closures then fit in a std::function without an allocation.
struct Replay {
  explicit Replay(DeviceCore& device) : core(device) {}
  DeviceCore& core;
  // True from an incomplete framebuffer at the pass begin until the pass end; meanwhile pipeline,
  // group, viewport, scissor and draw commands do nothing.
  bool skip_pass = false;
  const RenderPipelineState* pipeline = nullptr;
  struct VertexBinding {
    const BufferState* buffer = nullptr;
    uint64_t offset = 0, size = 0;
  };
  // Eight entries, matching the slot check in set_vertex_buffer; raise both together, or a
  // recorded slot could index past the array.
  VertexBinding vertex[8];
  VertexBinding index;
  IndexFormat index_format = IndexFormat::uint32;
  const ComputePipelineState* compute = nullptr;
  const std::vector<const BindGroupState*>* groups = nullptr;  // the command buffer's group switches
};

namespace {

// For the alpha component GL reads the colour factors as alpha, so src and src_alpha mean the same
// there.
GLenum blend_factor(BlendFactor factor) {
  switch (factor) {
    case BlendFactor::zero: return GL_ZERO;
    case BlendFactor::one: return GL_ONE;
    case BlendFactor::src: return GL_SRC_COLOR;
    case BlendFactor::one_minus_src: return GL_ONE_MINUS_SRC_COLOR;
    case BlendFactor::src_alpha: return GL_SRC_ALPHA;
    case BlendFactor::one_minus_src_alpha: return GL_ONE_MINUS_SRC_ALPHA;
    case BlendFactor::dst: return GL_DST_COLOR;
    case BlendFactor::one_minus_dst: return GL_ONE_MINUS_DST_COLOR;
    case BlendFactor::dst_alpha: return GL_DST_ALPHA;
    case BlendFactor::one_minus_dst_alpha: return GL_ONE_MINUS_DST_ALPHA;
  }
  return GL_ONE;
}

// With min and max GL ignores the blend factors and compares the plain source and destination
// values.
GLenum blend_operation(BlendOperation operation) {
  switch (operation) {
    case BlendOperation::add: return GL_FUNC_ADD;
    case BlendOperation::subtract: return GL_FUNC_SUBTRACT;
    case BlendOperation::reverse_subtract: return GL_FUNC_REVERSE_SUBTRACT;
    case BlendOperation::min: return GL_MIN;
    case BlendOperation::max: return GL_MAX;
  }
  return GL_FUNC_ADD;
}

GLenum topology(PrimitiveTopology value) {
  switch (value) {
    case PrimitiveTopology::triangle_list: return GL_TRIANGLES;
    case PrimitiveTopology::triangle_strip: return GL_TRIANGLE_STRIP;
    case PrimitiveTopology::line_list: return GL_LINES;
    case PrimitiveTopology::point_list: return GL_POINTS;
  }
  return GL_TRIANGLES;
}

// GL state outlives a pipeline, so each setting is written both ways, on and off. Leaving out a
// disable branch would let the previous pipeline's culling, depth test or blending leak into this
// one.
void apply_render_state(const RenderPipelineState& pipeline) {
  const RenderPipelineDescriptor& d = pipeline.descriptor;
  glUseProgram(pipeline.program);
  glBindVertexArray(pipeline.vertex_array);
  if (d.primitive.cull_mode == CullMode::none) {
    glDisable(GL_CULL_FACE);
  } else {
    glEnable(GL_CULL_FACE);
    glCullFace(d.primitive.cull_mode == CullMode::back ? GL_BACK : GL_FRONT);
  }
  glFrontFace(d.primitive.front_face == FrontFace::ccw ? GL_CCW : GL_CW);
  if (d.depth_stencil) {
    glEnable(GL_DEPTH_TEST);
    glDepthFunc(compare_of(d.depth_stencil->depth_compare));
    glDepthMask(d.depth_stencil->depth_write_enabled ? GL_TRUE : GL_FALSE);
  } else {
    glDisable(GL_DEPTH_TEST);
    glDepthMask(GL_FALSE);
  }
  // Blend state comes from the first target alone, which suffices because begin_render_pass
  // accepts at most one colour attachment.
  const ColorTargetState* target = d.fragment && !d.fragment->targets.empty() ? &d.fragment->targets[0] : nullptr;
  if (target && target->blend) {
    const BlendState& blend = *target->blend;
    glEnable(GL_BLEND);
    glBlendFuncSeparate(blend_factor(blend.color.src_factor), blend_factor(blend.color.dst_factor),
                        blend_factor(blend.alpha.src_factor), blend_factor(blend.alpha.dst_factor));
    glBlendEquationSeparate(blend_operation(blend.color.operation), blend_operation(blend.alpha.operation));
  } else {
    glDisable(GL_BLEND);
  }
}

// Puts each binding of the group at the GL slot that gl_slot computes from the group index and
// binding number. GL keeps these bindings on the context, not on the program, so they stay in
// force when the pipeline changes later.
void bind_group(const BindGroupState& group, uint32_t index) {
  using Kind = BindGroupState::GlBinding::Kind;
  for (uint32_t i = 0; i < group.binding_count; ++i) {
    const BindGroupState::GlBinding& bind = group.bindings[i];
    GLuint slot = gl_slot(index, bind.binding);
    switch (bind.kind) {
      case Kind::buffer:
        glBindBufferRange(bind.target, slot, bind.name, bind.offset, bind.size);
        break;
      case Kind::texels: {
        BufferState& buffer = *bind.texels;
        if (buffer.name == 0) break;
        // The buffer holds one texture view per texel format, created at first use and reused by
        // every later bind. The reference matters: glCreateTextures writes the new name straight
        // into that cache, and the counter goes up once per view, not once per bind.
        GLuint& view = buffer.texel_views[static_cast<size_t>(bind.format)];
        if (view == 0) {
          glCreateTextures(GL_TEXTURE_BUFFER, 1, &view);
          glTextureBuffer(view, gl_texel_format(bind.format), buffer.name);
          group.core->counters.textures++;
        }
        glBindTextureUnit(slot, view);
        break;
      }
      case Kind::image:
        // Level 0 is bound as a single write-only RGBA8 image; bgra8unorm textures fit as well,
        // since they are stored as RGBA8.
        glBindImageTexture(slot, bind.name, 0, GL_FALSE, 0, GL_WRITE_ONLY, GL_RGBA8);
        break;
      case Kind::texture:
        glBindTextureUnit(slot, bind.name);
        // A texture and its sampler share the slot number, so a later group that reuses the slot
        // replaces both.
        glBindSampler(slot, bind.sampler);
        break;
    }
  }
}

// Group switch `ordinal` of the command buffer. The group a few switches on is fetched into the
// cache meanwhile: between two switches the driver's work of a draw has usually pushed it out.
void switch_group(const Replay& replay, uint32_t ordinal, uint32_t index) {
  constexpr size_t kAhead = 4;
  const auto& groups = *replay.groups;
  // The bound stops the lookahead near the end: with 10 switches, switch 5 prefetches group 9 and
  // switch 6 prefetches nothing. A prefetch is only a hint, so changing kAhead affects speed and
  // not results.
  if (ordinal + kAhead < groups.size()) {
    const auto* ahead = reinterpret_cast<const char*>(&groups[ordinal + kAhead]->binding_count);
    __builtin_prefetch(ahead);
    __builtin_prefetch(ahead + 64);
  }
  bind_group(*groups[ordinal], index);
}

// Binds the vertex and index buffers the pipeline reads; false when a draw must do nothing.
bool prepare_draw(Replay& replay, bool indexed) {
  // Without a pipeline there is no vertex array to fill, and in a skipped pass no framebuffer of
  // its own is bound, so a draw would land in whatever was bound before.
  if (replay.skip_pass || !replay.pipeline) return false;
  const RenderPipelineState& pipeline = *replay.pipeline;
  const auto& layouts = pipeline.descriptor.vertex.buffers;
  for (uint32_t slot = 0; slot < layouts.size(); ++slot) {
    const auto& binding = replay.vertex[slot];
    if (!binding.buffer || binding.size == 0) return false;  // nothing to draw from
    // Buffers are attached here and not in set_vertex_buffer because the vertex array belongs to
    // the pipeline. A pass may therefore set its buffers before or after its pipeline, and keep
    // them across a pipeline change.
    glVertexArrayVertexBuffer(pipeline.vertex_array, slot, binding.buffer->name, static_cast<GLintptr>(binding.offset),
                              static_cast<GLsizei>(layouts[slot].array_stride));
  }
  if (indexed) {
    if (!replay.index.buffer || replay.index.size == 0) return false;
    // Only the buffer name is attached; the binding's byte offset is added to the index pointer in
    // draw_indexed.
    glVertexArrayElementBuffer(pipeline.vertex_array, replay.index.buffer->name);
  }
  return true;
}

// Does nothing when the pass asked for no timestamp at this end, or when the index is past the
// query names.
void write_timestamp_now(const QuerySetState& set, std::optional<uint32_t> index) {
  if (index && *index < set.names.size()) glQueryCounter(set.names[*index], GL_TIMESTAMP);
}

// Runs after the last command of a command buffer, so the scratch framebuffer, a pipeline's
// program and vertex array, and a scissor rectangle do not stay bound for later work on the
// context.
void reset_state(Replay& replay) {
  glBindFramebuffer(GL_FRAMEBUFFER, 0);
  glUseProgram(0);
  glBindVertexArray(replay.core.empty_vertex_array);
  glDisable(GL_SCISSOR_TEST);
}

// Gives an empty string when the writes are acceptable, otherwise the reason. Each index is
// optional and must be below the count: a set of 4 queries takes 0 to 3.
std::string check_timestamps(const std::optional<PassTimestampWrites>& writes) {
  if (!writes) return {};
  if (!writes->query_set) return "timestamp writes without a query set";
  uint32_t count = writes->query_set.count();
  if ((writes->beginning_of_pass_write_index && *writes->beginning_of_pass_write_index >= count) ||
      (writes->end_of_pass_write_index && *writes->end_of_pass_write_index >= count)) {
    return "timestamp index outside the query set";
  }
  return {};
}

}  // namespace
}  // namespace detail

using namespace detail;

CommandEncoder Device::create_command_encoder(const CommandEncoderDescriptor& descriptor) const {
  // The encoder and its pass encoders share this one recording, which is how a pass adds commands
  // to the same list as the copies around it.
  auto recording = std::make_shared<RecordingState>();
  recording->core = core_;
  recording->label = descriptor.label.empty() ? "command encoder" : descriptor.label;
  return CommandEncoder(std::move(recording));
}

// Records two commands, the pass begin and the pass end, and returns an encoder that inserts
// between them. Most checks call fail and carry on, so recording never stops halfway; finish sees
// the stored error and makes the whole command buffer invalid.
RenderPassEncoder CommandEncoder::begin_render_pass(const RenderPassDescriptor& descriptor) {
  RecordingState& r = *recording_;
  if (r.finished || r.in_pass) {
    r.fail("begin_render_pass while a pass is open or after finish");
    return RenderPassEncoder(recording_);
  }
  r.in_pass = true;
  if (descriptor.color_attachments.size() > 1) r.fail("at most one colour attachment");
  std::shared_ptr<TextureState> color, depth;
  uint32_t width = 0, height = 0;
  // Checks one attachment and keeps its texture in the recording's uses. Width 0 means no
  // attachment was taken yet, so the first sets the size and the second must match it: a 800x600
  // colour with a 800x512 depth fails.
  auto take = [&](const TextureView& view, TextureUsage need) -> std::shared_ptr<TextureState> {
    if (!view) {
      r.fail("attachment without a view");
      return nullptr;
    }
    auto texture = view.state()->texture;
    if (!any(texture->descriptor.usage, need)) r.fail("attachment texture lacks RENDER_ATTACHMENT");
    if (width != 0 && (texture->descriptor.size.width != width || texture->descriptor.size.height != height)) {
      r.fail("attachments differ in size");
    }
    width = texture->descriptor.size.width;
    height = texture->descriptor.size.height;
    r.use(texture);
    return texture;
  };
  // Stays empty for a load operation other than clear, and the replay then leaves the attachment's
  // contents as they are.
  std::optional<Color> clear_color;
  if (!descriptor.color_attachments.empty()) {
    const auto& attachment = descriptor.color_attachments[0];
    color = take(attachment.view, TextureUsage::render_attachment);
    if (color && color->descriptor.format == TextureFormat::depth32float) r.fail("depth texture as colour attachment");
    if (attachment.load_op == LoadOp::clear) clear_color = attachment.clear_value;
  }
  std::optional<float> clear_depth;
  if (descriptor.depth_stencil_attachment) {
    const auto& attachment = *descriptor.depth_stencil_attachment;
    depth = take(attachment.view, TextureUsage::render_attachment);
    if (depth && depth->descriptor.format != TextureFormat::depth32float) r.fail("depth attachment not depth32float");
    if (attachment.depth_load_op == LoadOp::clear) clear_depth = attachment.depth_clear_value;
  }
  if (!color && !depth) r.fail("render pass without attachments");
  if (std::string why = check_timestamps(descriptor.timestamp_writes); !why.empty()) r.fail(why);
  std::shared_ptr<QuerySetState> queries;
  std::optional<uint32_t> begin_index, end_index;
  if (descriptor.timestamp_writes) {
    queries = descriptor.timestamp_writes->query_set.state();
    begin_index = descriptor.timestamp_writes->beginning_of_pass_write_index;
    end_index = descriptor.timestamp_writes->end_of_pass_write_index;
    r.use(queries);
  }
  std::string label = descriptor.label;
  r.commands.push_back([color, depth, clear_color, clear_depth, width, height, queries, begin_index, end_index,
                        label](Replay& replay) {
    DeviceCore& core = replay.core;
    // Written before the framebuffer check, and the end command writes its own regardless, so even
    // a skipped pass fills both of its queries.
    if (queries) write_timestamp_now(*queries, begin_index);
    GLuint framebuffer = core.scratch_framebuffer;
    // All passes reuse one scratch framebuffer. Both attachment points are set each time, with 0
    // for a missing one, because otherwise a texture of the previous pass would remain attached.
    glNamedFramebufferTexture(framebuffer, GL_COLOR_ATTACHMENT0, color ? color->name : 0, 0);
    glNamedFramebufferTexture(framebuffer, GL_DEPTH_ATTACHMENT, depth ? depth->name : 0, 0);
    // A depth-only pass draws to no colour buffer.
    GLenum draw_buffer = color ? GL_COLOR_ATTACHMENT0 : GL_NONE;
    glNamedFramebufferDrawBuffers(framebuffer, 1, &draw_buffer);
    replay.skip_pass = false;
    if (glCheckNamedFramebufferStatus(framebuffer, GL_FRAMEBUFFER) != GL_FRAMEBUFFER_COMPLETE) {
      core.report(ErrorType::validation, label.empty() ? "render pass" : label, "incomplete framebuffer; pass skipped");
      replay.skip_pass = true;
      return;
    }
    glBindFramebuffer(GL_FRAMEBUFFER, framebuffer);
    // Clears obey the scissor test, so a rectangle left by the previous pass would limit them to
    // part of the attachment.
    glDisable(GL_SCISSOR_TEST);
    glViewport(0, 0, width, height);
    glDepthRangef(0.0f, 1.0f);
    if (clear_color) {
      glColorMask(GL_TRUE, GL_TRUE, GL_TRUE, GL_TRUE);
      const GLfloat value[4] = {float(clear_color->r), float(clear_color->g), float(clear_color->b), float(clear_color->a)};
      glClearNamedFramebufferfv(framebuffer, GL_COLOR, 0, value);
    }
    if (clear_depth) {
      // Depth clears obey the depth mask, and the last pipeline may have turned it off; without
      // this line the clear would be silently ignored.
      glDepthMask(GL_TRUE);
      glClearNamedFramebufferfv(framebuffer, GL_DEPTH, 0, &*clear_depth);
    }
    // Pipeline and buffers do not carry over from pass to pass: a draw before set_pipeline, or
    // with a needed slot unset, finds nothing here and prepare_draw drops it.
    replay.pipeline = nullptr;
    for (auto& binding : replay.vertex) binding = {};
    replay.index = {};
  });
  // The pass end; pass commands are inserted before it.
  r.commands.push_back([queries, end_index](Replay& replay) {
    if (queries) write_timestamp_now(*queries, end_index);
    replay.pipeline = nullptr;
    replay.skip_pass = false;
  });
  return RenderPassEncoder(recording_);
}

namespace {

// Inserts a pass command before the pending end-of-pass command.
void record_in_pass(RecordingState& r, Command command) {
  if (!r.in_pass) {
    r.fail("pass command outside a pass");
    return;
  }
  // The last command is always the open pass's end. Recording A and then B turns [begin, end] into
  // [begin, A, end] and then [begin, A, B, end], so order is kept and one element moves per
  // insertion.
  r.commands.insert(r.commands.end() - 1, std::move(command));
}

}  // namespace

// Letting the encoder go out of scope closes the pass, so the command encoder can go on without an
// explicit end.
RenderPassEncoder::~RenderPassEncoder() {
  if (recording_) end();
}

// Dropping the recording makes a second end, and every later call on this encoder, a quiet no-op.
void RenderPassEncoder::end() {
  if (!recording_) return;
  recording_->in_pass = false;
  recording_.reset();
}

void RenderPassEncoder::set_pipeline(const RenderPipeline& pipeline) {
  if (!recording_) return;
  // The closure holds a raw pointer, so this use is what keeps the pipeline alive until the
  // replay; the bind group and buffer setters follow the same order.
  recording_->use(pipeline.state());
  record_in_pass(*recording_, [state = pipeline.state().get()](Replay& replay) {
    if (replay.skip_pass) return;
    replay.pipeline = state;
    apply_render_state(*state);
  });
}

void RenderPassEncoder::set_bind_group(uint32_t index, const BindGroup& group) {
  if (!recording_) return;
  RecordingState& r = *recording_;
  if (!group || index >= r.core->limits.max_bind_groups) {
    r.fail("set_bind_group: no group or index over the limit");
    return;
  }
  r.use(group.state());
  // The ordinal counts switches over the whole command buffer, render and compute passes together.
  // The closure carries the ordinal and not the group, which lets switch_group look ahead in the
  // shared list.
  const auto ordinal = static_cast<uint32_t>(r.groups.size());
  r.groups.push_back(group.state().get());
  record_in_pass(r, [ordinal, index](Replay& replay) {
    if (!replay.skip_pass) switch_group(replay, ordinal, index);
  });
}

void RenderPassEncoder::set_vertex_buffer(uint32_t slot, const Buffer& buffer, uint64_t offset, uint64_t size) {
  if (!recording_) return;
  RecordingState& r = *recording_;
  if (slot >= 8 || !buffer || !any(buffer.usage(), BufferUsage::vertex) || offset > buffer.size()) {
    r.fail("set_vertex_buffer: bad slot, buffer or offset");
    return;
  }
  r.use(buffer.state());
  // Size 0 means the rest of the buffer, and a larger size is cut to fit. For a 1000-byte buffer
  // at offset 200, size 0 gives 800, size 900 gives 800 and size 100 gives 100. An offset equal to
  // the buffer size is accepted but leaves 0 bytes, and draws that need the slot are then skipped.
  uint64_t bytes = size != 0 ? std::min(size, buffer.size() - offset) : buffer.size() - offset;
  record_in_pass(r, [state = buffer.state().get(), slot, offset, bytes](Replay& replay) {
    replay.vertex[slot] = {state, offset, bytes};
  });
}

void RenderPassEncoder::set_index_buffer(const Buffer& buffer, IndexFormat format, uint64_t offset, uint64_t size) {
  if (!recording_) return;
  RecordingState& r = *recording_;
  if (!buffer || !any(buffer.usage(), BufferUsage::index) || offset > buffer.size()) {
    r.fail("set_index_buffer: bad buffer or offset");
    return;
  }
  r.use(buffer.state());
  uint64_t bytes = size != 0 ? std::min(size, buffer.size() - offset) : buffer.size() - offset;
  record_in_pass(r, [state = buffer.state().get(), format, offset, bytes](Replay& replay) {
    // Only noted for later: the format fixes the index width when draw_indexed runs, and the
    // buffer is attached to the current pipeline's vertex array there.
    replay.index = {state, offset, bytes};
    replay.index_format = format;
  });
}

void RenderPassEncoder::set_viewport(float x, float y, float width, float height, float min_depth, float max_depth) {
  if (!recording_) return;
  record_in_pass(*recording_, [=](Replay& replay) {
    if (replay.skip_pass) return;
    // The indexed form takes floats, so fractional viewports survive; glViewport would need
    // integers. The pass begin sets the full attachment size with depth 0 to 1, which holds until
    // this command runs.
    glViewportIndexedf(0, x, y, width, height);
    glDepthRangef(min_depth, max_depth);
  });
}

void RenderPassEncoder::set_scissor_rect(uint32_t x, uint32_t y, uint32_t width, uint32_t height) {
  if (!recording_) return;
  record_in_pass(*recording_, [=](Replay& replay) {
    if (replay.skip_pass) return;
    // The test stays on for the rest of the pass; the next pass begin or the reset after the
    // command buffer turns it off.
    glEnable(GL_SCISSOR_TEST);
    glScissor(x, y, width, height);
  });
}

void RenderPassEncoder::draw(uint32_t vertex_count, uint32_t instance_count, uint32_t first_vertex, uint32_t first_instance) {
  if (!recording_) return;
  record_in_pass(*recording_, [=](Replay& replay) {
    if (!prepare_draw(replay, false)) return;
    GLenum mode = topology(replay.pipeline->descriptor.primitive.topology);
    // The plain call covers the common single instance; a first_instance other than 0 needs the
    // base-instance call. GL's gl_InstanceID starts at 0 either way, as the base only shifts
    // per-instance attributes.
    if (instance_count == 1 && first_instance == 0) {
      glDrawArrays(mode, static_cast<GLint>(first_vertex), static_cast<GLsizei>(vertex_count));
    } else {
      glDrawArraysInstancedBaseInstance(mode, first_vertex, vertex_count, instance_count, first_instance);
    }
  });
}

void RenderPassEncoder::draw_indexed(uint32_t index_count, uint32_t instance_count, uint32_t first_index,
                                     int32_t base_vertex, uint32_t first_instance) {
  if (!recording_) return;
  record_in_pass(*recording_, [=](Replay& replay) {
    if (!prepare_draw(replay, true)) return;
    uint64_t index_size = replay.index_format == IndexFormat::uint16 ? 2 : 4;
    // The sum is made in 64 bits so it cannot wrap. With uint16 indices, first_index 6 and
    // index_count 6 need (6 + 6) * 2 = 24 bytes; a binding of 20 bytes drops the draw without a
    // report.
    if ((uint64_t(first_index) + index_count) * index_size > replay.index.size) return;  // past the index data
    // GL takes a byte offset into the index buffer, passed as a pointer. A binding at offset 256
    // with first_index 6 and uint16 indices starts at 256 + 12 = 268.
    const void* offset = reinterpret_cast<const void*>(static_cast<uintptr_t>(replay.index.offset + first_index * index_size));
    glDrawElementsInstancedBaseVertexBaseInstance(
        topology(replay.pipeline->descriptor.primitive.topology), index_count,
        index_size == 2 ? GL_UNSIGNED_SHORT : GL_UNSIGNED_INT, offset, instance_count, base_vertex, first_instance);
  });
}

// Works like the render pass: a begin and an end command are recorded at once and the pass
// commands go between them. There is no framebuffer, so nothing here can set skip_pass.
ComputePassEncoder CommandEncoder::begin_compute_pass(const ComputePassDescriptor& descriptor) {
  RecordingState& r = *recording_;
  if (r.finished || r.in_pass) {
    r.fail("begin_compute_pass while a pass is open or after finish");
    return ComputePassEncoder(recording_);
  }
  r.in_pass = true;
  if (std::string why = check_timestamps(descriptor.timestamp_writes); !why.empty()) r.fail(why);
  std::shared_ptr<QuerySetState> queries;
  std::optional<uint32_t> begin_index, end_index;
  if (descriptor.timestamp_writes) {
    queries = descriptor.timestamp_writes->query_set.state();
    begin_index = descriptor.timestamp_writes->beginning_of_pass_write_index;
    end_index = descriptor.timestamp_writes->end_of_pass_write_index;
    r.use(queries);
  }
  r.commands.push_back([queries, begin_index](Replay& replay) {
    if (queries) write_timestamp_now(*queries, begin_index);
    replay.compute = nullptr;
  });
  // The barrier comes before the end timestamp and closes every compute pass, so the copies, draws
  // and readbacks that follow need none of their own.
  r.commands.push_back([queries, end_index](Replay& replay) {
    // Later commands see every write of the pass.
    glMemoryBarrier(GL_ALL_BARRIER_BITS);
    if (queries) write_timestamp_now(*queries, end_index);
    replay.compute = nullptr;
  });
  return ComputePassEncoder(recording_);
}

ComputePassEncoder::~ComputePassEncoder() {
  if (recording_) end();
}

// As with the render pass, the encoder lets go of the recording, and later calls do nothing.
void ComputePassEncoder::end() {
  if (!recording_) return;
  recording_->in_pass = false;
  recording_.reset();
}

void ComputePassEncoder::set_pipeline(const ComputePipeline& pipeline) {
  if (!recording_) return;
  recording_->use(pipeline.state());
  record_in_pass(*recording_, [state = pipeline.state().get()](Replay& replay) {
    replay.compute = state;
    glUseProgram(state->program);
  });
}

void ComputePassEncoder::set_bind_group(uint32_t index, const BindGroup& group) {
  if (!recording_) return;
  RecordingState& r = *recording_;
  if (!group || index >= r.core->limits.max_bind_groups) {
    r.fail("set_bind_group: no group or index over the limit");
    return;
  }
  r.use(group.state());
  const auto ordinal = static_cast<uint32_t>(r.groups.size());
  r.groups.push_back(group.state().get());
  record_in_pass(r, [ordinal, index](Replay& replay) { switch_group(replay, ordinal, index); });
}

void ComputePassEncoder::dispatch_workgroups(uint32_t x, uint32_t y, uint32_t z) {
  if (!recording_) return;
  RecordingState& r = *recording_;
  uint32_t limit = r.core->limits.max_compute_workgroups_per_dimension;
  // Checked while recording, so one oversized dispatch invalidates the whole command buffer at
  // finish. A zero count is legal and is simply skipped at replay.
  if (x > limit || y > limit || z > limit) {
    r.fail("dispatch_workgroups over the limit");
    return;
  }
  record_in_pass(r, [=](Replay& replay) {
    if (!replay.compute || x == 0 || y == 0 || z == 0) return;
    glDispatchCompute(x, y, z);
  });
}

void CommandEncoder::copy_buffer_to_buffer(const Buffer& source, uint64_t source_offset, const Buffer& destination,
                                           uint64_t destination_offset, uint64_t size) {
  RecordingState& r = *recording_;
  if (r.in_pass || r.finished) return r.fail("copy inside a pass or after finish");
  // Ranges are compared by subtraction after the offset is known to fit, so a huge size cannot
  // overflow. In a 1024-byte buffer at offset 1000, size 24 passes and 28 fails. Sizes must be
  // multiples of 4; size 0 is accepted and copies nothing.
  if (!source || !destination || !any(source.usage(), BufferUsage::copy_src) ||
      !any(destination.usage(), BufferUsage::copy_dst) || source_offset > source.size() ||
      size > source.size() - source_offset || destination_offset > destination.size() ||
      size > destination.size() - destination_offset || size % 4 != 0) {
    return r.fail("copy_buffer_to_buffer: bad buffers, usages or range");
  }
  r.use(source.state());
  r.use(destination.state());
  r.commands.push_back([s = source.state(), d = destination.state(), source_offset, destination_offset, size](Replay&) {
    if (size > 0) glCopyNamedBufferSubData(s->name, d->name, source_offset, destination_offset, size);
  });
}

// Reads a region of level 0 into a buffer through GL's pixel pack path. All checks happen while
// recording; the replay trusts the captured values.
void CommandEncoder::copy_texture_to_buffer(const ImageCopyTexture& source, const ImageCopyBuffer& destination,
                                            Extent3d copy_size) {
  RecordingState& r = *recording_;
  if (r.in_pass || r.finished) return r.fail("copy inside a pass or after finish");
  if (!source.texture || !destination.buffer) return r.fail("copy_texture_to_buffer: missing texture or buffer");
  const TextureDescriptor& t = source.texture.state()->descriptor;
  uint32_t texel = texel_size(t.format);
  uint64_t row = uint64_t(copy_size.width) * texel;
  uint32_t pitch = destination.layout.bytes_per_row;
  uint64_t offset = destination.layout.offset;
  if (!any(t.usage, TextureUsage::copy_src) || !any(destination.buffer.usage(), BufferUsage::copy_dst)) {
    return r.fail("copy_texture_to_buffer: missing COPY_SRC or COPY_DST");
  }
  if (copy_size.depth_or_array_layers != 1 || source.mip_level != 0 ||
      source.origin.x + uint64_t(copy_size.width) > t.size.width ||
      source.origin.y + uint64_t(copy_size.height) > t.size.height) {
    return r.fail("copy_texture_to_buffer: region outside the texture");
  }
  // A single row never uses the pitch, so any value passes. Otherwise a row of 100 texels of 4
  // bytes is 400 bytes and needs a pitch of at least 512.
  if (copy_size.height > 1 && (pitch % 256 != 0 || pitch < row)) {
    return r.fail("copy_texture_to_buffer: bytes_per_row must be a multiple of 256 and hold a row");
  }
  // The last row need not fill its pitch: 3 rows of 400 bytes at pitch 512 need 2 * 512 + 400 =
  // 1424 bytes after the offset, not 1536.
  if (copy_size.width > 0 && copy_size.height > 0 &&
      (offset > destination.buffer.size() ||
       uint64_t(copy_size.height - 1) * pitch + row > destination.buffer.size() - offset)) {
    return r.fail("copy_texture_to_buffer: buffer too small");
  }
  r.use(source.texture.state());
  r.use(destination.buffer.state());
  r.commands.push_back([texture = source.texture.state(), buffer = destination.buffer.state(), origin = source.origin,
                        copy_size, pitch, offset, texel](Replay&) {
    if (copy_size.width == 0 || copy_size.height == 0) return;
    FormatInfo format = format_info(texture->descriptor.format);
    glBindBuffer(GL_PIXEL_PACK_BUFFER, buffer->name);
    // GL counts the row length in texels, so a pitch of 512 with 4-byte texels becomes 128; 0
    // means rows as wide as the region.
    glPixelStorei(GL_PACK_ROW_LENGTH, copy_size.height > 1 ? static_cast<GLint>(pitch / texel) : 0);
    glGetTextureSubImage(texture->name, 0, origin.x, origin.y, 0, copy_size.width, copy_size.height, 1,
                         format.transfer_format, format.transfer_type, static_cast<GLsizei>(buffer->size - offset),
                         reinterpret_cast<void*>(static_cast<uintptr_t>(offset)));
    // Pack state is global to the context; left set, it would change the layout of the next
    // readback and turn its pointer into a buffer offset.
    glPixelStorei(GL_PACK_ROW_LENGTH, 0);
    glBindBuffer(GL_PIXEL_PACK_BUFFER, 0);
  });
}

// For use between passes; inside a pass, the pass descriptor's timestamp indices do this job.
void CommandEncoder::write_timestamp(const QuerySet& query_set, uint32_t query_index) {
  RecordingState& r = *recording_;
  if (r.in_pass || r.finished || !query_set || query_index >= query_set.count()) {
    return r.fail("write_timestamp: bad query set or index");
  }
  r.use(query_set.state());
  r.commands.push_back([set = query_set.state(), query_index](Replay&) { write_timestamp_now(*set, query_index); });
}

void CommandEncoder::resolve_query_set(const QuerySet& query_set, uint32_t first_query, uint32_t query_count,
                                       const Buffer& destination, uint64_t destination_offset) {
  RecordingState& r = *recording_;
  // Each result takes 8 bytes and the destination offset must be a multiple of 256. Resolving 3
  // queries from index 2 to offset 256 writes queries 2, 3 and 4 at 256, 264 and 272.
  if (r.in_pass || r.finished || !query_set || !destination ||
      uint64_t(first_query) + query_count > query_set.count() ||
      !any(destination.usage(), BufferUsage::query_resolve) || destination_offset % 256 != 0 ||
      destination_offset > destination.size() || uint64_t(query_count) * 8 > destination.size() - destination_offset) {
    return r.fail("resolve_query_set: bad query range or destination");
  }
  r.use(query_set.state());
  r.use(destination.state());
  r.commands.push_back([set = query_set.state(), buffer = destination.state(), first_query, query_count,
                        destination_offset](Replay&) {
    // The GPU writes the results into the buffer; the CPU never waits.
    glBindBuffer(GL_QUERY_BUFFER, buffer->name);
    for (uint32_t i = 0; i < query_count; ++i) {
      glGetQueryBufferObjectui64v(set->names[first_query + i], buffer->name, GL_QUERY_RESULT,
                                  static_cast<GLintptr>(destination_offset + 8 * i));
    }
    glBindBuffer(GL_QUERY_BUFFER, 0);
  });
}

// Moves the commands, uses and groups out together, since the closures and the group list hold raw
// pointers that only the uses keep alive. A failed recording still yields a command buffer, marked
// invalid, and its error is reported on the render thread.
CommandBuffer CommandEncoder::finish() {
  RecordingState& r = *recording_;
  if (r.finished) r.fail("finish called twice");
  if (r.in_pass) r.fail("finish with a pass open");
  r.finished = true;
  auto buffer = std::make_shared<CommandBufferState>();
  buffer->core = r.core;
  buffer->label = r.label;
  buffer->commands = std::move(r.commands);
  buffer->uses = std::move(r.uses);
  buffer->groups = std::move(r.groups);
  if (!r.error.empty()) {
    buffer->valid = false;
    r.core->run([core = r.core.get(), label = r.label, error = r.error] {
      core->report(ErrorType::validation, label, error);
    });
  }
  return CommandBuffer(std::move(buffer));
}

// Tells only whether recording succeeded; objects that became unusable afterwards are found at
// submit.
bool CommandBuffer::is_valid() const { return state_->valid; }

void Queue::submit(CommandBuffer command_buffer) const {
  std::vector<CommandBuffer> buffers;
  buffers.push_back(std::move(command_buffer));
  submit(std::move(buffers));
}

void Queue::submit(std::vector<CommandBuffer> command_buffers) const {
  // As in WebGPU, a buffer mapped or being mapped when submit is called may not be used: its
  // mapped bytes are read in place and must not change under the reader.
  std::vector<bool> uses_mapped(command_buffers.size(), false);
  // This scan runs on the calling thread, before the work is handed over, because the map state
  // must be that of the moment of submit; by the time the closure runs, a buffer may have been
  // mapped or unmapped.
  for (size_t i = 0; i < command_buffers.size(); ++i) {
    if (!command_buffers[i]) continue;
    for (const auto& object : command_buffers[i].state()->uses) {
      if (object->in_use_by_map()) {
        uses_mapped[i] = true;
        break;
      }
    }
  }
  core_->run([core = core_.get(), command_buffers = std::move(command_buffers), uses_mapped = std::move(uses_mapped)] {
    for (size_t i = 0; i < command_buffers.size(); ++i) {
      const auto& command_buffer = command_buffers[i];
      if (!command_buffer) continue;
      CommandBufferState& state = *command_buffer.state();
      if (uses_mapped[i]) {
        // Marked as submitted although it never ran, so handing the same buffer in again is
        // reported as a second submit.
        state.submitted = true;
        core->report(ErrorType::validation, state.label, "uses a mapped buffer; dropped at submit");
        continue;
      }
      // The exchange sets the flag and reads its old value in one step, so of several submits of
      // one command buffer a single one gets through. Each drop skips that buffer alone; the
      // others in the list still run.
      if (state.submitted.exchange(true)) {
        core->report(ErrorType::validation, state.label, "command buffer submitted twice; dropped");
        continue;
      }
      bool usable = state.valid;
      const ObjectState* culprit = nullptr;
      // Objects are checked here and not while recording, because one may be destroyed or fail
      // between the two. The first unusable object ends the search and is named in the log.
      for (const auto& object : state.uses) {
        if ((culprit = object->unusable())) {
          usable = false;
          break;
        }
      }
      if (!usable) {
        // The failure that made the object invalid was reported when it happened.
        core->log_limited(spdlog::level::warn, state.label,
                          culprit ? "dropped at submit: uses invalid \"" + culprit->label + "\""
                                  : std::string("dropped at submit: recording failed"));
        continue;
      }
      // A new Replay for each command buffer, so no pipeline, buffer binding or skip flag passes
      // from one to the next.
      Replay replay(*core);
      replay.groups = &state.groups;
      for (const auto& command : state.commands) command(replay);
      reset_state(replay);
      // A command buffer runs once, so its closures, and the references some of them hold, can go
      // now; the uses stay with the state.
      state.commands.clear();
    }
    // The work goes to the GPU now, as a submit promises: a later fence then signals without a
    // flush of its own, and a software rasterizer draws the passes here, not in whatever first
    // reads their targets.
    glFlush();
  });
}

}  // namespace platform::gpu

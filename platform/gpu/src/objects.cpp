// Buffers, textures, views, samplers, bind groups and query sets; the queue's writes.

#include "core.hpp"

#include <boost/asio/post.hpp>

#include <cstring>

namespace platform::gpu {
namespace detail {

namespace {

// Hands the GL deletion to the core instead of running it in the destructor. A state with no core
// frees nothing, so the call is harmless on a null pointer.
template <typename T>
void free_later(const std::shared_ptr<DeviceCore>& core, T free) {
  if (core) core->release(std::move(free));
}

std::string describe_entry(uint32_t binding) { return "binding " + std::to_string(binding); }

// Render thread: deletes the texel views of a buffer and clears them.
void delete_texel_views(DeviceCore& core, GLuint (&views)[3]) {
  // A zero slot is a view that was not created or is already gone. Zeroing each slot after
  // deletion makes a second call on the same array do nothing, so the texture counter drops once
  // per view.
  for (GLuint& view : views) {
    if (view == 0) continue;
    glDeleteTextures(1, &view);
    core.counters.textures--;
    view = 0;
  }
}

}  // namespace

// Covers the buffers that destroy() did not reach: destroy() zeroes the name, so the early return
// prevents a second deletion. Creation that failed before a GL name was made ends here too.
BufferState::~BufferState() {
  if (name == 0) return;
  // The closure copies the name and the views because this object is gone once the destructor
  // returns. It takes the core as a raw pointer, so the release work does not itself own the core
  // that receives it.
  free_later(core, [core = core.get(), name = name, views = std::to_array(texel_views)] {
    // Captures of a non-mutable lambda are const, while delete_texel_views writes zeros into its
    // array, so it gets a local copy.
    GLuint copy[3] = {views[0], views[1], views[2]};
    delete_texel_views(*core, copy);
    glDeleteBuffers(1, &name);
    core->counters.buffers--;
  });
}

TextureState::~TextureState() {
  if (name == 0) return;
  free_later(core, [core = core.get(), name = name] {
    glDeleteTextures(1, &name);
    core->counters.textures--;
  });
}

SamplerState::~SamplerState() {
  if (name == 0) return;
  free_later(core, [core = core.get(), name = name] {
    glDeleteSamplers(1, &name);
    core->counters.samplers--;
  });
}

// An empty list means that creation was refused before any query was generated. Otherwise the
// whole set goes in one call, and the counter drops by the number of names rather than by one.
QuerySetState::~QuerySetState() {
  if (names.empty()) return;
  free_later(core, [core = core.get(), names = names] {
    glDeleteQueries(static_cast<GLsizei>(names.size()), names.data());
    core->counters.queries -= static_cast<int64_t>(names.size());
  });
}

}  // namespace detail

using namespace detail;

// Buffers.

bool Buffer::is_valid() const { return state_->valid && !state_->destroyed; }
const std::string& Buffer::label() const { return state_->label; }
uint64_t Buffer::size() const { return state_->size; }
BufferUsage Buffer::usage() const { return state_->usage; }
MapState Buffer::map_state() const { return state_->map_state; }

// The work captures the shared state, so it stays alive until the work has run even if the last
// Buffer handle goes first.
void Buffer::destroy() {
  state_->core->run([state = state_] {
    // The exchange lets the first call through and stops later ones. The flag is raised even when
    // there is no GL name, so a buffer whose creation failed also counts as destroyed.
    if (state->destroyed.exchange(true) || state->name == 0) return;
    state->map_state = MapState::unmapped;  // its storage, mapped bytes included, goes now
    delete_texel_views(*state->core, state->texel_views);
    glDeleteBuffers(1, &state->name);
    state->core->counters.buffers--;
    // A zero name tells the destructor that there is nothing left to free.
    state->name = 0;
  });
}

// Works in two steps: the caller's thread claims the buffer by moving it from unmapped to pending,
// then the core's work checks validity and sets a fence. Because the claim is made at once, a
// second map_async issued before that work runs is refused. The callback receives an error status
// on every refusal.
void Buffer::map_async(MapMode mode, uint64_t offset, uint64_t size, MapCallback callback) {
  auto state = state_;
  MapState expected = MapState::unmapped;
  // The state change stands last in the chain, so a request with a bad mode, usage or range leaves
  // the map state alone. Testing the offset first keeps the subtraction from wrapping: in a
  // 16-byte buffer, offset 8 with size 12 fails because 12 is more than the 8 bytes left.
  bool accepted = mode == MapMode::read && any(state->usage, BufferUsage::map_read) &&
                  offset <= state->size && size <= state->size - offset &&
                  state->map_state.compare_exchange_strong(expected, MapState::pending);
  state->core->run([state, accepted, offset, size, callback = std::move(callback)]() mutable {
    DeviceCore& core = *state->core;
    // Validity and destruction are tested here rather than in the caller, because creation and
    // destroy() settle them in work passed to the same core.
    if (!accepted || !state->valid || state->destroyed) {
      state->fail(ErrorType::validation, "map_async: not a mappable range of a valid, unmapped MAP_READ buffer");
      // Only the call that claimed the buffer gives it back. A refused call may have met a map
      // that is pending or complete, and resetting the state would break that other map.
      if (accepted) state->map_state = MapState::unmapped;
      callback(MapAsyncStatus::error);
      return;
    }
    // The fence signals once the GL commands issued before it have completed, so a copy into this
    // buffer that was issued earlier is finished by the time the fence is reached.
    GLsync fence = glFenceSync(GL_SYNC_GPU_COMMANDS_COMPLETE, 0);
    core.counters.fences++;
    // The entry shares ownership of the state, so the buffer's storage outlives a dropped handle
    // while the map is waiting.
    core.pending_maps.push_back({state, fence, offset, size, std::move(callback)});
    core.cv.notify_one();
  });
}

// Wraps the callback so that it is posted to the executor and does not run on the thread that
// reports the map's status. The executor and callback are held by value, since they are needed
// after this call returns.
void Buffer::map_async(MapMode mode, uint64_t offset, uint64_t size, boost::asio::any_io_executor executor,
                       MapCallback callback) {
  map_async(mode, offset, size, [executor, callback = std::move(callback)](MapAsyncStatus status) {
    boost::asio::post(executor, [callback, status] { callback(status); });
  });
}

// Returns the part of the request that lies inside the mapped range, cut at its end. With 32 bytes
// mapped at offset 16, a request for 100 bytes at offset 24 gives start 8 and a span of 24 bytes.
// An unmapped buffer, or an offset outside the range, gives an empty span. The span owns nothing,
// so it must not be used after unmap() or destroy().
std::span<const std::byte> Buffer::get_mapped_range(uint64_t offset, uint64_t size) const {
  if (state_->map_state != MapState::mapped) return {};
  const auto& bytes = state_->mapped;
  if (offset < state_->mapped_offset) return {};
  uint64_t start = offset - state_->mapped_offset;
  if (start > state_->mapped_size) return {};
  uint64_t count = std::min<uint64_t>(size, state_->mapped_size - start);
  // The two sources have different origins: the persistent pointer addresses byte 0 of the buffer
  // and takes the caller's offset, while the vector begins at the mapped offset and takes the
  // relative start.
  if (state_->persistent) return std::span<const std::byte>(state_->persistent + offset, count);
  return std::span<const std::byte>(bytes.data() + start, count);
}

void Buffer::unmap() {
  MapState expected = MapState::mapped;
  if (state_->map_state.compare_exchange_strong(expected, MapState::unmapped)) {
    // Swapping with an empty vector gives the memory back, where clear() would keep the capacity.
    // A persistent mapping is left in place for the next map.
    std::vector<std::byte>().swap(state_->mapped);
  } else {
    // An unmap while pending aborts the map.
    expected = MapState::pending;
    state_->map_state.compare_exchange_strong(expected, MapState::unmapped);
  }
}

namespace {

// Shared path of both create calls. It returns a handle whatever the outcome: the GL work is
// passed to the core, and a refusal is recorded on the state through fail().
Buffer make_buffer(const std::shared_ptr<DeviceCore>& core, const std::string& label, uint64_t size,
                   BufferUsage usage, std::vector<std::byte> contents) {
  auto state = std::make_shared<BufferState>(core, label);
  // Size and usage are set before the work is passed on, so the getters and the bind group checks
  // can read them without waiting for the GL object.
  state->size = size;
  state->usage = usage;
  core->run([state, contents = std::move(contents)] {
    DeviceCore& c = *state->core;
    // The checks come before any GL name exists, so a refused buffer has nothing to delete and
    // does not touch the counter.
    if (state->size > c.limits.max_buffer_size) {
      state->fail(ErrorType::validation, "buffer size " + std::to_string(state->size) + " over the limit");
      return;
    }
    if (any(state->usage, BufferUsage::map_read) && any(state->usage, BufferUsage::map_write)) {
      state->fail(ErrorType::validation, "MAP_READ with MAP_WRITE");
      return;
    }
    glCreateBuffers(1, &state->name);
    c.counters.buffers++;
    // GL cannot make an empty store: a size-0 buffer keeps a few bytes nobody reads.
    GLsizeiptr bytes = static_cast<GLsizeiptr>(std::max<uint64_t>(state->size, 4));
    // A readback buffer stays mapped, in client memory: a completed map is then read in place.
    constexpr GLbitfield kPersistentRead = GL_MAP_READ_BIT | GL_MAP_PERSISTENT_BIT | GL_MAP_COHERENT_BIT;
    const bool readable = any(state->usage, BufferUsage::map_read);
    // The storage is immutable, so its flags must cover each later use: the dynamic flag permits
    // glNamedBufferSubData, and the map flags must include those passed to glMapNamedBufferRange
    // below.
    glNamedBufferStorage(state->name, bytes, nullptr,
                         GL_DYNAMIC_STORAGE_BIT | (readable ? kPersistentRead : 0));
    if (glGetError() == GL_OUT_OF_MEMORY) {
      // The name is kept after this failure, so destroy() or the destructor deletes it and
      // balances the counter raised above.
      state->fail(ErrorType::out_of_memory, "out of memory");
      return;
    }
    // Coherent access makes GPU writes visible here without a barrier once a later fence has
    // signalled, and map_async issues that fence. The mapping covers the padded size, so a size-0
    // buffer still maps 4 bytes.
    if (readable) state->persistent = static_cast<const std::byte*>(glMapNamedBufferRange(state->name, 0, bytes, kPersistentRead));
    if (!contents.empty()) glNamedBufferSubData(state->name, 0, contents.size(), contents.data());
  });
  return Buffer(std::move(state));
}

}  // namespace

Buffer Device::create_buffer(const BufferDescriptor& descriptor) const {
  return make_buffer(core_, descriptor.label, descriptor.size, descriptor.usage, {});
}

Buffer Device::create_buffer_init(const BufferInitDescriptor& descriptor) const {
  // The contents are copied because the descriptor holds a view of the caller's bytes, which may
  // be gone by the time the core's work runs. The buffer's size is taken from this copy.
  std::vector<std::byte> contents(descriptor.contents.begin(), descriptor.contents.end());
  uint64_t size = contents.size();
  return make_buffer(core_, descriptor.label, size, descriptor.usage, std::move(contents));
}

// Textures and views.

bool Texture::is_valid() const { return state_->valid && !state_->destroyed; }
const std::string& Texture::label() const { return state_->label; }
uint32_t Texture::width() const { return state_->descriptor.size.width; }
uint32_t Texture::height() const { return state_->descriptor.size.height; }
TextureFormat Texture::format() const { return state_->descriptor.format; }
TextureUsage Texture::usage() const { return state_->descriptor.usage; }

void Texture::destroy() {
  state_->core->run([state = state_] {
    if (state->destroyed.exchange(true) || state->name == 0) return;
    glDeleteTextures(1, &state->name);
    state->core->counters.textures--;
    state->name = 0;
  });
}

// A view makes no GL object of its own. It shares ownership of the texture state and takes the
// texture's label when its own is empty. Destroying the texture still invalidates the view, as
// is_valid() follows both.
TextureView Texture::create_view(const TextureViewDescriptor& descriptor) const {
  auto view = std::make_shared<TextureViewState>(state_->core, descriptor.label.empty() ? state_->label : descriptor.label);
  view->texture = state_;
  return TextureView(std::move(view));
}

bool TextureView::is_valid() const { return state_->valid && state_->texture->valid && !state_->texture->destroyed; }
const std::string& TextureView::label() const { return state_->label; }

Texture Device::create_texture(const TextureDescriptor& descriptor) const {
  auto state = std::make_shared<TextureState>(core_, descriptor.label);
  // The descriptor is copied into the state, so the work below reads the state's copy and the
  // getters can answer at once.
  state->descriptor = descriptor;
  core_->run([state] {
    DeviceCore& core = *state->core;
    const TextureDescriptor& d = state->descriptor;
    uint32_t max_side = core.limits.max_texture_dimension_2d;
    if (d.size.width == 0 || d.size.height == 0 || d.size.width > max_side || d.size.height > max_side) {
      state->fail(ErrorType::validation, "texture size " + std::to_string(d.size.width) + "x" +
                                             std::to_string(d.size.height) + " outside 1.." + std::to_string(max_side));
      return;
    }
    if (d.size.depth_or_array_layers != 1 || d.mip_level_count != 1 || d.sample_count != 1 ||
        d.format == TextureFormat::undefined) {
      state->fail(ErrorType::validation, "only 2-D textures with one mip level and one sample");
      return;
    }
    if (d.format == TextureFormat::depth32float && any(d.usage, TextureUsage::storage_binding)) {
      state->fail(ErrorType::validation, "depth32float cannot be a storage texture");
      return;
    }
    glCreateTextures(GL_TEXTURE_2D, 1, &state->name);
    core.counters.textures++;
    const FormatInfo format = format_info(d.format);
    if (d.format == TextureFormat::bgra8unorm && !any(d.usage, TextureUsage::storage_binding)) {
      // An unsized internal format with the B, G, R, A transfer format makes Mesa keep the texels
      // in that byte order, so uploads and readbacks of B, G, R, A rows are plain copies (immutable
      // RGBA8 storage converts every texel, about 15 times slower on llvmpipe). Storage textures
      // keep RGBA8: image stores write that order whatever the texture's.
      GLint bound = 0;
      // glTexImage2D acts on the texture bound to the active unit, so the previous binding is read
      // first and restored afterwards. Without that, code that relies on the current binding would
      // sample or change this texture.
      glGetIntegerv(GL_TEXTURE_BINDING_2D, &bound);
      glBindTexture(GL_TEXTURE_2D, state->name);
      glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA, static_cast<GLsizei>(d.size.width),
                   static_cast<GLsizei>(d.size.height), 0, format.transfer_format, format.transfer_type, nullptr);
      glBindTexture(GL_TEXTURE_2D, static_cast<GLuint>(bound));
      // A mutable texture starts with a high maximum level and a mipmapping minification filter.
      // With a single level uploaded it would be incomplete, and sampling it would not return its
      // texels.
      glTextureParameteri(state->name, GL_TEXTURE_MAX_LEVEL, 0);  // one level, complete as it is
    } else {
      glTextureStorage2D(state->name, 1, format.internal, d.size.width, d.size.height);
    }
    // The GL name stays in the state after this failure, so the normal deletion path still frees
    // it and lowers the counter.
    if (glGetError() == GL_OUT_OF_MEMORY) state->fail(ErrorType::out_of_memory, "out of memory");
  });
  return Texture(std::move(state));
}

// Samplers.

bool Sampler::is_valid() const { return state_->valid; }
const std::string& Sampler::label() const { return state_->label; }

Sampler Device::create_sampler(const SamplerDescriptor& descriptor) const {
  auto state = std::make_shared<SamplerState>(core_, descriptor.label);
  state->descriptor = descriptor;
  core_->run([state] {
    const SamplerDescriptor& d = state->descriptor;
    // Anisotropy above 1 needs both the magnification and the minification filter to be linear: a
    // value of 4 with a nearest minification filter is refused, while 1 goes with any filter. The
    // mipmap filter plays no part in this test.
    if (d.lod_min_clamp < 0 || d.lod_max_clamp < d.lod_min_clamp || d.max_anisotropy < 1 ||
        (d.max_anisotropy > 1 && (d.mag_filter != FilterMode::linear || d.min_filter != FilterMode::linear))) {
      state->fail(ErrorType::validation, "sampler: bad level-of-detail range or anisotropy");
      return;
    }
    auto wrap = [](AddressMode mode) -> GLint {
      switch (mode) {
        case AddressMode::repeat: return GL_REPEAT;
        case AddressMode::mirror_repeat: return GL_MIRRORED_REPEAT;
        case AddressMode::clamp_to_edge: break;
      }
      // Clamping is handled after the switch, so the lambda also has a result for a value outside
      // the enumeration.
      return GL_CLAMP_TO_EDGE;
    };
    // GL packs two choices into one minification enum: the filter within a level and the filter
    // between levels. Linear within and nearest between gives GL_LINEAR_MIPMAP_NEAREST.
    GLint min_filter = d.min_filter == FilterMode::linear
                           ? (d.mipmap_filter == FilterMode::linear ? GL_LINEAR_MIPMAP_LINEAR : GL_LINEAR_MIPMAP_NEAREST)
                           : (d.mipmap_filter == FilterMode::linear ? GL_NEAREST_MIPMAP_LINEAR : GL_NEAREST_MIPMAP_NEAREST);
    glCreateSamplers(1, &state->name);
    state->core->counters.samplers++;
    glSamplerParameteri(state->name, GL_TEXTURE_WRAP_S, wrap(d.address_mode_u));
    glSamplerParameteri(state->name, GL_TEXTURE_WRAP_T, wrap(d.address_mode_v));
    glSamplerParameteri(state->name, GL_TEXTURE_WRAP_R, wrap(d.address_mode_w));
    glSamplerParameteri(state->name, GL_TEXTURE_MAG_FILTER, d.mag_filter == FilterMode::linear ? GL_LINEAR : GL_NEAREST);
    glSamplerParameteri(state->name, GL_TEXTURE_MIN_FILTER, min_filter);
    glSamplerParameterf(state->name, GL_TEXTURE_MIN_LOD, d.lod_min_clamp);
    glSamplerParameterf(state->name, GL_TEXTURE_MAX_LOD, d.lod_max_clamp);
    // Anisotropy is an extension here. Where it is absent the request is dropped without an error
    // and the sampler remains usable.
    if (d.max_anisotropy > 1 && epoxy_has_gl_extension("GL_EXT_texture_filter_anisotropic")) {
      glSamplerParameterf(state->name, GL_TEXTURE_MAX_ANISOTROPY_EXT, static_cast<float>(d.max_anisotropy));
    }
  });
  return Sampler(std::move(state));
}

// Bind group layouts, bind groups, pipeline layouts, shader modules, query sets.

bool BindGroupLayout::is_valid() const { return state_->valid; }
const std::string& BindGroupLayout::label() const { return state_->label; }

// A layout is plain data with no GL object, so the core's work consists of checks. Binding numbers
// must be unique and lie in 0..7.
BindGroupLayout Device::create_bind_group_layout(const BindGroupLayoutDescriptor& descriptor) const {
  auto state = std::make_shared<BindGroupLayoutState>(core_, descriptor.label);
  state->entries = descriptor.entries;
  core_->run([state] {
    std::vector<bool> seen(8, false);
    for (const auto& entry : state->entries) {
      // The range test must come first, because the number then indexes an 8-element vector.
      // Binding 8 is refused before the lookup.
      if (entry.binding >= 8 || seen[entry.binding]) {
        state->fail(ErrorType::validation, describe_entry(entry.binding) + " repeated or not below 8");
        return;
      }
      seen[entry.binding] = true;
      if (entry.type == BindingType::storage_texture && entry.storage_texture_format == TextureFormat::depth32float) {
        state->fail(ErrorType::validation, describe_entry(entry.binding) + ": no depth storage textures");
        return;
      }
    }
  });
  return BindGroupLayout(std::move(state));
}

bool BindGroup::is_valid() const { return state_->valid; }
const std::string& BindGroup::label() const { return state_->label; }

namespace {

// Why `resource` does not fit `entry`, or empty.
std::string mismatch(const BindGroupLayoutEntry& entry, const BindingResource& resource, const Limits& limits) {
  switch (entry.type) {
    case BindingType::uniform_buffer:
    case BindingType::storage_buffer:
    case BindingType::read_only_storage_buffer: {
      const auto* binding = std::get_if<BufferBinding>(&resource);
      if (!binding || !binding->buffer) return "needs a buffer";
      BufferUsage need = entry.type == BindingType::uniform_buffer ? BufferUsage::uniform : BufferUsage::storage;
      if (!any(binding->buffer.usage(), need)) return "buffer lacks the usage";
      // A binding size of 0 stands for the rest of the buffer, so it skips the size test. The
      // offset is compared first to keep the subtraction from wrapping: in a 64-byte buffer,
      // offset 48 with size 32 is refused because 16 bytes are left.
      if (binding->offset > binding->buffer.size() ||
          (binding->size != 0 && binding->size > binding->buffer.size() - binding->offset)) {
        return "range past the buffer's end";
      }
      return {};
    }
    case BindingType::filtering_sampler:
    case BindingType::non_filtering_sampler: {
      const auto* sampler = std::get_if<Sampler>(&resource);
      return sampler && *sampler ? std::string() : "needs a sampler";
    }
    case BindingType::texture:
    case BindingType::storage_texture: {
      const auto* view = std::get_if<TextureView>(&resource);
      if (!view || !*view) return "needs a texture view";
      const TextureDescriptor& texture = view->state()->texture->descriptor;
      if (entry.type == BindingType::texture) {
        return any(texture.usage, TextureUsage::texture_binding) ? std::string() : "texture lacks TEXTURE_BINDING";
      }
      if (!any(texture.usage, TextureUsage::storage_binding)) return "texture lacks STORAGE_BINDING";
      // An undefined format in the layout accepts a storage texture of whatever format. A defined
      // one must match exactly.
      if (entry.storage_texture_format != TextureFormat::undefined && entry.storage_texture_format != texture.format) {
        return "storage texture format differs from the layout's";
      }
      return {};
    }
    case BindingType::texel_buffer: {
      const auto* binding = std::get_if<TexelBufferBinding>(&resource);
      if (!binding || !binding->buffer) return "needs a texel buffer binding";
      if (!any(binding->buffer.usage(), BufferUsage::storage)) return "buffer lacks the usage";
      // The limit applies to the whole buffer, since this kind of binding is checked without an
      // offset or a size. The division rounds down, so a trailing partial texel does not count.
      if (binding->buffer.size() / texel_bytes(binding->format) > limits.max_texel_buffer_elements) {
        return "more texels than a texel buffer holds";
      }
      return {};
    }
  }
  return "unknown binding type";
}

// Gives the object that holds the GL resource behind a binding. For a view that is its texture,
// not the view, and an unset view gives null.
std::shared_ptr<ObjectState> resource_object(const BindingResource& resource) {
  if (const auto* binding = std::get_if<BufferBinding>(&resource)) return binding->buffer.state();
  if (const auto* texels = std::get_if<TexelBufferBinding>(&resource)) return texels->buffer.state();
  if (const auto* sampler = std::get_if<Sampler>(&resource)) return sampler->state();
  if (const auto* view = std::get_if<TextureView>(&resource)) return view->state() ? view->state()->texture : nullptr;
  return nullptr;
}

// Render thread, for a valid group: the GL binds its entries make. A sampler goes with the
// group's textures; entries the layout lacks (such samplers) bind nothing of their own.
void resolve_bindings(BindGroupState& group) {
  using Kind = BindGroupState::GlBinding::Kind;
  // Samplers are looked up in a pass of their own, so a texture listed before the sampler still
  // receives it. With several samplers the last one wins; with none the name stays 0, which is no
  // sampler object in GL.
  GLuint sampler = 0;
  for (const auto& entry : group.entries) {
    if (const auto* s = std::get_if<Sampler>(&entry.resource)) sampler = s->state()->name;
  }
  const auto& layout = group.layout->entries;
  group.binding_count = 0;
  for (const auto& entry : group.entries) {
    auto it = std::find_if(layout.begin(), layout.end(), [&](const auto& e) { return e.binding == entry.binding; });
    if (it == layout.end()) continue;
    BindGroupState::GlBinding bind;
    bind.binding = static_cast<uint8_t>(entry.binding);
    if (const auto* binding = std::get_if<BufferBinding>(&entry.resource)) {
      const BufferState& buffer = *binding->buffer.state();
      uint64_t size = binding->size != 0 ? binding->size : buffer.size - binding->offset;
      // A range of zero bytes is skipped, because GL rejects an empty range in glBindBufferRange.
      // It arises when the offset equals the buffer's size and the size is left at 0.
      if (size == 0) continue;
      bind.kind = Kind::buffer;
      bind.target = it->type == BindingType::uniform_buffer ? GL_UNIFORM_BUFFER : GL_SHADER_STORAGE_BUFFER;
      bind.name = buffer.name;
      bind.offset = static_cast<GLintptr>(binding->offset);
      bind.size = static_cast<GLsizeiptr>(size);
    } else if (const auto* texels = std::get_if<TexelBufferBinding>(&entry.resource)) {
      bind.kind = Kind::texels;
      // A texel binding records the buffer's state rather than a GL name. The raw pointer holds as
      // long as the group does, because the group's entries own the buffer.
      bind.texels = texels->buffer.state().get();
      bind.format = texels->format;
    } else if (const auto* view = std::get_if<TextureView>(&entry.resource)) {
      bind.kind = it->type == BindingType::storage_texture ? Kind::image : Kind::texture;
      bind.name = view->state()->texture->name;
      bind.sampler = sampler;
    } else {
      continue;
    }
    // The count advances only for entries that bind something, so the array is dense and its index
    // is not the binding number.
    group.bindings[group.binding_count++] = bind;
  }
}

}  // namespace

// Checks run in both directions: each entry must fit the layout, then each layout binding must
// have an entry. With layout bindings 0 and 1 and a resource for 0 alone, the second loop reports
// binding 1. GL binds are resolved once both loops have passed.
BindGroup Device::create_bind_group(const BindGroupDescriptor& descriptor) const {
  auto state = std::make_shared<BindGroupState>(core_, descriptor.label);
  state->layout = descriptor.layout.state();
  state->entries = descriptor.entries;
  // One element is stored per entry, null included, so positions here match those in the entries.
  // Holding the shared pointers keeps the resources' states alive with the group.
  for (const auto& entry : descriptor.entries) state->resources.push_back(resource_object(entry.resource));
  core_->run([state] {
    if (!state->layout || !state->layout->valid) {
      state->fail(ErrorType::validation, "invalid bind group layout");
      return;
    }
    const auto& layout = state->layout->entries;
    std::vector<bool> seen(8, false);
    for (const auto& entry : state->entries) {
      if (entry.binding >= 8 || seen[entry.binding]) {
        state->fail(ErrorType::validation, describe_entry(entry.binding) + " repeated or not below 8");
        return;
      }
      // Marked before the layout lookup, so even a sampler that the layout lacks takes up its
      // number and cannot be repeated.
      seen[entry.binding] = true;
      auto it = std::find_if(layout.begin(), layout.end(), [&](const auto& e) { return e.binding == entry.binding; });
      if (it == layout.end()) {
        // A program cannot show separate samplers: a layout read from one takes them anywhere free.
        if (state->layout->from_program && std::holds_alternative<Sampler>(entry.resource)) continue;
        state->fail(ErrorType::validation, describe_entry(entry.binding) + " is not in the layout");
        return;
      }
      if (std::string why = mismatch(*it, entry.resource, state->core->limits); !why.empty()) {
        state->fail(ErrorType::validation, describe_entry(entry.binding) + ": " + why);
        return;
      }
    }
    for (const auto& entry : layout) {
      if (!seen[entry.binding]) {
        state->fail(ErrorType::validation, describe_entry(entry.binding) + " of the layout has no resource");
        return;
      }
    }
    resolve_bindings(*state);
  });
  return BindGroup(std::move(state));
}

bool PipelineLayout::is_valid() const { return state_->valid; }
const std::string& PipelineLayout::label() const { return state_->label; }

// Keeps the layouts in the caller's order, so a layout's position is its group index. A null or
// invalid layout makes the pipeline layout fail, and no GL object is made.
PipelineLayout Device::create_pipeline_layout(const PipelineLayoutDescriptor& descriptor) const {
  auto state = std::make_shared<PipelineLayoutState>(core_, descriptor.label);
  for (const auto& layout : descriptor.bind_group_layouts) state->groups.push_back(layout.state());
  core_->run([state] {
    if (state->groups.size() > state->core->limits.max_bind_groups) {
      state->fail(ErrorType::validation, "too many bind groups");
      return;
    }
    for (const auto& group : state->groups) {
      if (!group || !group->valid) {
        state->fail(ErrorType::validation, "invalid bind group layout");
        return;
      }
    }
  });
  return PipelineLayout(std::move(state));
}

const std::string& ShaderModule::label() const { return state_->label; }

// Stores the source text and does no GL work, so errors in the code do not show up at this call.
ShaderModule Device::create_shader_module(const ShaderModuleDescriptor& descriptor) const {
  auto state = std::make_shared<ShaderModuleState>(core_, descriptor.label);
  state->code = descriptor.code;
  return ShaderModule(std::move(state));
}

bool QuerySet::is_valid() const { return state_->valid; }
const std::string& QuerySet::label() const { return state_->label; }
uint32_t QuerySet::count() const { return state_->count; }

QuerySet Device::create_query_set(const QuerySetDescriptor& descriptor) const {
  auto state = std::make_shared<QuerySetState>(core_, descriptor.label);
  state->count = descriptor.count;
  core_->run([state] {
    // A refusal leaves the name list empty, which the destructor relies on, although count() still
    // returns the requested number.
    if (!any(state->core->features, Feature::timestamp_query) || state->count == 0 || state->count > 4096) {
      state->fail(ErrorType::validation, "timestamp queries unavailable or count outside 1..4096");
      return;
    }
    // The vector must have its full length first, because glCreateQueries writes that many names
    // into its memory.
    state->names.resize(state->count);
    glCreateQueries(GL_TIMESTAMP, static_cast<GLsizei>(state->count), state->names.data());
    state->core->counters.queries += state->count;
  });
  return QuerySet(std::move(state));
}

// The queue's writes.

namespace {

// Render thread: rows `pitch` bytes apart into the texture at `origin`.
void upload(const TextureState& texture, Origin3d origin, Extent3d size, const std::byte* rows, uint32_t pitch) {
  FormatInfo format = format_info(texture.descriptor.format);
  uint32_t texel = texel_size(texture.descriptor.format);
  if (pitch % texel == 0) {
    // GL's row length counts whole texels.
    glPixelStorei(GL_UNPACK_ROW_LENGTH, static_cast<GLint>(pitch / texel));
    glTextureSubImage2D(texture.name, 0, origin.x, origin.y, size.width, size.height, format.transfer_format,
                        format.transfer_type, rows);
    // The row length is context state, not part of the upload call. Left set, it would skew the
    // next upload that expects packed rows.
    glPixelStorei(GL_UNPACK_ROW_LENGTH, 0);
    return;
  }
  for (uint32_t y = 0; y < size.height; ++y) {
    // A one-row upload does not use the distance between rows, so each source address can be
    // computed in bytes. The product is widened to 64 bits so that it cannot wrap on large images.
    glTextureSubImage2D(texture.name, 0, origin.x, origin.y + y, size.width, 1, format.transfer_format,
                        format.transfer_type, rows + uint64_t(y) * pitch);
  }
}

// Render thread: `bytes` into the buffer at `offset`, or a report of why not.
void write_now(DeviceCore& core, const BufferState* state, uint64_t offset, std::span<const std::byte> bytes) {
  // A pending map refuses the write as well as a completed one, so the bytes a reader is waiting
  // for are not changed by this path.
  if (!state || !state->valid || state->destroyed || state->map_state != MapState::unmapped) {
    core.report(ErrorType::validation, state ? state->label : "buffer", "write_buffer: invalid, destroyed or mapped buffer");
    return;
  }
  // Offset and length must both be multiples of 4 and stay inside the buffer. For a 16-byte
  // buffer, 8 bytes at offset 12 are refused because 4 bytes remain. The requested size is tested,
  // not the padded storage size.
  if (offset > state->size || bytes.size() > state->size - offset || offset % 4 != 0 || bytes.size() % 4 != 0) {
    core.report(ErrorType::validation, state->label,
                "write_buffer: " + std::to_string(bytes.size()) + " bytes at " + std::to_string(offset) +
                    " do not fit a " + std::to_string(state->size) + "-byte buffer in 4-byte steps");
    return;
  }
  if (!bytes.empty()) glNamedBufferSubData(state->name, static_cast<GLintptr>(offset), bytes.size(), bytes.data());
}

}  // namespace

// Called on the render thread of a running core, the write happens before the return and needs no
// copy. Otherwise it goes through the core's run().
void Queue::write_buffer(const Buffer& buffer, uint64_t offset, std::span<const std::byte> data) const {
  if (core_->on_render_thread() && !core_->stopped) {
    // The write runs now, in queue order after what is queued: straight from the caller's bytes.
    core_->drain();
    write_now(*core_, buffer.state().get(), offset, data);
    return;
  }
  // The span belongs to the caller and may end when this call returns, so the deferred write needs
  // its own bytes.
  std::vector<std::byte> bytes(data.begin(), data.end());
  core_->run([core = core_.get(), state = buffer.state(), offset, bytes = std::move(bytes)] {
    write_now(*core, state.get(), offset, bytes);
  });
}

// Works out the first error on the caller's thread but reports it from the core's work, in order
// with other commands. A correct call either uploads at once on the render thread or packs its
// rows and passes them on.
void Queue::write_texture(const ImageCopyTexture& destination, std::span<const std::byte> data,
                          const TextureDataLayout& layout, Extent3d size) const {
  auto state = destination.texture.state();
  std::string error;
  std::vector<std::byte> bytes;
  uint32_t texel = state ? texel_size(state->descriptor.format) : 0;
  // The row is computed in 64 bits, and a missing texture gives a texel size of 0 so that this
  // arithmetic can run before the null test.
  uint64_t row = static_cast<uint64_t>(size.width) * texel;
  uint32_t pitch = layout.bytes_per_row != 0 ? layout.bytes_per_row : static_cast<uint32_t>(row);
  if (!state) {
    error = "write_texture: no texture";
  } else if (size.depth_or_array_layers != 1 || destination.mip_level != 0 || destination.origin.z != 0) {
    // The position is widened before the addition, so an origin near the 32-bit limit cannot wrap
    // round to a small value and pass.
    error = "write_texture: one layer of mip level 0 only";
  } else if (destination.origin.x + uint64_t(size.width) > state->descriptor.size.width ||
             destination.origin.y + uint64_t(size.height) > state->descriptor.size.height) {
    error = "write_texture: region outside the texture";
  } else if (pitch < row) {
    error = "write_texture: bytes_per_row below the row's size";
  } else if (size.width > 0 && size.height > 0 &&
             (layout.offset > data.size() || (size.height - 1) * uint64_t(pitch) + row > data.size() - layout.offset)) {
    error = "write_texture: data too short";
  } else if (core_->on_render_thread() && !core_->stopped) {
    // The write runs now, in queue order after what is queued: straight from the caller's bytes.
    core_->drain();
    if (!state->valid || state->destroyed) {
      core_->report(ErrorType::validation, state->label, "write_texture: invalid or destroyed texture");
    } else if (row > 0 && size.height > 0) {
      upload(*state, destination.origin, size, data.data() + layout.offset, pitch);
    }
    return;
  } else {
    // Tightly packed rows: GL's row length counts whole texels, a pitch need not.
    bytes.resize(row * size.height);
    for (uint32_t y = 0; y < size.height; ++y) {
      std::memcpy(bytes.data() + y * row, data.data() + layout.offset + uint64_t(y) * pitch, row);
    }
  }
  core_->run([core = core_.get(), state, error, size, origin = destination.origin, bytes = std::move(bytes)] {
    // The error is tested first, because a missing texture sets one and the state pointer is then
    // null.
    if (!error.empty() || !state->valid || state->destroyed) {
      core->report(ErrorType::validation, state ? state->label : "texture",
                   error.empty() ? "write_texture: invalid or destroyed texture" : error);
      return;
    }
    // An empty region ends here without an error, which also keeps the division below from meeting
    // a height of 0.
    if (bytes.empty()) return;
    // The rows were packed, so the total divided by the height gives back the row size: 1200 bytes
    // over 3 rows is a pitch of 400.
    upload(*state, origin, size, bytes.data(), static_cast<uint32_t>(bytes.size() / size.height));
  });
}

// Places a fence behind the GL commands issued so far and stores it with the callback. The
// callback is not called here, even if nothing is outstanding.
void Queue::on_submitted_work_done(std::function<void()> callback) const {
  core_->run([core = core_.get(), callback = std::move(callback)] {
    GLsync fence = glFenceSync(GL_SYNC_GPU_COMMANDS_COMPLETE, 0);
    core->counters.fences++;
    core->pending_done.push_back({fence, callback});
    core->cv.notify_one();
  });
}

}  // namespace platform::gpu

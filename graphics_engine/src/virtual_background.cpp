/*
 * Blurs or replaces the background of a source's frame, using a mask from a segmentation network.
 * For each frame, run_virtual_background asks SourceMasks::turn for the source's mask texture and
 * whether to start a network pass; start_forward and continue_forward spread that pass over
 * several frames, while refinement and blending run on every frame with the latest mask. Measured
 * pass times flow back through an atomic total into forward_cadence, which sets how many frames
 * the next pass may span. Pipelines are cached in ShaderResources by label, so a label must name
 * each value that varies in its shader.
 */
#include "graphics_engine/engine.hpp"
#include "graphics_engine/inference.hpp"
#include "graphics_engine/shaders.hpp"
#include "graphics_engine/source_resources.hpp"
#include "gpu_inference/kernel.hpp"
#include "gpu_inference/post.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <vector>

namespace graphics_engine {

namespace {

namespace gpu = platform::gpu;
using gpu_inference::NetworkError;
using gpu_inference::TensorDataType;
using shared_lib::errors::ApplicationError;
using shared_lib::errors::ErrorCode;

ApplicationError failure(const std::string& message) { return ApplicationError::graphics(ErrorCode::Error, message); }

// Shortest decimal form: 0.498, 1.992, 2, 0.5.
std::string shortest(float value) {
  char text[32];
  // to_chars ignores the locale and writes no terminator, so the string is built from the two
  // pointers. The same text goes into shader source and cache labels.
  auto end = std::to_chars(text, text + sizeof text, value).ptr;
  return std::string(text, end);
}

// Shader text, dispatch count and cache label all call this, so they agree on the group size. An
// extent of 32 gives groups of 1, and 33 gives groups of 8.
std::uint32_t workgroup_side(std::uint32_t extent) { return extent < 33 ? 1 : 8; }

TensorDataType element_type(const SegmentationNetwork& network) {
  return network.is_f16 ? TensorDataType::F16 : TensorDataType::F32;
}

std::string vec4_literal(const std::array<float, 4>& v) {
  return "vec4(" + shortest(v[0]) + ", " + shortest(v[1]) + ", " + shortest(v[2]) + ", " + shortest(v[3]) + ")";
}

// Waits once, when a pipeline is made, for the render thread to have compiled it: a kernel that
// does not compile fails the pass instead of leaving every later frame silently dropped.
template <class Pipeline>
bool compiled(const ShaderResources& ctx, const Pipeline& pipeline) {
  ctx.device.poll(true);
  return pipeline.is_valid();
}

NetworkError compilation_failed(const std::string& label) {
  return NetworkError(NetworkError::Kind::ShaderCompilation, "Pipeline '" + label + "' does not compile.");
}

// The frame resampled by nearest texel into the network's input, normalised lane by lane.
gpu_inference::Status build_input_layer(ShaderResources& ctx, const SegmentationNetwork& network,
                                        const std::string& label) {
  // The label stands for the whole shader text, so a hit is reused without comparing anything
  // else.
  if (ctx.compute_pipelines.contains(label)) return gpu_inference::ok();
  const std::string type = gpu_inference::type_name(element_type(network));
  auto decls = gpu_inference::bind_group_decls({{"image", "texture_2d<f32>"}, {"tensor", "array<vec4<" + type + ">>"}});
  if (!decls) return std::move(decls).error();
  // GlobalID.x is the row and GlobalID.y the column, which is why the texture size is swizzled to
  // height, width and the texel is built column first. For a 1280 by 720 frame and an input 144
  // high and 256 wide, both scales are 5, so row 10, column 20 reads texel (100, 50). The early
  // return drops invocations beyond the edge, which occur when the dispatch rounds up. Alpha is
  // forced to 1 before normalising, so the fourth lane is the same for every pixel.
  const std::string body =
      "  uvec2 textureDim = uvec2(textureSize(image, 0).yx);\n"
      "  uvec2 outputDim = uvec2(" + std::to_string(network.input_height) + "u, " +
      std::to_string(network.input_width) + "u);\n"
      "  if (GlobalID.x >= outputDim.x || GlobalID.y >= outputDim.y) return;\n"
      "  uint writeIndex = coord2DIndex(GlobalID.xy, outputDim);\n"
      "  vec2 scaleFactor = vec2(textureDim) / vec2(outputDim);\n"
      "  ivec2 texel = ivec2(int(floor(float(GlobalID.y) * scaleFactor.y)), int(floor(float(GlobalID.x) * scaleFactor.x)));\n"
      "  vec4 pixel = texelFetch(image, texel, 0);\n"
      "  pixel.a = 1.0;\n"
      "  pixel = (pixel - " + vec4_literal(network.input_offset) + ") * " + vec4_literal(network.input_scale) + ";\n"
      "  tensor_store(writeIndex, pixel);\n";
  const std::string text =
      gpu_inference::wgsl_index_helpers(workgroup_side(network.input_height), workgroup_side(network.input_width), 1,
                                        network.is_f16, decls->text, body);
  gpu::ComputePipeline pipeline = gpu_inference::create_compute_pipeline(ctx.device, text, label);
  // Filed only after it has compiled, so a failure leaves no entry behind and the next call tries
  // again.
  if (!compiled(ctx, pipeline)) return compilation_failed(label);
  // The layout is read before the pipeline is moved into the map.
  ctx.bind_group_layouts[label] = pipeline.get_bind_group_layout(0);
  ctx.compute_pipelines[label] = std::move(pipeline);
  return gpu_inference::ok();
}

gpu_inference::Status run_input_layer(ShaderResources& ctx, const SegmentationNetwork& network,
                                      const gpu::Texture& frame, const gpu_inference::TensorPtr& input) {
  const std::string label = input_layer_label(network);
  auto built = build_input_layer(ctx, network, label);
  if (!built) return built;
  auto pipeline = ctx.compute_pipelines.find(label);
  auto layout = ctx.bind_group_layouts.find(label);
  if (pipeline == ctx.compute_pipelines.end() || layout == ctx.bind_group_layouts.end()) {
    return NetworkError::shader_validation("Input layer pipeline for label '" + label + "' not found.");
  }
  gpu::BindGroup group = ctx.device.create_bind_group(
      {"Input Layer Bind Group", layout->second, {{0, frame.create_view()}, {1, gpu::BufferBinding{input->buffer, 0, 0}}}});
  gpu::CommandEncoder encoder = ctx.device.create_command_encoder({"Input Layer Command Encoder"});
  {
    // The inner scope ends the pass and destroys its encoder before finish() closes the command
    // encoder.
    gpu::ComputePassEncoder pass = encoder.begin_compute_pass({"Input Layer Compute Pass", std::nullopt});
    pass.set_pipeline(pipeline->second);
    pass.set_bind_group(0, group);
    const std::uint32_t x = workgroup_side(network.input_height), y = workgroup_side(network.input_width);
    // Rounds up to whole groups so the last rows and columns are covered: a height of 36 with
    // groups of 8 gives (36 + 7) / 8 = 5 groups, or 40 rows, and the shader returns early for the
    // last four.
    pass.dispatch_workgroups((network.input_height + x - 1) / x, (network.input_width + y - 1) / y, 1);
    pass.end();
  }
  ctx.queue.submit(encoder.finish());
  gpu_inference::read_timestamps(ctx, label);
  return gpu_inference::ok();
}

// Starts a forward pass of `frame`: the input layer runs now, the program's steps over `frames`
// frames from this one.
gpu_inference::Status start_forward(ShaderResources& ctx, const std::shared_ptr<ShaderResources>& owner,
                                    const SegmentationNetwork& network, const gpu::Texture& frame, std::uint32_t frames,
                                    std::unique_ptr<ForwardInFlight>& in_flight) {
  in_flight.reset();  // an unfinished pass is dropped: its mask would be older than this one's
  auto input = ctx.take({network.input_height, network.input_width, 4}, element_type(network));
  if (!input) return std::move(input).error();
  // From here the record owns the input tensor: if the input layer fails, its destructor hands the
  // tensor back to the pool. The caller's pointer is set only at the end, so a failed start leaves
  // it null.
  auto started = std::make_unique<ForwardInFlight>();
  started->network = &network;
  // Kept beside the network pointer so that a later frame can tell whether the pass still belongs
  // to the same network and masks.
  started->masks = network.source_masks;
  started->ctx = owner;
  started->input = *input;
  auto input_done = run_input_layer(ctx, network, frame, *input);
  if (!input_done) return input_done;
  started->run = std::make_unique<gpu_inference::ForwardRun>(network.loaded_weights, ctx, network.program, *input);
  const std::size_t steps = network.program.steps.size();
  // Rounded up so the pass ends within its frames: 100 steps over 3 frames gives (100 + 2) / 3 =
  // 34 per frame, and 3 times 34 covers 100. The lower bound of 1 keeps an empty program from
  // asking for zero steps.
  started->steps_per_frame = std::max<std::size_t>(1, (steps + frames - 1) / std::max<std::uint32_t>(frames, 1));
  in_flight = std::move(started);
  return gpu_inference::ok();
}

// This frame's share of the pass under way. Its last share writes the mask into `mask`; the
// pass's record then goes (its input back to the pool) and `finished` is set.
gpu_inference::Status continue_forward(ShaderResources& ctx, const SegmentationNetwork& network,
                                       const gpu::Texture& mask, std::unique_ptr<ForwardInFlight>& in_flight,
                                       bool& finished) {
  finished = false;
  // Needs a pass in flight, which the caller checks. A null tensor in a successful result means
  // that steps remain and the mask is still the previous one.
  auto output = in_flight->run->advance(in_flight->steps_per_frame);
  if (!output) {
    in_flight.reset();
    return std::move(output).error();
  }
  // Copied out first, because resetting the record below destroys the run that produced it.
  const gpu_inference::TensorPtr result = *output;
  if (!result) return gpu_inference::ok();
  in_flight.reset();
  finished = true;
  // The program's output layer writes the mask: the direct one, or the sub-pixel one at twice the
  // size. An output that does not fit the mask texture would leave a wrong mask.
  const std::uint32_t factor = network.program.output_layer == gpu_inference::kSubPixelOutput ? 2 : 1;
  // Shape order is height, width, channels. A 512 by 512 mask needs a 512 by 512 by 4 output from
  // the direct layer, but 256 by 256 by 4 from the sub-pixel one.
  const std::vector<std::uint32_t> expected{mask.height() / factor, mask.width() / factor, 4};
  gpu_inference::Status written = gpu_inference::ok();
  if (result->shape != expected || mask.height() != mask.width()) {
    written = NetworkError::invalid_tensor_shape("The network's output does not fit its mask texture.");
  } else {
    written = gpu_inference::write_mask(ctx, network.program, result, mask);
  }
  // Reached whether or not the mask was written, so the output tensor returns to the pool on
  // failure too.
  ctx.give_back(result);
  return written;
}

// One full-screen pass of a refinement or blur shader: its entry point, filed under `label`, reads
// `image` (binding 0) and `other` (binding 1) through the sampler and covers all of `target`.
struct Pass {
  std::string label;
  std::string entry;
  // Borrowed pointers: the textures must outlive the run_passes call. A pass must not read its own
  // target, though a later pass may read it.
  const gpu::Texture* image;
  const gpu::Texture* other;
  const gpu::Texture* target;
};

// Makes the passes' pipelines from `file` on first use (one layout: two textures and the sampler
// that serves both), then renders them in order.
gpu_inference::Status run_passes(ShaderResources& ctx, const std::string& file, const std::string& layout_label,
                                 const gpu_inference::PipelineCompilationOptions& constants,
                                 const std::vector<Pass>& passes, const gpu::Sampler& sampler) {
  // Lookup is by label alone, so passes with different constants need different labels, or the
  // first set made would serve both.
  const bool made = std::all_of(passes.begin(), passes.end(),
                                [&](const Pass& pass) { return ctx.render_pipelines.contains(pass.label); });
  if (!made) {
    gpu::BindGroupLayout layout = ctx.device.create_bind_group_layout(
        {layout_label,
         {{0, gpu::ShaderStage::fragment, gpu::BindingType::texture},
          {1, gpu::ShaderStage::fragment, gpu::BindingType::texture},
          {2, gpu::ShaderStage::fragment, gpu::BindingType::filtering_sampler}}});
    for (const Pass& pass : passes) {
      // An earlier call may have filed some passes before one failed to compile; only the missing
      // ones are made.
      if (ctx.render_pipelines.contains(pass.label)) continue;
      gpu::RenderPipeline pipeline = gpu_inference::create_render_pipeline(
          ctx.device, ctx.render_target_format, layout, {"./shaders/" + file, std::string(shaders::text(file))},
          {"./shaders/vertex_shader.wgsl", std::string(shaders::text("vertex_shader.glsl"))}, constants, std::nullopt,
          layout_label, pass.entry);
      if (!compiled(ctx, pipeline)) return compilation_failed(pass.label);
      ctx.render_pipelines[pass.label] = std::move(pipeline);
    }
  }
  // Order matters: a later pass samples what an earlier one rendered.
  for (const Pass& pass : passes) {
    auto pipeline = ctx.render_pipelines.find(pass.label);
    if (pipeline == ctx.render_pipelines.end()) {
      return NetworkError::shader_validation("Render pipeline for label '" + pass.label + "' not found.");
    }
    gpu::BindGroup group = ctx.device.create_bind_group(
        {pass.label + " Bind Group",
         pipeline->second.get_bind_group_layout(0),
         {{0, pass.image->create_view()}, {1, pass.other->create_view()}, {2, sampler}}});
    auto rendered =
        gpu_inference::render_to_texture(ctx, pipeline->second, pass.target->create_view(), group, pass.label);
    if (!rendered) return rendered;
  }
  return gpu_inference::ok();
}

// The mask refined along u into `intermediate` (the mask's size), then along v into `target`.
gpu_inference::Status bilateral_on_mask(ShaderResources& ctx, const SegmentationNetwork& network,
                                        const gpu::Texture& frame, const gpu::Texture& mask,
                                        const gpu::Texture& intermediate, const gpu::Texture& target,
                                        const gpu::Sampler& sampler) {
  // The label carries the three factors that are also passed as constants, so networks with equal
  // factors share these pipelines.
  const std::string label = bilateral_label(network);
  const gpu_inference::PipelineCompilationOptions constants{{{"p", network.bilateral_spatial_factor},
                                                             {"q", network.bilateral_color_sigma},
                                                             {"r", network.bilateral_step_factor}}};
  // The second pass reads the intermediate in place of the raw mask, so the two one-dimensional
  // passes combine into a two-dimensional filter. Both also read the frame.
  return run_passes(ctx, "bilateral_on_mask.glsl", "Bilateral on Mask Shader", constants,
                    {{label + " Horizontal", "fs_horizontal", &frame, &mask, &intermediate},
                     {label, "fs_main", &frame, &intermediate, &target}},
                    sampler);
}

// The frame blurred where the mask marks background: its small premultiplied copy into `target`,
// blurred along u into `intermediate`, then along v back into `target`.
gpu_inference::Status masked_blur(ShaderResources& ctx, const gpu::Texture& frame, const gpu::Texture& mask,
                                  const gpu::Texture& intermediate, const gpu::Texture& target,
                                  const gpu::Sampler& sampler) {
  const std::string label = "Masked Blur Shader " + std::to_string(kBlurDownscale);
  const gpu_inference::PipelineCompilationOptions constants{{{"downscale", static_cast<double>(kBlurDownscale)}}};
  // Two textures serve three passes: `target` first holds the small copy, which the horizontal
  // pass reads, and is then overwritten by the vertical pass with the final result.
  return run_passes(ctx, "masked_blur.glsl", "Masked Blur Shader", constants,
                    {{label + " Downscale", "fs_downscale", &frame, &mask, &target},
                     {label + " Horizontal", "fs_horizontal", &target, &mask, &intermediate},
                     {label + " Vertical", "fs_vertical", &intermediate, &mask, &target}},
                    sampler);
}

}  // namespace

// The run is destroyed before its input goes back, so the pool cannot hand the tensor to someone
// else while the run still exists. Holding ctx as an owner keeps the pool alive until then.
ForwardInFlight::~ForwardInFlight() {
  run.reset();
  if (ctx && input) ctx->give_back(input);
}

// Erasing an unknown id does nothing. Dropping the forward run returns its input tensor to the
// pool, and erasing the mask entry lets another source claim the network's own mask texture.
void VirtualBackgroundResources::remove_source(const std::string& source_id) {
  forward_runs.erase(source_id);
  samplers.erase(source_id);
  bilateral_textures.erase(source_id);
  bilateral_x_textures.erase(source_id);
  blur_x_textures.erase(source_id);
  blur_y_textures.erase(source_id);
  output_textures.erase(source_id);
  background_textures.erase(source_id);
  if (source_masks) source_masks->erase(source_id);
}

// Picks the number of frames so that a share of the pass takes about half a frame period at most.
// A 40 ms pass at a 33 ms period gives 40 / 16.5 = 2.42, rounded up to 3; a 10 ms pass gives 1. An
// unmeasured time or period also gives 1, and the clamp bounds the conversion to an integer.
std::uint32_t forward_cadence(std::chrono::nanoseconds forward, std::chrono::nanoseconds period) {
  if (forward.count() <= 0 || period.count() <= 0) return 1;
  const double n = std::ceil(static_cast<double>(forward.count()) / (static_cast<double>(period.count()) / 2.0));
  return static_cast<std::uint32_t>(std::clamp(n, 1.0, 1000.0));
}

// Called once per frame and source, since each call records an interval and moves the countdown.
// make_mask runs with the lock held, so it must not call back into this object.
SourceMasks::Turn SourceMasks::turn(const std::string& source_id, Clock::time_point now, const gpu::Texture& shared,
                                    const std::function<gpu::Texture()>& make_mask) {
  std::lock_guard lock(mutex_);
  Entry& entry = entries_[source_id];
  if (!entry.mask) {
    // The first source to ask gets the network's own texture and the others get one of their own;
    // two sources writing to one mask would overwrite each other.
    const bool taken = std::any_of(entries_.begin(), entries_.end(), [&](const auto& e) { return e.second.mask == shared; });
    entry.mask = taken || !shared ? make_mask() : shared;
  }
  // The first call has no predecessor, and a clock that has not advanced would record a useless
  // zero. The intervals form a ring in which the newest replaces the oldest.
  if (entry.last_call != Clock::time_point{} && now > entry.last_call) {
    entry.intervals[entry.next_interval] = now - entry.last_call;
    entry.next_interval = (entry.next_interval + 1) % entry.intervals.size();
  }
  entry.last_call = now;
  // Until a first mask exists the network runs on every call, whatever the countdown says.
  Turn turn{!entry.has_mask || entry.frames_until_forward == 0, 1, entry.mask, entry.forward_nanoseconds};
  if (turn.run_network) {
    std::chrono::nanoseconds period{0};
    for (auto interval : entry.intervals) {
      // Zero marks an unused slot. The shortest interval is taken as the period, so one late frame
      // does not make the source look slower than it is.
      if (interval.count() > 0 && (period.count() == 0 || interval < period)) period = interval;
    }
    // A pinned cadence overrides the measured one. The minimum of 1 keeps the subtraction below
    // from wrapping around.
    const std::uint32_t n =
        pinned_ ? std::max<std::uint32_t>(*pinned_, 1)
                : forward_cadence(std::chrono::nanoseconds(entry.forward_nanoseconds->load()), period);
    // With n = 3 the countdown is set to 2, the next two calls bring it to 1 and 0, and the call
    // after them starts a new pass, just when the three shares are used up.
    entry.frames_until_forward = n - 1;
    // Without a mask, frames stays at 1, so the first pass is done in a single frame and there is
    // something to blend with.
    if (entry.has_mask) turn.frames = n;
  } else {
    --entry.frames_until_forward;
  }
  return turn;
}

void SourceMasks::ran(const std::string& source_id) {
  std::lock_guard lock(mutex_);
  auto it = entries_.find(source_id);
  // The source may have been erased in the meantime; find does not bring its entry back as
  // operator[] would.
  if (it != entries_.end()) it->second.has_mask = true;
}

void SourceMasks::erase(const std::string& source_id) {
  std::lock_guard lock(mutex_);
  entries_.erase(source_id);
}

std::size_t SourceMasks::size() const {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

// Takes effect when the next pass starts; a countdown under way is left alone. An empty value
// returns to the measured cadence.
void SourceMasks::pin_cadence(std::optional<std::uint32_t> n) {
  std::lock_guard lock(mutex_);
  pinned_ = n;
}

std::array<std::uint32_t, 2> blur_texture_size(std::uint32_t width, std::uint32_t height) {
  auto side = [](std::uint32_t extent) {
    // Rounds up and never reaches zero, since a texture needs at least one texel per side. If the
    // factor were 4, 1281 would give 321.
    return std::max<std::uint32_t>(1, (extent + kBlurDownscale - 1) / kBlurDownscale);
  };
  return {side(width), side(height)};
}

BilateralWindow bilateral_window(std::uint32_t frame_width, std::uint32_t frame_height, std::uint32_t mask_width,
                                 std::uint32_t mask_height, float spatial_factor, float step_factor) {
  const float half_x = static_cast<float>(frame_width) * 0.5f, half_y = static_cast<float>(frame_height) * 0.5f;
  const float ratio = std::max(half_x / static_cast<float>(mask_width), half_y / static_cast<float>(mask_height));
  BilateralWindow window;
  window.radius = spatial_factor * ratio;
  // The square root makes the tap count grow more slowly than the radius, and the lower bound
  // keeps taps at least one unit apart.
  window.step = std::max(1.0f, std::sqrt(window.radius) * step_factor);
  const float first = -window.radius + window.step * 0.5f;
  window.taps = static_cast<std::uint32_t>(std::floor((window.radius - first) / window.step)) + 1;
  return window;
}

// Lists what build_input_layer bakes into its shader: element type, size, offset, scale and group
// sides. A new value in that shader must be added here too, or networks that differ in it would
// share a pipeline.
std::string input_layer_label(const SegmentationNetwork& network) {
  std::string label = "input_layer_";
  label += gpu_inference::type_name(element_type(network));
  label += "_" + std::to_string(network.input_height) + "_" + std::to_string(network.input_width);
  for (float v : network.input_offset) label += "_" + shortest(v);
  for (float v : network.input_scale) label += "_" + shortest(v);
  label += "_" + std::to_string(workgroup_side(network.input_height)) + "_" +
           std::to_string(workgroup_side(network.input_width));
  return label;
}

std::string bilateral_label(const SegmentationNetwork& network) {
  return "Bilateral on Mask Shader " + shortest(network.bilateral_spatial_factor) + " " +
         shortest(network.bilateral_color_sigma) + " " + shortest(network.bilateral_step_factor);
}

Result<void> run_virtual_background(const SegmentationNetwork& network, const std::string& source_id,
                                    const gpu::Texture& frame, VirtualBackgroundResources& resources,
                                    const shared_lib::studio::VirtualBackgroundData& setting) {
  // These lookups come before the call to turn, so a source that is not set up yet fails without
  // using up a step of its cadence.
  auto output = resources.output_textures.find(source_id);
  if (output == resources.output_textures.end()) return failure("Source texture not found for ID: " + source_id);
  auto bilateral = resources.bilateral_textures.find(source_id);
  if (bilateral == resources.bilateral_textures.end()) return failure("Bilateral texture not found for ID: " + source_id);
  auto sampler = resources.samplers.find(source_id);
  if (sampler == resources.samplers.end()) return failure("Sampler not found for ID: " + source_id);
  if (!resources.shader_resources) return failure("Shader resources not found for ID: " + source_id);
  ShaderResources& ctx = *resources.shader_resources;

  // Serves both as the frame's arrival time for the cadence and as the start of this share's
  // timing.
  const auto now = SourceMasks::Clock::now();
  auto make_mask = [&] {
    // The compute output layer writes this texture as storage and the refinement samples it, hence
    // the two usages.
    return ctx.device.create_texture({"VB Mask texture " + source_id, network.output_texture.size(), 1, 1,
                                      gpu::TextureFormat::bgra8unorm,
                                      gpu::TextureUsage::storage_binding | gpu::TextureUsage::texture_binding});
  };
  SourceMasks::Turn turn = network.source_masks->turn(source_id, now, network.output_texture, make_mask);
  // A reference into the map, null on first use; the helpers below fill or clear the slot in
  // place.
  auto& in_flight = resources.forward_runs[source_id];
  // A pass begun for another network must not write this one's mask. Comparing the masks as well
  // catches a new network that happens to sit at the old one's address.
  if (in_flight && (in_flight->network != &network || in_flight->masks.lock() != network.source_masks)) in_flight.reset();
  if (turn.run_network) {
    auto started = start_forward(ctx, resources.shader_resources, network, frame, turn.frames, in_flight);
    if (!started) return failure("Forward pass failed: " + started.error().to_string());
  }
  if (in_flight) {
    // Copied because continue_forward destroys the record on the last share, while the callback
    // below still needs the counter.
    auto spent = in_flight->spent;
    bool finished = false;
    auto forward = continue_forward(ctx, network, turn.mask, in_flight, finished);
    if (!forward) return failure("Forward pass failed: " + forward.error().to_string());
    // Marked only once the mask is written; until then turn asks for a pass on every frame.
    if (finished) network.source_masks->ran(source_id);
    // Each share is timed to the GPU's completion, without waiting for it here; the last one
    // hands the pass's total to the cadence rule.
    ctx.queue.on_submitted_work_done([start = now, spent, total = finished ? turn.forward_nanoseconds : nullptr] {
      const auto share = std::chrono::duration_cast<std::chrono::nanoseconds>(SourceMasks::Clock::now() - start);
      // fetch_add returns the value before the addition, so the share is added again to get the
      // sum. Shares of 4, 5 and 3 ms end in a stored total of 12 ms.
      const std::int64_t sum = spent->fetch_add(share.count()) + share.count();
      if (total) total->store(sum);
    });
  }

  // The intermediate follows the mask's size, and this must precede the at() below, which throws
  // if the entry is missing.
  source_resources::ensure_vb_texture(resources, source_resources::VbTextureKind::BilateralX, source_id, ctx.device,
                                      turn.mask.width(), turn.mask.height());
  // Runs even when the mask is unchanged, so an older mask is still refined against the current
  // frame.
  auto refined = bilateral_on_mask(ctx, network, frame, turn.mask, resources.bilateral_x_textures.at(source_id),
                                   bilateral->second, sampler->second);
  if (!refined) return failure("Bilateral on mask failed: " + refined.error().to_string());

  const gpu::Texture* background = nullptr;
  if (std::holds_alternative<shared_lib::studio::source::virtual_background::Blur>(setting)) {
    auto blur_x = resources.blur_x_textures.find(source_id);
    auto blur_y = resources.blur_y_textures.find(source_id);
    if (blur_x == resources.blur_x_textures.end() || blur_y == resources.blur_y_textures.end()) {
      return failure("Blur textures not found for ID: " + source_id);
    }
    // Uses the refined mask, and leaves the result in the second blur texture, which becomes the
    // background.
    auto blurred = masked_blur(ctx, frame, bilateral->second, blur_x->second, blur_y->second, sampler->second);
    if (!blurred) return failure("Blur textures failed: " + blurred.error().to_string());
    background = &blur_y->second;
  } else {
    // Any setting other than blur needs a background texture stored beforehand for this source; it
    // is not loaded here.
    auto image = resources.background_textures.find(source_id);
    if (image == resources.background_textures.end()) return failure("Background texture not found for ID: " + source_id);
    background = &image->second;
  }
  auto blended =
      gpu_inference::blend_2d(ctx, frame, bilateral->second, *background, output->second.texture, sampler->second);
  if (!blended) return failure("Blend 2D failed: " + blended.error().to_string());
  return {};
}

}  // namespace graphics_engine

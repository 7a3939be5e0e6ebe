/*
 * Builds GLSL compute shaders as text, turns them into pipelines, and records and submits the
 * passes that run them. A kernel starts as a list of name and type pairs: bind_group_decls numbers
 * and declares them, wgsl_index_helpers wraps the declarations and a body into a full shader, and
 * create_compute_pipeline compiles it. register_compiled files the result in ShaderResources under
 * a label, and run_compute_pass looks it up by that label, so registration has to come first.
 * Shader declarations and the tensor order of a pass both depend on a variable's position in the
 * list. Two further functions handle render pipelines and drawing into a texture.
 */
#include "gpu_inference/kernel.hpp"

#include "platform/gpu/gpu.hpp"

#include <string_view>

namespace gpu_inference {

namespace gpu = platform::gpu;

namespace {

// A storage array with its converting accessors. `inner` is "vec4<T>" or "T".
std::string storage_declaration(const std::string& name, uint32_t slot, const std::string& inner) {
  // "vec4<" is five characters and its closing bracket one, so "vec4<f16>" gives substr(5, 3),
  // which is "f16".
  bool vector = inner.starts_with("vec4<");
  std::string scalar = vector ? inner.substr(5, inner.size() - 6) : inner;
  std::string glsl_type, load, store;
  if (scalar == "f16" && vector) {
    glsl_type = "uvec2";
    load = "vec4(unpackHalf2x16(" + name + "[i].x), unpackHalf2x16(" + name + "[i].y))";
    store = name + "[i] = uvec2(packHalf2x16(v.xy), packHalf2x16(v.zw));";
  } else if (scalar == "f16") {
    // Two halves share a uint; neighbours are written by other invocations, so each write
    // changes only its own half.
    glsl_type = "uint";
    // Element i sits in word i / 2, low half when i is even and high half when it is odd: element
    // 5 is component 1 of word 2.
    load = "unpackHalf2x16(" + name + "[i >> 1u])[i & 1u]";
    // For element 5 the shift is 16: the And clears the top half of word 2 and the Or fills it.
    // These are two separate steps, so no two invocations may store the same element at once.
    store = "uint shift = (i & 1u) * 16u; atomicAnd(" + name + "[i >> 1u], ~(0xffffu << shift)); atomicOr(" + name +
            "[i >> 1u], (packHalf2x16(vec2(v, 0.0)) & 0xffffu) << shift);";
  } else if (scalar == "u32") {
    glsl_type = vector ? "uvec4" : "uint";
    // Kernel bodies work in floats whatever the storage type. Integers above 2^24 may be rounded
    // on load, and a store drops the fraction.
    load = std::string(vector ? "vec4" : "float") + "(" + name + "[i])";
    store = name + "[i] = " + (vector ? "uvec4" : "uint") + "(v);";
  } else {
    glsl_type = vector ? "vec4" : "float";
    load = name + "[i]";
    store = name + "[i] = v;";
  }
  std::string value = vector ? "vec4" : "float";
  // std430 keeps scalar arrays tightly packed, where std140 would pad each element to 16 bytes.
  // Bodies use only the generated _load and _store functions, so one body can serve several
  // element types.
  return "layout(std430, binding = " + std::to_string(slot) + ") buffer " + name + "_block { " + glsl_type + " " +
         name + "[]; };\n" + value + " " + name + "_load(uint i) { return " + load + "; }\nvoid " + name +
         "_store(uint i, " + value + " v) { " + store + " }\n";
}

// A read-only tensor in a texture slot with its converting load. `inner` is "vec4<T>".
std::string texel_declaration(const std::string& name, uint32_t slot, const std::string& inner) {
  // The sampler kind must agree with the format chosen in tensor_binding; an integer sampler over
  // a float format, or the reverse, reads undefined values.
  std::string sampler = inner == "vec4<f32>" ? "samplerBuffer" : "usamplerBuffer";
  std::string fetch = "texelFetch(" + name + ", int(i))";
  std::string load = inner == "vec4<f32>"   ? fetch
                     : inner == "vec4<f16>" ? "vec4(unpackHalf2x16(t.x), unpackHalf2x16(t.y))"
                                            : "vec4(" + fetch + ")";
  std::string body = inner == "vec4<f16>" ? "uvec2 t = " + fetch + ".xy; return " + load + ";" : "return " + load + ";";
  return "layout(binding = " + std::to_string(slot) + ") uniform " + sampler + " " + name + ";\nvec4 " + name +
         "_load(uint i) { " + body + " }\n";
}

// Turns one variable into GLSL according to its type string. The word tests match anywhere in the
// string and the first hit wins, so a type holding both "array" and "uniform" is handled as an
// array. A type that matches nothing gives an error instead of shader text.
Result<std::string> declaration(const IOVarsBindGroupProperties& p) {
  uint32_t slot = gpu::gl_slot(p.group, p.binding);
  const std::string& t = p.var_type;
  auto has = [&](std::string_view word) { return t.find(word) != std::string::npos; };
  if (t == "texel_buffer<vec4<f32>>" || t == "texel_buffer<vec4<f16>>" || t == "texel_buffer<vec4<u32>>") {
    // "texel_buffer<" is 13 characters, so the 23 characters of "texel_buffer<vec4<f32>>" give
    // substr(13, 9), which is "vec4<f32>".
    return texel_declaration(p.name, slot, t.substr(13, t.size() - 14));
  }
  if (has("texture_2d") || has("sampler")) {
    // A GLSL sampler2D joins texture and sampler, so a lone sampler needs no declaration. It still
    // keeps its entry and binding number in the properties.
    if (has("sampler") && !has("texture")) return "// sampler " + p.name + ": the group's textures carry it\n";
    return "layout(binding = " + std::to_string(slot) + ") uniform sampler2D " + p.name + ";\n";
  }
  if (has("texture_storage_2d")) {
    return "layout(rgba8, binding = " + std::to_string(slot) + ") writeonly uniform image2D " + p.name + ";\n";
  }
  if (has("array")) {
    // Cuts up to the first bracket, then drops the last character: "array<vec4<f16>>" becomes
    // "vec4<f16>". A sized array such as "array<f32, 4>" leaves "f32, 4" and is refused below.
    std::string inner = t.substr(t.find('<') + 1);
    inner = inner.substr(0, inner.size() - 1);
    if (inner != "f32" && inner != "f16" && inner != "u32" && inner != "vec4<f32>" && inner != "vec4<f16>" &&
        inner != "vec4<u32>") {
      return NetworkError::shader_string_creation("Unsupported type for IOVarsBindGroupProperties: " + t);
    }
    return storage_declaration(p.name, slot, inner);
  }
  if (has("uniform")) {
    return "layout(std140, binding = " + std::to_string(slot) + ") uniform " + p.name + "_block { vec4 value; } " +
           p.name + ";\n";
  }
  return NetworkError::shader_string_creation("Unsupported type for IOVarsBindGroupProperties: " + t);
}

// The shared helper library; every kernel body may call these.
constexpr const char* kHelpers = R"(uvec2 indexCoord2D(uint index, uvec2 d) { return uvec2(index / d.y, index % d.y); }
uint coord2DIndex(uvec2 c, uvec2 d) { return c.x * d.y + c.y; }
uvec3 indexCoord3D(uint index, uvec3 d) { return uvec3(index / (d.y * d.z), (index / d.z) % d.y, index % d.z); }
ivec3 indexCoord3DInteger(int index, ivec3 d) { return ivec3(index / (d.y * d.z), (index / d.z) % d.y, index % d.z); }
uint coord3DIndex(uvec3 c, uvec3 d) { return c.x * (d.y * d.z) + c.y * d.z + c.z; }
int coord3DIndexInteger(ivec3 c, ivec3 d) { return c.x * (d.y * d.z) + c.y * d.z + c.z; }
uint coord4DIndex(uvec4 c, uvec4 d) { return c.x * (d.y * d.z * d.w) + c.y * (d.z * d.w) + c.z * d.w + c.w; }
uint ceil_div(uint a, uint b) { return (a - 1u) / b + 1u; }
float Gaussian1D(float x, float sigma) { float k = -0.5 / (sigma * sigma * 4.0 + 0.000001); return exp(k * x * x); }
float gaussW3E(vec3 centre, vec3 element, float sigma) { return Gaussian1D(distance(centre, element), sigma); }
float gaussW2E(vec2 centre, vec2 element, float sigma) { return Gaussian1D(distance(centre, element), sigma); }
vec2 txDf(sampler2D image) { return vec2(textureSize(image, 0)); }
float rand(vec2 co) { return fract(sin(dot(co, vec2(12.9898, 78.233))) * 43758.5453); }
vec4 safeDivisionF32(vec4 a, vec4 b) { return a / (b + 0.000001); }
)";

// Halves are computed in f32; the result is rounded to half precision as a half division would be.
constexpr const char* kF16Helpers =
    "vec4 safeDivisionF16(vec4 a, vec4 b) { vec4 q = a / (b + 0.000001); "
    "return vec4(unpackHalf2x16(packHalf2x16(q.xy)), unpackHalf2x16(packHalf2x16(q.zw))); }\n";

// Uses gl_GlobalInvocationID itself, because the GlobalID copy is declared further down in the
// assembled shader.
constexpr const char* kGlobal2DIndex =
    "uint global2DIndex(uvec3 outputDim) { return gl_GlobalInvocationID.x * (outputDim.y * outputDim.z) + "
    "gl_GlobalInvocationID.y; }\n";

}  // namespace

// Puts each variable in group 0 with its list position as binding number. Callers place a uniform
// block at properties.size(), the first free binding, and run_compute_pass pairs tensors with
// properties by index, so reordering a list also means reordering the tensors of its calls.
Result<BindGroupDecls> bind_group_decls(std::vector<IOVar> variables) {
  BindGroupDecls out;
  for (uint32_t i = 0; i < variables.size(); ++i) {
    out.properties.push_back({std::move(variables[i].first), std::move(variables[i].second), i, 0});
  }
  for (size_t i = 0; i < out.properties.size(); ++i) {
    auto text = declaration(out.properties[i]);
    if (!text) return std::move(text).error();
    if (i) out.text += "\n";
    out.text += *text;
  }
  return out;
}

// Assembles the shader in an order that matters, since GLSL wants names declared before use.
// Functions inside declarations can't call the helper library or read GlobalID, which come later;
// body can use both. Callers must take x, y and z into account when they compute their group
// counts.
std::string wgsl_index_helpers(uint32_t x, uint32_t y, uint32_t z, bool f16, const std::string& declarations,
                               const std::string& body) {
  std::string text = " ";
  if (f16) text += "#define ENABLE_F16 1";  // f16 tensors: packed halves, f32 arithmetic
  text += "\n        ";
  text += declarations;
  text += "\n        ";
  text += kHelpers;
  if (f16) text += kF16Helpers;
  text += kGlobal2DIndex;
  text += "uvec3 GlobalID;\nuvec3 LocalID;\nuint localIndex;\nuvec3 workgpID;\nuvec3 numWorkgps;\n";
  text += "layout(local_size_x = " + std::to_string(x) + ", local_size_y = " + std::to_string(y) +
          ", local_size_z = " + std::to_string(z) + ") in;\n";
  // The copies are ordinary globals, so main has to fill them before the appended body reads them.
  text +=
      "void main() {\n  LocalID = gl_LocalInvocationID;\n  GlobalID = gl_GlobalInvocationID;\n"
      "  localIndex = gl_LocalInvocationIndex;\n  workgpID = gl_WorkGroupID;\n  numWorkgps = gl_NumWorkGroups;\n";
  text += body;
  text += "\n}\n    ";
  return text;
}

// Returns GLSL statements that overwrite v in place. The name is pasted in several times and
// assigned to, so it must be a plain vec4 variable, not an expression.
Result<std::string> wgsl_activation(const std::string& activation, const std::string& v) {
  if (activation == "relu") return v + " = max(vec4(0.0), " + v + ");\n";
  if (activation == "relu6") return v + " = min(max(vec4(0.0), " + v + "), vec4(6.0));\n";
  if (activation == "sigmoid") return v + " = vec4(1.0) / (vec4(1.0) + exp(-" + v + "));\n";
  // For v = 1 this gives 1 * 4 / 6, about 0.67. From -3 down the clamp makes the result 0, and
  // from 3 up v passes unchanged.
  if (activation == "hard_swish") return v + " = " + v + " * clamp(" + v + " + vec4(3.0), vec4(0.0), vec4(6.0)) / 6.0;\n";
  if (activation == "softmax") {
    // Normalises over the four lanes of one vec4, not over all channels. The 0.001 keeps the
    // divisor above zero, so four equal zeros give 1 / 4.001 each. The text declares expVal and
    // can therefore appear only once in a scope.
    return "vec4 expVal = exp(" + v + ");\n" + v + " = exp(" + v +
           ") / (expVal[0] + expVal[1] + expVal[2] + expVal[3] + 0.001);\n";
  }
  return NetworkError::shader_string_creation("Unsupported activation function: " + activation);
}

gpu::ComputePipeline create_compute_pipeline(const gpu::Device& device, const std::string& text,
                                             const std::string& label) {
  auto module = device.create_shader_module({label, text});
  // No pipeline layout is passed; callers ask the finished pipeline for its group 0 layout
  // instead.
  return device.create_compute_pipeline({label, std::nullopt, {module, "main", {}}});
}

// The declared type decides how the tensor is attached: a texel_buffer is a sampler in the shader
// and needs a texel view, anything else is bound as a plain buffer.
gpu::BindingResource tensor_binding(const IOVarsBindGroupProperties& variable, const Tensor& tensor) {
  if (!variable.var_type.starts_with("texel_buffer<")) return gpu::BufferBinding{tensor.buffer, 0, 0};
  // Four halves take 64 bits and are viewed as two uints, which the generated load unpacks. Types
  // other than F16 and U32 are viewed as floats.
  gpu::TexelFormat format = tensor.data_type == TensorDataType::F16   ? gpu::TexelFormat::rg32uint
                            : tensor.data_type == TensorDataType::U32 ? gpu::TexelFormat::rgba32uint
                                                                      : gpu::TexelFormat::rgba32float;
  return gpu::TexelBufferBinding{tensor.buffer, format};
}

void register_compiled(ShaderResources& ctx, const std::string& label, CompiledKernel kernel) {
  // The layout must be read before the next line moves the pipeline out of kernel.
  ctx.bind_group_layouts[label] = kernel.pipeline.get_bind_group_layout(0);
  register_kernel(ctx, label, std::move(kernel.pipeline), std::move(kernel.properties), kernel.uniform_binding);
}

// Runs one registered kernel as a single dispatch in its own submission. Tensors must come in the
// order of the kernel's declarations, and workgroups needs three entries, since at() throws on
// fewer.
Status run_compute_pass(ShaderResources& ctx, const std::vector<TensorPtr>& tensors,
                        const std::vector<uint32_t>& workgroups, const std::string& kernel_label,
                        const std::string& uniform_label) {
  // Everything is looked up before anything is recorded: a failure leaves nothing to drop.
  auto pipeline = ctx.compute_pipelines.find(kernel_label);
  if (pipeline == ctx.compute_pipelines.end()) {
    return NetworkError::compute_pass("Pipeline for label " + kernel_label + " not found");
  }
  auto properties = ctx.bind_group_properties.find(kernel_label);
  if (properties == ctx.bind_group_properties.end()) {
    return NetworkError::compute_pass("Bind group properties for label " + kernel_label + " not found");
  }
  std::vector<gpu::BindGroupEntry> entries;
  for (size_t i = 0; i < properties->second->size() && i < tensors.size(); ++i) {
    const auto& property = (*properties->second)[i];
    entries.push_back({property.binding, tensor_binding(property, *tensors[i])});
  }
  auto uniform = ctx.uniform_buffers.find(uniform_label);
  // A uniform label without a buffer is no error: the pass then runs with tensors alone. Once a
  // buffer is found, the kernel must have a uniform binding on record.
  if (uniform != ctx.uniform_buffers.end()) {
    auto binding = ctx.uniform_bindings.find(kernel_label);
    if (binding == ctx.uniform_bindings.end()) {
      return NetworkError::compute_pass("Uniform index for label " + kernel_label + " not found");
    }
    if (!binding->second) return NetworkError::compute_pass("Uniform index for label " + kernel_label + " is None");
    entries.push_back({*binding->second, gpu::BufferBinding{uniform->second, 0, 0}});
  }
  auto layout = ctx.bind_group_layouts.find(kernel_label);
  if (layout == ctx.bind_group_layouts.end()) {
    return NetworkError::compute_pass("Bind group layout for label " + kernel_label + " not found");
  }
  auto group = ctx.device.create_bind_group({kernel_label, layout->second, std::move(entries)});
  auto encoder = ctx.device.create_command_encoder({kernel_label});
  {
    auto pass = encoder.begin_compute_pass({kernel_label, std::nullopt});
    pass.set_pipeline(pipeline->second);
    pass.set_bind_group(0, group);
    ++ctx.dispatch_count;
    pass.dispatch_workgroups(workgroups.at(0), workgroups.at(1), workgroups.at(2));
    // The pass has to end before encoder.finish() can close the command buffer.
    pass.end();
  }
  ctx.queue.submit(encoder.finish());
  read_timestamps(ctx, kernel_label);
  return ok();
}

// The vertex entry point is fixed to "vs_main", while the fragment one can be chosen. The group 0
// layout comes from the caller, so both shaders have to fit it.
gpu::RenderPipeline create_render_pipeline(const gpu::Device& device, gpu::TextureFormat target_format,
                                           const gpu::BindGroupLayout& layout, const ShaderSource& fragment,
                                           const ShaderSource& vertex,
                                           const std::optional<PipelineCompilationOptions>& fragment_options,
                                           const std::optional<PipelineCompilationOptions>& vertex_options,
                                           const std::string& label, const std::optional<std::string>& fragment_entry) {
  auto pipeline_layout = device.create_pipeline_layout({label, {layout}});
  auto vertex_module = device.create_shader_module({vertex.label, vertex.code});
  auto fragment_module = device.create_shader_module({fragment.label, fragment.code});
  gpu::RenderPipelineDescriptor descriptor;
  descriptor.label = label;
  descriptor.layout = pipeline_layout;
  descriptor.vertex.module = vertex_module;
  descriptor.vertex.entry_point = "vs_main";
  if (vertex_options) descriptor.vertex.constants = vertex_options->constants;
  // Counter-clockwise triangles face front and back faces are culled, so a vertex shader that
  // emits clockwise triangles draws nothing.
  descriptor.primitive = {gpu::PrimitiveTopology::triangle_list, gpu::FrontFace::ccw, gpu::CullMode::back};
  gpu::FragmentState fragment_state;
  fragment_state.module = fragment_module;
  fragment_state.entry_point = fragment_entry.value_or("fs_main");
  if (fragment_options) fragment_state.constants = fragment_options->constants;
  fragment_state.targets.push_back({target_format, gpu::BlendState::replace()});
  descriptor.fragment = std::move(fragment_state);
  return device.create_render_pipeline(descriptor);
}

Status render_to_texture(ShaderResources& ctx, const gpu::RenderPipeline& pipeline, const gpu::TextureView& target,
                         const gpu::BindGroup& bind_group, const std::string& label) {
  auto encoder = ctx.device.create_command_encoder({"Render Texture Encoder"});
  {
    gpu::RenderPassDescriptor descriptor;
    descriptor.label = "Render Pass";
    // Loading keeps what the target already holds: pixels the draw misses stay as they were, and
    // the clear colour goes unused.
    descriptor.color_attachments.push_back({target, gpu::LoadOp::load, gpu::StoreOp::store, {0, 0, 0, 0}});
    auto pass = encoder.begin_render_pass(descriptor);
    pass.set_pipeline(pipeline);
    pass.set_bind_group(0, bind_group);
    // No vertex buffer is set here, so the vertex shader has to derive the six vertices from the
    // vertex index.
    pass.draw(6, 1);
    pass.end();
  }
  ctx.queue.submit(encoder.finish());
  read_timestamps(ctx, label);
  return ok();
}

// Builds a kernel that copies input a into output b at an offset along the last axis. Other
// elements of b stay untouched, so joining several inputs takes one pass for each, with its own
// offset.
Result<CompiledKernel> build_concat_kernel(const gpu::Device& device, TensorDataType type, const std::string& label) {
  std::string t = type_name(type);
  auto decls = bind_group_decls({{"a", "texel_buffer<vec4<" + t + ">>"}, {"b", "array<vec4<" + t + ">>"}});
  if (!decls) return std::move(decls).error();
  uint32_t binding = static_cast<uint32_t>(decls->properties.size());
  std::string declarations = decls->text + "layout(std140, binding = " + std::to_string(binding) +
                             ") uniform Uniforms { uvec4 d; uvec4 g; } UNIFORMS;\n";
  // d.xyz is the shape of a, g.xyz that of b and g.w the offset, the last axis counted in vec4s.
  // With d = (2, 2, 1), g = (2, 2, 3) and offset 1, element 3 is at (1, 1, 0) and lands at 1 * 6 +
  // 1 * 3 + 1 = 10. When the first axes are equal, an index past the end of a also falls past the
  // end of b and is dropped.
  std::string body = R"(
  uint i = GlobalID.x;
  uvec3 c = indexCoord3D(i, UNIFORMS.d.xyz);
  uint index = coord3DIndex(uvec3(c.x, c.y, c.z + UNIFORMS.g.w), UNIFORMS.g.xyz);
  if (index < UNIFORMS.g.x * UNIFORMS.g.y * UNIFORMS.g.z) b_store(index, a_load(i));
)";
  auto text = wgsl_index_helpers(64, 1, 1, type == TensorDataType::F16, declarations, body);
  return CompiledKernel{create_compute_pipeline(device, text, label), binding, std::move(decls->properties)};
}

}  // namespace gpu_inference

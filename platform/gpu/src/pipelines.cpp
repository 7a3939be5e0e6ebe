// Render and compute pipelines: GLSL per stage, linked programs, layouts read from programs.

#include "core.hpp"

#include <cmath>
#include <cstdio>

namespace platform::gpu {
namespace detail {

// The job captures the core pointer and the program name by value, not `this`, so it does not
// depend on this object outliving the call. A zero name means no link succeeded, and then the
// counter was never raised either.
ProgramState::~ProgramState() {
  if (program == 0) return;
  if (core) {
    core->release([core = core.get(), program = program] {
      glDeleteProgram(program);
      core->counters.programs--;
    });
  }
}

// Only the vertex array is released here. The linked program follows in the base destructor, which
// runs after this one.
RenderPipelineState::~RenderPipelineState() {
  if (vertex_array == 0) return;
  if (core) {
    core->release([core = core.get(), vertex_array = vertex_array] {
      glDeleteVertexArrays(1, &vertex_array);
      core->counters.vertex_arrays--;
    });
  }
}

// An explicit layout takes precedence over the groups read from the program. An index past the end
// gives null in both cases.
std::shared_ptr<BindGroupLayoutState> ProgramState::group(uint32_t index) {
  if (layout) return index < layout->groups.size() ? layout->groups[index] : nullptr;
  return index < auto_groups.size() ? auto_groups[index] : nullptr;
}

namespace {

// Writes a constant as GLSL text. Whole numbers get no decimal point, so 4.0 becomes "4" and can
// serve as an array size or a workgroup size, while 0.5 stays "0.5". From 1e15 up, whole values
// also take the nine-digit form. Infinities and NaN are rejected in build_program before they get
// here.
std::string number_text(double value) {
  char text[64];
  if (std::isfinite(value) && value == std::floor(value) && std::fabs(value) < 1e15) {
    std::snprintf(text, sizeof text, "%.0f", value);
  } else {
    std::snprintf(text, sizeof text, "%.9g", value);
  }
  return text;
}

// The text compiled for one stage (see shader_module.hpp).
std::string stage_source(const std::string& code, const char* stage_macro, const std::string& entry_point,
                         const std::vector<ConstantEntry>& constants) {
  std::string head;
  std::string body = code;
  int first_line = 1;
  size_t start = code.find_first_not_of(" \t\r\n");
  // GLSL wants #version ahead of everything but white space and comments, so the source is cut
  // after that line and the defines go in between. A source that does not start with it gets
  // version 450 core.
  if (start != std::string::npos && code.compare(start, 8, "#version") == 0) {
    size_t end = code.find('\n', start);
    head = code.substr(0, end == std::string::npos ? code.size() : end + 1);
    body = end == std::string::npos ? std::string() : code.substr(end + 1);
    first_line = 1 + static_cast<int>(std::count(head.begin(), head.end(), '\n'));
  } else {
    head = "#version 450 core\n";
  }
  if (head.back() != '\n') head += '\n';
  std::string text = head;
  for (const auto& constant : constants) text += "#define " + constant.key + " " + number_text(constant.value) + "\n";
  text += std::string("#define ") + stage_macro + " 1\n";
  // GLSL starts a stage at main, so the chosen entry point is renamed by macro: "vs" gives
  // "#define vs main". The replacement is textual and hits every use of that token in the stage.
  if (entry_point != "main") text += "#define " + entry_point + " main\n";
  text += "#line " + std::to_string(first_line) + "\n";
  return text + body;
}

// Names are pasted into #define lines, so a space or a newline in one would change the
// preprocessor text. The casts are needed because the character functions are undefined for
// negative char values.
bool valid_identifier(const std::string& name) {
  if (name.empty() || std::isdigit(static_cast<unsigned char>(name[0]))) return false;
  return std::all_of(name.begin(), name.end(), [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; });
}

// One stage to compile. The macro is defined as 1 in its source, which lets several stages share
// one module and select their part with #ifdef.
struct Stage {
  GLenum type;
  const char* macro;
  std::shared_ptr<ShaderModuleState> module;
  std::string entry_point;
  std::vector<ConstantEntry> constants;
};

// Compiles and links; on failure reports once on `pipeline` with the info log.
bool build_program(ProgramState& pipeline, const std::vector<Stage>& stages) {
  DeviceCore& core = *pipeline.core;
  std::vector<GLuint> shaders;
  // Every exit goes through this. It deletes the shaders created so far, including the one that
  // has just failed to compile.
  auto cleanup = [&] {
    for (GLuint shader : shaders) glDeleteShader(shader);
  };
  for (const auto& stage : stages) {
    if (!stage.module) {
      pipeline.fail(ErrorType::validation, "a stage has no shader module");
      cleanup();
      return false;
    }
    bool names_ok = valid_identifier(stage.entry_point);
    // This must come before stage_source, which inserts names and values unchecked.
    for (const auto& constant : stage.constants) names_ok = names_ok && valid_identifier(constant.key) && std::isfinite(constant.value);
    if (!names_ok) {
      pipeline.fail(ErrorType::validation, "bad entry point or constant name or value");
      cleanup();
      return false;
    }
    std::string source = stage_source(stage.module->code, stage.macro, stage.entry_point, stage.constants);
    GLuint shader = glCreateShader(stage.type);
    shaders.push_back(shader);
    const char* text = source.c_str();
    glShaderSource(shader, 1, &text, nullptr);
    glCompileShader(shader);
    GLint ok = GL_FALSE;
    glGetShaderiv(shader, GL_COMPILE_STATUS, &ok);
    if (!ok) {
      GLint length = 0;
      glGetShaderiv(shader, GL_INFO_LOG_LENGTH, &length);
      // GL may report a log length of 0, so at least one byte is kept. The reported length
      // includes the terminating zero.
      std::string log(static_cast<size_t>(std::max(length, 1)), '\0');
      glGetShaderInfoLog(shader, length, nullptr, log.data());
      pipeline.fail(ErrorType::validation,
                    "shader \"" + stage.module->label + "\" (" + stage.macro + ", " + stage.entry_point +
                        ") does not compile:\n" + cut_log(log));
      cleanup();
      return false;
    }
  }
  GLuint program = glCreateProgram();
  for (GLuint shader : shaders) glAttachShader(program, shader);
  glLinkProgram(program);
  // A deleted shader lives on while it is attached to a program, so detaching first lets cleanup
  // really free it.
  for (GLuint shader : shaders) glDetachShader(program, shader);
  cleanup();
  GLint ok = GL_FALSE;
  glGetProgramiv(program, GL_LINK_STATUS, &ok);
  if (!ok) {
    GLint length = 0;
    glGetProgramiv(program, GL_INFO_LOG_LENGTH, &length);
    std::string log(static_cast<size_t>(std::max(length, 1)), '\0');
    glGetProgramInfoLog(program, length, nullptr, log.data());
    glDeleteProgram(program);
    pipeline.fail(ErrorType::validation, "program does not link:\n" + cut_log(log));
    return false;
  }
  // The name is stored only after a successful link, together with the counter. The destructor
  // relies on this pair: a non-zero program is one that was counted.
  pipeline.program = program;
  core.counters.programs++;
  return true;
}

// Fills the auto layouts from the program's interface: slot = group * 8 + binding.
void read_layouts(ProgramState& pipeline) {
  GLuint program = pipeline.program;
  // Turns a GL binding number into a layout entry: slot 10 is group 1, binding 2. Negative slots
  // and groups beyond the prepared ones are skipped. The entry is visible to all stages because
  // the query does not ask which stage uses the resource.
  auto add = [&](GLint slot, BindingType type, uint64_t size) {
    if (slot < 0) return;
    uint32_t group = static_cast<uint32_t>(slot) / 8, binding = static_cast<uint32_t>(slot) % 8;
    if (group >= pipeline.auto_groups.size()) return;
    auto& entries = pipeline.auto_groups[group]->entries;
    for (const auto& entry : entries) {
      // GL numbers uniform blocks, storage blocks and texture units separately, so two resources
      // can share a slot. The first one added stays, in the order uniform blocks, storage blocks,
      // then plain uniforms.
      if (entry.binding == binding) return;
    }
    BindGroupLayoutEntry entry;
    entry.binding = binding;
    entry.visibility = ShaderStage::vertex | ShaderStage::fragment | ShaderStage::compute;
    entry.type = type;
    entry.min_binding_size = size;
    entries.push_back(entry);
  };
  auto blocks = [&](GLenum interface, BindingType type) {
    GLint count = 0;
    glGetProgramInterfaceiv(program, interface, GL_ACTIVE_RESOURCES, &count);
    for (GLint i = 0; i < count; ++i) {
      const GLenum properties[] = {GL_BUFFER_BINDING, GL_BUFFER_DATA_SIZE};
      GLint values[2] = {-1, 0};
      // The data size becomes the entry's minimum binding size. The preset -1 makes add skip the
      // block if the query writes nothing.
      glGetProgramResourceiv(program, interface, i, 2, properties, 2, nullptr, values);
      add(values[0], type, static_cast<uint64_t>(values[1]));
    }
  };
  blocks(GL_UNIFORM_BLOCK, BindingType::uniform_buffer);
  blocks(GL_SHADER_STORAGE_BLOCK, BindingType::storage_buffer);
  GLint uniforms = 0;
  glGetProgramInterfaceiv(program, GL_UNIFORM, GL_ACTIVE_RESOURCES, &uniforms);
  for (GLint i = 0; i < uniforms; ++i) {
    const GLenum properties[] = {GL_TYPE, GL_BLOCK_INDEX, GL_LOCATION};
    GLint values[3] = {0, -1, -1};
    glGetProgramResourceiv(program, GL_UNIFORM, i, 3, properties, 3, nullptr, values);
    // Members of uniform blocks have a block index and were covered by the block queries above.
    // Without a location the value cannot be read with glGetUniformiv.
    if (values[1] != -1 || values[2] < 0) continue;
    BindingType type;
    if (values[0] == GL_SAMPLER_2D) {
      type = BindingType::texture;
    } else if (values[0] == GL_IMAGE_2D) {
      type = BindingType::storage_texture;
    } else if (values[0] == GL_SAMPLER_BUFFER || values[0] == GL_UNSIGNED_INT_SAMPLER_BUFFER) {
      type = BindingType::texel_buffer;
    } else {
      // Plain values such as floats and matrices, and sampler types not listed here, get no layout
      // entry.
      continue;
    }
    GLint slot = -1;
    // The value of a sampler or image uniform is its unit. Right after linking, that is the number
    // from its binding qualifier, or 0 if it has none.
    glGetUniformiv(program, values[2], &slot);
    add(slot, type, 0);
  }
}

// An undefined comparison gives GL_ALWAYS, so the test lets everything pass.
GLenum gl_compare(CompareFunction compare) {
  switch (compare) {
    case CompareFunction::never: return GL_NEVER;
    case CompareFunction::less: return GL_LESS;
    case CompareFunction::equal: return GL_EQUAL;
    case CompareFunction::less_equal: return GL_LEQUAL;
    case CompareFunction::greater: return GL_GREATER;
    case CompareFunction::not_equal: return GL_NOTEQUAL;
    case CompareFunction::greater_equal: return GL_GEQUAL;
    case CompareFunction::always:
    case CompareFunction::undefined: break;
  }
  return GL_ALWAYS;
}

// Records formats only. The index in `buffers` becomes the vertex array's binding point, and the
// buffer itself and its stride are supplied when a buffer is bound there. Divisor 1 advances a
// buffer once per instance, 0 once per vertex.
void set_vertex_layout(GLuint vertex_array, const std::vector<VertexBufferLayout>& buffers) {
  for (uint32_t slot = 0; slot < buffers.size(); ++slot) {
    const auto& buffer = buffers[slot];
    glVertexArrayBindingDivisor(vertex_array, slot, buffer.step_mode == VertexStepMode::instance ? 1 : 0);
    for (const auto& attribute : buffer.attributes) {
      GLint components = 1;
      bool integer = false;
      switch (attribute.format) {
        case VertexFormat::float32: components = 1; break;
        case VertexFormat::float32x2: components = 2; break;
        case VertexFormat::float32x3: components = 3; break;
        case VertexFormat::float32x4: components = 4; break;
        case VertexFormat::uint32: components = 1; integer = true; break;
        case VertexFormat::uint32x2: components = 2; integer = true; break;
        case VertexFormat::uint32x4: components = 4; integer = true; break;
      }
      GLuint location = attribute.shader_location;
      glEnableVertexArrayAttrib(vertex_array, location);
      if (integer) {
        glVertexArrayAttribIFormat(vertex_array, location, components, GL_UNSIGNED_INT, static_cast<GLuint>(attribute.offset));
      } else {
        glVertexArrayAttribFormat(vertex_array, location, components, GL_FLOAT, GL_FALSE, static_cast<GLuint>(attribute.offset));
      }
      glVertexArrayAttribBinding(vertex_array, location, slot);
    }
  }
}

// Runs in the creating call, before the GL job, so get_bind_group_layout can hand out group
// objects at once. They start without entries, and read_layouts fills the same objects later. With
// an explicit layout auto_groups stays empty.
void prepare_groups(ProgramState& pipeline, const std::optional<PipelineLayout>& layout) {
  if (layout) {
    pipeline.layout = layout->state();
    return;
  }
  for (uint32_t i = 0; i < pipeline.core->limits.max_bind_groups; ++i) {
    auto group = std::make_shared<BindGroupLayoutState>(pipeline.core, pipeline.label + " group " + std::to_string(i));
    group->from_program = true;
    pipeline.auto_groups.push_back(std::move(group));
  }
}

bool layout_ok(ProgramState& pipeline) {
  if (pipeline.layout && !pipeline.layout->valid) {
    pipeline.fail(ErrorType::validation, "invalid pipeline layout");
    return false;
  }
  return true;
}

// Marks groups already handed out as unusable when the pipeline fails. With an explicit layout the
// list is empty, so the caller's own layouts are left alone.
void invalidate_auto_groups(ProgramState& pipeline) {
  for (auto& group : pipeline.auto_groups) group->valid = false;
}

}  // namespace
}  // namespace detail

using namespace detail;

// A failure found in the creation job shows here only once that job has run.
bool RenderPipeline::is_valid() const { return state_->valid; }
const std::string& RenderPipeline::label() const { return state_->label; }
// An index out of range yields a layout object that wraps a null state.
BindGroupLayout RenderPipeline::get_bind_group_layout(uint32_t index) const { return BindGroupLayout(state_->group(index)); }

bool ComputePipeline::is_valid() const { return state_->valid; }
const std::string& ComputePipeline::label() const { return state_->label; }
BindGroupLayout ComputePipeline::get_bind_group_layout(uint32_t index) const { return BindGroupLayout(state_->group(index)); }

RenderPipeline Device::create_render_pipeline(const RenderPipelineDescriptor& descriptor) const {
  auto state = std::make_shared<RenderPipelineState>(core_, descriptor.label);
  state->descriptor = descriptor;
  prepare_groups(*state, descriptor.layout);
  // The job holds a shared pointer, so the state outlives a handle dropped early. It reads the
  // descriptor copy in the state, not the caller's. Each failure path must also invalidate the
  // automatic groups.
  core_->run([state] {
    const RenderPipelineDescriptor& d = state->descriptor;
    if (!layout_ok(*state)) return invalidate_auto_groups(*state);
    if (d.fragment && d.fragment->targets.size() > 1) {
      state->fail(ErrorType::validation, "at most one colour target");
      return invalidate_auto_groups(*state);
    }
    if (d.depth_stencil && d.depth_stencil->format != TextureFormat::depth32float) {
      state->fail(ErrorType::validation, "depth format must be depth32float");
      return invalidate_auto_groups(*state);
    }
    // Without a fragment stage the program is linked from the vertex stage alone, as for
    // depth-only passes.
    std::vector<Stage> stages{{GL_VERTEX_SHADER, "STAGE_VERTEX", d.vertex.module.state(), d.vertex.entry_point, d.vertex.constants}};
    if (d.fragment) {
      stages.push_back({GL_FRAGMENT_SHADER, "STAGE_FRAGMENT", d.fragment->module.state(), d.fragment->entry_point,
                        d.fragment->constants});
    }
    if (!build_program(*state, stages)) return invalidate_auto_groups(*state);
    if (!state->layout) read_layouts(*state);
    // Comes last, so a pipeline that failed earlier has no vertex array to release.
    glCreateVertexArrays(1, &state->vertex_array);
    state->core->counters.vertex_arrays++;
    set_vertex_layout(state->vertex_array, d.vertex.buffers);
  });
  return RenderPipeline(std::move(state));
}

ComputePipeline Device::create_compute_pipeline(const ComputePipelineDescriptor& descriptor) const {
  auto state = std::make_shared<ComputePipelineState>(core_, descriptor.label);
  prepare_groups(*state, descriptor.layout);
  core_->run([state, stage = descriptor.compute] {
    if (!layout_ok(*state)) return invalidate_auto_groups(*state);
    if (!build_program(*state, {{GL_COMPUTE_SHADER, "STAGE_COMPUTE", stage.module.state(), stage.entry_point, stage.constants}})) {
      return invalidate_auto_groups(*state);
    }
    GLint size[3] = {0, 0, 0};
    // The local size is known only from the linked program. If the check below fails, the program
    // stays in the state and its destructor releases it.
    glGetProgramiv(state->program, GL_COMPUTE_WORK_GROUP_SIZE, size);
    const Limits& limits = state->core->limits;
    // Widening the first factor makes the whole product 64-bit: 2048 x 2048 x 2048 is 2^33 and
    // would overflow an int. A size of 8 x 8 x 4 counts as 256 invocations.
    if (uint64_t(size[0]) * size[1] * size[2] > limits.max_compute_invocations_per_workgroup) {
      state->fail(ErrorType::validation, "workgroup over the invocation limit");
      return invalidate_auto_groups(*state);
    }
    if (!state->layout) read_layouts(*state);
  });
  return ComputePipeline(std::move(state));
}

// Exposed for the command replay.
namespace detail {
GLenum compare_of(CompareFunction compare) { return gl_compare(compare); }
}  // namespace detail

}  // namespace platform::gpu

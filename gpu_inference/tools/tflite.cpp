/*
 * Reads a TFLite model, which is a FlatBuffer, straight from its bytes and rewrites it as JSON
 * layer lists, a JSON program of steps and weight blobs in two precisions. Table resolves fields
 * and offsets with bounds checks; Converter walks the operators once, in file order, and keeps
 * maps from tensor numbers to the steps, paddings and constants behind them. PAD, DEQUANTIZE and
 * separate activations make no step of their own but are folded into the operations around them.
 * Layers gathered on the way are serialized at the end. Whatever cannot be mapped goes through
 * fail(), which throws FormatError.
 */
#include "tflite.hpp"

#include "gpu_inference/half.hpp"

#include <algorithm>
#include <cstring>
#include <map>
#include <optional>

namespace gpu_inference::tflite {

namespace {

// Marked noreturn so that functions with a result, such as activation_of(), can end in a call to
// it without a return.
[[noreturn]] void fail(std::string what) { throw FormatError{std::move(what)}; }

// Every scalar read from the model goes through here. memcpy is used because a position taken from
// the file need not be aligned for T.
template <class T>
T read_at(std::span<const std::byte> data, uint64_t position) {
  // Subtracting from the size avoids position + sizeof(T), which could wrap for a huge position.
  // The first test must come first, or the subtraction itself would wrap.
  if (position > data.size() || data.size() - position < sizeof(T)) fail("the model is truncated");
  T value;
  std::memcpy(&value, data.data() + position, sizeof(T));
  return value;
}

}  // namespace

// A FlatBuffer table starts with a signed distance back to its vtable, which lists where the
// fields are. The distance may be negative, so the sum is made in 64 bits and checked before it is
// narrowed. The vtable's first two bytes are its own size.
Table::Table(std::span<const std::byte> data, uint32_t position) : data_(data), position_(position) {
  int64_t vtable = int64_t{position} - read_at<int32_t>(data, position);
  if (vtable < 0 || static_cast<uint64_t>(vtable) >= data.size()) fail("a table of the model has a bad layout");
  vtable_ = static_cast<uint32_t>(vtable);
  vtable_size_ = read_at<uint16_t>(data, vtable_);
}

uint16_t Table::field_offset(int field) const {
  // The vtable begins with two 16-bit sizes, then one 16-bit entry per field: field 3 has its
  // entry at byte 10 and needs a vtable of at least 12 bytes. A shorter vtable comes from a writer
  // that did not know the field, which then counts as absent, as does an entry of 0.
  uint32_t entry = 4 + 2 * static_cast<uint32_t>(field);
  if (entry + 2 > vtable_size_) return 0;
  return read_at<uint16_t>(data_, uint64_t{vtable_} + entry);
}

// Returns the field's absolute position in the model, or 0 for an absent field.
uint32_t Table::field_position(int field) const {
  uint16_t offset = field_offset(field);
  return offset ? position_ + offset : 0;
}

// Absent fields take the fallback. FlatBuffers leave out values equal to the schema's default, so
// the fallback decides the meaning of a missing field.
template <class T>
T Table::scalar(int field, T fallback) const {
  uint16_t offset = field_offset(field);
  return offset ? read_at<T>(data_, uint64_t{position_} + offset) : fallback;
}

Table Table::table(int field) const {
  uint32_t at = field_position(field);
  if (!at) fail("a required table of the model is absent");
  // Offsets count from the place they are stored, not from the start of the table or the file.
  uint64_t target = uint64_t{at} + read_at<uint32_t>(data_, at);
  if (target >= data_.size()) fail("a table offset of the model points past its end");
  return Table(data_, static_cast<uint32_t>(target));
}

// Returns the position of the first element and sets count, or gives 0 for both when the field is
// absent. An empty vector that is present has a nonzero position and a count of 0.
uint32_t Table::vector_at(int field, uint32_t& count, uint32_t element_size) const {
  count = 0;
  uint32_t at = field_position(field);
  if (!at) return 0;
  uint64_t target = uint64_t{at} + read_at<uint32_t>(data_, at);
  count = read_at<uint32_t>(data_, target);
  // Computed in 64 bits so that a huge count cannot wrap around the check. For 10 elements of 4
  // bytes at target 100, the model must hold at least 144 bytes.
  if (target + 4 + uint64_t{count} * element_size > data_.size()) fail("a vector of the model runs past its end");
  return static_cast<uint32_t>(target + 4);
}

std::string Table::string(int field) const {
  uint32_t count = 0;
  uint32_t at = vector_at(field, count, 1);
  return std::string(reinterpret_cast<const char*>(data_.data()) + at, at ? count : 0);
}

std::vector<int32_t> Table::ints(int field) const {
  uint32_t count = 0;
  uint32_t at = vector_at(field, count, 4);
  std::vector<int32_t> out;
  for (uint32_t i = 0; i < count; ++i) out.push_back(read_at<int32_t>(data_, uint64_t{at} + 4 * i));
  return out;
}

// The result views the model's memory and copies nothing, so it is valid only as long as the
// model's bytes are.
std::span<const std::byte> Table::bytes(int field) const {
  uint32_t count = 0;
  uint32_t at = vector_at(field, count, 1);
  return at ? data_.subspan(at, count) : std::span<const std::byte>();
}

std::vector<Table> Table::tables(int field) const {
  uint32_t count = 0;
  uint32_t at = vector_at(field, count, 4);
  std::vector<Table> out;
  for (uint32_t i = 0; i < count; ++i) {
    uint64_t element = uint64_t{at} + 4 * i;
    // Each element holds an offset relative to its own position, so the same table referenced from
    // two elements has two different stored values.
    uint64_t target = element + read_at<uint32_t>(data_, element);
    if (target >= data_.size()) fail("a table offset of the model points past its end");
    out.emplace_back(data_, static_cast<uint32_t>(target));
  }
  return out;
}

// The first four bytes of a FlatBuffer give the position of its root table.
Table root(std::span<const std::byte> data) {
  uint32_t at = read_at<uint32_t>(data, 0);
  if (at >= data.size()) fail("the model's root offset points past its end");
  return Table(data, at);
}

// Serves the error messages, so it also names operations the converter refuses. Codes outside the
// map become, for example, BUILTIN_150.
std::string builtin_name(int32_t code) {
  static const std::map<int32_t, const char*> names = {
      {0, "ADD"},           {1, "AVERAGE_POOL_2D"}, {2, "CONCATENATION"},  {3, "CONV_2D"},
      {4, "DEPTHWISE_CONV_2D"}, {6, "DEQUANTIZE"},  {9, "FULLY_CONNECTED"}, {14, "LOGISTIC"},
      {17, "MAX_POOL_2D"},  {18, "MUL"},            {19, "RELU"},           {21, "RELU6"},
      {22, "RESHAPE"},      {23, "RESIZE_BILINEAR"}, {25, "SOFTMAX"},       {28, "TANH"},
      {32, "CUSTOM"},       {34, "PAD"},            {40, "MEAN"},          {41, "SUB"},            {67, "TRANSPOSE_CONV"},
      {97, "RESIZE_NEAREST_NEIGHBOR"}, {117, "HARD_SWISH"}};
  auto it = names.find(code);
  return it != names.end() ? it->second : "BUILTIN_" + std::to_string(code);
}

namespace {

// The TFLite operator codes that convert_operator() handles. A new entry needs a case there as
// well.
enum Builtin : int32_t {
  kAdd = 0, kAveragePool = 1, kConv = 3, kDepthwise = 4, kDequantize = 6, kLogistic = 14, kMul = 18, kRelu = 19,
  kRelu6 = 21, kResizeBilinear = 23, kCustom = 32, kPad = 34, kHardSwish = 117,
};
constexpr int32_t kTransposeConvBias = -1;  // the custom operation, by its name
// 64 MiB, 67108864 bytes. It bounds the stored bytes of one constant and the 32-bit size of one
// layer's weights and biases together.
constexpr uint64_t kMaxTensorBytes = 64ull << 20;

// One entry of the layer list. l is the weight shape: kernel height, width, input and output
// channels, with 0 as the last for a depthwise layer. Weights are stored in that order. pad is
// unset for 1 × 1 kernels, and an empty act means no activation.
struct Layer {
  std::string name;
  uint32_t l[4];
  std::vector<float> weights;
  std::vector<float> biases;
  std::optional<std::pair<uint32_t, uint32_t>> pad;
  std::string act;
};

// One entry of the program. inputs holds indexes of earlier steps, with -1 for the model's input;
// layer is empty for operations without weights.
struct Step {
  std::string op;
  std::string layer;
  std::vector<int32_t> inputs;
  std::vector<std::pair<std::string, std::string>> options;
};

// A PAD waiting for the convolution that reads it. source is the tensor before padding; the
// amounts below and to the right are not kept.
struct Padded {
  int32_t source;
  uint32_t top, left;
};

std::string quoted(const std::string& text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    // The cast matters where char is signed: the bytes of a non-ASCII UTF-8 character would be
    // negative and be refused as control characters.
    if (static_cast<unsigned char>(c) < 0x20) fail("a name of the model holds a control character");
    out += c;
  }
  return out + "\"";
}

class Converter {
 public:
  explicit Converter(std::span<const std::byte> data) : data_(data), model_(root(data)) {}

  // Operator codes, buffers, tensors and reader counts must be in place before the first operator
  // is converted, because the conversion looks them up by index.
  Converted run() {
    auto subgraphs = model_.tables(2);
    if (subgraphs.size() != 1) fail("the model must have exactly one subgraph");
    buffers_ = model_.tables(4);
    for (const auto& code : model_.tables(1)) {
      // TFLite stores the code twice: an old 8-bit field that stops at 127 and a newer 32-bit one.
      // The larger is the real code: 127 and 150 give 150, while an older model with 117 and no
      // new field gives 117.
      int32_t builtin = std::max<int32_t>(code.scalar<int8_t>(0, 0), code.scalar<int32_t>(3, 0));
      if (builtin == kCustom) {
        std::string name = code.string(1);
        // An unknown custom operation is refused as soon as it is listed; an unsupported builtin
        // only when an operator uses it.
        if (name != "Convolution2DTransposeBias") fail("unsupported operation " + name);
        builtin = kTransposeConvBias;
      }
      codes_.push_back(builtin);
    }
    const Table& graph = subgraphs[0];
    tensors_ = graph.tables(0);
    auto inputs = graph.ints(1);
    auto outputs = graph.ints(2);
    if (inputs.size() != 1 || outputs.size() != 1) fail("the model must have one input and one output");
    input_ = inputs[0];
    auto input_shape = shape4(input_);
    if (input_shape[0] != 1 || input_shape[3] != 3) fail("the input must be 1 × H × W × 3");
    producer_[input_] = -1;
    auto operators = graph.tables(3);
    // Reads are counted over the whole graph first, since activation() must also know of readers
    // that come later. Negative numbers mark optional inputs left out.
    for (const auto& op : operators) {
      for (int32_t t : op.ints(1)) {
        if (t >= 0) ++readers_[t];
      }
    }
    // The model's output counts as a read, so an activation cannot be fused into a convolution
    // whose own result is also the output.
    ++readers_[outputs[0]];
    for (const auto& op : operators) convert_operator(op);
    auto last = producer_.find(outputs[0]);
    // The output must come from the last step. A fused activation passes, because its output
    // tensor is mapped to the convolution's step.
    if (steps_.empty() || last == producer_.end() || last->second != static_cast<int32_t>(steps_.size()) - 1) {
      fail("the model's output is not its last operation's result");
    }
    auto out_shape = shape4(outputs[0]);
    Converted out;
    std::string program = "{\"input_height\":" + std::to_string(input_shape[1]) +
                          ",\"input_width\":" + std::to_string(input_shape[2]) +
                          ",\"range_min\":0,\"range_max\":1,\"output_height\":" + std::to_string(out_shape[1]) +
                          ",\"output_width\":" + std::to_string(out_shape[2]);
    // Holds only if the transposed convolution makes the output. Without one, sub_pixel_step_ is
    // -1, which cannot equal the valid step index checked above.
    if (sub_pixel_step_ == last->second) program += ",\"output_layer\":\"sub_pixel_2x\"";
    program += ",\"steps\":[";
    for (size_t s = 0; s < steps_.size(); ++s) {
      const auto& step = steps_[s];
      if (s) program += ",";
      program += "{\"op\":" + quoted(step.op) + ",\"layer\":" + quoted(step.layer) + ",\"inputs\":[";
      for (size_t i = 0; i < step.inputs.size(); ++i) program += (i ? "," : "") + std::to_string(step.inputs[i]);
      program += "],\"options\":{";
      for (size_t i = 0; i < step.options.size(); ++i) {
        program += (i ? "," : "") + quoted(step.options[i].first) + ":" + quoted(step.options[i].second);
      }
      program += "}}";
    }
    out.program = program + "]}";
    write_layers(out);
    return out;
  }

 private:
  std::vector<int32_t> shape(int32_t tensor) const { return at(tensor).ints(0); }

  // A 1 × H × W × C activation or O × H × W × I weight shape.
  std::vector<int32_t> shape4(int32_t tensor) const {
    auto s = shape(tensor);
    if (s.size() != 4 || std::any_of(s.begin(), s.end(), [](int32_t d) { return d < 1; })) {
      fail("tensor " + at(tensor).string(3) + " is not of rank 4");
    }
    return s;
  }

  // The checked way to a tensor by number. A negative number, as for an omitted optional input, is
  // refused here.
  const Table& at(int32_t tensor) const {
    if (tensor < 0 || static_cast<size_t>(tensor) >= tensors_.size()) fail("an operation names a missing tensor");
    return tensors_[tensor];
  }

  // The values of a constant tensor (f32 or f16), following DEQUANTIZE; their count is the
  // product of the named tensor's shape.
  std::vector<float> constant(int32_t named) const {
    int32_t tensor = named;
    auto alias = dequantized_.find(tensor);
    if (alias != dequantized_.end()) tensor = alias->second;
    // DEQUANTIZE changes the element type but not the shape. Callers size their loops by the named
    // tensor, so a differing shape would make them index wrongly.
    if (shape(tensor) != shape(named)) fail("DEQUANTIZE of " + at(named).string(3) + " changes its shape");
    const Table& t = at(tensor);
    // In TFLite buffer 0 is the empty one, given to tensors computed at run time.
    uint32_t buffer = t.scalar<uint32_t>(2, 0);
    if (buffer == 0 || buffer >= buffers_.size()) fail("tensor " + t.string(3) + " is not a constant");
    auto bytes = buffers_[buffer].bytes(0);
    if (bytes.size() > kMaxTensorBytes) fail("tensor " + t.string(3) + " is larger than 64 MiB");
    int8_t type = t.scalar<int8_t>(1, 0);
    uint64_t count = 1;
    for (int32_t d : t.ints(0)) {
      if (d < 0) fail("tensor " + t.string(3) + " has a negative dimension");
      count *= static_cast<uint64_t>(d);
    }
    std::vector<float> values;
    if (type == 0 || type == 1) {
      uint64_t size = type == 0 ? 4 : 2;
      // The bytes must match the shape exactly, so callers can index the result by the tensor's
      // dimensions.
      if (bytes.size() != count * size) fail("tensor " + t.string(3) + " does not hold its shape's values");
      for (uint64_t i = 0; i < count; ++i) {
        if (type == 0) {
          values.push_back(read_at<float>(bytes, 4 * i));
        } else {
          values.push_back(half_to_float(read_at<uint16_t>(bytes, 2 * i)));
        }
      }
    } else if (type == 2) {
      if (bytes.size() != count * 4) fail("tensor " + t.string(3) + " does not hold its shape's values");
      // Integers come as floats so that PAD and RESIZE_BILINEAR can read their operands through
      // the same method. Values up to 2^24 in size stay exact.
      for (uint64_t i = 0; i < count; ++i) values.push_back(static_cast<float>(read_at<int32_t>(bytes, 4 * i)));
    } else {
      fail("tensor " + t.string(3) + " has an unsupported element type " + std::to_string(type));
    }
    return values;
  }

  // Gives the step that makes a tensor, or -1 for the model's input. Constants and the results of
  // PAD and DEQUANTIZE have no entry and fail here, so for instance an ADD of a constant is
  // refused.
  int32_t produced(int32_t tensor) const {
    auto it = producer_.find(tensor);
    if (it == producer_.end()) fail("tensor " + at(tensor).string(3) + " is read before it is computed");
    return it->second;
  }

  // Channels as the engine holds them: the three-channel input is (r, g, b, 1).
  uint32_t channels(int32_t tensor) const {
    auto s = shape(tensor);
    if (s.size() != 4) fail("tensor " + at(tensor).string(3) + " is not 1 × H × W × C");
    uint32_t c = static_cast<uint32_t>(s[3]);
    // The model's three input channels count as four; other tensors need a multiple of 4. Some
    // callers ignore the result and call this just for that check.
    if (tensor == input_ && c == 3) return 4;
    if (c % 4) fail("tensor " + at(tensor).string(3) + " has channels that are not a multiple of 4");
    return c;
  }

  // TFLite's activation codes: 0 is none, 1 relu and 3 relu6.
  std::string activation_of(int8_t fused, const std::string& op) const {
    if (fused == 0) return "";
    if (fused == 1) return "relu";
    if (fused == 3) return "relu6";
    fail(op + " has an unsupported fused activation " + std::to_string(fused));
  }

  // The index returned is the step's place in the program, and later steps refer to it by that
  // number.
  int32_t add_step(Step step, int32_t output) {
    steps_.push_back(std::move(step));
    int32_t index = static_cast<int32_t>(steps_.size()) - 1;
    producer_[output] = index;
    return index;
  }

  std::string layer_name(int32_t output) {
    std::string name = at(output).string(3);
    // For an empty or repeated name with two layers so far, this gives layer_3. Steps refer to
    // layers by name, and activation() searches by it, so a repeated name would lead to the wrong
    // layer.
    if (name.empty() || used_names_.contains(name)) name = "layer_" + std::to_string(layers_.size() + 1);
    used_names_.insert({name, 1});
    return name;
  }

  // Convolution and depthwise convolution: padding (folded PAD or SAME), output size check.
  void convolution(const Table& op, bool depthwise) {
    const char* op_name = depthwise ? "DEPTHWISE_CONV_2D" : "CONV_2D";
    auto inputs = op.ints(1);
    auto outputs = op.ints(2);
    if (inputs.size() < 2 || outputs.size() != 1) fail(std::string(op_name) + " needs an input and weights");
    Table options = op.table(4);
    int8_t padding = options.scalar<int8_t>(0, 0);
    int32_t stride_w = options.scalar<int32_t>(1, 1), stride_h = options.scalar<int32_t>(2, 1);
    // Depthwise options have the depth multiplier as field 3, which moves the activation and the
    // dilations one field further than in a plain convolution.
    int8_t fused = options.scalar<int8_t>(depthwise ? 4 : 3, 0);
    int32_t dilation_w = options.scalar<int32_t>(depthwise ? 5 : 4, 1);
    int32_t dilation_h = options.scalar<int32_t>(depthwise ? 6 : 5, 1);
    if (depthwise && options.scalar<int32_t>(3, 1) != 1) fail("DEPTHWISE_CONV_2D with a depth multiplier");
    if (stride_w != stride_h || stride_h < 1 || stride_h > 2 || dilation_w != 1 || dilation_h != 1) {
      fail(std::string(op_name) + " with strides or dilation other than 1 or 2 in both directions");
    }
    int32_t source = inputs[0];
    std::optional<std::pair<uint32_t, uint32_t>> pad;
    auto folded = padded_.find(source);
    if (folded != padded_.end()) {
      // 1 is VALID, no padding of its own. With SAME the input would be padded twice.
      if (padding != 1) fail("PAD before a convolution that pads itself");
      // From here on the shapes and the step's input are those before PAD, whose amounts travel in
      // the layer instead.
      source = folded->second.source;
      pad = std::pair{folded->second.top, folded->second.left};
    }
    auto in_shape = shape4(source), out_shape = shape4(outputs[0]), w_shape = shape4(inputs[1]);
    uint32_t h = static_cast<uint32_t>(in_shape[1]), w = static_cast<uint32_t>(in_shape[2]);
    uint32_t kh = static_cast<uint32_t>(w_shape[1]), kw = static_cast<uint32_t>(w_shape[2]);
    uint32_t s = static_cast<uint32_t>(stride_h);
    uint32_t ho = static_cast<uint32_t>(out_shape[1]), wo = static_cast<uint32_t>(out_shape[2]);
    // The kernels make ceil(size / stride) outputs; any other size cannot be run.
    if (ho != (h + s - 1) / s || wo != (w + s - 1) / s || kh != kw) {
      fail(std::string(op_name) + " " + at(outputs[0]).string(3) + " has an output size the kernels do not make");
    }
    if (!pad) {
      auto same = [&](uint32_t out, uint32_t in, uint32_t k) {
        // SAME padding puts the smaller half above and to the left. A 3 × 3 kernel at stride 2
        // from 256 to 128 needs 127 * 2 + 3 - 256 = 1, so 0 above; a 5 × 5 from 32 to 16 needs 3,
        // so 1 above. A negative total means no padding.
        int64_t total = std::max<int64_t>(int64_t{out - 1} * s + k - in, 0);
        return padding == 0 ? static_cast<uint32_t>(total / 2) : 0u;
      };
      pad = std::pair{same(ho, h, kh), same(wo, w, kw)};
    }
    // A 1 × 1 layer is written without pad, so a nonzero padding has to be refused rather than
    // silently lost.
    if (kh == 1 && (pad->first || pad->second)) fail(std::string(op_name) + " 1 × 1 with padding");
    auto weights = constant(inputs[1]);
    uint32_t cin = channels(source);
    Layer layer;
    layer.name = layer_name(outputs[0]);
    if (depthwise) {
      uint32_t c = static_cast<uint32_t>(w_shape[3]);
      if (w_shape[0] != 1 || c != cin) fail("DEPTHWISE_CONV_2D " + layer.name + " with mismatched channels");
      layer.l[0] = kh, layer.l[1] = kw, layer.l[2] = c, layer.l[3] = 0;
      layer.weights = std::move(weights);  // [1, kh, kw, C] is [kh, kw, C]
    } else {
      uint32_t cout = static_cast<uint32_t>(w_shape[0]), c = static_cast<uint32_t>(w_shape[3]);
      // Compared with the model's own channel count, not cin: for the input that is 3, while cin
      // is 4.
      if (c != static_cast<uint32_t>(in_shape[3]) || cout % 4) {
        fail("CONV_2D " + layer.name + " with mismatched channels");
      }
      layer.l[0] = kh, layer.l[1] = kw, layer.l[2] = cin, layer.l[3] = cout;
      // OHWI → HWIO; input channels past the model's (the input's fourth) get zero weights.
      layer.weights.assign(size_t{kh} * kw * cin * cout, 0.0f);
      // With a 3 × 3 kernel, c = 3, cin = 4 and cout = 16, the weight o = 5, i = 1, j = 2, k = 0
      // moves from ((5 * 3 + 1) * 3 + 2) * 3 = 150 to ((1 * 3 + 2) * 4 + 0) * 16 + 5 = 325.
      for (uint32_t o = 0; o < cout; ++o)
        for (uint32_t i = 0; i < kh; ++i)
          for (uint32_t j = 0; j < kw; ++j)
            for (uint32_t k = 0; k < c; ++k)
              layer.weights[((size_t{i} * kw + j) * cin + k) * cout + o] = weights[((size_t{o} * kh + i) * kw + j) * c + k];
    }
    uint32_t bias_count = depthwise ? layer.l[2] : layer.l[3];
    // The bias is optional, either missing from the list or given as a negative number. Zeros
    // stand in for it, so each layer has a bias range in the blob.
    layer.biases = inputs.size() > 2 && inputs[2] >= 0 ? constant(inputs[2]) : std::vector<float>(bias_count, 0.0f);
    if (layer.biases.size() != bias_count) fail(layer.name + " has a bias count unlike its channels");
    if (kh > 1) layer.pad = pad;
    layer.act = activation_of(fused, op_name);
    // The two operations encode stride differently: depthwise carries the stride itself, conv the
    // stride less one, so strides 1 and 2 become 0 and 1. The step copies the layer's name, so it
    // must be built before the layer is moved away.
    Step step{depthwise ? "depthwise" : "conv", layer.name, {produced(source)}, {{"stride", std::to_string(depthwise ? s : s - 1)}}};
    layers_.push_back(std::move(layer));
    add_step(std::move(step), outputs[0]);
  }

  // The 2 × 2, stride-2 transposed convolution becomes a 1 × 1 convolution with one output per
  // sub-pixel (row-major within the 2 × 2 block); the output layer places them.
  void transposed_convolution(const Table& op) {
    auto inputs = op.ints(1);
    auto outputs = op.ints(2);
    if (inputs.size() != 3 || outputs.size() != 1) fail("Convolution2DTransposeBias needs input, weights and bias");
    auto params = op.bytes(5);
    // The parameters are raw bytes; the strides are read as the second and third 32-bit words.
    if (params.size() < 12) fail("Convolution2DTransposeBias without its parameters");
    int32_t stride_w = read_at<int32_t>(params, 4), stride_h = read_at<int32_t>(params, 8);
    auto w_shape = shape4(inputs[1]);
    if (w_shape[0] != 1 || w_shape[1] != 2 || w_shape[2] != 2 || stride_w != 2 ||
        stride_h != 2) {
      fail("Convolution2DTransposeBias other than one output, 2 × 2, stride 2");
    }
    uint32_t c = channels(inputs[0]);
    if (static_cast<uint32_t>(w_shape[3]) != c) fail("Convolution2DTransposeBias with mismatched channels");
    auto in_shape = shape4(inputs[0]), out_shape = shape4(outputs[0]);
    if (out_shape[1] != 2 * in_shape[1] || out_shape[2] != 2 * in_shape[2]) {
      fail("Convolution2DTransposeBias whose output is not twice its input");
    }
    auto weights = constant(inputs[1]);
    auto bias = constant(inputs[2]);
    if (bias.size() != 1) fail("Convolution2DTransposeBias with more than one bias");
    Layer layer;
    layer.name = layer_name(outputs[0]);
    layer.l[0] = 1, layer.l[1] = 1, layer.l[2] = c, layer.l[3] = 4;
    layer.weights.assign(size_t{c} * 4, 0.0f);
    // Output k is the weight at row k / 2, column k % 2 of the 2 × 2 kernel. With c = 16, channel
    // 2 of k = 3 moves from 3 * 16 + 2 = 50 to 2 * 4 + 3 = 11.
    for (uint32_t k = 0; k < 4; ++k)
      for (uint32_t i = 0; i < c; ++i) layer.weights[size_t{i} * 4 + k] = weights[size_t{k} * c + i];
    // All four sub-pixels belong to the one output channel, so they share its single bias.
    layer.biases.assign(4, bias[0]);
    Step step{"conv", layer.name, {produced(inputs[0])}, {{"stride", "0"}}};
    layers_.push_back(std::move(layer));
    sub_pixel_step_ = add_step(std::move(step), outputs[0]);
  }

  void activation(const Table& op, int32_t code) {
    auto inputs = op.ints(1);
    auto outputs = op.ints(2);
    std::string name = builtin_name(code);
    if (inputs.size() != 1 || outputs.size() != 1) fail(name + " needs one input");
    int32_t step = produced(inputs[0]);
    std::string act = code == kRelu ? "relu" : code == kRelu6 ? "relu6" : code == kLogistic ? "sigmoid" : "hard_swish";
    // Fused into the convolution that makes its only input.
    if (step < 0 || readers_[inputs[0]] != 1) fail(name + " " + at(outputs[0]).string(3) + " does not follow a convolution");
    auto& producer = steps_[step];
    auto layer = std::find_if(layers_.begin(), layers_.end(), [&](const Layer& l) { return l.name == producer.layer; });
    // A layer holds one activation, so a second one after it, or one after a convolution with a
    // fused activation, is refused.
    if ((producer.op != "conv" && producer.op != "depthwise") || layer == layers_.end() || !layer->act.empty()) {
      fail(name + " " + at(outputs[0]).string(3) + " does not follow a convolution");
    }
    layer->act = act;
    // Points the activation's output at the convolution's step, so later readers find the
    // activated result there.
    producer_[outputs[0]] = step;
  }

  // Operators are handled in file order, and each one's inputs must already be known from earlier
  // ones.
  void convert_operator(const Table& op) {
    uint32_t index = op.scalar<uint32_t>(0, 0);
    if (index >= codes_.size()) fail("an operation names a missing operator code");
    int32_t code = codes_[index];
    auto inputs = op.ints(1);
    auto outputs = op.ints(2);
    switch (code) {
      case kDequantize:
        if (inputs.size() != 1 || outputs.size() != 1) fail("DEQUANTIZE needs one input");
        // Only the link is kept; constant() follows it when a convolution asks for its weights or
        // biases.
        dequantized_[outputs[0]] = inputs[0];
        return;
      case kConv: return convolution(op, false);
      case kDepthwise: return convolution(op, true);
      case kTransposeConvBias: return transposed_convolution(op);
      case kRelu:
      case kRelu6:
      case kLogistic:
      case kHardSwish: return activation(op, code);
      case kPad: {
        if (inputs.size() != 2 || outputs.size() != 1) fail("PAD needs an input and paddings");
        auto p = constant(inputs[1]);
        // Paddings are (before, after) pairs for batch, rows, columns and channels. {0, 0, 1, 1,
        // 1, 1, 0, 0} gives top = 1 from p[2] and left = 1 from p[4]; batch and channels must stay
        // unpadded.
        if (p.size() != 8 || p[0] || p[1] || p[6] || p[7] || p[2] < 0 || p[4] < 0) fail("PAD other than of rows and columns");
        padded_[outputs[0]] = {inputs[0], static_cast<uint32_t>(p[2]), static_cast<uint32_t>(p[4])};
        return;
      }
      case kAveragePool: {
        Table options = op.table(4);
        auto in_shape = shape4(inputs.at(0));
        // The filter must span the input's full width and height, which makes the pooling a global
        // mean. A fused activation is refused, since the step has no layer to hold it.
        if (options.scalar<int32_t>(3, 0) != in_shape[2] || options.scalar<int32_t>(4, 0) != in_shape[1] ||
            options.scalar<int8_t>(5, 0) != 0) {
          fail("AVERAGE_POOL_2D other than over the whole plane");
        }
        channels(inputs[0]);
        add_step({"global_average_pool_hwc", "", {produced(inputs[0])}, {}}, outputs.at(0));
        return;
      }
      case kAdd:
      case kMul: {
        std::string name = builtin_name(code);
        if (inputs.size() != 2 || outputs.size() != 1) fail(name + " needs two inputs");
        // The options table may be absent, which means no fused activation, so has() is asked
        // before table(), which fails on a missing field.
        if (op.has(4) && op.table(4).scalar<int8_t>(0, 0) != 0) fail(name + " with a fused activation");
        channels(inputs[0]);
        add_step({code == kAdd ? "add" : "mul", "", {produced(inputs[0]), produced(inputs[1])}, {}}, outputs[0]);
        return;
      }
      case kResizeBilinear: {
        if (inputs.size() != 2 || outputs.size() != 1) fail("RESIZE_BILINEAR needs an input and a size");
        auto size = constant(inputs[1]);
        if (size.size() != 2 || size[0] < 1 || size[1] < 1) fail("RESIZE_BILINEAR with a bad size");
        Table options = op.table(4);
        // If both flags are set, align_corners wins in the step's sampling option.
        bool align = options.scalar<uint8_t>(2, 0) != 0, half = options.scalar<uint8_t>(3, 0) != 0;
        channels(inputs[0]);
        add_step({"resize",
                  "",
                  {produced(inputs[0])},
                  {{"height", std::to_string(static_cast<uint32_t>(size[0]))},
                   {"width", std::to_string(static_cast<uint32_t>(size[1]))},
                   {"sampling", align ? "align_corners" : half ? "half_pixel" : "asymmetric"}}},
                 outputs[0]);
        return;
      }
      default: fail("unsupported operation " + builtin_name(code));
    }
  }

  // Each layer's weights are followed directly by its biases in one run of values. Positions count
  // values, not bytes, so the same numbers suit both blobs: 576 weights at 0 and 16 biases at 576
  // put the next layer at 592.
  void write_layers(Converted& out) const {
    std::vector<float> values;
    std::string list;
    for (const auto& layer : layers_) {
      uint64_t at = values.size();
      // Measured at four bytes a value, the larger of the two formats, before anything is
      // appended.
      if ((layer.weights.size() + layer.biases.size()) * 4 > kMaxTensorBytes) fail(layer.name + " is larger than 64 MiB");
      values.insert(values.end(), layer.weights.begin(), layer.weights.end());
      values.insert(values.end(), layer.biases.begin(), layer.biases.end());
      list += list.empty() ? "[" : ",";
      list += "{\"layer_name\":" + quoted(layer.name) + ",\"a\":[" + std::to_string(layer.weights.size()) + "," +
              std::to_string(at) + "],\"k\":[" + std::to_string(layer.biases.size()) + "," +
              std::to_string(at + layer.weights.size()) + "],\"l\":[" + std::to_string(layer.l[0]) + "," +
              std::to_string(layer.l[1]) + "," + std::to_string(layer.l[2]) + "," + std::to_string(layer.l[3]) +
              "],\"d\":@";
      if (layer.pad) list += ",\"pad\":[" + std::to_string(layer.pad->first) + "," + std::to_string(layer.pad->second) + "]";
      if (!layer.act.empty()) list += ",\"act\":" + quoted(layer.act);
      list += "}";
    }
    list += "]";
    auto with_type = [&](char d) {
      std::string text = list;
      std::replace(text.begin(), text.end(), '@', d);
      return text;
    };
    out.layers_f16 = with_type('1');
    out.layers_f32 = with_type('0');
    out.weights_f16.resize(values.size() * 2);
    out.weights_f32.resize(values.size() * 4);
    // One loop fills both blobs, so value i sits at byte 2 * i in the 16-bit blob and at 4 * i in
    // the 32-bit one.
    for (size_t i = 0; i < values.size(); ++i) {
      uint16_t h = float_to_half(values[i]);
      std::memcpy(out.weights_f16.data() + 2 * i, &h, 2);
      std::memcpy(out.weights_f32.data() + 4 * i, &values[i], 4);
    }
  }

  std::span<const std::byte> data_;
  Table model_;
  std::vector<Table> buffers_;
  std::vector<Table> tensors_;
  // Indexed by the operators' code index, so it keeps the model's order and holds an entry for
  // unsupported builtins too.
  std::vector<int32_t> codes_;
  int32_t input_ = 0;
  int32_t sub_pixel_step_ = -1;
  // Tensor number to the step that makes it, with -1 for the model's input. Several tensors can
  // share a step once an activation is fused.
  std::map<int32_t, int32_t> producer_;
  // How many times each tensor is read, complete before any operator is converted.
  std::map<int32_t, int32_t> readers_;
  std::map<int32_t, int32_t> dequantized_;
  std::map<int32_t, Padded> padded_;
  std::map<std::string, int> used_names_;
  std::vector<Layer> layers_;
  std::vector<Step> steps_;
};

}  // namespace

// Each call uses a fresh Converter, so no state carries over between models. The bytes are needed
// only during the call, as the result owns its data.
Converted convert(std::span<const std::byte> model) { return Converter(model).run(); }

}  // namespace gpu_inference::tflite

// Turns a TFLite segmentation model into the engine's own files: a layer list (the loader's
// records plus the optional keys "pad" [top, left] and "act"), weight blobs in 16- and 32-bit
// floats in the loader's layout, and the forward program that wires the layers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace gpu_inference::tflite {

// A bounds-checked view of a FlatBuffers buffer: every read past the end or through a bad
// offset throws FormatError instead of reading outside the buffer.
struct FormatError {
  std::string what;
};

class Table {
 public:
  Table(std::span<const std::byte> data, uint32_t position);
  bool has(int field) const { return field_offset(field) != 0; }
  template <class T>
  T scalar(int field, T fallback) const;
  Table table(int field) const;
  std::string string(int field) const;
  std::vector<int32_t> ints(int field) const;
  std::span<const std::byte> bytes(int field) const;
  std::vector<Table> tables(int field) const;
  // The absolute position of a field's value (0 when absent), for tests that patch a model.
  uint32_t field_position(int field) const;

 private:
  uint16_t field_offset(int field) const;
  uint32_t vector_at(int field, uint32_t& count, uint32_t element_size) const;
  std::span<const std::byte> data_;
  uint32_t position_ = 0;
  uint32_t vtable_ = 0;
  uint16_t vtable_size_ = 0;
};

Table root(std::span<const std::byte> data);

struct Converted {
  std::string layers_f16;
  std::string layers_f32;
  std::vector<std::byte> weights_f16;
  std::vector<std::byte> weights_f32;
  std::string program;
};

// Throws FormatError naming what it cannot convert (an unknown operation by its name).
Converted convert(std::span<const std::byte> model);

// The TFLite name of a builtin operator code ("CONV_2D"), or "BUILTIN_<code>".
std::string builtin_name(int32_t code);

}  // namespace gpu_inference::tflite

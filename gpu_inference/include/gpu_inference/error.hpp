// The one error of the inference engine and the result type its operations return.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <variant>

namespace gpu_inference {

class NetworkError {
 public:
  // The position is the variant's code.
  enum class Kind : uint8_t {
    DataSizeMismatch,
    ImageLoad,
    TensorCreation,
    BufferAllocation,
    WeightsRead,
    ShaderLinking,
    InvalidTensorShape,
    ShaderValidation,
    ShaderCompilation,
    ComputePass,
    ShaderRuntime,
    MemoryLimitExceeded,
    RenderPipeline,
    VirtualBackground,
    ShaderStringCreation,
    TimestampRead,
  };

  NetworkError(Kind kind, std::string text = {}) : kind_(kind), text_(std::move(text)) {}

  Kind kind() const { return kind_; }
  uint8_t code() const { return static_cast<uint8_t>(kind_); }
  // The carried text (empty for the variants that carry none).
  const std::string& text() const { return text_; }
  // The display text: a fixed sentence, or a fixed prefix followed directly by the text.
  std::string to_string() const;

  static NetworkError data_size_mismatch() { return {Kind::DataSizeMismatch}; }
  static NetworkError weights_read() { return {Kind::WeightsRead}; }
  static NetworkError invalid_tensor_shape(std::string t) { return {Kind::InvalidTensorShape, std::move(t)}; }
  static NetworkError shader_validation(std::string t) { return {Kind::ShaderValidation, std::move(t)}; }
  static NetworkError compute_pass(std::string t) { return {Kind::ComputePass, std::move(t)}; }
  static NetworkError shader_runtime(std::string t) { return {Kind::ShaderRuntime, std::move(t)}; }
  static NetworkError memory_limit_exceeded(std::string t) { return {Kind::MemoryLimitExceeded, std::move(t)}; }
  static NetworkError shader_string_creation(std::string t) { return {Kind::ShaderStringCreation, std::move(t)}; }

  bool operator==(const NetworkError&) const = default;

 private:
  Kind kind_;
  std::string text_;
};

// A T or the NetworkError that prevented it.
template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}  // NOLINT: implicit by design
  Result(NetworkError error) : v_(std::in_place_index<1>, std::move(error)) {}  // NOLINT

  bool has_value() const noexcept { return v_.index() == 0; }
  explicit operator bool() const noexcept { return has_value(); }
  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  const NetworkError& error() const& { return std::get<1>(v_); }
  NetworkError&& error() && { return std::get<1>(std::move(v_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

 private:
  std::variant<T, NetworkError> v_;
};

using Status = Result<std::monostate>;
inline Status ok() { return std::monostate{}; }

}  // namespace gpu_inference

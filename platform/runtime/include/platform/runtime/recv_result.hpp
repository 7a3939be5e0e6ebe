// Outcome of receiving from a channel (oneshot, broadcast): a value, or why there is none.
// Thread-safety: a plain value type; no sharing.
#pragma once

#include <cstdint>
#include <utility>
#include <variant>

namespace platform::runtime {

enum class RecvError {
  closed,   // every sender is gone and nothing is left to receive
  empty,    // try_receive found nothing yet
  timeout,  // a timed receive ran out of time
  lagged,   // broadcast only: the receiver fell behind; lagged_by() messages were lost
};

template <typename T>
class RecvResult {
 public:
  RecvResult() : RecvResult(RecvError::empty) {}
  RecvResult(T value) : v_(std::in_place_index<0>, std::move(value)) {}
  RecvResult(RecvError error, std::uint64_t lagged_by = 0) : v_(std::in_place_index<1>, error), lagged_(lagged_by) {}

  bool has_value() const { return v_.index() == 0; }
  explicit operator bool() const { return has_value(); }
  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T& operator*() & { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  T* operator->() { return &value(); }
  RecvError error() const { return std::get<1>(v_); }
  // The number of messages skipped when error() is RecvError::lagged.
  std::uint64_t lagged_by() const { return lagged_; }

 private:
  std::variant<T, RecvError> v_;
  std::uint64_t lagged_ = 0;
};

}  // namespace platform::runtime

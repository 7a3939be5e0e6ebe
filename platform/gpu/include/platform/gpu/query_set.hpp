/*
 * Describes a fixed number of queries and holds them behind a shared handle, which passes and the
 * command encoder refer to by query index.
 */
#pragma once

// A set of timestamp queries (GPU time in nanoseconds).

#include "platform/gpu/types.hpp"

#include <memory>

namespace platform::gpu {

enum class QueryType { timestamp };

struct QuerySetDescriptor {
  std::string label;
  QueryType type = QueryType::timestamp;
  // Query indices run from 0 to count - 1; the default leaves no index to write.
  uint32_t count = 0;
};

class QuerySet {
 public:
  QuerySet() = default;
  explicit QuerySet(std::shared_ptr<detail::QuerySetState> state) : state_(std::move(state)) {}

  explicit operator bool() const { return state_ != nullptr; }
  bool is_valid() const;
  const std::string& label() const;
  uint32_t count() const;

  const std::shared_ptr<detail::QuerySetState>& state() const { return state_; }
  bool operator==(const QuerySet&) const = default;

 private:
  std::shared_ptr<detail::QuerySetState> state_;
};

}  // namespace platform::gpu

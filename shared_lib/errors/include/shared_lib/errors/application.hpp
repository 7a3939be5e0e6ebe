// The one error type of the program's fallible operations, with its text and diagnostic forms.
// An error is a value and never writes itself: whoever handles it writes it, once
// (report.hpp).
// Thread-safe: errors are immutable values; the source error is shared read-only between threads.
#pragma once

#include "shared_lib/utils/debug.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace platform::json {
class Value;
}

namespace shared_lib::errors {

// The code the caller chose; the same words as the kinds, without payload.
enum class ErrorCode : std::uint8_t {
  Timeout,
  Error,
  NotFound,
  Disconnected,
  InvalidType,
  Unsupported,
  NotImplemented
};

// The family of components that failed (note: not the order of the variants below).
enum class ErrorType : std::uint8_t { Audio, Graph, Graphics, Device, Application, Recorder };

std::string_view name(ErrorCode code);
std::string_view name(ErrorType type);

// A lower-level error that caused an application error: its own diagnostic text, captured when
// it was made. It is shown in diagnostics and never serialised.
struct ErrorSource {
  std::string diagnostic;
};
using SourceError = std::shared_ptr<const ErrorSource>;

// Wraps a lower-level error's diagnostic text as a source.
SourceError make_source(std::string diagnostic);

struct InnerError {
  ErrorCode error_code;
  ErrorType error_type;
  std::string message;
  SourceError error;
  std::optional<std::string> id;

  friend bool operator==(const InnerError& a, const InnerError& b) {
    return a.error_code == b.error_code && a.error_type == b.error_type &&
           a.message == b.message && a.id == b.id;
  }
};

// The coarse kind: which of the seven variants holds the inner error.
struct ErrorKind {
  enum class Tag : std::uint8_t {
    Timeout,
    Error,
    NotFound,
    Disconnected,
    InvalidType,
    Unsupported,
    NotImplemented
  };
  Tag tag;
  InnerError inner;

  // Timeout, NotFound, Disconnected and InvalidType keep their kind; every other code is Error.
  static Tag from_code(ErrorCode code);
  friend bool operator==(const ErrorKind&, const ErrorKind&) = default;
};
std::string_view name(ErrorKind::Tag tag);

// The error of the studio document's graph.
struct GraphError {
  InnerError inner;

  static GraphError make(ErrorCode code, std::string_view message,
                         std::optional<std::string> id = std::nullopt);
  friend bool operator==(const GraphError&, const GraphError&) = default;
};

class ApplicationError {
 public:
  enum class Variant : std::uint8_t { Audio, Device, Generic, Graph, Graphics, Recorder };

  static ApplicationError generic(ErrorCode code, std::string_view message,
                                  std::optional<std::string> id = std::nullopt,
                                  SourceError source = nullptr);
  static ApplicationError audio(ErrorCode code, std::string_view message,
                                std::optional<std::string> id = std::nullopt,
                                SourceError source = nullptr);
  static ApplicationError graphics(ErrorCode code, std::string_view message,
                                   std::optional<std::string> id = std::nullopt,
                                   SourceError source = nullptr);
  static ApplicationError device(ErrorCode code, std::string_view message,
                                 std::optional<std::string> id = std::nullopt);
  static ApplicationError recorder(ErrorCode code, std::string_view message,
                                   std::optional<std::string> id = std::nullopt);

  // Wraps a graph error as the Graph variant.
  ApplicationError(GraphError graph);  // NOLINT(google-explicit-constructor)

  Variant variant() const { return variant_; }
  const InnerError& inner() const;
  // The kind of the five kind-carrying variants; null for Graph.
  const ErrorKind* kind() const { return std::get_if<ErrorKind>(&payload_); }
  const GraphError* graph() const { return std::get_if<GraphError>(&payload_); }

  // "Error: " (and the other prefixes) followed by the compact rendering of the payload.
  std::string to_string() const;
  // Generic(Error(InnerError { ... })), compact or pretty.
  std::string debug(bool pretty = false) const;
  // The JSON value the UI receives when a command fails (invoke_error.hpp).
  platform::json::Value into_invoke_error() const;

  friend bool operator==(const ApplicationError&, const ApplicationError&) = default;

 private:
  ApplicationError(Variant variant, std::variant<ErrorKind, GraphError> payload)
      : variant_(variant), payload_(std::move(payload)) {}
  static ApplicationError make(Variant variant, ErrorType type, ErrorCode code,
                               std::string_view message, std::optional<std::string> id,
                               SourceError source);

  Variant variant_;
  std::variant<ErrorKind, GraphError> payload_;
};

std::string_view name(ApplicationError::Variant variant);
// "Error: ", "Graph Error: " and the others: what to_string() begins with.
std::string_view prefix(ApplicationError::Variant variant);

void debug_fmt(utils::debug::Formatter& f, ErrorCode v);
void debug_fmt(utils::debug::Formatter& f, ErrorType v);
void debug_fmt(utils::debug::Formatter& f, const SourceError& v);
void debug_fmt(utils::debug::Formatter& f, const InnerError& v);
void debug_fmt(utils::debug::Formatter& f, const ErrorKind& v);
void debug_fmt(utils::debug::Formatter& f, const GraphError& v);
void debug_fmt(utils::debug::Formatter& f, const ApplicationError& v);

}  // namespace shared_lib::errors

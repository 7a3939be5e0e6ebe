/*
 * Builds application errors and turns them into text. The factories for the separate variants go
 * through make(), which derives the kind's tag from the code and stores both, while a graph error
 * has its own constructor and carries no tag. Going the other way, inner() finds the details in
 * either payload, and to_string() and debug() walk the payload through the debug_fmt overloads,
 * one nesting level per type. Names and prefixes come from tables indexed by enum value.
 */
#include "shared_lib/errors/application.hpp"

namespace shared_lib::errors {
namespace {

// Indexed by the numeric value of both ErrorCode and ErrorKind::Tag, so the enumerators they share
// must have equal values and follow this order. The lookup has no bounds check: a new enumerator
// needs its entry here.
constexpr std::string_view kCodeNames[] = {"Timeout",     "Error",       "NotFound",
                                           "Disconnected", "InvalidType", "Unsupported",
                                           "NotImplemented"};
constexpr std::string_view kTypeNames[] = {"Audio",  "Graph",       "Graphics",
                                           "Device", "Application", "Recorder"};
// The order differs from kTypeNames: index 1 is Device here and Graph there, so each enum must
// index its own table. kPrefixes follows this order too, with the bare "Error: " at Generic's
// index 2.
constexpr std::string_view kVariantNames[] = {"Audio", "Device",   "Generic",
                                              "Graph", "Graphics", "Recorder"};
constexpr std::string_view kPrefixes[] = {"Audio Error: ", "Device Error: ",   "Error: ",
                                          "Graph Error: ", "Graphics Error: ", "Recorder Error: "};

}  // namespace

std::string_view name(ErrorCode code) { return kCodeNames[static_cast<int>(code)]; }
std::string_view name(ErrorType type) { return kTypeNames[static_cast<int>(type)]; }
std::string_view name(ErrorKind::Tag tag) { return kCodeNames[static_cast<int>(tag)]; }
std::string_view name(ApplicationError::Variant variant) {
  return kVariantNames[static_cast<int>(variant)];
}

std::string_view prefix(ApplicationError::Variant variant) { return kPrefixes[static_cast<int>(variant)]; }

SourceError make_source(std::string diagnostic) {
  return std::make_shared<const ErrorSource>(ErrorSource{std::move(diagnostic)});
}

ErrorKind::Tag ErrorKind::from_code(ErrorCode code) {
  switch (code) {
    case ErrorCode::Timeout: return Tag::Timeout;
    case ErrorCode::NotFound: return Tag::NotFound;
    case ErrorCode::Disconnected: return Tag::Disconnected;
    case ErrorCode::InvalidType: return Tag::InvalidType;
    // Unsupported and NotImplemented have no tag of their own and fold into Error. The exact code
    // survives in InnerError, so Unsupported prints as `Error(InnerError { error_code:
    // Unsupported, ...`.
    default: return Tag::Error;
  }
}

GraphError GraphError::make(ErrorCode code, std::string_view message,
                            std::optional<std::string> id) {
  // The nullptr is the source error: a graph error made here has none.
  return GraphError{InnerError{code, ErrorType::Graph, std::string(message), nullptr, std::move(id)}};
}

ApplicationError::ApplicationError(GraphError graph)
    : variant_(Variant::Graph), payload_(std::move(graph)) {}

ApplicationError ApplicationError::make(Variant variant, ErrorType type, ErrorCode code,
                                        std::string_view message, std::optional<std::string> id,
                                        SourceError source) {
  // The code is used twice, folded into the tag and kept whole in the inner error, so the two
  // cannot disagree.
  return ApplicationError(variant, ErrorKind{ErrorKind::from_code(code), InnerError{code, type, std::string(message),
                                                                                    std::move(source), std::move(id)}});
}

ApplicationError ApplicationError::generic(ErrorCode code, std::string_view message,
                                           std::optional<std::string> id, SourceError source) {
  return make(Variant::Generic, ErrorType::Application, code, message, std::move(id),
              std::move(source));
}
ApplicationError ApplicationError::audio(ErrorCode code, std::string_view message,
                                         std::optional<std::string> id, SourceError source) {
  return make(Variant::Audio, ErrorType::Audio, code, message, std::move(id), std::move(source));
}
ApplicationError ApplicationError::graphics(ErrorCode code, std::string_view message,
                                            std::optional<std::string> id, SourceError source) {
  return make(Variant::Graphics, ErrorType::Graphics, code, message, std::move(id),
              std::move(source));
}
ApplicationError ApplicationError::device(ErrorCode code, std::string_view message,
                                          std::optional<std::string> id) {
  return make(Variant::Device, ErrorType::Device, code, message, std::move(id), nullptr);
}
ApplicationError ApplicationError::recorder(ErrorCode code, std::string_view message,
                                            std::optional<std::string> id) {
  return make(Variant::Recorder, ErrorType::Recorder, code, message, std::move(id), nullptr);
}

const InnerError& ApplicationError::inner() const {
  // Relies on the payload being one of two: when kind() is null, graph() must not be, since it is
  // dereferenced unchecked.
  if (const auto* k = kind()) return k->inner;
  return graph()->inner;
}

std::string ApplicationError::to_string() const {
  // Starts with the prefix in place of the variant's name, then appends the payload on one line.
  // debug() wraps the same payload in the variant's name instead: `Graph Error: GraphError {...}`
  // here, `Graph(GraphError {...})` there.
  std::string out(kPrefixes[static_cast<int>(variant_)]);
  utils::debug::Formatter f(out, false);
  std::visit([&](const auto& payload) { debug_fmt(f, payload); }, payload_);
  return out;
}

std::string ApplicationError::debug(bool pretty) const { return utils::debug::to_debug(*this, pretty); }

void debug_fmt(utils::debug::Formatter& f, ErrorCode v) { f.write(name(v)); }
void debug_fmt(utils::debug::Formatter& f, ErrorType v) { f.write(name(v)); }

void debug_fmt(utils::debug::Formatter& f, const SourceError& v) {
  if (!v) return f.write("None");
  // The diagnostic is written raw, as it is already debug text: `Some(Os { code: 5 })`, without
  // the quotes and escapes that the message gets.
  f.debug_tuple("Some").field_with([&](utils::debug::Formatter& inner) {
    inner.write(v->diagnostic);
  }).finish();
}

void debug_fmt(utils::debug::Formatter& f, const InnerError& v) {
  // The names and order of these fields are part of the text that to_string() returns, and tests
  // compare it whole.
  f.debug_struct("InnerError")
      .field("error_code", v.error_code)
      .field("error_type", v.error_type)
      .field("message", v.message)
      .field("error", v.error)
      .field("id", v.id)
      .finish();
}

void debug_fmt(utils::debug::Formatter& f, const ErrorKind& v) {
  f.debug_tuple(name(v.tag)).field(v.inner).finish();
}

void debug_fmt(utils::debug::Formatter& f, const GraphError& v) {
  f.debug_struct("GraphError").field("inner", v.inner).finish();
}

void debug_fmt(utils::debug::Formatter& f, const ApplicationError& v) {
  auto t = f.debug_tuple(name(v.variant()));
  if (const auto* k = v.kind()) {
    t.field(*k);
  } else {
    t.field(*v.graph());
  }
  t.finish();
}

}  // namespace shared_lib::errors

// Commands: an invocation names a command, carries its body and the calling window, and holds the
// resolver through which exactly one answer goes back.
//
// Thread-safety: an Invocation is moved between threads, never shared. A Resolver may be copied to
// any thread; the first answer wins, later ones are logged and ignored, and when the last copy
// goes unanswered the caller is rejected with "command {name} ended without an answer".
#pragma once

#include "platform/json/arguments.hpp"
#include "platform/json/content.hpp"
#include "platform/json/value.hpp"
#include "platform/shell/error.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

namespace platform::shell {

class Shell;

using Bytes = std::vector<std::uint8_t>;
// A JSON value (an object of camelCase arguments) or a raw byte body.
using Body = std::variant<platform::json::Value, Bytes>;

// One answer: a JSON value on success, any JSON value (most often a string) on failure.
// `text`, when set, is the answer already written as JSON text: it goes out as it stands, in
// place of `value` (left null), so a large document is not rebuilt as a value tree.
struct Reply {
  bool ok = false;
  platform::json::Value value;
  std::optional<std::string> text = std::nullopt;
  friend bool operator==(const Reply&, const Reply&) = default;
};

// The answer as a page receives it: {"ok": ..., "value": ...}, `text` written as it stands.
std::string reply_json(const Reply& reply);

class Resolver {
 public:
  using Deliver = std::function<void(Reply)>;

  Resolver() = default;
  Resolver(std::string command, Deliver deliver);

  void resolve(platform::json::Value value) { answer({true, std::move(value)}); }
  void reject(platform::json::Value error) { answer({false, std::move(error)}); }
  // Success with an answer already written as JSON text (the caller vouches that it is JSON).
  void resolve_text(std::string json_text) { answer({true, {}, std::move(json_text)}); }
  // Returns false (and logs) when an answer was already given.
  bool answer(Reply reply);
  bool answered() const;
  explicit operator bool() const { return state_ != nullptr; }

 private:
  struct State;
  std::shared_ptr<State> state_;
};

// A JSON body that came as text (a page's message, a caller's text): its value, and the
// arguments object as it was sent, repeated keys kept, for the argument readers.
struct SentBody {
  platform::json::Value value;
  std::shared_ptr<const platform::json::Content> content;
};

// The body of the arguments part of a parsed message (the page's bridge: its "args") for
// `command`. A key given twice anywhere in it refuses the call before any command reads it:
// "invalid args `{argument}` for command `{command}`: duplicate field `{key}`".
Result<SentBody> sent_body(std::string_view command, platform::json::ContentRef arguments);
// The body of JSON text, refused alike; blank text is an empty object.
Result<SentBody> parse_sent_body(std::string_view command, std::string_view text,
                                 const platform::json::Limits& limits = {});

struct Invocation {
  std::string name;
  Body body;
  std::string window;  // the calling window's label
  Shell* shell = nullptr;
  Resolver resolver;
  // The body as it was sent, when it came as text: the arguments are read from it, so a key
  // given twice is refused rather than taken once (the value tree keeps one copy).
  std::shared_ptr<const platform::json::Content> sent = nullptr;

  // The argument `key` of the body: platform/json's texts for a missing, repeated or mistyped
  // value, and the bytes-payload text when the body is bytes.
  template <class T>
  Result<T> argument(std::string_view key) const {
    if (std::holds_alternative<Bytes>(body)) return platform::json::bytes_payload_error(name, key);
    if (sent) return platform::json::read_argument<T>(name, key, sent->root());
    return platform::json::read_argument<T>(name, key, std::get<platform::json::Value>(body));
  }
  // An optional argument: none when the key is missing or null.
  template <class T>
  Result<std::optional<T>> optional_argument(std::string_view key) const {
    if (std::holds_alternative<Bytes>(body)) return platform::json::bytes_payload_error(name, key);
    if (sent) {
      auto found = platform::json::find_argument(name, key, sent->root());
      if (!found) return std::move(found).error();
      if (!*found || (*found)->is_null()) return std::optional<T>{};
    } else {
      const auto* v = std::get<platform::json::Value>(body).find(key);
      if (v == nullptr || v->is_null()) return std::optional<T>{};
    }
    auto r = argument<T>(key);
    if (!r) return std::move(r).error();
    return std::optional<T>(std::move(*r));
  }
};

// The shell's own error texts.
std::string command_not_found(std::string_view name);
std::string state_not_managed(std::string_view name);
std::string not_allowed_in_window(std::string_view name, std::string_view label);
std::string ended_without_answer(std::string_view name);

// Named commands, each run inline on the main thread or as a task on the runtime.
// Built before the shell runs; read-only afterwards.
class CommandTable {
 public:
  using Inline = std::function<void(Invocation&)>;
  using Task = std::function<boost::asio::awaitable<void>(Invocation)>;
  enum class Kind { Inline, Task };
  struct Entry {
    Kind kind;
    Inline inline_fn;
    Task task_fn;
  };

  // False when the name is already taken (the first stays).
  bool add_inline(std::string name, Inline fn);
  bool add_task(std::string name, Task fn);
  const Entry* find(std::string_view name) const;
  std::vector<std::string> names() const;

 private:
  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  std::unordered_map<std::string, Entry, Hash, std::equal_to<>> entries_;
};

}  // namespace platform::shell

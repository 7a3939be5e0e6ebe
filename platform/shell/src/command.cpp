/*
 * Carries a page's command from its arguments to one answer. The sent body is read into a value
 * plus the original content, the table finds the handler by name, and the handler answers through
 * a Resolver. Copies of a Resolver share one state: the first answer goes out, later ones are
 * ignored, and if the last copy goes without an answer the state sends a failure itself. The short
 * text functions word the failures.
 */
#include "platform/shell/command.hpp"

#include "platform/log/log.hpp"

#include <algorithm>
#include <atomic>

namespace platform::shell {

namespace {
spdlog::logger& logger() { return platform::log::get("platform::shell::command"); }
}  // namespace

struct Resolver::State {
  std::string command;
  Deliver deliver;
  std::atomic<bool> done{false};
  ~State() {
    // Runs when the last Resolver copy is gone, so a handler that just returns, or is dropped
    // halfway, still gives the page an answer.
    if (!done.exchange(true) && deliver) deliver({false, platform::json::Value(ended_without_answer(command))});
  }
};

Resolver::Resolver(std::string command, Deliver deliver) : state_(std::make_shared<State>()) {
  state_->command = std::move(command);
  state_->deliver = std::move(deliver);
}

bool Resolver::answer(Reply reply) {
  if (!state_) return false;
  // The exchange is atomic, so of two threads answering at once exactly one sees false and
  // delivers.
  if (state_->done.exchange(true)) {
    logger().warn("command {} answered twice; the later answer is ignored", state_->command);
    return false;
  }
  if (state_->deliver) state_->deliver(std::move(reply));
  return true;
}

bool Resolver::answered() const { return state_ && state_->done.load(); }

std::string reply_json(const Reply& reply) {
  // text is finished JSON and is put in unparsed, so it has to be valid: "[1,2]" with ok set gives
  // {"ok":true,"value":[1,2]}.
  if (reply.text) {
    std::string out = reply.ok ? "{\"ok\":true,\"value\":" : "{\"ok\":false,\"value\":";
    out += *reply.text;
    out += '}';
    return out;
  }
  platform::json::Value out = platform::json::Value::object();
  out["ok"] = reply.ok;
  out["value"] = reply.value;
  return out.dump();
}

Result<SentBody> sent_body(std::string_view command, platform::json::ContentRef arguments) {
  auto value = platform::json::arguments_value(command, arguments);
  if (!value) return std::move(value).error();
  // An own copy, because arguments points into the caller's message, which doesn't outlive the
  // call. Made after the value was accepted, so refused arguments cost no copy.
  auto content = std::make_shared<const platform::json::Content>(platform::json::Content::copy_of(arguments));
  return SentBody{std::move(*value), std::move(content)};
}

Result<SentBody> parse_sent_body(std::string_view command, std::string_view text,
                                 const platform::json::Limits& limits) {
  // A blank body counts as a command without arguments.
  if (text.find_first_not_of(" \t\r\n") == std::string_view::npos) text = "{}";
  auto content = platform::json::Content::parse(text, limits);
  if (!content) return std::move(content).error();
  auto value = platform::json::arguments_value(command, content->root());
  if (!value) return std::move(value).error();
  // The content is moved only now, since arguments_value read from its root above.
  auto shared = std::make_shared<const platform::json::Content>(std::move(*content));
  return SentBody{std::move(*value), std::move(shared)};
}

std::string command_not_found(std::string_view name) {
  std::string m = "command ";
  m.append(name).append(" not found");
  return m;
}

std::string state_not_managed(std::string_view name) {
  std::string m = "command ";
  m.append(name).append(": state not managed (field state)");
  return m;
}

std::string not_allowed_in_window(std::string_view name, std::string_view label) {
  std::string m = "command ";
  m.append(name).append(" not allowed in window ").append(label);
  return m;
}

std::string ended_without_answer(std::string_view name) {
  std::string m = "command ";
  m.append(name).append(" ended without an answer");
  return m;
}

bool CommandTable::add_inline(std::string name, Inline fn) {
  // The first entry under a name stays; adding the same name again changes nothing and returns
  // false.
  return entries_.try_emplace(std::move(name), Entry{Kind::Inline, std::move(fn), {}}).second;
}

bool CommandTable::add_task(std::string name, Task fn) {
  return entries_.try_emplace(std::move(name), Entry{Kind::Task, {}, std::move(fn)}).second;
}

const CommandTable::Entry* CommandTable::find(std::string_view name) const {
  auto it = entries_.find(name);
  return it == entries_.end() ? nullptr : &it->second;
}

std::vector<std::string> CommandTable::names() const {
  std::vector<std::string> out;
  for (const auto& [name, entry] : entries_) out.push_back(name);
  // Sorted here, so callers get the same order whatever order the table keeps.
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace platform::shell

// libFuzzer target: the collaboration and controller envelopes as peers send them.
//
// Input: one JSON text, read as every envelope in the flavour it arrives in: the incoming
// collaboration body (buffered content, and straight from text), the remote command (content,
// and the UI's value flavour), chat and remote-command messages, the controller's request, its
// broadcast and its reply.
// Whatever is read writes a text that reads back as the same record. Build and run: scripts/fuzz.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "Quorvinta/records/collaboration.hpp"
#include "Quorvinta/records/controller.hpp"
#include "Quorvinta/records/incoming_message.hpp"
#include "Quorvinta/records/replies.hpp"
#include "platform/json/json.hpp"
#include "platform/log/log.hpp"

namespace {

namespace pj = platform::json;
namespace rec = Quorvinta::records;

[[noreturn]] void fail(const char* what, const std::string& text) {
  std::fprintf(stderr, "envelopes fuzz check failed: %s\n%s\n", what, text.c_str());
  std::abort();
}

// The text written for `v` reads back (as content) as the same record. Compared as sorted
// values: the studio's maps are written in their random per-run order, and a comment's creation
// time is local, not part of the text.
template <class T>
void check_written(const T& v) {
  const std::string text = pj::to_text(v);
  auto content = pj::Content::parse(text);
  if (!content) fail("written text is not JSON", text);
  auto again = pj::from_content<T>(content->root());
  if (!again) fail("written text does not read back", text);
  if (pj::to_value(*again).dump() != pj::to_value(v).dump())
    fail("written text reads back as another record", text);
}

template <class T>
void read_content(pj::ContentRef root) {
  if (auto v = pj::from_content<T>(root)) check_written(*v);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  platform::log::set_filter("off");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto content = pj::Content::parse(text);
  auto value = pj::Value::parse(text);
  // The parsers agree on what is JSON, except that the value parser refuses a repeated key
  // itself, where the content parser keeps the text for its readers to refuse.
  const bool repeated = content && content->root().repeated_key().has_value();
  if (static_cast<bool>(value) != (static_cast<bool>(content) && !repeated)) fail("parsers disagree", {});
  if (!content) return 0;
  const pj::ContentRef root = content->root();

  auto incoming = pj::from_content<rec::IncomingMessage>(root);
  if (incoming) check_written(*incoming);
  (void)pj::from_text<rec::IncomingMessage>(text);
  read_content<rec::RemoteCommandMessage>(root);
  read_content<rec::PrivateChatMessage>(root);
  read_content<rec::RemoteCommand>(root);
  if (value) {
    if (auto command = pj::from_value<rec::RemoteCommand>(*value)) check_written(*command);
  }

  // What a controller sends, read as the server reads it; the UI's broadcast as the listener does.
  read_content<rec::ControllerRequest>(root);
  (void)pj::from_text<rec::ControllerRequest>(text, rec::kControllerTextLimits);
  read_content<rec::StateUpdateMessage>(root);
  if (auto update = pj::from_text<rec::StateUpdateMessage>(text)) {
    const std::string written = rec::serialize(*update);
    auto again = pj::from_text<rec::StateUpdateMessage>(written);
    if (!again || pj::to_value(*again).dump() != pj::to_value(*update).dump())
      fail("state update does not read back as itself", written);
  }

  if (!value) return 0;
  if (auto response = pj::from_value<rec::ControllerResponse>(*value)) {
    const std::string written = rec::serialize(*response);
    auto again = pj::from_text<rec::ControllerResponse>(written);
    if (!again) fail("controller reply does not read back", written);
    if (!(*again == *response)) fail("controller reply reads back as another", written);
  }
  return 0;
}

// What the commands on a source's own properties (name, text, shape, audio processing) share:
// the bound on font sizes, the edit made as a peer makes it, and the compositor's redraw of a
// source. Ids and texts are bounded by the runner before any change.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <string>

#include "Quorvinta/commands/studio/runner.hpp"

namespace Quorvinta::commands::studio::source_properties {

// The compositor lays out sizes in (0, kMaxFontSize] only.
inline constexpr float kMaxFontSize = 4096.0f;

// A finite size in (0, kMaxFontSize]; otherwise the compositor's own Graphics/InvalidType
// "Invalid font size", with the id.
Result<void> check_font_size(const std::string& id, float font_size);

// Makes the edit that a peer makes when it applies the record, so both copies end alike.
Result<void> apply(sl::StudioState& studio, const sl::StateChange& record,
                   const std::string& local_client_id);

// The engine step: the compositor redraws the source from the document, and the reply is awaited. Sent with
// no studio hold: the compositor reads the document to carry it out.
boost::asio::awaitable<Result<void>> refresh_source(const StudioCommandContext& context,
                                                    std::string source_id);
EngineStep refresh_step(std::string source_id);

// An entry that changes one source of `args.id` under a write hold, then with no hold has the
// compositor redraw it, shares the record once the compositor confirms, and emits the event
// last under a new read hold. `edit(args, key, graph)` makes the change and returns its record.
template <class Args, class Edit>
Entry<Args> redraw_entry(std::string name, Edit edit) {
  Entry<Args> entry;
  entry.name = std::move(name);
  entry.lock = LockPattern::Release;
  entry.order = {Step::Engines, Step::Share, Step::Event};
  entry.change = [edit = std::move(edit)](const Args& args, const std::string& key,
                                          sl::StudioState& studio) -> Result<Planned> {
    Result<sl::StateChange> record = edit(args, key, studio.graph);
    if (!record) return std::move(record).error();
    Planned planned;
    planned.record = std::move(*record);
    planned.engines = refresh_step(args.id);
    planned.awaited = true;
    return planned;
  };
  return entry;
}

}  // namespace Quorvinta::commands::studio::source_properties

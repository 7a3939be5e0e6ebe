// A source's name, and a text source's text, font size, colour and font.
//
// A change that moves the text's layout (its text, size or font) is measured by the compositor
// before it goes into the document, and the measured size travels with the edit record. No
// studio hold is kept while the compositor works: it read-locks the studio between its message
// passes and the lock is FIFO, so a writer waiting on it would stall every frame. Between the
// copy that is measured and the store another task may change the source; the store repeats the
// lookup and writes only the changed value and the size.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "Quorvinta/records/source_property_args.hpp"
#include "command_groups.hpp"
#include "compositor.hpp"
#include "platform/log/log.hpp"
#include "shared_lib/utils/debug_described.hpp"
#include "source_property_steps.hpp"

namespace Quorvinta::commands::studio {

namespace {

namespace gm = graphics_engine::message;
namespace json = platform::json;
namespace rec = Quorvinta::records;
namespace sp = source_properties;
using shared_lib::errors::ApplicationError;
using shared_lib::errors::ErrorCode;
using shared_lib::errors::GraphError;
using S = sl::StateChange;
using Reply = Result<json::Value>;

// Under a hold: a copy of the text source, with the lookup errors of `text_source_mut`.
Result<sl::TextSource> copy_text_source(const sl::SourceGraph& graph, const std::string& id) {
  auto found = graph.source_or_err(id);
  if (!found) return ApplicationError(std::move(found).error());
  const auto* text = (*found)->get_if<sl::TextSource>();
  if (text == nullptr) {
    return ApplicationError(GraphError::make(ErrorCode::InvalidType, "Source is not a text", id));
  }
  return *text;
}

// A change of what the layout depends on: `set` puts the new value on a copy of the source for
// the compositor to measure; `record` is the edit that stores it with the measured size.
struct Relayout {
  std::string id;
  std::function<void(sl::TextSource&)> set;
  std::function<S(const std::string& key, std::uint32_t width, std::uint32_t height)> record;
};

// Copy under a read hold, measure with no hold (a failure there changes nothing), store under a
// write hold, redraw with no hold, share, then emit under a new read hold.
boost::asio::awaitable<Reply> relayout_text(std::shared_ptr<StudioCommandContext> context,
                                            std::string key, Relayout relayout) {
  const StudioCommandContext& ctx = *context;
  sl::TextSource copy;
  {
    auto reading = StudioHold::read(ctx.studio);
    StudioHold copy_hold = co_await std::move(reading);
    auto found = copy_text_source(copy_hold.state()->graph, relayout.id);
    if (!found) co_return std::move(found).error();
    copy = std::move(*found);
  }
  relayout.set(copy);
  // A size the compositor cannot lay out, asked for or already stored (a peer's edit).
  if (auto laid_out = sp::check_font_size(relayout.id, copy.font_size); !laid_out) {
    co_return std::move(laid_out).error();
  }

  auto measuring = detail::ask_compositor<graphics_engine::TextMeasurement>(
      ctx, gm::UpdateTextSource{relayout.id, copy.text, copy.font_query, copy.font_color,
                                copy.font_size, {}});
  auto measured = co_await std::move(measuring);
  if (!measured) co_return std::move(measured).error();

  // The store and the steps after it, as every command runs them: the change under a write hold,
  // the redraw with no hold, the record in the change's place and the event whatever the
  // compositor answered (its failure, or its silence past the deadline, is the answer).
  S record = relayout.record(key, measured->width, measured->height);
  static const std::vector<Step> kOrder{Step::Engines, Step::Share, Step::Event};
  detail::ErasedEntry store{"relayout_text", KeyPolicy::None, LockPattern::Release, &kOrder,
                            [record, id = relayout.id, local = ctx.local_client_id](
                                const std::string&, sl::StudioState& studio) -> Result<Planned> {
                              if (auto stored = sp::apply(studio, record, local); !stored) {
                                return std::move(stored).error();
                              }
                              Planned planned;
                              planned.record = record;
                              planned.engines = sp::refresh_step(id);
                              planned.awaited = true;
                              return planned;
                            }};
  auto storing = detail::run_change(std::move(store), true, std::move(context));
  co_return co_await std::move(storing);
}

boost::asio::awaitable<Reply> set_text_text(std::shared_ptr<StudioCommandContext> context,
                                            rec::SetTextTextArgs args) {
  std::string key = make_change_key();
  Relayout relayout{args.id, [text = args.text](sl::TextSource& t) { t.text = text; },
                    [args](const std::string& k, std::uint32_t width, std::uint32_t height) {
                      return S{S::SetTextText{args.id, k, args.text, width, height}};
                    }};
  auto running = relayout_text(std::move(context), std::move(key), std::move(relayout));
  co_return co_await std::move(running);
}

boost::asio::awaitable<Reply> set_text_font_size(std::shared_ptr<StudioCommandContext> context,
                                                 rec::SetTextFontSizeArgs args) {
  if (auto sized = sp::check_font_size(args.id, args.font_size); !sized) {
    co_return std::move(sized).error();
  }
  std::string key = make_change_key();
  Relayout relayout{args.id, [size = args.font_size](sl::TextSource& t) { t.font_size = size; },
                    [args](const std::string& k, std::uint32_t width, std::uint32_t height) {
                      return S{S::SetTextFontSize{args.id, k, args.font_size, width, height}};
                    }};
  auto running = relayout_text(std::move(context), std::move(key), std::move(relayout));
  co_return co_await std::move(running);
}

boost::asio::awaitable<Reply> set_text_font_query(std::shared_ptr<StudioCommandContext> context,
                                                  rec::SetTextFontQueryArgs args) {
  // The family is a text inside the query, which the runner's check does not reach.
  if (auto bounded = check_text_argument("familyName", args.font_query.family_name); !bounded) {
    co_return std::move(bounded).error();
  }
  std::string key = make_change_key();

  // The compositor substitutes what the family lacks; the substitute is stored and shared.
  auto resolving = detail::ask_compositor<std::optional<sl::FontQuery>>(
      *context, gm::ResolveFontQuery{args.font_query, {}});
  auto resolved = co_await std::move(resolving);
  if (!resolved) co_return std::move(resolved).error();
  if (!*resolved) {
    platform::log::get(kCommandsLogTarget)
        .warn("Invalid font query, cannot be sanitized {}",
              shared_lib::utils::debug::to_debug(args.font_query));
    co_return ApplicationError::generic(ErrorCode::InvalidType, "The requested font query is invalid",
                                        args.id);
  }

  sl::FontQuery query = std::move(**resolved);
  Relayout relayout{args.id, [query](sl::TextSource& t) { t.font_query = query; },
                    [id = args.id, query](const std::string& k, std::uint32_t width,
                                          std::uint32_t height) {
                      return S{S::SetTextFontQuery{id, k, query, width, height}};
                    }};
  auto running = relayout_text(std::move(context), std::move(key), std::move(relayout));
  co_return co_await std::move(running);
}

// Held through the event, so the event shows exactly this rename; the compositor draws names
// from the document.
Entry<rec::SetSourceNameArgs> source_name_entry() {
  Entry<rec::SetSourceNameArgs> entry;
  entry.name = "set_source_name";
  entry.lock = LockPattern::Hold;
  entry.order = {Step::Event, Step::Share};
  entry.change = [](const rec::SetSourceNameArgs& args, const std::string& key,
                    sl::StudioState& studio) -> Result<Planned> {
    // Banner, comment and layout sources keep their name and take the key only.
    if (auto named = studio.graph.set_source_name(args.id, key, args.name); !named) {
      return ApplicationError(std::move(named).error());
    }
    Planned planned;
    planned.record = S{S::SetSourceName{args.id, key, args.name}};
    return planned;
  };
  return entry;
}

}  // namespace

void add_text_commands(platform::shell::CommandTable& table) {
  add_entry(table, source_name_entry());
  // The colour moves no layout: the size stays and the record carries none.
  add_entry(table, sp::redraw_entry<rec::SetTextFontColorArgs>(
                       "set_text_font_color",
                       [](const rec::SetTextFontColorArgs& args, const std::string& key,
                          sl::SourceGraph& graph) -> Result<S> {
                         if (auto set = graph.set_text_font_color(args.id, key, args.font_color); !set) {
                           return ApplicationError(std::move(set).error());
                         }
                         return S{S::SetTextFontColor{args.id, key, args.font_color}};
                       }));
  add_command<rec::SetTextTextArgs>(table, "set_text_text", &set_text_text);
  add_command<rec::SetTextFontSizeArgs>(table, "set_text_font_size", &set_text_font_size);
  add_command<rec::SetTextFontQueryArgs>(table, "set_text_font_query", &set_text_font_query);
}

}  // namespace Quorvinta::commands::studio

#include "Quorvinta/commands/app.hpp"

#include "Quorvinta/records/replies.hpp"
#include "platform/json/describe.hpp"
#include "platform/log/log.hpp"
#include "platform/shell/shell.hpp"
#include "shared_lib/errors/events.hpp"

#include <array>

namespace Quorvinta::commands::app {

namespace json = platform::json;
namespace ge = graphics_engine;
using Quorvinta::app::AppState;
using shared_lib::errors::ApplicationError;
using shared_lib::errors::ErrorCode;

namespace {

struct ManagedWindowArgument {
  bool center = false;
  std::string label;
  std::string url;
  bool scroll_y = false;
  bool scroll_x = false;
};

constexpr auto json_description(json::type_tag<ManagedWindowArgument>) {
  using namespace json::describe;
  using R = ManagedWindowArgument;
  return record<R>("ManagedWindowConfig", field("center", &R::center), field("label", &R::label),
                   field("url", &R::url), field("scrollY", &R::scroll_y), field("scrollX", &R::scroll_x));
}

void reject_error(platform::shell::Resolver& resolver, const ApplicationError& error) {
  resolver.reject(error.into_invoke_error());
}

// The state for a command that needs it; rejects with the shell's error otherwise.
std::shared_ptr<AppState> state_or_reject(Invocation& invocation) {
  auto state = invocation.shell->state_for<AppState>(invocation.name);
  if (!state) {
    invocation.resolver.reject(json::Value(state.error().message()));
    return nullptr;
  }
  return *state;
}

json::Value theme_text(Quorvinta::records::ThemeMode mode) {
  switch (mode) {
    case Quorvinta::records::ThemeMode::Light: return json::Value("light");
    case Quorvinta::records::ThemeMode::System: return json::Value("system");
    case Quorvinta::records::ThemeMode::Dark: break;
  }
  return json::Value("dark");
}

ge::ThemeMode engine_theme(Quorvinta::records::ThemeMode mode) {
  switch (mode) {
    case Quorvinta::records::ThemeMode::Light: return ge::ThemeMode::Light;
    case Quorvinta::records::ThemeMode::System: return ge::ThemeMode::System;
    case Quorvinta::records::ThemeMode::Dark: break;
  }
  return ge::ThemeMode::Dark;
}

// A request to the compositor; a closed queue is answered here.
template <class T>
boost::asio::awaitable<shared_lib::Result<T>> ask_compositor(const AppState& state,
                                                             std::function<ge::GraphicsMessage(ge::Reply<T>)> make) {
  auto [tx, rx] = platform::runtime::oneshot<shared_lib::Result<T>>();
  ge::ReplyReceiver<T> reply = std::move(rx);
  std::optional<ge::GraphicsMessage> refused;
  {
    std::lock_guard lock(*state.graphics->sender_mutex);
    refused = state.graphics->sender->try_send(make(std::move(tx)));
  }
  if (refused) {
    co_return ApplicationError::graphics(ErrorCode::Error, "Failed to send graphics message, channel closed");
  }
  auto receiving = shared_lib::errors::events::receive_within(
      std::move(reply), shared_lib::errors::events::EngineDeadline{});
  co_return co_await std::move(receiving);
}

constexpr std::array<std::string_view, 9> kWeights = {"100", "200", "300", "normal", "500", "600", "bold", "800", "900"};
constexpr std::array<std::string_view, 3> kStyles = {"normal", "italic", "oblique"};
constexpr std::array<std::string_view, 9> kStretches = {"ultra-condensed", "extra-condensed", "condensed",
                                                        "semi-condensed",  "normal",          "semi-expanded",
                                                        "expanded",        "extra-expanded",  "ultra-expanded"};

template <std::size_t N>
json::Value texts(const std::set<std::uint8_t>& indices, const std::array<std::string_view, N>& names) {
  json::Value out = json::Value::array();
  for (auto i : indices) {
    if (i < N) out.push_back(json::Value(std::string(names[i])));
  }
  return out;
}

}  // namespace

void answer(platform::shell::Resolver& resolver, const shared_lib::Result<std::string>& reply) {
  if (!reply) {
    reject_error(resolver, reply.error());
    return;
  }
  auto value = json::Value::parse(*reply);
  if (!value) {
    resolver.reject(json::Value(value.error().message()));
    return;
  }
  resolver.resolve(std::move(*value));
}

json::Value system_info_reply(const Quorvinta::app::SystemInfo& info) {
  json::Value out = json::Value::object();
  out["locale"] = info.locale;
  out["targetOs"] = info.target_os;
  out["timezoneOffsetSecs"] = static_cast<std::int64_t>(info.timezone_offset_secs);
  return out;
}

json::Value system_fonts_reply(const std::vector<textbrush::fonts::FontFamily>& families) {
  json::Value out = json::Value::array();
  for (const auto& family : families) {
    json::Value entry = json::Value::object();
    entry["id"] = family.id;
    json::Value names = json::Value::array();
    for (const auto& [language, name] : family.localized_names) {
      json::Value pair = json::Value::array();
      pair.push_back(json::Value(language));
      pair.push_back(json::Value(name));
      names.push_back(std::move(pair));
    }
    entry["localizedNames"] = std::move(names);
    entry["weights"] = texts(family.weights, kWeights);
    entry["styles"] = texts(family.styles, kStyles);
    entry["stretches"] = texts(family.stretches, kStretches);
    out.push_back(std::move(entry));
  }
  return out;
}

boost::asio::awaitable<void> is_app_state_ready(Invocation invocation) {
  if (invocation.shell->state<AppState>()) {
    invocation.resolver.resolve(json::Value());
  } else if (auto failed = invocation.shell->state<ApplicationError>()) {
    // Start-up failed: the page shows why instead of waiting for ever.
    reject_error(invocation.resolver, *failed);
  } else {
    invocation.resolver.reject(json::Value());
  }
  co_return;
}

boost::asio::awaitable<void> get_system_info(Invocation invocation) {
  auto state = state_or_reject(invocation);
  if (state) invocation.resolver.resolve(system_info_reply(state->system_info));
  co_return;
}

boost::asio::awaitable<void> get_system_fonts(Invocation invocation) {
  auto state = state_or_reject(invocation);
  if (!state) co_return;
  std::string language = state->system_info.locale;
  std::function<ge::GraphicsMessage(ge::Reply<std::vector<textbrush::fonts::FontFamily>>)> make =
      [language](ge::Reply<std::vector<textbrush::fonts::FontFamily>> reply) {
        return ge::GraphicsMessage{ge::message::GetSystemFonts{language, std::move(reply)}};
      };
  auto asking = ask_compositor(*state, std::move(make));
  auto families = co_await std::move(asking);
  if (!families) {
    reject_error(invocation.resolver, families.error());
    co_return;
  }
  invocation.resolver.resolve(system_fonts_reply(*families));
}

boost::asio::awaitable<void> create_managed_window(Invocation invocation) {
  auto state = state_or_reject(invocation);
  if (!state) co_return;
  auto config = invocation.argument<ManagedWindowArgument>("config");
  if (!config) {
    invocation.resolver.reject(json::Value(config.error().message()));
    co_return;
  }
  auto settings = Quorvinta::store::open_app_settings_store(*invocation.shell);
  const auto theme = engine_theme(Quorvinta::store::get_theme_mode(*settings));
  ge::ManagedWindowConfig window{config->label, config->url, config->center, config->scroll_x, config->scroll_y};
  std::function<ge::GraphicsMessage(ge::Reply<std::string>)> make = [window, theme](ge::Reply<std::string> reply) {
    return ge::GraphicsMessage{ge::message::CreateManagedWindow{window, theme, std::move(reply)}};
  };
  auto asking = ask_compositor(*state, std::move(make));
  auto created = co_await std::move(asking);
  if (!created) {
    reject_error(invocation.resolver, created.error());
    co_return;
  }
  invocation.resolver.resolve(json::Value());
}

boost::asio::awaitable<void> get_theme_mode(Invocation invocation) {
  auto state = state_or_reject(invocation);
  if (state) invocation.resolver.resolve(theme_text(Quorvinta::store::get_theme_mode(*state->app_settings_store)));
  co_return;
}

boost::asio::awaitable<void> ensure_window_focus(Invocation invocation) {
  if (!invocation.shell->show(invocation.window)) {
    invocation.resolver.reject(json::Value("Failed to show window: " + std::string(platform::shell::kLoopEnded)));
    co_return;
  }
  if (!invocation.shell->focus(invocation.window)) {
    invocation.resolver.reject(json::Value("Failed to focus window: " + std::string(platform::shell::kLoopEnded)));
    co_return;
  }
  invocation.resolver.resolve(json::Value());
}

void get_client_keys(Invocation& invocation) {
  auto state = state_or_reject(invocation);
  if (state) answer(invocation.resolver, Quorvinta::records::client_keys_reply(state->client_keys));
}

void get_auth_token(Invocation& invocation) {
  auto state = state_or_reject(invocation);
  if (!state) return;
  auto session = Quorvinta::store::get_session(*state->session_store);
  if (!session) {
    reject_error(invocation.resolver, session.error());
    return;
  }
  invocation.resolver.resolve(session->auth_token ? json::Value(*session->auth_token) : json::Value());
}

void set_auth_token(Invocation& invocation) {
  auto state = state_or_reject(invocation);
  if (!state) return;
  auto token = invocation.optional_argument<std::string>("token");
  if (!token) {
    invocation.resolver.reject(json::Value(token.error().message()));
    return;
  }
  auto written = Quorvinta::store::set_auth_token(*state->session_store, std::move(*token));
  if (!written) {
    reject_error(invocation.resolver, written.error());
    return;
  }
  invocation.resolver.resolve(json::Value());
}

void set_theme_mode(Invocation& invocation) {
  auto state = state_or_reject(invocation);
  if (!state) return;
  auto mode = invocation.argument<Quorvinta::records::ThemeMode>("themeMode");
  if (!mode) {
    invocation.resolver.reject(json::Value(mode.error().message()));
    return;
  }
  shared_lib::Result<void> written;
  {
    auto locked = Quorvinta::store::lock_store(*state->app_settings_store);
    if (!locked) {
      reject_error(invocation.resolver, locked.error());
      return;
    }
    // The record is read first: one that does not read is set aside, a newer one kept as it is.
    auto current = Quorvinta::store::read_app_settings(**locked);
    if (!current) {
      reject_error(invocation.resolver, current.error());
      return;
    }
    written = Quorvinta::store::write_app_settings(**locked, *mode);
  }
  if (!written) {
    reject_error(invocation.resolver, written.error());
    return;
  }
  invocation.shell->set_theme(Quorvinta::store::shell_theme(*mode));
  invocation.resolver.resolve(json::Value());
}

void bring_window_to_front(Invocation& invocation) {
  if (!invocation.shell->focus(invocation.window)) {
    invocation.resolver.reject(json::Value(std::string(platform::shell::kLoopEnded)));
    return;
  }
  invocation.resolver.resolve(json::Value());
}

void send_remote_command(Invocation& invocation) {
  auto state = state_or_reject(invocation);
  if (!state) return;
  auto command = invocation.argument<Quorvinta::records::RemoteCommand>("command");
  if (!command) {
    invocation.resolver.reject(json::Value(command.error().message()));
    return;
  }
  auto to_client = invocation.optional_argument<std::string>("toClientId");
  if (!to_client) {
    invocation.resolver.reject(json::Value(to_client.error().message()));
    return;
  }
  Quorvinta::multiplayer::send_remote_command(state->multiplayer, state->client_keys, std::move(*command),
                                              std::move(*to_client));
  invocation.resolver.resolve(json::Value());
}

}  // namespace Quorvinta::commands::app

// The application-level commands: readiness, system information, fonts, managed windows, the
// theme, the window focus, the auth token and the client keys. Each takes the shell's
// invocation and answers through its resolver exactly once.
//
// Thread-safety: the task commands run on the shared runtime; the inline ones on the shell's
// main thread, where they only touch the stores, copy the keys or post window requests.
#pragma once

#include "Quorvinta/app/app_state.hpp"
#include "platform/json/value.hpp"
#include "platform/shell/command.hpp"

#include <boost/asio/awaitable.hpp>

#include <string>
#include <vector>

namespace Quorvinta::commands::app {

using platform::shell::Invocation;

// Tasks.
boost::asio::awaitable<void> is_app_state_ready(Invocation invocation);
boost::asio::awaitable<void> get_system_info(Invocation invocation);
boost::asio::awaitable<void> get_system_fonts(Invocation invocation);
boost::asio::awaitable<void> create_managed_window(Invocation invocation);
boost::asio::awaitable<void> get_theme_mode(Invocation invocation);
boost::asio::awaitable<void> ensure_window_focus(Invocation invocation);

// Inline.
void get_client_keys(Invocation& invocation);
void get_auth_token(Invocation& invocation);
void set_auth_token(Invocation& invocation);
void set_theme_mode(Invocation& invocation);
void bring_window_to_front(Invocation& invocation);
void send_remote_command(Invocation& invocation);

// {"locale","targetOs","timezoneOffsetSecs"}.
platform::json::Value system_info_reply(const Quorvinta::app::SystemInfo& info);
// One {"id","localizedNames","weights","styles","stretches"} per family, in order.
platform::json::Value system_fonts_reply(const std::vector<textbrush::fonts::FontFamily>& families);

// Answers with the JSON text `reply`, or the error's UI form.
void answer(platform::shell::Resolver& resolver, const shared_lib::Result<std::string>& reply);

}  // namespace Quorvinta::commands::app

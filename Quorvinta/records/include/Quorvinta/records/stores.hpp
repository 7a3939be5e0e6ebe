// The records the settings stores keep under their key "versioned", tagged by "version" ("V1"),
// and the one reading road every store takes.
//
// A stored value is read as the bare V1 record only when it carries no version: a value whose
// version is not "V1" is reported as UnknownVersion so that the store leaves it untouched (a
// newer program's record is neither misread as V1 nor later overwritten with defaults).
// Plain values; every function is pure.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_set>
#include <variant>
#include <vector>

#include "platform/json/codec.hpp"
#include "platform/json/describe.hpp"
#include "platform/json/error.hpp"
#include "platform/json/value.hpp"
#include "shared_lib/errors/result.hpp"
#include "shared_lib/utils/debug_described.hpp"

namespace Quorvinta::records {

// The application's colour theme.
enum class ThemeMode : std::uint8_t { Light, Dark, System };

// Store "app_settings".
struct AppSettingsV1 {
  ThemeMode theme_mode = ThemeMode::Dark;
  bool operator==(const AppSettingsV1&) const = default;
};

// Store "audio_engine_settings": the sources whose audio the local monitor output plays.
struct AudioEngineSettingsV1 {
  std::unordered_set<std::string> monitored_source_ids;
  bool operator==(const AudioEngineSettingsV1&) const = default;
};

// Store "session". Both values are secrets: the store keeps them protected and nothing logs
// them (the diagnostic rendering shows neither).
struct SessionV1 {
  std::string client_id_private_key;
  std::optional<std::string> auth_token;  // none while signed out
  bool operator==(const SessionV1&) const = default;
};

// "controller.json", written by hand: who may drive the studio over the local websocket. The
// token is a secret: nothing logs it (the diagnostic rendering hides it).
struct ControllerSettingsV1 {
  std::optional<std::string> token;
  std::vector<std::string> allowed_origins;
  bool operator==(const ControllerSettingsV1&) const = default;
};

// The tagged forms. Each is a union with the single variant "V1".
using VersionedAppSettings = std::variant<AppSettingsV1>;
using VersionedAudioEngineSettings = std::variant<AudioEngineSettingsV1>;
using VersionedSession = std::variant<SessionV1>;
using VersionedControllerSettings = std::variant<ControllerSettingsV1>;

namespace json_forms {
using namespace platform::json::describe;

constexpr auto json_description(platform::json::type_tag<ThemeMode>) {
  return enumeration<ThemeMode>("ThemeMode", value(ThemeMode::Light, "light"),
                                value(ThemeMode::Dark, "dark"), value(ThemeMode::System, "system"));
}

constexpr auto json_description(platform::json::type_tag<AppSettingsV1>) {
  return record<AppSettingsV1>("AppSettingsV1", field("themeMode", &AppSettingsV1::theme_mode));
}

constexpr auto json_description(platform::json::type_tag<AudioEngineSettingsV1>) {
  return record<AudioEngineSettingsV1>(
      "AudioEngineSettingsV1",
      field("monitoredSourceIds", &AudioEngineSettingsV1::monitored_source_ids));
}

constexpr auto json_description(platform::json::type_tag<SessionV1>) {
  return record<SessionV1>("SessionV1",
                           field("clientIdPrivateKey", &SessionV1::client_id_private_key),
                           field("authToken", &SessionV1::auth_token));
}

constexpr auto json_description(platform::json::type_tag<ControllerSettingsV1>) {
  return record<ControllerSettingsV1>(
      "ControllerSettingsV1", field("token", &ControllerSettingsV1::token),
      field("allowedOrigins", &ControllerSettingsV1::allowed_origins).defaulted());
}

constexpr auto json_description(platform::json::type_tag<VersionedControllerSettings>) {
  return internally_tagged<VersionedControllerSettings>("VersionedControllerSettings", "version",
                                                        newtype("V1"));
}

constexpr auto json_description(platform::json::type_tag<VersionedAppSettings>) {
  return internally_tagged<VersionedAppSettings>("VersionedAppSettings", "version", newtype("V1"));
}

constexpr auto json_description(platform::json::type_tag<VersionedAudioEngineSettings>) {
  return internally_tagged<VersionedAudioEngineSettings>("VersionedAudioEngineSettings", "version",
                                                         newtype("V1"));
}

constexpr auto json_description(platform::json::type_tag<VersionedSession>) {
  return internally_tagged<VersionedSession>("VersionedSession", "version", newtype("V1"));
}
}  // namespace json_forms
using json_forms::json_description;

}  // namespace Quorvinta::records

namespace platform::json {
// A theme mode reads in the unit-enumeration forms; inside a stored record (buffered content)
// also as its variant's index, 0 to 2, as the store's earlier writers left it. Written by its
// description, as its name.
template <>
struct Codec<Quorvinta::records::ThemeMode> {
  static bool read(const Input& in, Quorvinta::records::ThemeMode& out, Error& err);
};
}  // namespace platform::json

namespace Quorvinta::records {

// How a stored value was read.
enum class StoredForm : std::uint8_t {
  Tagged,  // {"version": "V1", ...}
  Bare,    // the V1 record without a version (an older layout)
};

template <class V1>
struct StoredRecord {
  V1 record;
  StoredForm form = StoredForm::Tagged;
  // Bare only: why the tagged reading failed, for the store's "Non-fatal" warning.
  std::optional<platform::json::Error> tagged_error;
};

enum class StoreReadFailure : std::uint8_t {
  Unreadable,      // neither form reads: the store may start afresh
  UnknownVersion,  // a version other than "V1": leave the stored value as it is
};

struct StoreReadError {
  StoreReadFailure kind = StoreReadFailure::Unreadable;
  platform::json::Error error;  // the JSON reader's error
};

// Reads the value a store keeps under "versioned" as its V1 record (AppSettingsV1,
// AudioEngineSettingsV1 or SessionV1):
// - an object with a "version" key is the tagged form; its version must be "V1";
// - an object without one is the bare record;
// - an array is the tagged form when it holds one element more than the record has fields
//   (["V1", field...]), the bare record (the fields alone) otherwise;
// - any other value is unreadable.
template <class V1>
shared_lib::Result<StoredRecord<V1>, StoreReadError> read_stored(const platform::json::Value& v);

// Writes the tagged form as a value: {"themeMode":"dark","version":"V1"} once printed.
platform::json::Value to_stored_value(const AppSettingsV1& v);
platform::json::Value to_stored_value(const AudioEngineSettingsV1& v);
platform::json::Value to_stored_value(const SessionV1& v);

// Redacted: shows whether a token is present, never the secret values.
void debug_fmt(shared_lib::utils::debug::Formatter& f, const SessionV1& v);
void debug_fmt(shared_lib::utils::debug::Formatter& f, const ControllerSettingsV1& v);

extern template shared_lib::Result<StoredRecord<AppSettingsV1>, StoreReadError>
read_stored<AppSettingsV1>(const platform::json::Value&);
extern template shared_lib::Result<StoredRecord<AudioEngineSettingsV1>, StoreReadError>
read_stored<AudioEngineSettingsV1>(const platform::json::Value&);
extern template shared_lib::Result<StoredRecord<SessionV1>, StoreReadError>
read_stored<SessionV1>(const platform::json::Value&);
extern template shared_lib::Result<StoredRecord<ControllerSettingsV1>, StoreReadError>
read_stored<ControllerSettingsV1>(const platform::json::Value&);

}  // namespace Quorvinta::records

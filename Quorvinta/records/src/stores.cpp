#include "Quorvinta/records/stores.hpp"

#include <cstddef>

#include "platform/json/json.hpp"

namespace Quorvinta::records {

namespace pj = platform::json;
using shared_lib::utils::debug::Formatter;

namespace {

template <class V1>
constexpr std::size_t field_count() {
  std::size_t n = 0;
  pj::for_each_field(pj::description_of<V1>, [&](const auto& f) { n += f.in_json ? 1 : 0; });
  return n;
}

// True when `version` is exactly the text "V1".
bool is_v1(const pj::Value& version) { return version.is_string() && version.as_string() == "V1"; }

}  // namespace

template <class V1>
shared_lib::Result<StoredRecord<V1>, StoreReadError> read_stored(const pj::Value& v) {
  using Tagged = std::variant<V1>;
  const pj::Value* version = nullptr;
  bool tagged_form = true;
  if (v.is_object()) {
    version = v.find("version");
    tagged_form = version != nullptr;
  } else if (v.is_array()) {
    tagged_form = v.as_array().size() == field_count<V1>() + 1;
    if (tagged_form) version = &v.as_array().front();
  }

  if (tagged_form) {
    auto tagged = pj::from_value<Tagged>(v);
    if (tagged) return StoredRecord<V1>{std::get<0>(std::move(*tagged)), StoredForm::Tagged, {}};
    const auto kind = version != nullptr && !is_v1(*version) ? StoreReadFailure::UnknownVersion
                                                              : StoreReadFailure::Unreadable;
    return StoreReadError{kind, std::move(tagged).error()};
  }

  auto bare = pj::from_value<V1>(v);
  if (!bare) return StoreReadError{StoreReadFailure::Unreadable, std::move(bare).error()};
  // The tagged reading's complaint, for the store's warning.
  auto tagged = pj::from_value<Tagged>(v);
  std::optional<pj::Error> why;
  if (!tagged) why = std::move(tagged).error();
  return StoredRecord<V1>{std::move(*bare), StoredForm::Bare, std::move(why)};
}

template shared_lib::Result<StoredRecord<AppSettingsV1>, StoreReadError>
read_stored<AppSettingsV1>(const pj::Value&);
template shared_lib::Result<StoredRecord<AudioEngineSettingsV1>, StoreReadError>
read_stored<AudioEngineSettingsV1>(const pj::Value&);
template shared_lib::Result<StoredRecord<SessionV1>, StoreReadError>
read_stored<SessionV1>(const pj::Value&);
template shared_lib::Result<StoredRecord<ControllerSettingsV1>, StoreReadError>
read_stored<ControllerSettingsV1>(const pj::Value&);

pj::Value to_stored_value(const AppSettingsV1& v) { return pj::to_value(VersionedAppSettings(v)); }
pj::Value to_stored_value(const AudioEngineSettingsV1& v) {
  return pj::to_value(VersionedAudioEngineSettings(v));
}
pj::Value to_stored_value(const SessionV1& v) { return pj::to_value(VersionedSession(v)); }

void debug_fmt(Formatter& f, const SessionV1& v) {
  f.debug_struct("SessionV1")
      .field_with("client_id_private_key", [](Formatter& g) { g.write("<redacted>"); })
      .field_with("auth_token",
                  [&](Formatter& g) { g.write(v.auth_token ? "Some(<redacted>)" : "None"); })
      .finish();
}

void debug_fmt(Formatter& f, const ControllerSettingsV1& v) {
  f.debug_struct("ControllerSettingsV1")
      .field_with("token", [&](Formatter& g) { g.write(v.token ? "Some(<redacted>)" : "None"); })
      .field("allowed_origins", v.allowed_origins)
      .finish();
}

}  // namespace Quorvinta::records

namespace platform::json {

bool Codec<Quorvinta::records::ThemeMode>::read(const Input& in, Quorvinta::records::ThemeMode& out, Error& err) {
  using Info = detail::EnumInfo<Quorvinta::records::ThemeMode>;
  if (in.flavour() == Flavour::Content && in.kind() == Kind::U64) {
    if (in.as_u64() < Info::N) {
      out = Info::desc.values[static_cast<std::size_t>(in.as_u64())].value;
      return true;
    }
    err = errors::invalid_value(errors::found_u64(in.as_u64()), detail::variant_index_text(Info::N));
    return false;
  }
  return detail::read_enum(in, out, err);
}

}  // namespace platform::json

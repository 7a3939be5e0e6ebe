// The record the settings store keeps under "localSources": what this client's user set by
// local commands for its own sources. Peers' records are never trusted for these: a page
// reaches this machine's network only at the address kept here for its source, and a file
// source's path stays here (its shared record carries the file's name only), and a camera,
// microphone or screen is opened only for a source whose id is kept here.
// Plain values.
#pragma once

#include <map>
#include <set>
#include <string>
#include <variant>

#include "platform/json/describe.hpp"

namespace Quorvinta::records {

struct LocalSourcesV1 {
  std::map<std::string, std::string> page_urls;   // source id -> the address the user set
  std::map<std::string, std::string> file_paths;  // stream id -> the file's local path
  std::set<std::string> captures;                 // ids of the devices and screen sources added here
  bool operator==(const LocalSourcesV1&) const = default;
};

// {"version": "V1", "pageUrls": {...}, "filePaths": {...}, "captureSources": [...]}; a record
// written before captures were kept reads with none.
using VersionedLocalSources = std::variant<LocalSourcesV1>;

namespace json_forms {
using namespace platform::json::describe;

constexpr auto json_description(platform::json::type_tag<LocalSourcesV1>) {
  return record<LocalSourcesV1>("LocalSourcesV1", field("pageUrls", &LocalSourcesV1::page_urls).defaulted(),
                                field("filePaths", &LocalSourcesV1::file_paths).defaulted(),
                                field("captureSources", &LocalSourcesV1::captures).defaulted());
}

constexpr auto json_description(platform::json::type_tag<VersionedLocalSources>) {
  return internally_tagged<VersionedLocalSources>("VersionedLocalSources", "version", newtype("V1"));
}
}  // namespace json_forms
using json_forms::json_description;

}  // namespace Quorvinta::records

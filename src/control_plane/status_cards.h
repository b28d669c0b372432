#pragma once

// The small cards of the state view that come from settings and meta records: organisation,
// environment, custody, and whether an editor hook has been heard from.

#include <optional>
#include <string>
#include <string_view>

#include "canonical/json.h"

namespace quor::control_plane {

// The configured organisation (already known to be UTF-8 and not blank) unchanged; else the
// last component of the watched folder's path; else "Local workspace".
std::string org_display_name(const std::optional<std::string>& org, std::string_view watch_root);

// The environment label of the gateway profile, compared exactly: "staging"; "self-hosted"
// for "self_hosted" and "self-hosted"; "managed" for "production"; "local" otherwise.
std::string_view gateway_profile_label(const std::optional<std::string>& profile);

// The configured custody text unchanged (an empty one too); else the sentence of the label.
std::string custody_sentence(const std::optional<std::string>& custody, std::string_view label);

// A connector heartbeat counts for the selection when it is an object whose "project_id" is a
// string, equal to the selected project when one is selected. Its age is not considered.
bool heartbeat_counts(const std::optional<canonical::Json>& heartbeat,
                      const std::optional<std::string>& project);

}  // namespace quor::control_plane

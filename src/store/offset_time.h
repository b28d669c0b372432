#pragma once

#include <string>

#include "records/timestamp.h"

namespace quor::store {

// RFC 3339 in UTC with the offset written "+00:00" instead of "Z", and 0, 3, 6 or 9 fraction
// digits as the time needs: the form of the times stored bare in credential rows (created_at,
// updated_at) and in the meta rows "mode_changed_at:" and "hook_write:", so that they read the
// same on SQLite and PostgreSQL.
std::string format_rfc3339_offset(const records::Timestamp& ts);

}  // namespace quor::store

#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "util/process_identity.h"

// The name (application_name) every session of this gateway gives itself at the server:
//   quor-gateway <pid> <machine> <start> <token>
// with this process's identity (util::ProcessIdentity; "-" where unknown) and a random token of
// the session's own. The name tells which process a session serves, so that a refused gateway
// can name the holder of a lock and a gateway started after a crash can tell its predecessor's
// sessions; the token tells the session from any other, so that a session is ended only while it
// is still the one this gateway opened: a pooler that hands the server's backend to another
// client resets it first (pgbouncer's DISCARD ALL), which clears the name. At most 62 bytes: the
// server keeps 63.
namespace quor::store {

inline constexpr std::string_view kSessionNamePrefix = "quor-gateway ";

// A name of this process with a new token.
std::string new_session_name();

// The process a session's name names: its pid, and its machine and start when the name holds
// them (an earlier release named sessions "quor-gateway <pid>"). Nothing for any other name.
std::optional<util::ProcessIdentity> process_of_session(std::string_view name);

// The beginning that every session name of `process` shares (machine and start known).
std::string session_name_prefix(const util::ProcessIdentity& process);

}  // namespace quor::store

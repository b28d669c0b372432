/*
 * Builds and parses session names. session_name_prefix writes the prefix, pid, machine and start,
 * using "-" for an empty part. new_session_name appends a random lowercase hex token for this
 * process, and process_of_session reads such a name back. Parsing accepts a pid of up to 9 digits
 * and keeps machine and start only when the full four-word form checks out.
 */
#include "store/postgres_session_name.h"

#include <vector>

#include "util/hex.h"
#include "util/random.h"

namespace quor::store {
namespace {

constexpr size_t kTokenBytes = 6;  // 12 hex digits
constexpr std::string_view kUnknown = "-";

bool all_of(std::string_view text, std::string_view allowed) {
  return !text.empty() && text.find_first_not_of(allowed) == std::string_view::npos;
}
constexpr std::string_view kDigits = "0123456789";
constexpr std::string_view kHex = "0123456789abcdef";

// Splits on single spaces: doubled spaces give empty words, and a trailing space adds none ("7 "
// gives just "7").
std::vector<std::string_view> words(std::string_view text) {
  std::vector<std::string_view> out;
  while (!text.empty()) {
    const size_t space = text.find(' ');
    out.push_back(text.substr(0, space));
    if (space == std::string_view::npos) break;
    text.remove_prefix(space + 1);
  }
  return out;
}

}  // namespace

std::string session_name_prefix(const util::ProcessIdentity& process) {
  return std::string(kSessionNamePrefix) + std::to_string(process.pid) + " " +
         (process.machine.empty() ? std::string(kUnknown) : process.machine) + " " +
         (process.started.empty() ? std::string(kUnknown) : process.started) + " ";
}

std::string new_session_name() {
  return session_name_prefix(util::this_process()) +
         util::hex_lower(util::random_bytes(kTokenBytes));
}

std::optional<util::ProcessIdentity> process_of_session(std::string_view name) {
  if (!name.starts_with(kSessionNamePrefix)) return std::nullopt;
  const auto parts = words(name.substr(kSessionNamePrefix.size()));
  // At most 9 digits, so std::stol cannot overflow even with a 32-bit long.
  if (parts.empty() || parts[0].size() > 9 || !all_of(parts[0], kDigits)) return std::nullopt;
  util::ProcessIdentity process;
  process.pid = std::stol(std::string(parts[0]));
  // A "-" placeholder fails these hex and digit checks, so such a name yields the pid alone.
  if (parts.size() == 4 && parts[1].size() == 16 && all_of(parts[1], kHex) &&
      all_of(parts[2], kDigits) && parts[3].size() == 2 * kTokenBytes && all_of(parts[3], kHex)) {
    process.machine = parts[1];
    process.started = parts[2];
  }
  return process;
}

}  // namespace quor::store

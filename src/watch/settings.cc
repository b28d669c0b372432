/*
 * Helpers for the watch's fixed settings: they print status lines to the process's streams and
 * turn the agent and session settings into the ids used by attempts and by canaries.
 */
#include "watch/settings.h"

#include <cstdio>

#include "util/ascii.h"
#include "util/log.h"
#include "util/unicode.h"

namespace quor::watch {

void print_to_process(Stream stream, const std::string& line) {
  if (stream == Stream::kErr) return util::log_line(line.c_str());
  std::fprintf(stdout, "%s\n", line.c_str());
  // Flushing after each line puts it out before the next step, even when stdout is a pipe.
  std::fflush(stdout);
}

std::string attempt_agent_id(const std::optional<std::string>& setting) {
  if (setting && !util::is_blank(*setting)) {
    // Attempt ids are normalised: " Bot " gives "bot". Canary ids are passed on unchanged.
    return util::ascii_lower_copy(util::trim_unicode(*setting));
  }
  return std::string(kDefaultAgentId);
}

std::optional<std::string> attempt_session_id(const std::optional<std::string>& setting) {
  if (setting && !util::is_blank(*setting)) return std::string(util::trim_unicode(*setting));
  return std::nullopt;
}

std::string canary_agent_id(const std::optional<std::string>& setting) {
  if (setting && !util::is_blank(*setting)) return *setting;
  return std::string(kDefaultAgentId);
}

std::optional<std::string> canary_session_id(const std::optional<std::string>& setting) {
  // The setting is passed through unchanged, so an empty value stays an empty value rather than
  // none.
  return setting;
}

}  // namespace quor::watch

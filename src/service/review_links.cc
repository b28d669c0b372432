/*
 * Builds the dashboard address for an attempt's review, taking the attempt's project key from its
 * held envelope or else its stored one, both read under one hold of the runtime lock.
 */
#include "service/review_links.h"

#include <optional>

#include "runtime/project_key.h"
#include "util/percent.h"

namespace quor::service {

std::string review_page_location(Services& services, std::string_view attempt_id) {
  const std::optional<std::string> project =
      services.runtime.with([&](runtime::Runtime& rt) -> std::optional<std::string> {
        // The escrowed envelope is tried first; only when that lookup fails is the stored envelope
        // read, and failing both yields no project.
        if (auto held = rt.escrow(attempt_id)) return runtime::envelope_project_key(held->envelope);
        if (auto stored = rt.envelope(attempt_id)) return runtime::envelope_project_key(*stored);
        return std::nullopt;
      });
  std::string location = "/?tab=reviews&attempt=" + util::percent_encode(attempt_id);
  // Without a found project the address carries only the attempt.
  if (project) location += "&project=" + util::percent_encode(*project);
  return location;
}

}  // namespace quor::service

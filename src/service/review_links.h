#pragma once

#include <string>
#include <string_view>

#include "service/services.h"

// The review URL that a held attempt's decision carries leads to the dashboard opened on that
// attempt's review.
namespace quor::service {

// The dashboard address for the attempt: "/?tab=reviews&attempt=" and the id percent-encoded,
// then "&project=" and the attempt's project key percent-encoded when its envelope is found
// (held or stored), so the dashboard opens the room the attempt belongs to. An id that names
// no attempt, or whose records cannot be read now, still gets the address without a project:
// the dashboard says what it finds. Reads under a short hold of the lock; writes nothing.
std::string review_page_location(Services& services, std::string_view attempt_id);

}  // namespace quor::service

#pragma once

#include <string_view>

#include "http/http.h"
#include "service/services.h"

namespace quor::api {

// GET (and HEAD) /reviews/:attempt_id, the review URL of a held attempt: 302 to the dashboard
// opened on that attempt's review, empty body. Unknown ids redirect too.
http::Response review_page(service::Services& services, std::string_view attempt_id);

}  // namespace quor::api

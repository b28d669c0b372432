#pragma once

#include <string_view>

#include "control_plane/state_views.h"
#include "http/http.h"

// The control-plane state view's routes.
namespace quor::api {

// GET /api/state: the query record {range, project, limit, attempt}, each optional and matched
// exactly (other keys ignored; a key given twice is refused with 400); the view as JSON, 200.
// A limit that is not plain decimal digits from 0 to 1,000,000, or an attempt that is empty or
// holds U+0000, is refused with 400.
http::Response get_state(control_plane::StateViews& views, std::string_view query);

// GET /api/projects: the view of the whole history ("all") for no project; the query string is
// not read at all.
http::Response list_projects(control_plane::StateViews& views);

}  // namespace quor::api

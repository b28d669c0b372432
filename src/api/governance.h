#pragma once

#include <string_view>

#include "api/request_records.h"
#include "http/http.h"
#include "service/services.h"

// An operator's governance settings over HTTP.
namespace quor::api {

// GET /api/mode?project=...: the mode of "project" when that key is given (even blank), else of
// "project_id". 400 for a blank project; a mode that cannot be read is "observe".
http::Response get_mode(service::Services& services, std::string_view query);

// POST /api/mode: 200 with the mode set, 403 with the Protect gate's count, or 400.
http::Response set_mode(service::Services& services, const ModeRequest& request);

// POST /api/protect/classes: 200 with the classes as stored, or 400.
http::Response set_protected_classes(service::Services& services, ProtectClassesRequest request);

// POST /api/lanes/authorize: 200 with the promoted lane, or 400 with the refusal.
http::Response authorize_lane(service::Services& services, const AuthorizeRequest& request);

}  // namespace quor::api

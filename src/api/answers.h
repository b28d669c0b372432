#pragma once

#include "http/http.h"
#include "service/error.h"

namespace quor::api {

// The routes' error convention, {"error": text}, with the status of the failure's kind:
// 400 invalid, 404 not found, 403 forbidden, 503 unavailable, 500 internal.
http::Response error_answer(const service::ServiceError& error);

}  // namespace quor::api

/*
 * Turns a service failure into an HTTP error answer, picking the status from the failure's kind
 * and keeping its message as the text.
 */
#include "api/answers.h"

namespace quor::api {

http::Response error_answer(const service::ServiceError& error) {
  using Kind = service::ServiceError::Kind;
  // The starting 400 is what a kind outside the switch's cases answers with.
  int status = 400;
  switch (error.kind) {
    case Kind::kInvalid:
      status = 400;
      break;
    case Kind::kNotFound:
      status = 404;
      break;
    case Kind::kForbidden:
      status = 403;
      break;
    case Kind::kConflict:
      status = 409;
      break;
    case Kind::kUnavailable:
      status = 503;
      break;
    case Kind::kInternal:
      status = 500;
      break;
  }
  return http::error_response(status, error.message);
}

}  // namespace quor::api

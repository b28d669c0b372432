/*
 * Adapters for the escrow review routes. Each function calls one review service function with the
 * attempt id and the reviewer's or operator's id and reason, and sends any error through
 * error_answer. Approval results carry a Status, and each Status gets its own answer shape.
 * Rejection, payload reading and export each have a single success shape.
 */
#include "api/reviews.h"

#include <utility>

#include "api/answers.h"
#include "service/reviews.h"

namespace quor::api {

using canonical::Json;

http::Response approve_review(service::Services& services, std::string_view attempt_id,
                              const ReviewRequest& request) {
  // The braced pair passes reviewer_id then reason to the service.
  auto approval =
      service::approve_attempt(services, attempt_id, {request.reviewer_id, request.reason});
  if (!approval) return error_answer(approval.error());
  using Status = service::Approval::Status;
  Json answer = Json::object();
  // Every case except kReleased returns from inside the switch; kReleased breaks out to the tail,
  // which builds the released answer.
  switch (approval->status) {
    case Status::kRecorded:
      answer["receipt"] = approval->review.to_value();
      answer["status"] = "recorded";
      return http::json_response(200, answer);
    case Status::kWaitingForGithub:
      // This case, and kExecutionUnrecorded below, dereference approval->error, so the service
      // must set it for these two statuses.
      answer["error"] = *approval->error;
      answer["review"] = approval->review.to_value();
      answer["status"] = "approved_waiting_for_github";
      return http::json_response(200, answer);
    case Status::kExecutionUnrecorded:
      // The approval stands and the write is done; only its record is missing: the store's
      // failure, to be retried.
      answer["error"] = *approval->error;
      answer["review"] = approval->review.to_value();
      return http::json_response(503, answer);
    case Status::kReleased:
      break;
  }
  // The released tail dereferences github and execution, so both must be set for kReleased. github
  // is moved out of the result rather than copied.
  answer["github"] = std::move(*approval->github);
  answer["receipt"] = approval->execution->to_value();
  answer["status"] = "released";
  return http::json_response(200, answer);
}

http::Response reject_review(service::Services& services, std::string_view attempt_id,
                             const ReviewRequest& request) {
  auto rejected =
      service::reject_attempt(services, attempt_id, {request.reviewer_id, request.reason});
  if (!rejected) return error_answer(rejected.error());
  Json answer = Json::object();
  answer["receipt"] = rejected->to_value();
  answer["status"] = "rejected";
  return http::json_response(200, answer);
}

http::Response get_review_payload(service::Services& services, std::string_view attempt_id) {
  auto held = service::held_payload(services, attempt_id);
  if (!held) return error_answer(held.error());
  Json answer = Json::object();
  // The attempt id is echoed exactly as given in the route, alongside the envelope and the digest
  // an approval is checked against.
  answer["attempt_id"] = std::string(attempt_id);
  answer["envelope"] = held->envelope.to_value();
  answer["payload_digest"] = held->payload_digest;
  return http::json_response(200, answer);
}

http::Response export_payload(service::Services& services, std::string_view attempt_id,
                              const PayloadExportRequest& request) {
  auto envelope =
      service::export_payload(services, attempt_id, request.operator_id, request.reason);
  if (!envelope) return error_answer(envelope.error());
  Json answer = Json::object();
  // Only the envelope is answered: no digest and no attempt id, unlike get_review_payload.
  answer["envelope"] = envelope->to_value();
  return http::json_response(200, answer);
}

}  // namespace quor::api

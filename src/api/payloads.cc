/*
 * Two routes over held writes, each under one lock span. The review route reads a held attempt's
 * envelope and payload digest. The export route returns an attempt's envelope and records an audit
 * entry before answering. Export is allowed only when the environment switch is on and the
 * operator and reason are non-blank.
 */
#include "api/payloads.h"

#include "util/env.h"
#include "util/unicode.h"

namespace quor::api {

using records::Json;

bool payload_export_enabled() {
  const auto value = util::env_unchanged("QUOR_ALLOW_PAYLOAD_EXPORT");
  return value && util::is_truthy(*value);
}

gateway::Response get_review_payload(const gateway::AppState& state, std::string_view attempt_id) {
  auto rt = state.runtime.lock();
  auto held = rt->escrow(attempt_id);
  if (!held) return gateway::error_response(404, held.error().to_string());
  Json answer = Json::object();
  answer["attempt_id"] = std::string(attempt_id);
  answer["envelope"] = held->envelope.to_value();
  answer["payload_digest"] = held->receipt.attempt.payload_digest;
  return gateway::json_response(200, answer);
}

gateway::Response export_payload(const gateway::AppState& state, std::string_view attempt_id,
                                 const PayloadExportRequest& request) {
  // All three refusals share one 403 text, so the answer does not tell which condition failed.
  if (!payload_export_enabled() || util::is_blank(request.operator_id) ||
      util::is_blank(request.reason)) {
    return gateway::error_response(403, kExportRefused);
  }
  auto rt = state.runtime.lock();
  auto envelope = rt->envelope(attempt_id);
  if (!envelope) return gateway::error_response(404, envelope.error().to_string());
  // The export is recorded before the envelope is returned; if recording fails the answer is 500
  // and no envelope is sent.
  if (auto audited = rt->record_payload_export(attempt_id, request.operator_id, request.reason);
      !audited) {
    return gateway::error_response(500, audited.error().to_string());
  }
  Json answer = Json::object();
  answer["envelope"] = envelope->to_value();
  return gateway::json_response(200, answer);
}

}  // namespace quor::api

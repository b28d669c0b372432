#include "service/attempts.h"

#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "github/check_runs.h"
#include "github/events.h"
#include "govern/envelope_builder.h"
#include "govern/tool_input.h"
#include "service/decision_commit.h"
#include "service/hook_content.h"
#include "service/hook_files.h"
#include "util/random.h"
#include "util/unicode.h"

namespace quor::service {
namespace {

using canonical::Json;
using records::DecisionStatus;
using records::GatewayMode;

std::string new_attempt_id() { return "attempt-" + util::uuid_v4(); }

// The payload's own non-empty text member `name`, or nothing.
const std::string* own_text(const Json& payload, const char* name) {
  auto member = payload.find(name);
  if (member == payload.end() || !member->is_string()) return nullptr;
  const std::string& text = member->get_ref<const std::string&>();
  return text.empty() ? nullptr : &text;
}

// The tool input of a hook: payload.arguments (the empty object without it), with the
// payload's own non-empty repo and project id put in. They replace the same members of the
// arguments: the hook names the project, and an agent's arguments must not move its call into
// another project's mode and protection. Arguments that are no object stay as they are.
// Takes the arguments out of `payload`.
Json hook_tool_input(Json& payload) {
  if (!payload.is_object()) return Json::object();
  Json input = Json::object();
  if (auto arguments = payload.find("arguments"); arguments != payload.end()) {
    input = std::move(*arguments);
  }
  if (!input.is_object()) return input;
  for (const char* name : {"repo", "project_id"}) {
    if (const std::string* own = own_text(payload, name)) input[name] = *own;
  }
  return input;
}

// GitHub's answer to the decision's check run, or null when publishing failed (GitHub not
// configured included). Called without the runtime lock: it blocks on GitHub.
Json publish_check_or_null(const Services& services,
                           const records::CanonicalActionEnvelope& envelope,
                           const records::GatewayDecision& decision) {
  auto published = github::publish_decision_check(services.config.github, envelope, decision);
  if (!published) return nullptr;
  return std::move(*published);
}

// The evaluation of an attempt prepared before the lock; its preparation's failure, if any.
ServiceResult<records::GatewayDecision> evaluated(
    runtime::Runtime& rt, const runtime::RuntimeResult<runtime::PreparedAttempt>& prepared,
    records::ActionClass* decided_as = nullptr) {
  if (!prepared) return std::unexpected(ServiceError::from(prepared.error()));
  auto decision = rt.evaluate_prepared(*prepared, decided_as);
  if (!decision) return std::unexpected(ServiceError::from(decision.error()));
  return std::move(*decision);
}

// The decision of a committed piece: a decision whose commit failed is that failure.
ServiceResult<records::GatewayDecision> decided(
    CommittedPiece<ServiceResult<records::GatewayDecision>> piece) {
  if (piece.result && piece.commit_failure) return std::unexpected(*piece.commit_failure);
  return std::move(piece.result);
}

}  // namespace

bool is_hook_origin(std::string_view origin) {
  return origin == kCursorHook || origin == kClaudeHook || origin == kComputerUseHook;
}

std::string_view disposition(const records::GatewayDecision& decision) {
  switch (decision.status.value()) {
    case DecisionStatus::kAllow:
      return decision.mode == GatewayMode::kEnforce ? "authorized" : "observed";
    case DecisionStatus::kReviewRequired:
      return "held_for_review";
    case DecisionStatus::kBlock:
      break;
  }
  return "blocked";
}

ServiceResult<ToolCallOutcome> submit_tool_call(Services& services, ToolCall call) {
  if (!call.operation) return std::unexpected(ServiceError::invalid("operation is required"));
  Json payload = call.payload ? std::move(*call.payload) : Json::object();
  std::optional<std::string> project_id;
  if (payload.is_object()) {
    auto member = payload.find("project_id");
    if (member != payload.end() && member->is_string()) project_id = member->get<std::string>();
  }
  const std::string& origin = call.origin;
  const bool hook = is_hook_origin(origin);

  std::optional<std::string_view> project;
  if (project_id) project = *project_id;
  // In a scope of its own: inside a larger transaction its failure undoes only itself.
  const auto record_heartbeat = [&](runtime::Runtime& rt) {
    if (!hook) return;
    rt.best_effort([&]() -> runtime::RuntimeResult<void> {
      return rt.capture().record_connector_heartbeat(origin, project, call.actor_id);
    });
  };

  // The files a Cursor or Claude hook names are the folder's files, decided by their real names;
  // other callers' paths are decided in their lexical normal form.
  const bool names_local_files = origin == kCursorHook || origin == kClaudeHook;
  // The agent's working folder, as its hook reports it: where its /proc/self/cwd leads.
  std::string working_folder;
  if (names_local_files) {
    const std::string* cwd = own_text(payload, "cwd");
    if (cwd && cwd->find('\0') == std::string::npos) working_folder = *cwd;
  }
  Json tool_input = hook ? hook_tool_input(payload) : std::move(payload);
  // Refused before anything is recorded, whatever the origin: no reading of such a path is safe.
  if (auto refusal = govern::nul_path_refusal(tool_input)) {
    return std::unexpected(ServiceError::invalid(std::move(*refusal)));
  }
  HookFiles files;
  if (names_local_files) {
    files = locate_hook_files(services.hook_files, services.tracked_names, tool_input,
                              working_folder, services.config.home_folder);
  } else {
    normalize_declared_paths(tool_input);
  }
  // What the call leaves in its one file, which its hook-write mark names: the watch records a
  // change of that file whose content is other.
  std::map<std::string, std::string, std::less<>> content_digest;
  if (names_local_files && files.repository_paths.size() == 1) {
    content_digest = hook_content_digest(tool_input, services.hook_files.folder(),
                                         files.repository_paths.front());
  }
  govern::ClassChoice class_choice;
  auto built =
      govern::envelope_from_tool_call(call.actor_id, *call.operation, std::move(tool_input),
                                      new_attempt_id(), files.other_names, &class_choice);
  if (!built) {
    services.runtime.with(record_heartbeat);
    if (origin != kClaudeHook && origin != kComputerUseHook) {
      return std::unexpected(ServiceError::invalid(built.error()));
    }
    bool observed = false;
    // A blank id names no room: the call is blocked, as without one.
    if (project_id && !util::is_blank(*project_id)) {
      auto rt = services.runtime.lock();
      auto mode = rt->mode(*project_id);
      observed = mode && *mode == GatewayMode::kObserve;
    }
    return UnclassifiedToolCall{observed ? "observed" : "blocked", built.error()};
  }

  records::CanonicalActionEnvelope& envelope = *built;
  // The class the call is decided as: the envelope's, unless its files' names leave a choice.
  records::ActionClass action_class = envelope.action_class;
  // Only the check run needs the whole envelope after evaluation; copy it only then.
  std::optional<records::CanonicalActionEnvelope> for_check;
  if (services.config.github.checks) for_check = envelope.clone();

  // Only calls that may change files mark them: a read's mark would set aside the watch's record
  // of a change made right after it by other means (a shell command, an editor).
  const std::vector<std::string> no_paths;
  const std::vector<std::string>& hook_paths =
      action_class == records::ActionClass::kReadFiles ? no_paths : files.repository_paths;
  // Everything the evaluation derives from the envelope alone is done before the lock.
  runtime::RuntimeResult<runtime::PreparedAttempt> prepared =
      services.runtime.prepare_attempt(std::move(envelope), std::move(class_choice));
  if (prepared) prepared->not_followed = std::move(files.not_followed);

  // The heartbeat, the evaluation and the hook-write marks go into one store transaction. Only a
  // call whose tool runs (ALLOW) marks its files: a mark sets aside the watch's record of the
  // same path, so a held, blocked or failed call that marked would hide a real change made by
  // other means. The tool runs only after the answer, so marking after the evaluation is in
  // time. The marks have a scope of their own: a failed mark never fails the decision.
  const auto decide = [&](runtime::Runtime& rt) -> ServiceResult<records::GatewayDecision> {
    record_heartbeat(rt);
    auto decision = evaluated(rt, prepared, &action_class);
    if (decision && decision->status.value() == DecisionStatus::kAllow && !hook_paths.empty()) {
      // The marks name the room the call was decided in.
      std::optional<std::string_view> room;
      if (prepared) room = prepared->project_key;
      rt.best_effort(
          [&] { return rt.capture().mark_hook_writes(hook_paths, room, content_digest); });
    }
    return decision;
  };
  auto decision = decided(commit_decision(services, decide, prepared));
  if (!decision) return std::unexpected(std::move(decision.error()));

  ToolCallDecision outcome{std::move(*decision), action_class, nullptr};
  if (for_check) {
    for_check->action_class = action_class;
    outcome.github_check = publish_check_or_null(services, *for_check, outcome.decision);
  }
  return outcome;
}

ServiceResult<records::GatewayDecision> submit_envelope(Services& services,
                                                        records::CanonicalActionEnvelope envelope) {
  const bool chosen_id = !util::is_blank(envelope.attempt_id);
  if (auto keys = check_keys({{"attempt_id", envelope.attempt_id}}); !keys) {
    return std::unexpected(keys.error());
  }
  // The import writes these ids alone: an attempt stored under one would make a later sync
  // skip that event as already imported, and the record would keep this attempt instead.
  if (envelope.attempt_id.starts_with(github::kEventAttemptPrefix)) {
    return std::unexpected(ServiceError::invalid(std::string(kReservedAttemptId)));
  }
  if (!chosen_id) envelope.attempt_id = new_attempt_id();
  std::optional<records::CanonicalActionEnvelope> for_check;
  if (services.config.github.checks) for_check = envelope.clone();

  const std::string attempt_id = envelope.attempt_id;
  runtime::RuntimeResult<runtime::PreparedAttempt> prepared =
      services.runtime.prepare_attempt(std::move(envelope));

  const auto decide = [&](runtime::Runtime& rt) -> ServiceResult<records::GatewayDecision> {
    if (chosen_id) {
      // Evaluation stores the envelope under its id: an id already in use would replace another
      // attempt's captured payload under receipts that were signed for the old one. Asked in
      // the same piece as the evaluation, so that two requests naming one id are told apart.
      auto stored = rt.envelope(attempt_id);
      if (stored) {
        return std::unexpected(ServiceError::invalid(
            "attempt " + attempt_id + " already exists; leave attempt_id blank to get a new id"));
      }
      if (stored.error().kind() != govern::RuntimeError::Kind::kEscrowNotFound) {
        return std::unexpected(ServiceError::from(stored.error()));
      }
    }
    return evaluated(rt, prepared);
  };
  auto decision = decided(commit_decision(services, decide, prepared));
  if (!decision) return std::unexpected(std::move(decision.error()));
  if (for_check) (void)publish_check_or_null(services, *for_check, *decision);
  return std::move(*decision);
}

}  // namespace quor::service

#pragma once

#include <optional>
#include <set>
#include <string>
#include <vector>

#include "canonical/json.h"
#include "records/decision.h"
#include "records/envelope.h"
#include "service/error.h"
#include "service/services.h"

// What the folder watch records for one batch of changed files. The watch reads the files and
// asks git before it calls these (nothing slow runs under the runtime lock); under the lock they
// only read and write records, and a batch's attempt is decided on the one road of every
// decision (service/decision_commit.h).
namespace quor::service {

// A capture-canary file found in a batch, proving that the watch sees writes.
struct WatchCanary {
  std::string canary_id;  // the file's trimmed text
  std::string repo;       // the watched folder's repository slug
  std::string agent_id;
  std::optional<std::string> session_id;
};

// Records the canary as a signed capture-canary record of the project the slug belongs to (the
// observed GitHub project of that repository, else the workspace project). Gives the record, or
// nothing when there is no such project (then nothing is written).
ServiceResult<std::optional<canonical::Json>> record_watch_canary(Services& services,
                                                                  const WatchCanary& canary);

// Withdraws the held watch attempts that name any of `paths` (texts relative to the watched
// folder), for a batch that yields no attempt: a file changed back to its committed content
// takes its pending review with it. Writes no receipt.
ServiceResult<void> supersede_watch_paths(Services& services,
                                          const std::vector<std::string>& paths);

// A path of a batch's attempt that an agent hook reported writing within the last 10 seconds, in a
// call decided in the watching room: its record stands for the watch's when the file holds the
// content the call left in it.
struct HookWriteClaim {
  std::string path;
  std::string content_sha256;  // lowercase hex
};

// The outcome of a batch's attempt.
struct WatchDecision {
  // Withdrawing the earlier held attempts of the same paths failed (the batch went on).
  std::optional<ServiceError> supersede_error;
  // The attempt's paths whose hook's record may stand for the watch's. When there are any,
  // nothing was withdrawn or evaluated: the watch compares each file with the content claimed,
  // and builds the attempt again without those that hold it, or asks again disregarding the
  // claims of those that do not.
  std::vector<HookWriteClaim> hook_written;
  // The evaluation, unless the attempt was set aside for hook-written paths. When it failed,
  // nothing was withdrawn either.
  std::optional<ServiceResult<records::GatewayDecision>> decision;

  bool dropped() const { return !decision.has_value(); }
};

// In one piece of a group commit, sharing its durable commit with the decisions queued at the
// same time: names the project of the envelope's repository in the payload ("project_id", when
// one is found), sets the attempt aside when a hook's call decided in that project recently
// reported writing any of the payload's "paths" (the same path, not a file of the same name
// elsewhere) with content it names, unless the path is among `disregarded`; else withdraws the
// held watch attempts of those paths and evaluates the attempt, both or neither. Returns once
// that is durable.
WatchDecision decide_watch_attempt(Services& services, records::CanonicalActionEnvelope envelope,
                                   const std::set<std::string>& disregarded = {});

// Whether a batch that could not be decided for `error` may be decided later as it is: the store
// failed to serve (a fault of its disk or server, its writes stopped) or a row did not read (it
// may be set again). Not a refusal of the attempt itself, which stays.
bool may_pass(const ServiceError& error);

}  // namespace quor::service

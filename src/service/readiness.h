#pragma once

#include <string_view>

#include "canonical/json.h"
#include "github/canary.h"
#include "service/error.h"
#include "service/services.h"

// The Protect readiness checklist of a GitHub project: may the operator turn on enforcement
// and rely on GitHub to stop unreviewed merges? Eleven items, an overall status ("watching",
// "ready_to_protect" or "protected"), the link to the last verification check run, the App's
// view of the repository, the mode and the protected classes.
//
// Locking: the runtime lock is held only to read the project and its records and to store
// each new record; every GitHub call (status read, verification check run, enforcement
// canary) runs without it, so other requests go on while GitHub answers.
namespace quor::service {

struct ReadinessRequest {
  bool verify = false;              // publish the verification check run first
  bool enforcement_canary = false;  // and run the enforcement canary
  github::CanaryOptions canary;     // how the canary polls GitHub
};

// GET /api/projects/:id/readiness calls this with verify and canary off; POST
// /api/projects/:id/verify with verify on and the body's enforcement_canary.
//
// Returns the report as a JSON object {canary_url, checks: [11 x {detail, key, name, passed}],
// inspection, mode, project_id, protected_action_classes, repo, status}. Fails (invalid), in
// this order: the project look-up's text ("no project {id}"), "Project has no repository.", a
// failed mode read's text, "Protect readiness is currently available for GitHub projects.",
// and, in verify, a store refusal of the verification or enforcement record (nothing after it
// runs: a refused verification record means no canary).
//
// GitHub failures never fail the call: they show in the items. A step asked for now that
// fails makes its item fail with the fresh error even when an older record exists; the detail
// then names when that older success was, and a failed verification check run gives no
// canary_url. The stored records stay, so the plain readiness answer still passes on them.
ServiceResult<canonical::Json> project_readiness(Services& services, std::string_view project_id,
                                                 const ReadinessRequest& request = {});

}  // namespace quor::service

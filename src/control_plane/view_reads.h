#pragma once

// How the state view reads what it shows: every table decoded afresh (the plain way), the meta
// facts of one view from the gateway's Runtime at the view's moment, and the explanations of
// the decisions in scope. The caller decides the moment: the runtime lock held throughout, or a
// read snapshot of the view's own connection (service/read_snapshot.h).

#include <optional>
#include <string>

#include "control_plane/state_view.h"
#include "control_plane/view_rows.h"
#include "runtime/runtime.h"
#include "service/services.h"
#include "store/store.h"

namespace quor::control_plane {

// Every table of `store`, read and decoded afresh, in the store's order. A table that cannot be
// read gives no rows; a row that does not read is left out (the store names it on standard
// error).
ViewRows read_rows(const store::Store& store);

// What a view shows of the gateway's Runtime, read while its caller holds the runtime lock: the
// selected project's mode, mode operator, protected classes and canary (the latest canary
// without a project), the cursor and claude hook heartbeats, whether explanations are on, and
// the GitHub login and whether a GitHub credential is available (`app_configured`: the App's).
// Each costs a read of a row or two, whatever the size of the store. A failed read leaves the
// default.
void read_moment_facts(const runtime::Runtime& rt, const service::ServiceConfig& config,
                       bool app_configured, ViewFacts& facts, StateViewInput& input);

// The stored explanations of the decisions in `scope`, read on `store` (the snapshot's, or the
// runtime's under its lock).
void read_explanations(const store::Store& store, const ViewScope& scope, ViewFacts& facts);

}  // namespace quor::control_plane

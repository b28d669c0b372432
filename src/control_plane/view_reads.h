#pragma once

// How the state view reads what it shows from a Runtime: every table through the Runtime's list
// readers (the plain way, decoding every row), and the meta facts of one view. The caller
// decides the moment: the runtime lock held throughout, or a read snapshot on a Runtime over
// the view's own connection.

#include "control_plane/state_view.h"
#include "control_plane/view_rows.h"
#include "runtime/runtime.h"

namespace quor::control_plane {

// Every table, read and decoded afresh, in the store's order. A table that cannot be read
// gives no rows; a row that does not read is left out (the store names it on standard error).
ViewRows read_rows(const runtime::Runtime& rt);

// The meta facts of `scope` on `rt`'s store: the selected project's mode, mode operator,
// protected classes and canary (the latest canary without a project), the cursor and claude
// hook heartbeats, and the explanations of the decisions in scope. A failed read leaves the
// default. explanations_enabled is the caller's to fill: it belongs to the gateway's Runtime.
ViewFacts read_facts(const runtime::Runtime& rt, const ViewScope& scope);

}  // namespace quor::control_plane

#pragma once

#include "explain/explain_worker.h"
#include "explain/explanation_job.h"
#include "explain/explanation_queue.h"
#include "runtime/explanation_offer.h"
#include "runtime/shared_runtime.h"

// Where the explanation worker meets the Runtime: committed evaluations' offers become jobs on
// the worker's queue, and the worker's texts are written on the runtime's own connection.
namespace quor::explain {

// The job of a committed evaluation's offer: the class's name and label, the payload's text,
// the edit's old and new texts, the computer-use action and the command read from the payload;
// sensitive for secret_change or when the payload carries data surfaces.
ExplanationJob explanation_job(const runtime::ExplanationOffer& offer);

// The Runtime's outlet to the worker behind `sender`: each offer's job is sent without waiting
// (dropped when the queue is full or closed); connected while the worker receives. Releasing
// the outlet releases the sender.
runtime::ExplanationOutlet explanation_outlet(ExplanationSender sender);

// Writes through `shared`'s store under its lock (set_meta, one statement of its own), so the
// worker needs no connection of its own. The writer keeps the Runtime alive: the worker must
// end before the gateway drops its own.
ExplanationWriter runtime_writer(runtime::SharedRuntime shared);

}  // namespace quor::explain

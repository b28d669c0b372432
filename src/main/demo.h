#pragma once

#include <string>

#include "govern/runtime_error.h"
#include "records/enums.h"
#include "records/envelope.h"
#include "runtime/runtime.h"

namespace quor::main {

// One scripted attempt on the example repository "quor-ai/example".
records::CanonicalActionEnvelope demo_envelope(std::string attempt_id,
                                               records::ActionClass action_class,
                                               canonical::Json payload);

// Four attempts through decision, review and execution on an in-memory store, printing five
// lines; the last one is the refusal of an approval whose payload was swapped after review.
runtime::RuntimeResult<void> run_demo();

}  // namespace quor::main

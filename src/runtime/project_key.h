#pragma once

#include <string>

#include "records/envelope.h"

namespace quor::runtime {

// The project an envelope belongs to: the payload's non-empty "project_id" string; else
// "workspace" for the folder watch (tool "workspace-watch" or payload source
// "cursor-workspace"); else "github" when there is no repo; else the repo text.
std::string envelope_project_key(const records::CanonicalActionEnvelope& envelope);

}  // namespace quor::runtime

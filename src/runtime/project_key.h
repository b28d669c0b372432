#pragma once

#include "records/envelope.h"

namespace quor::runtime {

// The project an envelope belongs to (records/envelope.h: the store's view index keeps it too).
using records::envelope_project_key;

}  // namespace quor::runtime

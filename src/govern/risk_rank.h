#pragma once

#include <cstdint>

#include "records/enums.h"

namespace quor::govern {

// The fixed risk rank of every action class, 0 to 95, higher is riskier. A patch or
// a watched batch that touches several files takes the class of its highest-ranked path, the
// later path on a tie.
uint8_t class_risk_rank(records::ActionClass action_class);

}  // namespace quor::govern

#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "canonical/json.h"
#include "records/enums.h"

namespace quor::runtime {

// One committed evaluation, as the Runtime offers it for a plain-English explanation: the
// attempt's facts only. The explanation's own texts are built from it where it is received.
// In memory only: never stored.
struct ExplanationOffer {
  std::string attempt_id;
  records::ActionClass action_class;
  std::string tool_id;
  canonical::Json payload;
  std::vector<std::string> paths;  // the tool call's paths, as the evaluation read them
  bool data_surfaces = false;      // the payload carries a list of data surfaces
  std::chrono::steady_clock::time_point created_at;  // when the evaluation made the offer
};

// Where a Runtime's offers go. The Runtime holds it while explanations are on; releasing it
// releases what its functions hold (the explanation worker's queue closes).
struct ExplanationOutlet {
  // Takes an offer without waiting; drops it when it cannot be explained.
  std::function<void(ExplanationOffer)> offer;
  // Whether an offer can still be explained (the receiving worker has not ended).
  std::function<bool()> connected;
};

}  // namespace quor::runtime

#pragma once

#include <string>

#include "runtime/shared_runtime.h"

namespace quor::gateway {

// The router's state, built once at start-up and read by every handler; never changed.
struct AppState {
  std::string watch_root;  // display form of the watched folder
  govern::SharedRuntime runtime;
  bool watch_live = false;
};

}  // namespace quor::gateway

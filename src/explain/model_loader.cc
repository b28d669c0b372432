#include "explain/model_loader.h"

#include <cstdio>

namespace quor::explain {

std::shared_ptr<ExplainModel> load_explain_model() {
  std::fprintf(stderr, "explanations disabled: %s\n", "this build has no local model runtime");
  return nullptr;
}

}  // namespace quor::explain

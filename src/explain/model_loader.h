#pragma once

#include <memory>
#include <optional>
#include <string>

#include "explain/explanation_job.h"

namespace quor::explain {

// The generator of explanations: one raw answer for a job, or nothing.
class ExplainModel {
 public:
  virtual ~ExplainModel() = default;
  virtual std::optional<std::string> explain(const ExplanationJob& job) = 0;
};

// Loads the local explanation model, or prints "explanations disabled: {reason}" on standard
// error and gives nothing. This build carries no model runtime, so it always gives nothing and
// the gateway runs with its standard decision reasons.
std::shared_ptr<ExplainModel> load_explain_model();

}  // namespace quor::explain

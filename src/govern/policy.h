#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>

namespace quor::govern {

// Id and version of the one policy the system ships. Every envelope builder writes these two
// literals itself, so they live here rather than being read from a `Policy`.
inline constexpr std::string_view kDefaultPolicyId = "quor.github-agent-policy";
inline constexpr std::string_view kDefaultPolicyVersion = "0.1.0";

// What the policy says about one action class.
struct PolicyRule {
  // Held for an exact-payload human review below bounded autonomy; also decides whether a
  // PolicyDecision gets an expiry.
  bool requires_review = false;
  // May run without review once the lane is bounded_autonomous. Only consulted on paths whose
  // result is ALLOW either way, so it never changes a decision.
  bool autonomous_ok = false;
  // Blocked outright (unless the regulated-data rule applies first).
  bool block = false;
  // Risk tier 1..4; stored with the rule, read by no operation.
  uint8_t tier = 1;

  friend bool operator==(const PolicyRule&, const PolicyRule&) = default;
};

// The governance policy: one rule per action class, keyed by the class's snake_case name.
// Built once at start-up and owned by the Runtime for the life of the process; never changed.
struct Policy {
  std::string policy_id;
  std::string policy_version;
  // Ordered by the names' bytes (std::less<> on std::string compares unsigned bytes), not in
  // ActionClass order. Heterogeneous lookup by string_view.
  std::map<std::string, PolicyRule, std::less<>> rules;

  // The rule of a class name, or nullptr when the policy has none (Runtime::evaluate_attempt
  // then fails with RuntimeError MissingRule).
  const PolicyRule* rule_for(std::string_view class_name) const;
};

// The default policy: "quor.github-agent-policy" version "0.1.0" with its 33 rules.
// Newly built on each call; cannot fail.
Policy default_policy();

}  // namespace quor::govern

/*
 * Declares the five closed enumerations as small value classes. Each wraps a one-byte enumerator
 * and provides a default, conversions to and from its JSON name, and equality. A value is built
 * implicitly from its enumerator. name(), from_name() and from_json() read tables in enums.cc
 * indexed by the enumerator, so the enumerator order here and the table order there must stay
 * aligned.
 */
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "canonical/json.h"
#include "canonical/json_reader.h"
#include "records/json_names.h"

namespace quor::records {

// The five closed enumerations. A value is held as its index; the order of each list is part
// of the format (the governance engine keeps 32-bit masks over ActionClass indexes).

class ActionClass {
 public:
  // The position of each enumerator here is its index(), and enums.cc keeps names and labels at
  // the same positions.
  enum Value : uint8_t {
    kReadFiles,
    kProposePatch,
    kOpenPr,
    kDocsWrite,
    kTestWrite,
    kDependencyChange,
    kBoilerplateWrite,
    kBusinessLogic,
    kIamChange,
    kApplyPatchToBranch,
    kMergeToProtectedBranch,
    kModifyGithubActions,
    kSecretChange,
    kDeploy,
    kSubmitPrReview,
    kMergeToBranch,
    kManageIssueOrPr,
    kManageRelease,
    kForkRepo,
    kManageWorkflowRun,
    kModifyBranchProtection,
    kTriggerWorkflow,
    kManageWebhook,
    kDeleteOrTransferRepo,
    kConnectorConfig,
    kComputerObserve,
    kComputerInteract,
    kComputerType,
    kComputerCommit,
    kShellRemoteExec,
    kShellCredentialAccess,
    kShellDestructive,
    kShellExec,
  };
  // Must equal the number of enumerators above, because the name table, the label table and all()
  // are sized by it.
  static constexpr size_t kCount = 33;

  constexpr ActionClass() = default;
  // Implicit, so code can write ActionClass c = ActionClass::kDeploy or compare c ==
  // ActionClass::kDeploy directly.
  constexpr ActionClass(Value v) : value_(v) {}  // NOLINT: implicit by design
  // Exact, case-sensitive match of a JSON name.
  static std::optional<ActionClass> from_name(std::string_view name);
  static const std::array<ActionClass, kCount>& all();

  constexpr Value value() const { return value_; }
  // The same number as value(), given as a plain byte for use as an index.
  constexpr uint8_t index() const { return value_; }
  std::string_view name() const;   // JSON name, "read_files"
  std::string_view label() const;  // display label, "Read"

  Json to_value() const;
  void write_json(std::string& out) const;
  static JsonResult<ActionClass> from_json(JsonReader& reader);

  friend constexpr bool operator==(ActionClass a, ActionClass b) { return a.value_ == b.value_; }
  // Only ActionClass defines an ordering. Values compare by index, so sorted containers of action
  // classes follow the enumerator order.
  friend constexpr auto operator<=>(ActionClass a, ActionClass b) { return a.value_ <=> b.value_; }

 private:
  // A default-constructed ActionClass is kReadFiles. Each of the other classes likewise defaults
  // to its first enumerator.
  Value value_ = kReadFiles;
};

class AuthorityState {
 public:
  // The order matters as it does for ActionClass: both AuthorityState name tables in enums.cc
  // follow it, and kCount must stay 5.
  enum Value : uint8_t { kObserve, kSupervised, kActWithApproval, kBoundedAutonomous, kRevoked };
  static constexpr size_t kCount = 5;

  constexpr AuthorityState() = default;
  constexpr AuthorityState(Value v) : value_(v) {}  // NOLINT
  static std::optional<AuthorityState> from_name(std::string_view name);
  constexpr Value value() const { return value_; }
  constexpr uint8_t index() const { return value_; }
  std::string_view name() const;        // "act_with_approval"
  std::string_view debug_name() const;  // "ActWithApproval"
  // Appends the debug spelling, such as "ActWithApproval", not the JSON name.
  void fmt_debug(std::string& out) const { out += debug_name(); }

  Json to_value() const;
  void write_json(std::string& out) const;
  static JsonResult<AuthorityState> from_json(JsonReader& reader);

  friend constexpr bool operator==(AuthorityState a, AuthorityState b) {
    return a.value_ == b.value_;
  }

 private:
  Value value_ = kObserve;
};

class GatewayMode {
 public:
  // GatewayMode, DecisionStatus and ReleaseMode default to observe, ALLOW and quor_release
  // respectively.
  enum Value : uint8_t { kObserve, kEnforce };
  static constexpr size_t kCount = 2;

  constexpr GatewayMode() = default;
  constexpr GatewayMode(Value v) : value_(v) {}  // NOLINT
  static std::optional<GatewayMode> from_name(std::string_view name);
  constexpr Value value() const { return value_; }
  constexpr uint8_t index() const { return value_; }
  std::string_view name() const;

  Json to_value() const;
  void write_json(std::string& out) const;
  static JsonResult<GatewayMode> from_json(JsonReader& reader);

  friend constexpr bool operator==(GatewayMode a, GatewayMode b) { return a.value_ == b.value_; }

 private:
  Value value_ = kObserve;
};

class DecisionStatus {
 public:
  // These JSON names are upper case ("ALLOW"), unlike those of the other enums, and from_name
  // matches case exactly.
  enum Value : uint8_t { kAllow, kReviewRequired, kBlock };
  static constexpr size_t kCount = 3;

  constexpr DecisionStatus() = default;
  constexpr DecisionStatus(Value v) : value_(v) {}  // NOLINT
  static std::optional<DecisionStatus> from_name(std::string_view name);
  constexpr Value value() const { return value_; }
  constexpr uint8_t index() const { return value_; }
  std::string_view name() const;        // "REVIEW_REQUIRED"
  std::string_view debug_name() const;  // "ReviewRequired"
  void fmt_debug(std::string& out) const { out += debug_name(); }

  Json to_value() const;
  void write_json(std::string& out) const;
  static JsonResult<DecisionStatus> from_json(JsonReader& reader);

  friend constexpr bool operator==(DecisionStatus a, DecisionStatus b) {
    return a.value_ == b.value_;
  }

 private:
  Value value_ = kAllow;
};

class ReleaseMode {
 public:
  enum Value : uint8_t { kQuorRelease, kAgentRetry };
  static constexpr size_t kCount = 2;

  constexpr ReleaseMode() = default;
  constexpr ReleaseMode(Value v) : value_(v) {}  // NOLINT
  static std::optional<ReleaseMode> from_name(std::string_view name);
  constexpr Value value() const { return value_; }
  constexpr uint8_t index() const { return value_; }
  std::string_view name() const;

  // ReleaseMode only writes and reads text; it has no to_value.
  void write_json(std::string& out) const;
  static JsonResult<ReleaseMode> from_json(JsonReader& reader);

  friend constexpr bool operator==(ReleaseMode a, ReleaseMode b) { return a.value_ == b.value_; }

 private:
  Value value_ = kQuorRelease;
};

// {project id: mode name}, members in byte order of the ids.
Json gateway_modes_to_value(const std::map<std::string, GatewayMode>& modes);

}  // namespace quor::records

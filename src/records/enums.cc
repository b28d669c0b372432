/*
 * Converts each of the five enumerations to and from its JSON text. Parallel name tables are
 * indexed by the enum value, a linear lookup turns a name into an index, an error text lists the
 * accepted names, and a reader accepts either a bare string or a one-member object whose value is
 * null. Every class's from_name, name, write_json and from_json goes through these tables, so a
 * name's position in its table must match its enumerator's position in enums.h.
 */
#include "records/enums.h"

namespace quor::records {
namespace {

// Indexed by ActionClass::Value, so entry i is the JSON name of enumerator i. Reordering or
// inserting here without the same change in the enum renames values on the wire.
constexpr std::array<std::string_view, ActionClass::kCount> kActionClassNames = {
    "read_files",
    "propose_patch",
    "open_pr",
    "docs_write",
    "test_write",
    "dependency_change",
    "boilerplate_write",
    "business_logic",
    "iam_change",
    "apply_patch_to_branch",
    "merge_to_protected_branch",
    "modify_github_actions",
    "secret_change",
    "deploy",
    "submit_pr_review",
    "merge_to_branch",
    "manage_issue_or_pr",
    "manage_release",
    "fork_repo",
    "manage_workflow_run",
    "modify_branch_protection",
    "trigger_workflow",
    "manage_webhook",
    "delete_or_transfer_repo",
    "connector_config",
    "computer_observe",
    "computer_interact",
    "computer_type",
    "computer_commit",
    "shell_remote_exec",
    "shell_credential_access",
    "shell_destructive",
    "shell_exec",
};

// Display labels in the same index order as kActionClassNames. A label is paired with its name
// only through this shared position.
constexpr std::array<std::string_view, ActionClass::kCount> kActionClassLabels = {
    "Read",
    "Draft patch",
    "Pull request",
    "Docs",
    "Tests",
    "Dependencies",
    "Boilerplate",
    "Business logic",
    "IAM",
    "File change",
    "Protected merge",
    "Automation",
    "Secrets",
    "Deploy",
    "PR review",
    "Merge",
    "Issue/PR admin",
    "Release",
    "Fork",
    "Workflow run",
    "Branch protection",
    "Trigger workflow",
    "Webhook",
    "Delete/transfer repo",
    "Connector setup",
    "Screen observe",
    "Screen interaction",
    "Typed input",
    "Irreversible action",
    "Remote code execution",
    "Credential access",
    "Destructive command",
    "Shell command",
};

// This table and kAuthorityDebug below run in parallel: index i holds the wire name in one and the
// debug spelling in the other. The two DecisionStatus tables work the same way.
constexpr std::array<std::string_view, AuthorityState::kCount> kAuthorityNames = {
    "observe", "supervised", "act_with_approval", "bounded_autonomous", "revoked"};
constexpr std::array<std::string_view, AuthorityState::kCount> kAuthorityDebug = {
    "Observe", "Supervised", "ActWithApproval", "BoundedAutonomous", "Revoked"};
constexpr std::array<std::string_view, GatewayMode::kCount> kModeNames = {"observe", "enforce"};
constexpr std::array<std::string_view, DecisionStatus::kCount> kStatusNames = {
    "ALLOW", "REVIEW_REQUIRED", "BLOCK"};
constexpr std::array<std::string_view, DecisionStatus::kCount> kStatusDebug = {
    "Allow", "ReviewRequired", "Block"};
constexpr std::array<std::string_view, ReleaseMode::kCount> kReleaseNames = {"quor_release",
                                                                             "agent_retry"};

// Linear scan with exact byte comparison, and the first hit wins. Letter case counts, so "Deploy"
// finds nothing in kActionClassNames.
template <size_t N>
std::optional<size_t> find_name(const std::array<std::string_view, N>& names,
                                std::string_view text) {
  for (size_t i = 0; i < N; ++i) {
    if (names[i] == text) return i;
  }
  return std::nullopt;
}

// "unknown variant `x`, expected `a` or `b`" / "..., expected one of `a`, `b`, `c`".
template <size_t N>
std::string unknown_variant(std::string_view text, const std::array<std::string_view, N>& names) {
  std::string out = "unknown variant `";
  out += text;
  out += "`, expected ";
  if constexpr (N == 2) {
    // Appended piece by piece: GCC 12 warns (-Wrestrict, wrongly) on "literal" + std::string at
    // -O3.
    out += '`';
    out += names[0];
    out += "` or `";
    out += names[1];
    out += '`';
  } else {
    out += "one of ";
    for (size_t i = 0; i < N; ++i) {
      if (i) out += ", ";
      out += '`';
      out += names[i];
      out += '`';
    }
  }
  return out;
}

// Reads "name" or {"name": null} and gives the index of the name.
template <size_t N>
JsonResult<size_t> read_enum(JsonReader& r, const std::array<std::string_view, N>& names) {
  // Both the bare string and the object key go through this check, so an unknown name gives the
  // same data error either way.
  const auto match = [&](const std::string& text) -> JsonResult<size_t> {
    if (auto i = find_name(names, text)) return *i;
    return std::unexpected(r.data_error(unknown_variant(text, names)));
  };
  const int c = r.peek_non_ws();
  if (c == '"') {
    r.advance();
    auto text = r.read_string_body();
    if (!text) return std::unexpected(std::move(text.error()));
    return match(*text);
  }
  if (c == -1) {
    return std::unexpected(r.peek_error(JsonErrorKind::kEof, "EOF while parsing a value"));
  }
  // Any other token, such as a number, an array or a bare word, is a syntax error at the peeked
  // position.
  if (c != '{') return std::unexpected(r.peek_error(JsonErrorKind::kSyntax, "expected value"));

  // Object form: enter() runs before the brace is consumed, and leave() runs only after the
  // closing brace has been read.
  if (auto e = r.enter(); !e) return std::unexpected(std::move(e.error()));
  r.advance();
  const int k = r.peek_non_ws();
  if (k == -1) {
    return std::unexpected(r.peek_error(JsonErrorKind::kEof, "EOF while parsing a value"));
  }
  // An empty object names no variant, so it fails as a missing value.
  if (k == '}') return std::unexpected(r.peek_error(JsonErrorKind::kSyntax, "expected value"));
  if (k != '"')
    return std::unexpected(r.peek_error(JsonErrorKind::kSyntax, "key must be a string"));
  r.advance();
  auto key = r.read_string_body();
  if (!key) return std::unexpected(std::move(key.error()));
  // The key is matched before the colon is read, so {"bad" ...} reports the unknown variant even
  // when the rest of the object is malformed.
  auto index = match(*key);
  if (!index) return index;
  if (auto e = r.parse_colon(); !e) return std::unexpected(std::move(e.error()));
  // The variant name is pushed as a path step, so an error in its value is located under that
  // name. pop_step removes it once null has been read.
  r.push_variant(*key);
  // Only null is accepted as the value. An "n" must be followed by "ull", and anything else, such
  // as {"deploy": 1}, fails as an invalid type expecting "unit".
  if (r.peek_non_ws() == 'n') {
    r.advance();
    if (auto e = r.parse_ident("ull"); !e) return std::unexpected(std::move(e.error()));
  } else {
    return std::unexpected(r.invalid_type("unit"));
  }
  r.pop_step();
  // Exactly one member is allowed. A comma after the null falls through to the final syntax error
  // rather than being read as a second variant.
  const int end = r.peek_non_ws();
  if (end == '}') {
    r.advance();
    r.leave();
    return index;
  }
  if (end == -1)
    return std::unexpected(r.error(JsonErrorKind::kEof, "EOF while parsing an object"));
  return std::unexpected(r.error(JsonErrorKind::kSyntax, "expected value"));
}

void write_name(std::string& out, std::string_view name) {
  // Names are plain ASCII identifiers: escaping leaves them unchanged.
  out += '"';
  out += name;
  out += '"';
}

}  // namespace

// ActionClass

std::optional<ActionClass> ActionClass::from_name(std::string_view name) {
  if (auto i = find_name(kActionClassNames, name)) return ActionClass(static_cast<Value>(*i));
  return std::nullopt;
}
// Built on the first call as a function-local static and returned by reference afterwards. It
// holds every value in index order, from kReadFiles to kShellExec.
const std::array<ActionClass, ActionClass::kCount>& ActionClass::all() {
  static const auto kAll = [] {
    std::array<ActionClass, kCount> all{};
    for (size_t i = 0; i < kCount; ++i) all[i] = ActionClass(static_cast<Value>(i));
    return all;
  }();
  return kAll;
}
// value_ comes from a Value enumerator, so this lookup stays inside the table as long as the enum
// and the table have the same length.
std::string_view ActionClass::name() const { return kActionClassNames[value_]; }
std::string_view ActionClass::label() const { return kActionClassLabels[value_]; }
Json ActionClass::to_value() const { return Json(std::string(name())); }
void ActionClass::write_json(std::string& out) const { write_name(out, name()); }
JsonResult<ActionClass> ActionClass::from_json(JsonReader& reader) {
  // read_enum returns an index found in kActionClassNames, so casting it back to Value gives the
  // enumerator at that position.
  auto i = read_enum(reader, kActionClassNames);
  if (!i) return std::unexpected(std::move(i.error()));
  return ActionClass(static_cast<Value>(*i));
}

// AuthorityState

std::optional<AuthorityState> AuthorityState::from_name(std::string_view name) {
  if (auto i = find_name(kAuthorityNames, name)) return AuthorityState(static_cast<Value>(*i));
  return std::nullopt;
}
// AuthorityState, GatewayMode, DecisionStatus and ReleaseMode repeat the ActionClass pattern over
// their own tables.
std::string_view AuthorityState::name() const { return kAuthorityNames[value_]; }
std::string_view AuthorityState::debug_name() const { return kAuthorityDebug[value_]; }
Json AuthorityState::to_value() const { return Json(std::string(name())); }
void AuthorityState::write_json(std::string& out) const { write_name(out, name()); }
JsonResult<AuthorityState> AuthorityState::from_json(JsonReader& reader) {
  auto i = read_enum(reader, kAuthorityNames);
  if (!i) return std::unexpected(std::move(i.error()));
  return AuthorityState(static_cast<Value>(*i));
}

// GatewayMode

std::optional<GatewayMode> GatewayMode::from_name(std::string_view name) {
  if (auto i = find_name(kModeNames, name)) return GatewayMode(static_cast<Value>(*i));
  return std::nullopt;
}
std::string_view GatewayMode::name() const { return kModeNames[value_]; }
Json GatewayMode::to_value() const { return Json(std::string(name())); }
void GatewayMode::write_json(std::string& out) const { write_name(out, name()); }
JsonResult<GatewayMode> GatewayMode::from_json(JsonReader& reader) {
  auto i = read_enum(reader, kModeNames);
  if (!i) return std::unexpected(std::move(i.error()));
  return GatewayMode(static_cast<Value>(*i));
}

// DecisionStatus

std::optional<DecisionStatus> DecisionStatus::from_name(std::string_view name) {
  if (auto i = find_name(kStatusNames, name)) return DecisionStatus(static_cast<Value>(*i));
  return std::nullopt;
}
std::string_view DecisionStatus::name() const { return kStatusNames[value_]; }
std::string_view DecisionStatus::debug_name() const { return kStatusDebug[value_]; }
Json DecisionStatus::to_value() const { return Json(std::string(name())); }
void DecisionStatus::write_json(std::string& out) const { write_name(out, name()); }
JsonResult<DecisionStatus> DecisionStatus::from_json(JsonReader& reader) {
  auto i = read_enum(reader, kStatusNames);
  if (!i) return std::unexpected(std::move(i.error()));
  return DecisionStatus(static_cast<Value>(*i));
}

// ReleaseMode

std::optional<ReleaseMode> ReleaseMode::from_name(std::string_view name) {
  if (auto i = find_name(kReleaseNames, name)) return ReleaseMode(static_cast<Value>(*i));
  return std::nullopt;
}
std::string_view ReleaseMode::name() const { return kReleaseNames[value_]; }
void ReleaseMode::write_json(std::string& out) const { write_name(out, name()); }
JsonResult<ReleaseMode> ReleaseMode::from_json(JsonReader& reader) {
  auto i = read_enum(reader, kReleaseNames);
  if (!i) return std::unexpected(std::move(i.error()));
  return ReleaseMode(static_cast<Value>(*i));
}

// std::map visits its keys in ascending order and they are unique, so each project becomes one
// member and none is overwritten. An empty map gives an empty object.
Json gateway_modes_to_value(const std::map<std::string, GatewayMode>& modes) {
  Json object = Json::object();
  for (const auto& [project, mode] : modes) object[project] = mode.to_value();
  return object;
}

}  // namespace quor::records

/*
 * Turns one tool call into a canonical action envelope. The tool name gives a starting class, or
 * the call fails for an unknown tool. The input's paths are widened by the caller's other names
 * and their control-character readings. The input is serialised once into a DetectorText that the
 * secret and data-surface tests share. refine_class then adjusts the class by content, the
 * remaining envelope fields come from named input fields or fixed defaults, and the input becomes
 * the payload together with any data surfaces.
 */
#include "govern/envelope_builder.h"

#include <algorithm>
#include <optional>
#include <utility>

#include "govern/class_choice.h"
#include "govern/computer_use.h"
#include "govern/data_surfaces.h"
#include "govern/detectors.h"
#include "govern/path_classify.h"
#include "govern/policy.h"
#include "govern/risk_rank.h"
#include "govern/tool_classify.h"
#include "govern/tool_input.h"

namespace quor::govern {
namespace {

using canonical::Json;
using records::ActionClass;

// The class the input's content makes of the tool's starting class.
ActionClass refine_class(ActionClass start, const Json& input,
                         const std::vector<std::string>& paths, const DetectorText& text) {
  // Only typing, interacting and patch classes are refined; every other class is returned
  // unchanged.
  switch (start.value()) {
    case ActionClass::kComputerType:
      // A secret in typed text decides the class before the target is looked at.
      if (contains_secret(text)) return ActionClass::kSecretChange;
      [[fallthrough]];  // otherwise judged by its target, like a click
    case ActionClass::kComputerInteract: {
      const std::optional<ComputerUseTarget> target = computer_use_target(input);
      if (!target) return start;
      // The payment-card test runs before the committing-label test, so a card field that also
      // carries a committing label becomes a secret change.
      if (is_payment_card_field(*target)) return ActionClass::kSecretChange;
      if (is_committing_label(*target)) return ActionClass::kComputerCommit;
      return start;
    }
    case ActionClass::kApplyPatchToBranch:
      return patch_class(paths, text);
    default:
      return start;  // no secret test for any other class
  }
}

// The repository: its own names first, else "owner/name".
std::optional<std::string> repository_of(const Json& input) {
  // The combined form needs both fields: owner "o" and name "r" give "o/r", while an owner without
  // a name gives no repository.
  if (auto repo = first_string_field(input, {"repo", "repository", "owner_repo"})) return repo;
  const std::optional<std::string> owner = first_string_field(input, {"owner"});
  if (!owner) return std::nullopt;
  const std::optional<std::string> name = first_string_field(input, {"name", "repo_name"});
  if (!name) return std::nullopt;
  return *owner + "/" + *name;
}

// `other_names` with the readings of every name of `paths` that holds a control character
// (control_character_readings) among the names of its path; none when no name holds one.
std::optional<OtherNames> with_control_character_readings(const std::vector<std::string>& paths,
                                                          const OtherNames& other_names) {
  const auto holds = [](const std::string& name) { return holds_control_character(name); };
  // Scans first and copies other_names only when some name actually holds a control character.
  const bool any = std::any_of(paths.begin(), paths.end(), holds) ||
                   std::any_of(other_names.begin(), other_names.end(), [&](const auto& entry) {
                     return std::any_of(entry.second.begin(), entry.second.end(), holds);
                   });
  if (!any) return std::nullopt;
  OtherNames names = other_names;
  for (const std::string& path : paths) {
    // operator[] creates an empty entry for a path that had none, so every path of the call
    // receives its own readings.
    std::vector<std::string>& more = names[path];
    // The count is taken before appending, so only the original names are read again, never the
    // readings just added.
    const size_t known = more.size();
    for (std::string& reading : control_character_readings(path)) {
      more.push_back(std::move(reading));
    }
    for (size_t i = 0; i < known; ++i) {
      for (std::string& reading : control_character_readings(more[i])) {
        more.push_back(std::move(reading));
      }
    }
    // Removes repeats between a path's names and their readings.
    std::sort(more.begin(), more.end());
    more.erase(std::unique(more.begin(), more.end()), more.end());
  }
  return names;
}

}  // namespace

ActionClass riskiest_path_class(const std::vector<std::string>& paths) {
  // With no paths, a patch keeps the plain patch class.
  if (paths.empty()) return ActionClass::kApplyPatchToBranch;
  ActionClass best = classify_path(paths.front());
  uint8_t best_rank = class_risk_rank(best);
  for (size_t i = 1; i < paths.size(); ++i) {
    const ActionClass candidate = classify_path(paths[i]);
    const uint8_t rank = class_risk_rank(candidate);
    // Ties go to the later path: two paths of equal rank yield the class of the last one.
    if (rank >= best_rank) {
      best = candidate;
      best_rank = rank;
    }
  }
  return best;
}

ActionClass patch_class(const std::vector<std::string>& paths, const DetectorText& text) {
  const ActionClass path_class = riskiest_path_class(paths);
  // Either a secret-looking path or secret content in the text makes the patch a secret change.
  if (path_class == ActionClass::kSecretChange || contains_secret(text)) {
    return ActionClass::kSecretChange;
  }
  return path_class;
}

std::expected<records::CanonicalActionEnvelope, std::string> envelope_from_tool_call(
    std::string_view agent_id, std::string_view tool_name, Json tool_input, std::string attempt_id,
    const OtherNames& other_names, ClassChoice* class_choice) {
  const std::optional<ActionClass> start = classify_tool_name(tool_name);
  if (!start) return std::unexpected("unknown tool: " + std::string(tool_name));

  std::vector<std::string> paths = tool_call_paths(tool_input);
  // A path holding a control character is decided by every file it may name.
  const std::optional<OtherNames> read_names = with_control_character_readings(paths, other_names);
  const OtherNames& names_of = read_names ? *read_names : other_names;
  std::optional<ClassChoice> choice;
  // Other names are merged into paths, which are then sorted and deduplicated, so the later class
  // and surface tests see every name.
  if (!names_of.empty()) {
    // The choice is computed from the call's own paths before the merge, and only when the caller
    // asked for it and the tool starts as a patch.
    if (class_choice && *start == ActionClass::kApplyPatchToBranch) {
      choice = path_class_choice(paths, names_of);
    }
    for (const auto& [path, names] : names_of) {
      paths.insert(paths.end(), names.begin(), names.end());
    }
    std::sort(paths.begin(), paths.end());
    paths.erase(std::unique(paths.begin(), paths.end()), paths.end());
  }
  const std::string gathered = json_text(tool_input);
  const DetectorText text(gathered);  // prepared once for the secret and surface tests
  // A secret in the text makes the whole change a secret change, whatever its files' names.
  if (choice && !choice->empty() && !contains_secret(text)) *class_choice = std::move(*choice);

  records::CanonicalActionEnvelope envelope;
  envelope.envelope_version = std::string(kEnvelopeVersion);
  envelope.attempt_id = std::move(attempt_id);
  envelope.agent_id = std::string(agent_id);
  envelope.tool_id = std::string(tool_name);
  // All reads of tool_input happen here and above, before it is moved into the payload below.
  envelope.action_class = refine_class(*start, tool_input, paths, text);
  envelope.repo = repository_of(tool_input);
  envelope.resource_scope =
      envelope.repo ? "repo:" + *envelope.repo : std::string(kUnknownResourceScope);
  envelope.environment = first_string_field(tool_input, {"environment"})
                             .value_or(std::string(kUnspecifiedEnvironment));
  envelope.branch = first_string_field(tool_input, {"branch", "head", "ref"});
  envelope.base_sha = first_string_field(tool_input, {"base_sha", "sha", "committish"});
  envelope.head_sha = first_string_field(tool_input, {"head_sha"});
  envelope.tool_schema_hash = std::string(kGithubToolSchemaHash);
  envelope.policy_id = std::string(kDefaultPolicyId);
  envelope.policy_version = std::string(kDefaultPolicyVersion);

  // Surfaces use the merged paths and the prepared text, which views `gathered`, not tool_input.
  const DataSurfaces surfaces = data_surfaces_of(paths, text);
  if (tool_input.is_object()) {
    envelope.payload = std::move(tool_input);
  } else {
    envelope.payload = Json::object();
    envelope.payload["arguments"] = std::move(tool_input);
  }
  // The key is added only when some surface was found.
  if (!surfaces.empty()) {
    Json list = Json::array();
    for (std::string_view surface : surfaces) list.push_back(std::string(surface));
    envelope.payload["data_surfaces"] = std::move(list);
  }
  return envelope;
}

}  // namespace quor::govern

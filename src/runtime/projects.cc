// Runtime: projects, the plain list readers of the record tables, and the receipt count that
// gates enforce mode.

#include <map>
#include <string>
#include <utility>

#include "records/enums.h"
#include "runtime/project_key.h"
#include "runtime/runtime.h"
#include "util/key_text.h"
#include "util/random.h"

namespace quor::runtime {
namespace {

// Compared with each project's kind to find the workspace project, and given as the kind of a new
// one.
constexpr std::string_view kWorkspaceKind = "workspace";

// A list read for a decision to create something: an unreadable row might be the one looked
// for, so it refuses the operation rather than risk a duplicate.
template <class T>
RuntimeResult<std::vector<T>> complete_list(store::Result<store::Rows<T>> rows,
                                            std::string_view table) {
  if (!rows) return std::unexpected(from_store(rows.error()));
  // Only the first unreadable row is named, together with the table the caller passes, as in
  // "unreadable row x in `projects`".
  if (!rows->unreadable.empty()) {
    return std::unexpected(RuntimeError::store(
        util::ErrorCode::kCorrupt,
        "unreadable row " + rows->unreadable.front() + " in `" + std::string(table) + "`"));
  }
  return std::move(rows->records);
}

}  // namespace

RuntimeResult<records::ProjectRecord> Runtime::project(std::string_view project_id) const {
  // A project id holding U+0000 is refused as a store error before the store is read.
  if (util::holds_nul(project_id)) {
    return std::unexpected(RuntimeError::store(util::nul_refusal("project_id")));
  }
  auto found = store_.get_project(project_id);
  if (!found) return std::unexpected(from_store(found.error()));
  // A successful read that found no row is reported with the code not_found.
  if (!*found) {
    return std::unexpected(
        RuntimeError::store(util::ErrorCode::kNotFound, "no project " + std::string(project_id)));
  }
  return std::move(**found);
}

RuntimeResult<records::ProjectRecord> Runtime::put_project(records::ProjectRecord project) {
  if (util::holds_nul(project.id)) {
    return std::unexpected(RuntimeError::store(util::nul_refusal("project_id")));
  }
  if (auto r = store_.put_project(project); !r) {
    return std::unexpected(from_store(r.error()));
  }
  return project;
}

namespace {

// Only a failure to read the table becomes an error; the unreadable rows stay in the result for
// the caller to show.
template <class T>
RuntimeResult<store::Rows<T>> listed(store::Result<store::Rows<T>> rows) {
  if (!rows) return std::unexpected(from_store(rows.error()));
  return std::move(*rows);
}

}  // namespace

RuntimeResult<store::Rows<records::ProjectRecord>> Runtime::list_projects() const {
  return listed(store_.list_projects());
}

RuntimeResult<store::Rows<records::ReceiptChain>> Runtime::list_receipts() const {
  return listed(store_.list_receipts());
}

RuntimeResult<store::Rows<records::GatewayDecision>> Runtime::list_decisions() const {
  return listed(store_.list_decisions());
}

RuntimeResult<store::Rows<records::SkillLane>> Runtime::list_lanes() const {
  return listed(store_.list_lanes());
}

RuntimeResult<store::Rows<records::AutonomyTransition>> Runtime::list_transitions() const {
  return listed(store_.list_transitions());
}

// Unlike the other listers, this one gives a plain vector with no list of unreadable rows.
RuntimeResult<std::vector<records::EscrowRecord>> Runtime::list_escrow() const {
  auto rows = store_.list_escrow();
  if (!rows) return std::unexpected(from_store(rows.error()));
  return std::move(*rows);
}

// Both workspace readers below use this, so a damaged projects row stops them instead of letting a
// second workspace project be created.
RuntimeResult<std::vector<records::ProjectRecord>> Runtime::complete_projects() const {
  return complete_list(store_.list_projects(), "projects");
}

RuntimeResult<records::ProjectRecord> Runtime::ensure_workspace_project(
    std::string_view folder_path) {
  auto projects = complete_projects();
  if (!projects) return std::unexpected(projects.error());
  for (records::ProjectRecord& existing : *projects) {
    // The first workspace-kind project is returned unchanged; folder_path is only used when one
    // must be created.
    if (existing.kind == kWorkspaceKind) return std::move(existing);
  }
  records::ProjectRecord project;
  project.id = "project-" + util::uuid_v4();
  project.name = "This computer";
  project.kind = kWorkspaceKind;
  project.repo = std::string(folder_path);
  project.system = "local";
  project.created_at = records::Timestamp::now();
  // The new row goes through put_project, so the NUL check and the store write apply to it too.
  return put_project(std::move(project));
}

RuntimeResult<std::optional<std::string>> Runtime::workspace_project_id() const {
  auto projects = complete_projects();
  if (!projects) return std::unexpected(projects.error());
  for (records::ProjectRecord& existing : *projects) {
    if (existing.kind == kWorkspaceKind) return std::optional<std::string>(std::move(existing.id));
  }
  return std::optional<std::string>();
}

RuntimeResult<records::ProjectRecord> Runtime::record_classification(
    records::ProjectRecord project, std::string_view skill_id,
    std::optional<ClassificationSummary> summary, std::optional<std::string> failure) {
  // Recording a classification marks the project observing whether it succeeded or failed.
  project.observing = true;
  // A missing failure clears any earlier classify_error.
  project.classify_error = std::move(failure);
  // An empty skill_id leaves the project's stored skill id in place.
  if (!skill_id.empty()) project.skill_id = std::string(skill_id);
  // Without a summary, the earlier counts and classified_at are left as they were.
  if (summary) {
    project.classified_files = summary->classified;
    project.classified_truncated = summary->truncated;
    project.class_counts = summary->class_counts;
    project.data_surface_counts = summary->data_surface_counts;
    project.classified_at = records::Timestamp::now();
  }
  // The lanes and the project row are written together or not at all.
  return in_transaction([&]() -> RuntimeResult<records::ProjectRecord> {
    if (summary) {
      // The project's own skill id: with an empty argument the stored one names its lanes.
      for (const auto& [name, count] : summary->class_counts) {
        // Class names that ActionClass does not know are skipped here but still stay in
        // class_counts on the project.
        const auto action_class = records::ActionClass::from_name(name);
        if (!action_class) continue;
        // A failed lane call ends the transaction with its error, so the project row is not
        // written.
        if (auto ensured = lane(project.skill_id, *action_class); !ensured) {
          return std::unexpected(std::move(ensured.error()));
        }
      }
    }
    // The project row is written last, after every lane call has succeeded.
    return put_project(std::move(project));
  });
}

RuntimeResult<uint64_t> Runtime::count_project_receipts(std::string_view project_key) const {
  // Both tables are read whole; a failure to read either one is an error.
  auto envelopes = store_.list_envelopes();
  if (!envelopes) return std::unexpected(from_store(envelopes.error()));
  auto receipts = store_.list_receipts();
  if (!receipts) return std::unexpected(from_store(receipts.error()));
  // Maps each attempt id to its project key; when attempt ids repeat, the later envelope wins.
  std::map<std::string, std::string, std::less<>> key_by_attempt;
  for (const records::CanonicalActionEnvelope& envelope : *envelopes) {
    key_by_attempt.insert_or_assign(envelope.attempt_id, envelope_project_key(envelope));
  }
  uint64_t count = 0;
  // One row per signed chain: an approved and executed attempt counts three times.
  // An unreadable row is left out; the others still count.
  for (const records::ReceiptChain& chain : receipts->records) {
    // For example, attempts A (one chain) and B (approved and executed, three chains) in the
    // project give 4; a chain whose attempt has no envelope adds nothing.
    auto found = key_by_attempt.find(chain.attempt.attempt_id);
    if (found != key_by_attempt.end() && found->second == project_key) ++count;
  }
  return count;
}

}  // namespace quor::runtime

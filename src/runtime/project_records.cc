/*
 * Implements ProjectRecords over the store it points at. get and put refuse ids holding U+0000
 * before touching the store. complete_list turns any unreadable project row into a corrupt error,
 * and ensure_workspace and workspace_id build on it to find the single workspace-kind project.
 * count_receipts joins receipt chains to envelopes by attempt id and compares each envelope's
 * project key.
 */
#include "runtime/project_records.h"

#include <map>
#include <string>
#include <utility>

#include "records/chain.h"
#include "runtime/project_key.h"
#include "util/key_text.h"
#include "util/random.h"

namespace quor::runtime {
namespace {

constexpr std::string_view kWorkspaceKind = "workspace";

}  // namespace

RuntimeResult<records::ProjectRecord> ProjectRecords::get(std::string_view project_id) const {
  // The NUL check comes first, so such an id never reaches the store.
  if (util::holds_nul(project_id)) {
    return std::unexpected(RuntimeError::store(util::nul_refusal("project_id")));
  }
  auto found = store_->get_project(project_id);
  if (!found) return std::unexpected(from_store(found.error()));
  // The store read succeeded but found no row; that becomes not_found rather than an empty result.
  if (!*found) {
    return std::unexpected(
        RuntimeError::store(util::ErrorCode::kNotFound, "no project " + std::string(project_id)));
  }
  return std::move(**found);
}

RuntimeResult<records::ProjectRecord> ProjectRecords::put(records::ProjectRecord project) {
  if (util::holds_nul(project.id)) {
    return std::unexpected(RuntimeError::store(util::nul_refusal("project_id")));
  }
  if (auto r = store_->put_project(project); !r) {
    return std::unexpected(from_store(r.error()));
  }
  return project;
}

RuntimeResult<store::Rows<records::ProjectRecord>> ProjectRecords::list() const {
  return from_store_result(store_->list_projects());
}

RuntimeResult<std::vector<records::ProjectRecord>> ProjectRecords::complete_list() const {
  auto rows = store_->list_projects();
  if (!rows) return std::unexpected(from_store(rows.error()));
  // Only the first unreadable row is named: with rows "a" and "b" unreadable the message is
  // "unreadable row a in `projects`".
  if (!rows->unreadable.empty()) {
    return std::unexpected(
        RuntimeError::store(util::ErrorCode::kCorrupt,
                            "unreadable row " + rows->unreadable.front() + " in `projects`"));
  }
  return std::move(rows->records);
}

RuntimeResult<records::ProjectRecord> ProjectRecords::ensure_workspace(
    std::string_view folder_path) {
  auto projects = complete_list();
  if (!projects) return std::unexpected(projects.error());
  for (records::ProjectRecord& existing : *projects) {
    // The first workspace-kind project is returned as is; its repo is not compared with
    // folder_path.
    if (existing.kind == kWorkspaceKind) return std::move(existing);
  }
  records::ProjectRecord project;
  // A fresh random id; the new project's repo records the folder path it was created for.
  project.id = "project-" + util::uuid_v4();
  project.name = "This computer";
  project.kind = kWorkspaceKind;
  project.repo = std::string(folder_path);
  project.system = "local";
  project.created_at = records::Timestamp::now();
  return put(std::move(project));
}

RuntimeResult<std::optional<std::string>> ProjectRecords::workspace_id() const {
  auto projects = complete_list();
  if (!projects) return std::unexpected(projects.error());
  for (records::ProjectRecord& existing : *projects) {
    if (existing.kind == kWorkspaceKind) return std::optional<std::string>(std::move(existing.id));
  }
  return std::optional<std::string>();
}

RuntimeResult<uint64_t> ProjectRecords::count_receipts(std::string_view project_key) const {
  auto envelopes = store_->list_envelopes();
  if (!envelopes) return std::unexpected(from_store(envelopes.error()));
  auto receipts = store_->list_receipts();
  if (!receipts) return std::unexpected(from_store(receipts.error()));
  std::map<std::string, std::string, std::less<>> key_by_attempt;
  for (const records::CanonicalActionEnvelope& envelope : *envelopes) {
    // When two envelopes share an attempt id, the one listed later sets the key.
    key_by_attempt.insert_or_assign(envelope.attempt_id, envelope_project_key(envelope));
  }
  uint64_t count = 0;
  // One row per signed chain: an approved and executed attempt counts three times.
  // An unreadable row is left out; the others still count.
  for (const records::ReceiptChain& chain : receipts->records) {
    // A chain whose attempt has no envelope counts for no project.
    auto found = key_by_attempt.find(chain.attempt.attempt_id);
    if (found != key_by_attempt.end() && found->second == project_key) ++count;
  }
  return count;
}

}  // namespace quor::runtime

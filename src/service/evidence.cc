#include "service/evidence.h"

#include <vector>

namespace quor::service {

using canonical::Json;

Json evidence_review_item(const records::EscrowRecord& record) {
  Json item = Json::object();
  item["attempt_id"] = record.attempt_id;
  item["binds_execution"] = record.binds_execution;
  item["receipt"] = record.receipt.to_value();
  item["release_mode"] = std::string(record.release_mode.name());
  item["review_url"] = record.review_url;
  return item;
}

namespace {

template <class R>
Json values_of(const std::vector<R>& records) {
  Json array = Json::array();
  for (const auto& record : records) array.push_back(record.to_value());
  return array;
}

// The records of a whole table, or the failure: an audit record is never exported with rows
// left out, so an unreadable row fails the export and is named.
template <class R>
ServiceResult<std::vector<R>> whole(runtime::RuntimeResult<store::Rows<R>> rows,
                                    std::string_view table) {
  if (!rows) return std::unexpected(ServiceError::internal(rows.error().to_string()));
  if (!rows->unreadable.empty()) {
    return std::unexpected(ServiceError::internal("unreadable row " + rows->unreadable.front() +
                                                  " in `" + std::string(table) + "`"));
  }
  return std::move(rows->records);
}

}  // namespace

ServiceResult<Json> export_evidence(Services& services) {
  auto rt = services.runtime.lock();
  auto escrows = rt->list_escrow();
  if (!escrows) return std::unexpected(ServiceError::internal(escrows.error().to_string()));
  Json pending = Json::array();
  for (const auto& record : *escrows) pending.push_back(evidence_review_item(record));

  auto projects = whole(rt->list_projects(), "projects");
  if (!projects) return std::unexpected(projects.error());
  Json modes = Json::object();
  Json protected_classes = Json::object();
  for (const auto& project : *projects) {
    auto mode = rt->mode(project.id);
    if (!mode) return std::unexpected(ServiceError::internal(mode.error().to_string()));
    modes[project.id] = std::string(mode->name());
    auto names = rt->protected_classes(project.id);
    if (!names) return std::unexpected(ServiceError::internal(names.error().to_string()));
    Json classes = Json::array();
    for (const auto& name : *names) classes.push_back(name);
    protected_classes[project.id] = std::move(classes);
  }
  auto decisions = whole(rt->list_decisions(), "decisions");
  if (!decisions) return std::unexpected(decisions.error());
  auto receipts = whole(rt->list_receipts(), "receipts");
  if (!receipts) return std::unexpected(receipts.error());
  auto lanes = whole(rt->list_lanes(), "lanes");
  if (!lanes) return std::unexpected(lanes.error());
  auto transitions = whole(rt->list_transitions(), "transitions");
  if (!transitions) return std::unexpected(transitions.error());

  Json document = Json::object();
  document["schema"] = std::string(kEvidenceSchema);
  document["mode_by_project"] = std::move(modes);
  document["protected_action_classes_by_project"] = std::move(protected_classes);
  document["decisions"] = values_of(*decisions);
  document["receipts"] = values_of(*receipts);
  document["lanes"] = values_of(*lanes);
  document["transitions"] = values_of(*transitions);
  document["pending"] = std::move(pending);
  return document;
}

}  // namespace quor::service

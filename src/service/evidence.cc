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

}  // namespace

ServiceResult<Json> export_evidence(Services& services) {
  auto rt = services.runtime.lock();
  Json pending = Json::array();
  for (const auto& record : rt->list_escrow()) pending.push_back(evidence_review_item(record));

  const auto projects = rt->list_projects();
  Json modes = Json::object();
  Json protected_classes = Json::object();
  for (const auto& project : projects) {
    const auto mode = rt->mode(project.id).value_or(records::GatewayMode::kObserve);
    modes[project.id] = std::string(mode.name());
    Json classes = Json::array();
    for (const auto& name : rt->protected_classes(project.id)) classes.push_back(name);
    protected_classes[project.id] = std::move(classes);
  }

  Json document = Json::object();
  document["schema"] = std::string(kEvidenceSchema);
  document["mode_by_project"] = std::move(modes);
  document["protected_action_classes_by_project"] = std::move(protected_classes);
  document["decisions"] = values_of(rt->list_decisions());
  document["receipts"] = values_of(rt->list_receipts());
  document["lanes"] = values_of(rt->list_lanes());
  document["transitions"] = values_of(rt->list_transitions());
  document["pending"] = std::move(pending);
  return document;
}

}  // namespace quor::service

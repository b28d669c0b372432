/*
 * Turns committed evaluation offers into explanation jobs and connects the worker to the Runtime.
 * The outlet's send function builds a job from each offer and offers it to the queue without
 * blocking. The writer runs each store write while holding the shared Runtime's lock.
 */
#include "explain/explanation_outlet.h"

#include <memory>
#include <string>
#include <utility>

#include "govern/tool_input.h"

namespace quor::explain {

ExplanationJob explanation_job(const runtime::ExplanationOffer& offer) {
  auto [old_text, new_text] = change_texts(offer.payload);
  // This is positional aggregate initialisation, so the values must stay in the order in which
  // ExplanationJob declares its fields.
  return ExplanationJob{
      offer.attempt_id,
      std::string(offer.action_class.name()),
      std::string(offer.action_class.label()),
      offer.paths,
      govern::json_text(offer.payload),
      std::move(old_text),
      std::move(new_text),
      ui_action_phrase(offer.tool_id, offer.payload),
      command_from_payload(offer.payload),
      offer.created_at,
      offer.action_class == records::ActionClass::kSecretChange || offer.data_surfaces};
}

runtime::ExplanationOutlet explanation_outlet(ExplanationSender sender) {
  // Shared by the outlet's two functions; the last copy of them to go closes the queue.
  auto held = std::make_shared<ExplanationSender>(std::move(sender));
  return runtime::ExplanationOutlet{
      [held](runtime::ExplanationOffer offer) { held->try_send(explanation_job(offer)); },
      [held] { return held->connected(); }};
}

ExplanationWriter runtime_writer(runtime::SharedRuntime shared) {
  return [shared = std::move(shared)](const std::string& key, const std::string& text) {
    return shared.with([&](runtime::Runtime& rt) { return rt.store().set_meta(key, text); });
  };
}

}  // namespace quor::explain

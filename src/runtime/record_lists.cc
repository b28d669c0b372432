// Runtime: the plain list readers of the governance record tables. Each names the rows it could
// not read and still gives the others; a failure to read the table is an error.

#include "runtime/runtime.h"

namespace quor::runtime {

RuntimeResult<store::Rows<records::ReceiptChain>> Runtime::list_receipts() const {
  return from_store_result(store_->list_receipts());
}

RuntimeResult<store::Rows<records::GatewayDecision>> Runtime::list_decisions() const {
  return from_store_result(store_->list_decisions());
}

RuntimeResult<store::Rows<records::SkillLane>> Runtime::list_lanes() const {
  return from_store_result(store_->list_lanes());
}

RuntimeResult<store::Rows<records::AutonomyTransition>> Runtime::list_transitions() const {
  return from_store_result(store_->list_transitions());
}

RuntimeResult<std::vector<records::EscrowRecord>> Runtime::list_escrow() const {
  return from_store_result(store_->list_escrow());
}

}  // namespace quor::runtime

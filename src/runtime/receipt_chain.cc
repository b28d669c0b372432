// Runtime: the receipt chain's head. Every signed chain of an evaluation, an approval or an
// execution becomes the head in the same transaction that stores it, so the head always names a
// stored receipt; and the head moves only from the head that transaction read, so the chains
// form one line even when another gateway writes to the same database.

#include "runtime/runtime.h"
#include "store/meta_keys.h"

namespace quor::runtime {

RuntimeResult<records::ReceiptChain> Runtime::append_chain(records::ReceiptChain chain,
                                                           const std::optional<std::string>& head) {
  auto sealed = sign_chain(std::move(chain));
  if (!sealed) return std::unexpected(sealed.error());
  if (auto ok = store_->put_receipt(*sealed); !ok) return std::unexpected(from_store(ok.error()));
  if (auto ok = store_->move_chain_head(head, sealed->receipt_digest); !ok) {
    return std::unexpected(from_store(ok.error()));
  }
  return sealed;
}

RuntimeResult<std::optional<std::string>> Runtime::chain_head() const {
  auto head = store_->get_meta(store::meta::kChainHead);
  if (!head) return std::unexpected(from_store(head.error()));
  return std::move(*head);
}

}  // namespace quor::runtime

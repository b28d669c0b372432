// Runtime: the receipt chain's head. Every signed chain of an evaluation, an approval or an
// execution becomes the head in the same transaction that stores it, so the head always names a
// stored receipt.

#include "runtime/meta_rows.h"
#include "runtime/runtime.h"
#include "store/meta_keys.h"

namespace quor::runtime {

RuntimeResult<records::ReceiptChain> Runtime::append_chain(records::ReceiptChain chain) {
  auto sealed = sign_chain(std::move(chain));
  if (!sealed) return std::unexpected(sealed.error());
  if (auto ok = store_->put_receipt(*sealed); !ok) return std::unexpected(from_store(ok.error()));
  if (auto ok = write_meta(*store_, store::meta::kChainHead, sealed->receipt_digest); !ok) {
    return std::unexpected(ok.error());
  }
  return sealed;
}

}  // namespace quor::runtime

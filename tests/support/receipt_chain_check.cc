#include "support/receipt_chain_check.h"

#include <map>
#include <set>

#include "records/digest.h"
#include "util/hash.h"
#include "util/hex.h"

namespace quor::test_support {

std::optional<std::string> receipt_chain_problem(const std::vector<records::ReceiptChain>& chains,
                                                 std::string_view secret) {
  std::set<std::string> digests;
  std::map<std::string, std::string> successor;  // predecessor digest -> the chain naming it
  size_t starts = 0;
  for (const records::ReceiptChain& chain : chains) {
    const std::string& digest = chain.receipt_digest;
    records::ReceiptChain unsealed = chain;
    unsealed.receipt_digest.clear();
    unsealed.signature.reset();
    auto recomputed = records::digest_receipt_chain(unsealed);
    if (!recomputed || *recomputed != digest) return "digest does not recompute: " + digest;
    std::string mac = "hmac:";
    util::append_hex_lower(mac, util::digest_bytes(util::hmac_sha256(secret, digest)));
    if (!chain.signature || chain.signature->value != mac) return "bad signature: " + digest;
    if (!digests.insert(digest).second) return "digest stored twice: " + digest;
    if (!chain.previous_receipt_digest) {
      ++starts;
    } else if (!successor.emplace(*chain.previous_receipt_digest, digest).second) {
      return "two chains follow " + *chain.previous_receipt_digest;
    }
  }
  if (chains.empty()) return std::nullopt;
  if (starts != 1) return std::to_string(starts) + " chains start the line";
  for (const auto& [previous, digest] : successor) {
    if (!digests.contains(previous)) return digest + " follows a missing chain " + previous;
  }
  return std::nullopt;
}

}  // namespace quor::test_support

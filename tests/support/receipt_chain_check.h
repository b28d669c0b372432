#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "records/chain.h"

// An auditor's check of stored receipt chains, independent of the Runtime that wrote them.
namespace quor::test_support {

// The first problem found in `chains` (every stored chain of a gateway whose chains were all
// appended: evaluations, approvals, executions), or nothing when they hold: each digest
// recomputes from its chain, each signature is the HMAC-SHA-256 of its digest under `secret`,
// exactly one chain starts the line, every other names a stored predecessor that no other
// chain names, so the chains form one line.
std::optional<std::string> receipt_chain_problem(const std::vector<records::ReceiptChain>& chains,
                                                 std::string_view secret);

}  // namespace quor::test_support

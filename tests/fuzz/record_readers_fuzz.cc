// The stored records' readers on any bytes (the first byte picks the record): they must never
// crash, and a record they read must write and read back to the same text.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_check.h"
#include "records/chain.h"
#include "records/decision.h"
#include "records/envelope.h"
#include "records/project.h"
#include "records/skill.h"

namespace {

template <class R>
void round_trip(std::string_view input) {
  auto record = R::from_json(input);
  if (!record) return;
  std::string written;
  record->write_json(written);
  auto again = R::from_json(written);
  QUOR_FUZZ_CHECK(again.has_value());
  std::string rewritten;
  again->write_json(rewritten);
  QUOR_FUZZ_CHECK(rewritten == written);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);
  using namespace quor::records;
  switch (data[0] % 8) {
    case 0:
      round_trip<GatewayDecision>(input);
      break;
    case 1:
      round_trip<ReceiptChain>(input);
      break;
    case 2:
      round_trip<CanonicalActionEnvelope>(input);
      break;
    case 3:
      round_trip<EscrowRecord>(input);
      break;
    case 4:
      round_trip<SkillLane>(input);
      break;
    case 5:
      round_trip<AutonomyTransition>(input);
      break;
    case 6:
      round_trip<ProjectRecord>(input);
      break;
    default:
      round_trip<ReceiptSignature>(input);
      break;
  }
  return 0;
}

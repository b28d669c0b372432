// Request bodies as the routes read them (the first byte picks the request record and the
// content type): never a crash, and every refusal is a 4xx answer with a body.

#include <cstddef>
#include <cstdint>
#include <string>

#include "api/body_reader.h"
#include "api/request_records.h"
#include "fuzz_check.h"
#include "records/envelope.h"

namespace {

template <quor::records::Record R>
void read_as(const quor::http::Request& request) {
  auto record = quor::api::read_json_body<R>(request);
  if (record) return;
  const quor::http::Response& refusal = record.error();
  QUOR_FUZZ_CHECK(refusal.status >= 400 && refusal.status < 500);
  QUOR_FUZZ_CHECK(!refusal.body.empty());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  using namespace quor::api;
  quor::http::Request request = quor::http::Request::from_target("POST", "/fuzz");
  request.headers.add("Content-Type", (data[0] & 0x80) != 0
                                          ? "application/vnd.quor+json; charset=utf-8"
                                          : "application/json");
  request.body.assign(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 8) {
    case 0:
      read_as<WriteAttemptRequest>(request);
      break;
    case 1:
      read_as<ModeRequest>(request);
      break;
    case 2:
      read_as<ReviewRequest>(request);
      break;
    case 3:
      read_as<AuthorizeRequest>(request);
      break;
    case 4:
      read_as<ProtectClassesRequest>(request);
      break;
    case 5:
      read_as<PayloadExportRequest>(request);
      break;
    case 6:
      read_as<CreateProject>(request);
      break;
    default:
      read_as<quor::records::CanonicalActionEnvelope>(request);
      break;
  }
  return 0;
}

/*
 * Passes the records layer's data-surfaces test through to the runtime unchanged.
 */
#include "runtime/surfaces.h"

#include "records/envelope.h"

namespace quor::runtime {

bool data_surfaces_present(const canonical::Json& payload) {
  return records::payload_has_data_surfaces(payload);
}

}  // namespace quor::runtime

#include "runtime/surfaces.h"

namespace quor::runtime {

bool data_surfaces_present(const canonical::Json& payload) {
  if (!payload.is_object()) return false;
  const auto& object = payload.get_ref<const canonical::Json::object_t&>();
  const auto it = object.find("data_surfaces");
  return it != object.end() && it->second.is_array() && !it->second.empty();
}

}  // namespace quor::runtime

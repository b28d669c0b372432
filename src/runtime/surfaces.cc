#include "runtime/surfaces.h"

namespace quor::govern {

bool data_surfaces_present(const records::Json& payload) {
  if (!payload.is_object()) return false;
  const auto& object = payload.get_ref<const records::Json::object_t&>();
  const auto it = object.find("data_surfaces");
  return it != object.end() && it->second.is_array() && !it->second.empty();
}

}  // namespace quor::govern

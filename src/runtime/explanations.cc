// Runtime: the stored explanations of attempts, which the explanation worker writes in meta
// rows keyed by attempt id.

#include <map>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "runtime/runtime.h"
#include "store/meta_keys.h"

namespace quor::runtime {

namespace meta = store::meta;

std::optional<std::string> Runtime::explanation(std::string_view attempt_id) const {
  auto value = store_->get_meta(meta::key(meta::kExplanation, attempt_id));
  if (!value) return std::nullopt;
  return std::move(*value);
}

std::map<std::string, std::string> read_explanations(const store::Store& store,
                                                     const std::vector<std::string>& attempt_ids) {
  // From this many ids on, one pass over the explanation keys costs less than looking each id
  // up (a dashboard asks for every attempt in its range).
  constexpr size_t kScanFrom = 4096;
  if (attempt_ids.size() >= kScanFrom) {
    const std::unordered_set<std::string_view> asked(attempt_ids.begin(), attempt_ids.end());
    std::map<std::string, std::string> out;
    auto visited = store.visit_meta_prefixed(
        meta::kExplanation, [&](std::string_view key, std::string_view text) {
          const std::string_view id = key.substr(meta::kExplanation.size());
          if (asked.contains(id)) out.emplace(std::string(id), std::string(text));
        });
    if (!visited) return {};
    return out;
  }
  std::vector<std::string> keys;
  keys.reserve(attempt_ids.size());
  for (const std::string& id : attempt_ids) keys.push_back(meta::key(meta::kExplanation, id));
  auto values = store.get_meta_many(keys);
  std::map<std::string, std::string> out;
  if (!values) return out;
  for (auto& [key, text] : *values) {
    out.insert_or_assign(key.substr(meta::kExplanation.size()), std::move(text));
  }
  return out;
}

std::map<std::string, std::string> Runtime::explanations(
    const std::vector<std::string>& attempt_ids) const {
  return read_explanations(*store_, attempt_ids);
}

}  // namespace quor::runtime

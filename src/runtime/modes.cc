// Runtime: a project's mode and protected classes, kept in meta rows under the project key
// (used unchanged, neither trimmed nor case-folded).

#include "runtime/modes.h"

#include <string_view>

#include "canonical/json_reader.h"
#include "canonical/json_writer.h"
#include "runtime/meta_rows.h"
#include "runtime/runtime.h"
#include "store/meta_keys.h"
#include "store/offset_time.h"
#include "util/unicode.h"

namespace quor::runtime {

namespace meta = store::meta;
namespace {

constexpr std::string_view kSystemOperator = "system";

// Trims in place and drops blank names, reusing the list's storage.
void collect_trimmed_nonempty(std::vector<std::string>& names) {
  size_t kept = 0;
  for (std::string& name : names) {
    const std::string_view trimmed = util::trim_unicode(name);
    if (trimmed.empty()) continue;
    names[kept++] = std::string(trimmed);
  }
  names.resize(kept);
}

}  // namespace

std::set<std::string> normalize_class_list(std::vector<std::string> names) {
  collect_trimmed_nonempty(names);
  // std::string orders by unsigned bytes, so upper-case letters sort before lower-case ones.
  return std::set<std::string>(std::make_move_iterator(names.begin()),
                               std::make_move_iterator(names.end()));
}

RuntimeResult<void> Runtime::set_mode(std::string_view project_key, records::GatewayMode mode,
                                      std::string_view operator_id) {
  const std::string_view op = util::trim_unicode(operator_id);
  if (op.empty())
    return std::unexpected(RuntimeError::store("operator_id is required to change mode"));
  const std::string changed_at = store::format_rfc3339_offset(records::Timestamp::now());
  return in_transaction([&]() -> RuntimeResult<void> {
    const std::string_view mode_text =
        mode == records::GatewayMode::kEnforce ? "enforce" : "observe";
    if (auto r = write_meta(*store_, meta::key(meta::kMode, project_key), mode_text); !r) return r;
    if (auto r = write_meta(*store_, meta::key(meta::kModeOperator, project_key), op); !r) return r;
    return write_meta(*store_, meta::key(meta::kModeChangedAt, project_key), changed_at);
  });
}

RuntimeResult<void> Runtime::set_mode_by_system(std::string_view project_key,
                                                records::GatewayMode mode) {
  return set_mode(project_key, mode, kSystemOperator);
}

RuntimeResult<records::GatewayMode> mode_of_row(std::string_view key,
                                                const std::optional<std::string>& value) {
  if (!value || *value == "observe") return records::GatewayMode::kObserve;
  if (*value == "enforce") return records::GatewayMode::kEnforce;
  // Only a hand edit or damage leaves such a row ("Enforce", "enforce "). Reading it as observe
  // would turn Protect off: the decision is refused and the row named instead.
  return std::unexpected(from_store(store::named_row_error(
      "meta", key, store::Error(util::ErrorCode::kCorrupt, "not a mode (enforce or observe)"))));
}

RuntimeResult<records::GatewayMode> read_mode(const store::Store& store,
                                              std::string_view project_key) {
  const std::string key = meta::key(meta::kMode, project_key);
  auto value = store.get_meta(key);
  if (!value) return std::unexpected(from_store(value.error()));
  return mode_of_row(key, *value);
}

RuntimeResult<records::GatewayMode> Runtime::mode(std::string_view project_key) const {
  return read_mode(*store_, project_key);
}

std::optional<std::string> Runtime::mode_operator(std::string_view project_key) const {
  auto value = store_->get_meta(meta::key(meta::kModeOperator, project_key));
  if (!value) return std::nullopt;
  return std::move(*value);
}

RuntimeResult<void> Runtime::set_protected_classes(std::string_view project_key,
                                                   std::vector<std::string> classes) {
  canonical::Json list = canonical::Json::array();
  for (const std::string& name : normalize_class_list(std::move(classes))) list.push_back(name);
  const std::string text = canonical::to_compact_json(list);
  return write_meta(*store_, meta::key(meta::kProtectedClasses, project_key), text);
}

RuntimeResult<std::set<std::string>> Runtime::protected_classes(
    std::string_view project_key) const {
  return read_protected_classes(*store_, project_key);
}

namespace {

// The class names of a stored list; nothing when the text is not one JSON array of strings.
std::optional<std::set<std::string>> class_list(std::string_view text) {
  canonical::JsonReader reader(text);
  auto list = reader.read_any();
  if (!list || !reader.finish() || !list->is_array()) return std::nullopt;
  std::vector<std::string> names;
  names.reserve(list->size());
  for (const canonical::Json& element : *list) {
    // A list with anything but strings in it is not a class list at all.
    if (!element.is_string()) return std::nullopt;
    names.push_back(element.get<std::string>());
  }
  return normalize_class_list(std::move(names));
}

}  // namespace

RuntimeResult<std::set<std::string>> protected_classes_of_row(
    std::string_view key, const std::optional<std::string>& value) {
  if (!value) return std::set<std::string>{};
  if (auto names = class_list(*value)) return std::move(*names);
  // Only a hand edit or damage leaves such a row. Reading it as no classes would unprotect
  // every class of the project: the decision is refused and the row named instead.
  return std::unexpected(from_store(store::named_row_error(
      "meta", key, store::Error(util::ErrorCode::kCorrupt, "not a JSON list of class names"))));
}

RuntimeResult<std::set<std::string>> read_protected_classes(const store::Store& store,
                                                            std::string_view project_key) {
  const std::string key = meta::key(meta::kProtectedClasses, project_key);
  auto value = store.get_meta(key);
  if (!value) return std::unexpected(from_store(value.error()));
  return protected_classes_of_row(key, *value);
}

}  // namespace quor::runtime

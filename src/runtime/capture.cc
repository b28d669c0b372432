// Runtime: the small records that show whether capture works and who exported what — hook
// write markers, connector heartbeats, signed capture canaries, payload export audits, cached
// explanations — and the clean-up of held watch attempts whose files were written again.

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "canonical/canonical.h"
#include "canonical/json_writer.h"
#include "records/timestamp.h"
#include "runtime/meta_json.h"
#include "runtime/runtime.h"
#include "store/meta_keys.h"
#include "store/offset_time.h"
#include "util/key_text.h"
#include "util/path_name.h"

namespace quor::runtime {

namespace meta = store::meta;
namespace {

constexpr std::string_view kCanarySchema = "zolt.capture_canary.v1";
constexpr std::string_view kExportAuditSchema = "zolt.payload_export_audit.v1";

// A hook-reported write hides a watch batch of the same file name for this long.
constexpr int64_t kHookWriteWindowNanos = 10'000'000'000;

// Nanoseconds from `earlier` to `later`, wide enough for any two Timestamps.
__int128 nanos_between(const records::Timestamp& earlier, const records::Timestamp& later) {
  return (static_cast<__int128>(later.seconds) - earlier.seconds) * 1'000'000'000 +
         (static_cast<int64_t>(later.nanos) - static_cast<int64_t>(earlier.nanos));
}

int64_t unix_millis_now() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

RuntimeResult<void> Runtime::mark_hook_writes(const std::vector<std::string>& paths) {
  const std::string written_at = store::format_rfc3339_offset(records::Timestamp::now());
  return in_transaction([&]() -> RuntimeResult<void> {
    for (const std::string& path : paths) {
      const auto name = util::last_path_name(path);
      // No file name holds U+0000: such a path names no file the folder watch can see.
      if (!name || util::holds_nul(*name)) continue;
      if (auto r = store_.set_meta(meta::key(meta::kHookWrite, *name), written_at); !r) {
        return std::unexpected(from_store(r.error()));
      }
    }
    return {};
  });
}

bool Runtime::recent_hook_write(const std::vector<std::string>& paths) const {
  const records::Timestamp now = records::Timestamp::now();
  for (const std::string& path : paths) {
    const auto name = util::last_path_name(path);
    if (!name) continue;
    auto value = store_.get_meta(meta::key(meta::kHookWrite, *name));
    if (!value || !*value) continue;
    auto marked = records::parse_rfc3339(**value);
    if (!marked) continue;
    // A marker in the future (a clock step back) also counts as recent.
    if (nanos_between(*marked, now) < kHookWriteWindowNanos) return true;
  }
  return false;
}

RuntimeResult<void> Runtime::record_connector_heartbeat(std::string_view connector,
                                                        std::optional<std::string_view> project_id,
                                                        std::string_view agent_id) {
  canonical::Json heartbeat = canonical::Json::object();
  heartbeat["agent_id"] = std::string(agent_id);
  heartbeat["connector"] = std::string(connector);
  heartbeat["project_id"] =
      project_id ? canonical::Json(std::string(*project_id)) : canonical::Json();
  heartbeat["seen_at"] = records::format_rfc3339(records::Timestamp::now());
  if (auto r = store_.set_meta(meta::key(meta::kConnectorHeartbeat, connector),
                               canonical::to_compact_json(heartbeat));
      !r) {
    return std::unexpected(from_store(r.error()));
  }
  return {};
}

std::optional<canonical::Json> Runtime::connector_heartbeat(std::string_view connector) const {
  return read_meta_json_or_none(store_, meta::key(meta::kConnectorHeartbeat, connector));
}

RuntimeResult<canonical::Json> Runtime::record_capture_canary(
    std::string_view canary_id, std::string_view project_id, std::string_view repo,
    std::string_view agent_id, std::optional<std::string_view> session_id) {
  canonical::Json canary = canonical::Json::object();
  canary["agent_id"] = std::string(agent_id);
  canary["canary_id"] = std::string(canary_id);
  canary["observed_at"] = records::format_rfc3339(records::Timestamp::now());
  canary["project_id"] = std::string(project_id);
  canary["repo"] = std::string(repo);
  canary["schema"] = std::string(kCanarySchema);
  canary["session_id"] = session_id ? canonical::Json(std::string(*session_id)) : canonical::Json();

  std::string digest = canonical::digest_value(canary);
  auto signature = sign_digest(digest);
  if (!signature) return std::unexpected(std::move(signature.error()));

  canonical::Json record = canonical::Json::object();
  record["canary"] = std::move(canary);
  record["digest"] = std::move(digest);
  record["schema"] = std::string(kCanarySchema);
  record["signature"] = signature->to_value();
  const std::string text = canonical::to_compact_json(record);

  // The overall and the per-project row hold the same text, written together.
  auto written = in_transaction([&]() -> RuntimeResult<void> {
    if (auto r = store_.set_meta(meta::kCanaryLast, text); !r) {
      return std::unexpected(from_store(r.error()));
    }
    if (auto r = store_.set_meta(meta::key(meta::kCanaryProject, project_id), text); !r) {
      return std::unexpected(from_store(r.error()));
    }
    return {};
  });
  if (!written) return std::unexpected(std::move(written.error()));
  return record;
}

std::optional<canonical::Json> Runtime::capture_canary(
    std::optional<std::string_view> project_id) const {
  return read_meta_json_or_none(store_, project_id ? meta::key(meta::kCanaryProject, *project_id)
                                                   : std::string(meta::kCanaryLast));
}

RuntimeResult<void> Runtime::record_payload_export(std::string_view attempt_id,
                                                   std::string_view operator_id,
                                                   std::string_view reason) {
  canonical::Json audit = canonical::Json::object();
  audit["attempt_id"] = std::string(attempt_id);
  audit["exported_at"] = records::format_rfc3339(records::Timestamp::now());
  audit["operator_id"] = std::string(operator_id);
  audit["reason"] = std::string(reason);
  audit["schema"] = std::string(kExportAuditSchema);
  // Each export keeps its own row: the key ends in the export time in Unix milliseconds.
  std::string key = meta::key(meta::kPayloadExportAudit, attempt_id);
  key += ':';
  key += std::to_string(unix_millis_now());
  if (auto r = store_.set_meta(key, canonical::to_compact_json(audit)); !r) {
    return std::unexpected(from_store(r.error()));
  }
  return {};
}

std::optional<std::string> Runtime::explanation(std::string_view attempt_id) const {
  auto value = store_.get_meta(meta::key(meta::kExplanation, attempt_id));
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
  return read_explanations(store_, attempt_ids);
}

RuntimeResult<void> Runtime::supersede_watch_escrows(const std::vector<std::string>& paths) {
  // Through the watch path index: nothing here reads or decodes the held rows themselves, so
  // the time under the lock does not grow with what is held.
  auto held = store_.held_watch_attempts(paths);
  if (!held) return std::unexpected(from_store(held.error()));
  if (held->empty()) return {};
  // Only escrow rows go: the superseded attempts' envelopes, decisions and receipts stay.
  return in_transaction([&]() -> RuntimeResult<void> {
    for (const std::string& attempt_id : *held) {
      if (auto r = store_.delete_escrow(attempt_id); !r) {
        return std::unexpected(from_store(r.error()));
      }
    }
    return {};
  });
}

}  // namespace quor::runtime

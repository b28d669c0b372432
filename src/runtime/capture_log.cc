#include "runtime/capture_log.h"

#include <chrono>

#include "canonical/canonical.h"
#include "canonical/json_writer.h"
#include "records/timestamp.h"
#include "runtime/meta_rows.h"
#include "store/meta_keys.h"
#include "store/offset_time.h"
#include "util/key_text.h"

namespace quor::runtime {

namespace meta = store::meta;
namespace {

constexpr std::string_view kCanarySchema = "zolt.capture_canary.v1";
constexpr std::string_view kExportAuditSchema = "zolt.payload_export_audit.v1";

// A hook-reported write stands for the folder watch's record of the same path for this long.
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

RuntimeResult<void> CaptureLog::mark_hook_writes(
    const std::vector<std::string>& paths, std::optional<std::string_view> project_id,
    const std::map<std::string, std::string, std::less<>>& content_sha256) {
  const std::string written_at = store::format_rfc3339_offset(records::Timestamp::now());
  return in_transaction(*store_, [&]() -> RuntimeResult<void> {
    for (const std::string& path : paths) {
      // No file name holds U+0000: such a path names no file the folder watch can see.
      if (path.empty() || util::holds_nul(path)) continue;
      const auto digest = content_sha256.find(path);
      std::string value = written_at;
      // The bare time when the mark names nothing more.
      // Written as text, members in key order: this runs for every hook write let through,
      // under the store's transaction.
      if (project_id || digest != content_sha256.end()) {
        value = "{\"at\":";
        canonical::append_json_string(value, written_at);
        value += ",\"project_id\":";
        if (project_id) {
          canonical::append_json_string(value, *project_id);
        } else {
          value += "null";
        }
        value += ",\"sha256\":";
        if (digest != content_sha256.end()) {
          canonical::append_json_string(value, digest->second);
        } else {
          value += "null";
        }
        value += '}';
      }
      if (auto r = write_meta(*store_, meta::key(meta::kHookWrite, path), value); !r) {
        return r;
      }
    }
    return {};
  });
}

std::vector<HookWriteMark> CaptureLog::recent_hook_marks(
    const std::vector<std::string>& paths) const {
  const records::Timestamp now = records::Timestamp::now();
  std::vector<HookWriteMark> recent;
  for (const std::string& path : paths) {
    if (path.empty() || util::holds_nul(path)) continue;
    auto value = store_->get_meta(meta::key(meta::kHookWrite, path));
    if (!value || !*value) continue;
    HookWriteMark mark{path, std::nullopt, std::nullopt};
    std::string at = **value;
    if (at.starts_with('{')) {
      const std::optional<canonical::Json> json = meta_json(at);
      if (!json || !json->is_object()) continue;
      const auto text = [&](const char* key) -> std::optional<std::string> {
        const auto member = json->find(key);
        if (member == json->end() || !member->is_string()) return std::nullopt;
        return member->get<std::string>();
      };
      const auto time = text("at");
      if (!time) continue;
      at = *time;
      mark.project_id = text("project_id");
      mark.content_sha256 = text("sha256");
    }
    auto marked = records::parse_rfc3339(at);
    if (!marked) continue;
    // A marker in the future (a clock step back) also counts as recent.
    if (nanos_between(*marked, now) < kHookWriteWindowNanos) recent.push_back(std::move(mark));
  }
  return recent;
}

std::vector<std::string> CaptureLog::recent_hook_writes(
    const std::vector<std::string>& paths) const {
  std::vector<std::string> recent;
  for (HookWriteMark& mark : recent_hook_marks(paths)) recent.push_back(std::move(mark.path));
  return recent;
}

RuntimeResult<void> CaptureLog::record_connector_heartbeat(
    std::string_view connector, std::optional<std::string_view> project_id,
    std::string_view agent_id) {
  canonical::Json heartbeat = canonical::Json::object();
  heartbeat["agent_id"] = std::string(agent_id);
  heartbeat["connector"] = std::string(connector);
  heartbeat["project_id"] =
      project_id ? canonical::Json(std::string(*project_id)) : canonical::Json();
  heartbeat["seen_at"] = records::format_rfc3339(records::Timestamp::now());
  std::string key = meta::key(meta::kConnectorHeartbeat, connector);
  std::string value = canonical::to_compact_json(heartbeat);
  if (held_heartbeats_) {
    held_heartbeats_->insert_or_assign(std::move(key), std::move(value));
    return {};
  }
  return write_meta(*store_, key, value);
}

std::optional<canonical::Json> CaptureLog::connector_heartbeat(std::string_view connector) const {
  const std::string key = meta::key(meta::kConnectorHeartbeat, connector);
  if (held_heartbeats_) {
    if (auto held = held_heartbeats_->find(key); held != held_heartbeats_->end()) {
      return meta_json(held->second);
    }
  }
  return read_meta_json_or_none(*store_, key);
}

void CaptureLog::hold_heartbeats() { held_heartbeats_.emplace(); }

void CaptureLog::write_held_heartbeats() {
  if (!held_heartbeats_) return;
  // Each in a scope of its own, as when each call wrote its own: one refused leaves the others.
  for (const auto& [key, value] : *held_heartbeats_) {
    store_->best_effort([&] { return write_meta(*store_, key, value); });
  }
}

void CaptureLog::release_heartbeats() { held_heartbeats_.reset(); }

RuntimeResult<canonical::Json> CaptureLog::record_canary(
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
  const records::ReceiptSignature signature = key_.sign(digest);

  canonical::Json record = canonical::Json::object();
  record["canary"] = std::move(canary);
  record["digest"] = std::move(digest);
  record["schema"] = std::string(kCanarySchema);
  record["signature"] = signature.to_value();
  const std::string text = canonical::to_compact_json(record);

  // The overall and the per-project row hold the same text, written together.
  auto written = in_transaction(*store_, [&]() -> RuntimeResult<void> {
    if (auto r = write_meta(*store_, meta::kCanaryLast, text); !r) return r;
    return write_meta(*store_, meta::key(meta::kCanaryProject, project_id), text);
  });
  if (!written) return std::unexpected(std::move(written.error()));
  return record;
}

std::optional<canonical::Json> CaptureLog::canary(
    std::optional<std::string_view> project_id) const {
  return read_meta_json_or_none(*store_, project_id ? meta::key(meta::kCanaryProject, *project_id)
                                                    : std::string(meta::kCanaryLast));
}

RuntimeResult<void> CaptureLog::record_payload_export(std::string_view attempt_id,
                                                      std::string_view operator_id,
                                                      std::string_view reason) {
  canonical::Json audit = canonical::Json::object();
  audit["attempt_id"] = std::string(attempt_id);
  audit["exported_at"] = records::format_rfc3339(records::Timestamp::now());
  audit["operator_id"] = std::string(operator_id);
  audit["reason"] = std::string(reason);
  audit["schema"] = std::string(kExportAuditSchema);
  const std::string text = canonical::to_compact_json(audit);
  // Each export keeps its own row: the key ends in the export time in Unix milliseconds, or the
  // next millisecond no row of this attempt holds yet (exports of one attempt in the same
  // millisecond). Looked for and written in one transaction, under the runtime lock.
  const std::string prefix = meta::key(meta::kPayloadExportAudit, attempt_id) + ':';
  return in_transaction(*store_, [&]() -> RuntimeResult<void> {
    for (int64_t millis = unix_millis_now();; ++millis) {
      const std::string key = prefix + std::to_string(millis);
      auto taken = store_->get_meta(key);
      if (!taken) return std::unexpected(from_store(taken.error()));
      if (!*taken) return write_meta(*store_, key, text);
    }
  });
}

}  // namespace quor::runtime

#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "canonical/json.h"
#include "runtime/result.h"
#include "runtime/signing.h"
#include "store/store.h"

namespace quor::runtime {

// The small records over the store that show whether capture works and who exported what:
// hook write markers (by path in the watched folder), connector heartbeats, signed capture canaries
// and payload export audits, each in meta rows. A write replaces the row of its key; only export
// audits keep one row per export.
//
// It points at the Runtime's store and, like the Runtime, has no lock of its own: it is reached
// through the locked Runtime (Runtime::capture). The display readers never fail: a missing row,
// a store failure and a stored text that is not one JSON value all read as absent.
// A hook's mark of a path it wrote: the room its call was decided in, and the SHA-256 (lowercase
// hex) of the content the call leaves in the file, when known.
struct HookWriteMark {
  std::string path;
  std::optional<std::string> project_id;
  std::optional<std::string> content_sha256;
  bool operator==(const HookWriteMark&) const = default;
};

class CaptureLog {
 public:
  CaptureLog(store::Store* store, ReceiptKey key) : store_(store), key_(std::move(key)) {}

  // Marks `paths` (paths in the watched folder, as the folder watch names changed files) as just
  // written by an agent's hook, all or none. An empty path, or one holding U+0000, is skipped.
  // With `project_id` or `content_sha256` (by path), each mark also names the call's room and
  // the content it leaves in that file.
  RuntimeResult<void> mark_hook_writes(
      const std::vector<std::string>& paths, std::optional<std::string_view> project_id = {},
      const std::map<std::string, std::string, std::less<>>& content_sha256 = {});
  // Those of `paths` that a hook marked in the last 10 seconds (a marker in the future counts as
  // recent), in their order. Only the same path counts: a file of the same name elsewhere is
  // another file.
  std::vector<std::string> recent_hook_writes(const std::vector<std::string>& paths) const;
  // The same, with what each mark names (a mark of neither room nor content names none).
  std::vector<HookWriteMark> recent_hook_marks(const std::vector<std::string>& paths) const;

  RuntimeResult<void> record_connector_heartbeat(std::string_view connector,
                                                 std::optional<std::string_view> project_id,
                                                 std::string_view agent_id);
  std::optional<canonical::Json> connector_heartbeat(std::string_view connector) const;
  // For a transaction of many calls (the group commit): from hold_heartbeats() until
  // release_heartbeats(), a heartbeat is kept here instead of written, and
  // write_held_heartbeats() writes each connector's last one (inside that transaction, before it
  // commits, in a scope of its own whose failure is ignored; again if it must commit again). A
  // heartbeat stands for its call whatever became of the call's attempt, and a later one
  // replaces it, so the group writes one row a connector instead of one a call.
  // connector_heartbeat() reads the kept ones first.
  void hold_heartbeats();
  void write_held_heartbeats();
  void release_heartbeats();

  // Signs a canary with the receipt key and stores it as the last canary overall and of the
  // project, together; gives the stored record.
  RuntimeResult<canonical::Json> record_canary(std::string_view canary_id,
                                               std::string_view project_id, std::string_view repo,
                                               std::string_view agent_id,
                                               std::optional<std::string_view> session_id);
  // The project's last canary, or the last of all without a project.
  std::optional<canonical::Json> canary(std::optional<std::string_view> project_id) const;

  RuntimeResult<void> record_payload_export(std::string_view attempt_id,
                                            std::string_view operator_id, std::string_view reason);

 private:
  store::Store* store_;  // not owned
  ReceiptKey key_;
  // While held: meta key -> the connector's last heartbeat, not yet written.
  std::optional<std::map<std::string, std::string, std::less<>>> held_heartbeats_;
};

}  // namespace quor::runtime

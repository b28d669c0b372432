#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// What the folder watch is configured with, fixed at start-up.
namespace quor::watch {

inline constexpr std::chrono::milliseconds kDefaultQuietPeriod{700};
inline constexpr std::string_view kDefaultAgentId = "local-editor";

// Where the watch prints its status lines: standard output, or standard error for failures.
enum class Stream { kOut, kErr };
using PrintLine = std::function<void(Stream, const std::string& line)>;
// Prints the line and a line break on the process's stream and flushes it.
void print_to_process(Stream stream, const std::string& line);

struct WatchSettings {
  // The watched folder exactly as configured (relative texts are relative to the current
  // directory); the text shown in the watch's lines and payloads.
  std::string root;
  // QUOR_AGENT_ID and QUOR_AGENT_SESSION_ID exactly as set (absent: unset or not UTF-8).
  std::optional<std::string> agent_id;
  std::optional<std::string> session_id;
  // The GitHub web host, for repository slugs of its HTTPS remotes.
  std::string github_web_host = "github.com";
  // The gateway's own SQLite file, when it has one: it and its companions (-wal, -shm,
  // -journal) change at every decision and are never part of a batch, wherever they lie.
  std::optional<std::string> database_path;
  // GIT_ALTERNATE_OBJECT_DIRECTORIES was set (not empty) for the gateway, and so for its git
  // runs: new files are then shown by git, whose object ids it alone can abbreviate.
  bool git_alternates_in_environment = false;
  // A batch is taken once this long passes without any message from the watcher.
  std::chrono::milliseconds quiet_period = kDefaultQuietPeriod;
  PrintLine print = print_to_process;
  // Tests only: runs on the watcher's reader thread before each read of the kernel's event
  // queue (InotifyWatcher::create), so that a test can hold the reader until the queue overflows.
  std::function<void()> before_read;
};

// The agent id of watch attempts: QUOR_AGENT_ID trimmed and ASCII-lower-cased, unless blank;
// else "local-editor".
std::string attempt_agent_id(const std::optional<std::string>& setting);
// The session id of watch attempts: QUOR_AGENT_SESSION_ID trimmed, unless blank; else none.
std::optional<std::string> attempt_session_id(const std::optional<std::string>& setting);
// The agent id of capture canaries: QUOR_AGENT_ID unchanged unless blank; else "local-editor".
std::string canary_agent_id(const std::optional<std::string>& setting);
// The session id of capture canaries: QUOR_AGENT_SESSION_ID unchanged, an empty value included.
std::optional<std::string> canary_session_id(const std::optional<std::string>& setting);

}  // namespace quor::watch

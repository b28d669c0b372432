#pragma once

#include <atomic>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "github/config.h"
#include "runtime/shared_runtime.h"
#include "service/attempt_claims.h"
#include "service/unrecorded_writes.h"
#include "service/view_settings.h"
#include "util/utf8.h"
#include "workspace/declared_path.h"
#include "workspace/hard_links.h"

namespace quor::service {

inline constexpr std::string_view kDefaultSupportEmail = "support@zoltware.dev";
inline constexpr std::string_view kDefaultPublicGateway = "http://127.0.0.1:8788";

// What the state view shows of the environment, each as set; the view picks its own defaults.
struct StateViewConfig {
  std::optional<std::string> org;      // QUOR_ORG when UTF-8 and not blank after trimming
  std::optional<std::string> custody;  // QUOR_CUSTODY when UTF-8 (an empty text counts)
};

// The settings the use cases read, fixed at start-up.
struct ServiceConfig {
  github::GithubConfig github;
  bool allow_payload_export = false;  // operators may export captured payloads
  std::string support_email = std::string(kDefaultSupportEmail);  // named by the Protect gate
  // The gateway's address as agents and GitHub reach it; the configuration leaves no trailing
  // "/" on it, since paths are appended to it.
  std::string public_gateway = std::string(kDefaultPublicGateway);
  StateViewConfig state_view;
  ViewSettings views;  // what the deployment and connector views show
  // The gateway's home folder (HOME when absolute), against which a hook's path beginning with
  // "~/" is read as well; empty: such a path is read only as written.
  std::string home_folder;
};

// What every use case works on: the one runtime, the configuration and the attempts being
// reviewed. Owned by the process for the life of the gateway; transports (HTTP handlers, the
// folder watch) hold a reference.
struct Services {
  // `folder`: the watched folder as configured (empty: the current directory).
  Services(runtime::SharedRuntime shared, ServiceConfig settings, std::string folder = {})
      : runtime(std::move(shared)),
        config(std::move(settings)),
        watch_root(util::sanitize_utf8(folder)),
        hook_files(folder),
        tracked_names(folder) {}
  Services(const Services&) = delete;
  Services& operator=(const Services&) = delete;

  runtime::SharedRuntime runtime;
  const ServiceConfig config;
  AttemptClaims claims;
  UnrecordedWrites unrecorded_writes;           // GitHub writes whose execution record waits
  const std::string watch_root;                 // the watched folder's display form
  const workspace::DeclaredPaths hook_files;    // the same folder, where hooks' files lie
  const workspace::TrackedNames tracked_names;  // its tracked names, for files with several
  std::atomic<bool> watch_live{false};
  std::atomic<unsigned> running_exports{0};  // evidence exports being written
};

}  // namespace quor::service

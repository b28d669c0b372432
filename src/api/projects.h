#pragma once

#include <string_view>

#include "api/request_records.h"
#include "http/http.h"
#include "service/services.h"

// The project routes over HTTP. Projects are answered as untyped objects: their keys come out
// in bytewise order ("agents" first, "system" last). Every failure answers 400 {"error": text}.
namespace quor::api {

// POST /api/projects: 200 with the project created or found.
http::Response create_project(service::Services& services, CreateProject request);

// POST /api/projects/:id/agents: 200 with the stored project.
http::Response attach_project_agent(service::Services& services, std::string_view project_id,
                                    const AttachProjectAgent& request);

// POST /api/projects/:id/observe: 200 {class_counts, classified, classify_error, files,
// observing, project, skill_id, truncated}; a failed read of the files is answered 200 with
// its classify_error.
http::Response observe_project(service::Services& services, std::string_view project_id);

// POST /api/projects/:id/sync: 200 {imported, project, skipped}.
http::Response sync_project(service::Services& services, std::string_view project_id);

}  // namespace quor::api

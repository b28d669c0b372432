#include "service/hook_files.h"

#include <algorithm>
#include <functional>
#include <iterator>
#include <map>
#include <optional>

#include "govern/tool_input.h"
#include "util/utf8.h"
#include "workspace/paths.h"

namespace quor::service {
namespace {

using NormalForm = std::function<std::optional<std::string>(const std::string&)>;

// Writes each path of `tool_input` whose normal form is another text as that form; gives each
// declared path's normal form (none: kept as written).
std::map<std::string, std::optional<std::string>> respell_paths(canonical::Json& tool_input,
                                                                const NormalForm& normal_form) {
  std::map<std::string, std::optional<std::string>> forms;
  for (std::string& path : govern::tool_call_paths(tool_input)) {
    std::optional<std::string> form = normal_form(path);
    forms.emplace(std::move(path), std::move(form));
  }
  const bool changes = std::any_of(forms.begin(), forms.end(), [](const auto& entry) {
    return entry.second && *entry.second != entry.first;
  });
  if (changes) {
    govern::respell_tool_call_paths(tool_input,
                                    [&](const std::string& text) -> std::optional<std::string> {
                                      const auto it = forms.find(text);
                                      if (it == forms.end() || it->second == text) {
                                        return std::nullopt;
                                      }
                                      return it->second;
                                    });
  }
  return forms;
}

}  // namespace

HookFiles locate_hook_files(const workspace::DeclaredPaths& folder,
                            const workspace::TrackedNames& tracked, canonical::Json& tool_input,
                            std::string_view working_folder, std::string_view home_folder) {
  HookFiles files;
  // A relative path is read against the call's own working folder too, when it gives one that
  // is not the watched folder.
  const bool own_working_folder =
      working_folder.starts_with('/') && workspace::lexical_normal_path(working_folder) !=
                                             workspace::lexical_normal_path(folder.folder());
  // The form of one declared path; its other names go to `names`, and the repository paths of
  // its files with more names to `linked` (bytes, for git).
  const auto locate = [&](const std::string& path, std::vector<std::string>& names,
                          std::vector<std::string>& linked) -> std::optional<std::string> {
    // A regular file with more than one name: its other names count too. git is asked for those
    // of a file inside the folder (once, for all); a name outside the folder of a file inside it
    // is found in the index of tracked names.
    const auto note_names = [&](const workspace::DeclaredPath& found) {
      if (!found.file || found.file->kind != workspace::FileKind::kRegular ||
          found.file->names < 2) {
        return;
      }
      if (found.repository_path) {
        linked.push_back(*found.repository_path);
        return;
      }
      for (std::string& name : tracked.names_of(found.file->device, found.file->inode)) {
        names.push_back(util::sanitize_utf8(name));
      }
    };
    // Where a path leads when that is outside the folder: known by that whole text.
    const auto note_outside = [&](const workspace::DeclaredPath& found) {
      if (found.outside_path) names.push_back(util::sanitize_utf8(*found.outside_path));
    };
    // Another reading of the path (against the home or working folder): the file it names
    // there, by its repository path inside the folder, else by where it leads, else by its text.
    const auto note_reading = [&](const std::string& reading) {
      const workspace::DeclaredPath found = folder.resolve(reading, working_folder);
      note_names(found);
      if (found.repository_path) {
        names.push_back(util::sanitize_utf8(*found.repository_path));
      } else if (found.outside_path) {
        names.push_back(util::sanitize_utf8(*found.outside_path));
      } else if (found.lexical_path) {
        names.push_back(util::sanitize_utf8(*found.lexical_path));
      }
    };
    if (path.starts_with("~/") && home_folder.starts_with('/')) {
      note_reading(workspace::join_path(home_folder, std::string_view(path).substr(2)));
    }
    if (own_working_folder && !path.starts_with('/')) {
      note_reading(workspace::join_path(working_folder, path));
    }
    const workspace::DeclaredPath found = folder.resolve(path, working_folder);
    note_names(found);
    note_outside(found);
    // Records hold text: a link's target may hold bytes that are not UTF-8.
    std::optional<std::string> form;
    if (found.repository_path) {
      form = util::sanitize_utf8(*found.repository_path);
      files.repository_paths.push_back(*form);
      // A repository path is its own text, links on the way followed: the common case.
      if (found.lexical_path == found.repository_path) return form;
    } else if (found.not_followed) {
      files.not_followed.push_back(path);
    }
    if (!found.lexical_path) return form;
    std::string lexical = util::sanitize_utf8(*found.lexical_path);
    if (!form) {
      form = std::move(lexical);  // outside the folder or not followed: known by its text
    } else if (lexical == *form) {
      return form;
    } else {
      names.push_back(std::move(lexical));
    }
    // A tool that tidies the path as text before it opens it opens the file of that text; a
    // path that is its own text opens as written.
    if (*found.lexical_path == path) return form;
    const workspace::DeclaredPath tidied = folder.resolve(*found.lexical_path, working_folder);
    note_names(tidied);
    note_outside(tidied);
    if (tidied.repository_path) {
      std::string name = util::sanitize_utf8(*tidied.repository_path);
      if (name != *form) names.push_back(std::move(name));
    }
    return form;
  };
  respell_paths(tool_input, [&](const std::string& path) {
    std::vector<std::string> names;
    std::vector<std::string> linked;
    std::optional<std::string> form = locate(path, names, linked);
    if (!linked.empty()) {
      for (std::string& name : tracked.other_names(linked)) {
        names.push_back(util::sanitize_utf8(name));
      }
    }
    // The path's own form is no other name of it.
    const std::string& key = form ? *form : path;
    std::erase(names, key);
    if (!names.empty()) {
      // By the path as the input holds it once respelled.
      std::vector<std::string>& kept = files.other_names[key];
      kept.insert(kept.end(), std::make_move_iterator(names.begin()),
                  std::make_move_iterator(names.end()));
    }
    return form;
  });
  std::sort(files.repository_paths.begin(), files.repository_paths.end());
  files.repository_paths.erase(
      std::unique(files.repository_paths.begin(), files.repository_paths.end()),
      files.repository_paths.end());
  for (auto& [path, names] : files.other_names) {
    std::sort(names.begin(), names.end());
    names.erase(std::unique(names.begin(), names.end()), names.end());
  }
  return files;
}

void normalize_declared_paths(canonical::Json& tool_input) {
  respell_paths(tool_input,
                [](const std::string& path) { return workspace::lexical_normal_path(path); });
}

}  // namespace quor::service

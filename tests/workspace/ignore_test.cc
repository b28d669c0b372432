#include "workspace/ignore.h"

#include <gtest/gtest.h>

#include <string>

namespace quor::workspace {
namespace {

TEST(IgnoredWorkspacePath, Table) {
  const struct {
    std::string path;
    bool ignored;
  } kCases[] = {
      {"src/app.ts", false},
      {"node_modules/x/index.js", true},
      {"a/.git/HEAD", true},
      {"legacy/old.py", true},
      {".venv-tools/bin/python", true},
      {".venv", true},
      {"tools/.venv311/lib/site.py", true},
      {".ven/x.py", false},
      {"dist/bundle.js", true},
      {".quor-zolt/repos/acme__app/README.md", true},
      {".quor-gateway/zolt.sqlite-wal", true},
      {"__pycache__/m.pyc", true},
      // Names compare case-sensitively and as whole components.
      {"Legacy/old.py", false},
      {"Target/x", false},
      {"vendored/lib.go", false},
      {"src/distance.rs", false},
      // Endings of the whole text.
      {"debug.log", true},
      {"notes.LOG", false},
      {".log", true},
      {"Cargo.lock", true},
      {"app.db", true},
      {"data.sqlite", true},
      {"data.sqlite-wal", false},
      {"sub/.DS_Store", true},
      // Extensions, exactly.
      {"logo.png", true},
      {"logo.PNG", false},
      {"font.woff2", true},
      {"docs/manual.pdf", true},
      {".png", false},
      {"..png", true},
      {"photo.jpeg.txt", false},
      // Temporary saves.
      {"main.go.tmp.81234.a1b2", true},
      {"main.go.tmp.81234", false},
      {"src/lib.rs.tmp.7.FF", true},
      // A component that is not UTF-8 matches no name; the rest is still tested.
      {"\xff/vendor/x.c", true},
      {"vendor\xff/x.c", false},
      {"\xff.png", true},
      {"dir\xff/notes.log", true},
      // Relative to the watched folder: what lies above it plays no part.
      {"app/main.rs", false},
      {"", false},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(is_ignored_workspace_path(c.path), c.ignored) << c.path;
  }
}

TEST(IgnoredWorkspacePath, AbsolutePathsCarryTheFoldersAboveThem) {
  // Why callers pass paths relative to the watched folder.
  EXPECT_TRUE(is_ignored_workspace_path("/home/dev/vendor/myproject/src/app.ts"));
  EXPECT_FALSE(is_ignored_workspace_path("src/app.ts"));
}

TEST(TmpSaveName, Table) {
  const struct {
    const char* name;
    bool tmp;
  } kCases[] = {
      {"main.go.tmp.4021.1f3a", true},
      {"x.tmp.0.0", true},
      {"a.tmp.12.ABCdef09", true},
      {"main.go.tmp.12", false},            // no second part
      {"main.go.tmp.12.xyz", false},        // not hexadecimal
      {"main.go.tmp.1.2.3", false},         // a third part
      {"main.go.tmp..ab", false},           // no digits
      {"main.go.tmp.12.", false},           // empty second part
      {"main.go.tmp.1a.ff", false},         // letters in the first part
      {"main.go.tmp.1.ff.tmp.2.3", false},  // only the first ".tmp." counts
      {"tmp.1.ff", false},
      {".tmp.1.f", true},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(is_tmp_save_name(c.name), c.tmp) << c.name;
  }
}

}  // namespace
}  // namespace quor::workspace

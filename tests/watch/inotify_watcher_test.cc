#include "watch/inotify_watcher.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <variant>

#include "support/git_repo.h"

namespace quor::watch {
namespace {

using test_support::TempFolder;

// The first event path whose final name is `name`, as the watcher reported it; empty when none
// came before the deadline.
std::string first_event_path_named(EventChannel& channel, const std::string& name) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(15);
  WatchMessage message;
  while (std::chrono::steady_clock::now() < until) {
    if (channel.receive(message, std::chrono::milliseconds(100)) !=
        EventChannel::Status::kMessage) {
      continue;
    }
    const auto* event = std::get_if<WatchEvent>(&message);
    if (event == nullptr) continue;
    for (const std::string& path : event->paths) {
      if (std::filesystem::path(path).filename() == name) return path;
    }
  }
  return {};
}

// A watched folder reached again by a second name (here a link) keeps its first name; moved
// away, it takes the name it is registered under next, even when a link to it now holds the
// old name.
TEST(InotifyWatcher, AFolderHasOneNameUntilItMoves) {
  TempFolder ws;
  ws.make_dir("real");
  ws.link("alias", "real");
  auto stop = StopSignal::create();
  ASSERT_TRUE(stop.has_value());
  auto channel = std::make_shared<EventChannel>();
  auto watcher = InotifyWatcher::create(channel, *stop);
  ASSERT_TRUE(watcher.has_value()) << watcher.error();

  const struct {
    std::string name;
    bool is_new;
  } kRegistrations[] = {{ws.at("real"), true}, {ws.at("alias"), false}, {ws.at("real"), false}};
  for (const auto& r : kRegistrations) {
    const auto added = (*watcher)->watch_directory(r.name);
    ASSERT_TRUE(added.has_value()) << added.error().text;
    EXPECT_EQ(*added, r.is_new) << r.name;
  }
  ws.write("alias/a.txt", "x");
  EXPECT_EQ(first_event_path_named(*channel, "a.txt"), ws.at("real/a.txt"));

  std::filesystem::rename(ws.at("real"), ws.at("moved"));
  ws.link("real", "moved");
  const auto moved = (*watcher)->watch_directory(ws.at("moved"));
  ASSERT_TRUE(moved.has_value()) << moved.error().text;
  EXPECT_TRUE(*moved);
  ws.write("real/b.txt", "x");
  EXPECT_EQ(first_event_path_named(*channel, "b.txt"), ws.at("moved/b.txt"));
}

}  // namespace
}  // namespace quor::watch

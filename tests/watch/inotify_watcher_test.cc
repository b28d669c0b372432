#include "watch/inotify_watcher.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <variant>
#include <vector>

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

// A file watched as a file tells of a write through a name in no watched folder, under the
// name it was given; once left out of the list, it tells nothing more.
TEST(InotifyWatcher, AFileWatchedAsAFileTellsOfWritesThroughAnyName) {
  TempFolder ws;
  TempFolder outside;
  ws.write("governed.yml", "a\n");
  ws.write("plain.txt", "p\n");
  std::filesystem::create_hard_link(ws.at("governed.yml"), outside.at("alias"));
  auto stop = StopSignal::create();
  ASSERT_TRUE(stop.has_value());
  auto channel = std::make_shared<EventChannel>();
  auto watcher = InotifyWatcher::create(channel, *stop);
  ASSERT_TRUE(watcher.has_value()) << watcher.error();
  ASSERT_TRUE((*watcher)->watch_directory(ws.path()).has_value());

  (*watcher)->watch_files({ws.at("governed.yml"), ws.at("gone.txt")});
  outside.write("alias", "b\n");
  EXPECT_EQ(first_event_path_named(*channel, "governed.yml"), ws.at("governed.yml"));

  // Dropped from the list: a write through the outside name is not seen; one inside still is.
  (*watcher)->watch_files({});
  // What the first write told after its first event is read past.
  ws.write("marker.txt", "m\n");
  EXPECT_EQ(first_event_path_named(*channel, "marker.txt"), ws.at("marker.txt"));
  outside.write("alias", "c\n");
  ws.write("plain.txt", "q\n");
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  WatchMessage message;
  bool plain_seen = false;
  while (!plain_seen && std::chrono::steady_clock::now() < until) {
    if (channel->receive(message, std::chrono::milliseconds(100)) !=
        EventChannel::Status::kMessage) {
      continue;
    }
    const auto* event = std::get_if<WatchEvent>(&message);
    if (event == nullptr) continue;
    for (const std::string& path : event->paths) {
      EXPECT_NE(path, ws.at("governed.yml"));
      plain_seen = plain_seen || path == ws.at("plain.txt");
    }
  }
  EXPECT_TRUE(plain_seen);
}

}  // namespace
}  // namespace quor::watch

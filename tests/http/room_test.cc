// The room without sockets: connections in each state, at times the test gives, and which of
// them is closed or cut when a place or a budget is wanted; the cap and the budgets are never
// exceeded; the minimum rates of bodies and readers.
#include "http/room.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace quor::http {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// A time well after the clock's start, so that every time a case names is after it too.
const RoomTime kNow = RoomTime{} + std::chrono::hours(1);

// Rates easy to count with: 1,000 bytes a second for bodies and readers alike.
RoomOptions options(size_t places) {
  RoomOptions room;
  room.places = places;
  room.head_budget = 64 * 1024;
  room.body_budget = 16'000;
  room.open_body_budget = 16'000;
  room.answer_budget = 100'000;
  room.min_body_bytes = 1'000;
  room.min_body_window = seconds(1);
  room.min_send_bytes = 1'000;
  room.min_send_window = seconds(1);
  return room;
}

// The two ends of a connection, closed when it goes; -1 where there is none.
struct Ends {
  int ours = -1;
  int theirs = -1;
  Ends() = default;
  Ends(int a, int b) : ours(a), theirs(b) {}
  Ends(Ends&& other) noexcept
      : ours(std::exchange(other.ours, -1)), theirs(std::exchange(other.theirs, -1)) {}
  Ends& operator=(Ends&& other) noexcept {
    std::swap(ours, other.ours);
    std::swap(theirs, other.theirs);
    return *this;
  }
  ~Ends() {
    if (ours >= 0) ::close(ours);
    if (theirs >= 0) ::close(theirs);
  }
};

// A connected pair of local sockets: the kernel says nothing of when it was made.
Ends local_pair() {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) return {};
  return {fds[0], fds[1]};
}

// A loopback TCP connection made at least `age` ago, taken from the listening socket's queue
// only now.
Ends tcp_made_ago(std::chrono::milliseconds age) {
  const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  Ends ends(-1, ::socket(AF_INET, SOCK_STREAM, 0));
  if (listener < 0 || ends.theirs < 0 ||
      ::bind(listener, reinterpret_cast<sockaddr*>(&address), size) != 0 ||
      ::listen(listener, 1) != 0 ||
      ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &size) != 0 ||
      ::connect(ends.theirs, reinterpret_cast<sockaddr*>(&address), size) != 0) {
    if (listener >= 0) ::close(listener);
    return {};
  }
  std::this_thread::sleep_for(age);
  ends.ours = ::accept(listener, nullptr, nullptr);
  ::close(listener);
  return ends;
}

// Named connections in a room. Each owner is its name, so that notices read as names.
class Table {
 public:
  explicit Table(RoomOptions room_options) : limits_(room_options), room_(room_options) {}

  Room& room() { return room_; }

  // Admits a connection at `at`, the room to ask `ends.ours`; false when there was no place.
  // Whom it closed is in closed().
  bool admit(const std::string& name, RoomTime at, Ends ends = {}) {
    Member& member = members_[name];
    member.owner = std::make_shared<std::string>(name);
    member.seat = std::make_unique<RoomSeat>();
    member.ends = std::move(ends);
    RoomNotices notices;
    const bool placed = room_.admit(*member.seat, member.owner, member.ends.ours, at, notices);
    take(notices);
    return placed;
  }
  RoomSeat& seat(const std::string& name) { return *members_.at(name).seat; }
  // The client sends a byte, which the server does not read.
  bool send_unread(const std::string& name) {
    return ::send(members_.at(name).ends.theirs, "G", 1, MSG_NOSIGNAL) == 1;
  }

  // The states, each from its admission.
  void working(const std::string& name) {
    ASSERT_TRUE(admit(name, kNow));
    room_.stand(seat(name), Standing::kWorking, kNow);
  }
  void silent(const std::string& name, RoomTime since, Ends ends = {}) {
    ASSERT_TRUE(admit(name, since, std::move(ends)));
    room_.stand(seat(name), Standing::kSilent, since);
  }
  void lingering(const std::string& name, RoomTime since) {
    ASSERT_TRUE(admit(name, since));
    room_.stand(seat(name), Standing::kLinger, since);
  }
  // A head whose first byte came at `first`, holding `bytes`, whose last bytes came at `last`.
  void head(const std::string& name, RoomTime first, size_t bytes, RoomTime last) {
    silent(name, first);
    ASSERT_TRUE(set_head(name, bytes, first));
    room_.progress(seat(name), 0, first);
    room_.progress(seat(name), 0, last);
  }
  // A body begun at `began`, of `total` bytes, `received` of them come by `last` and held.
  void body(const std::string& name, RoomTime began, uint64_t total, size_t received, bool guarded,
            RoomTime last) {
    ASSERT_TRUE(admit(name, began));
    room_.stand(seat(name), Standing::kSilent, began);
    room_.begin_body(seat(name), total, guarded, 0, began);
    Room::Step step = Room::Step::kGo;
    ASSERT_EQ(grow_body(name, received, last, step), std::optional<size_t>(received));
    room_.progress(seat(name), received, last);
  }
  // A whole answer of `bytes` whose write began at `since`; the reader took `handed` at once.
  void answer(const std::string& name, RoomTime since, size_t bytes, size_t handed) {
    working(name);
    ASSERT_TRUE(hold_answer(name, bytes, /*whole=*/true, since));
    room_.answer_sent(seat(name), handed, bytes, since);
  }

  bool set_head(const std::string& name, size_t bytes, RoomTime at) {
    RoomNotices notices;
    const bool fits = room_.set_head(seat(name), bytes, at, notices);
    take(notices);
    return fits;
  }
  std::optional<size_t> grow_body(const std::string& name, size_t bytes, RoomTime at,
                                  Room::Step& step) {
    RoomNotices notices;
    const std::optional<size_t> share =
        room_.grow_body(seat(name), bytes, bytes, 0, at, step, notices);
    take(notices);
    return share;
  }
  bool hold_answer(const std::string& name, size_t bytes, bool whole, RoomTime at) {
    RoomNotices notices;
    const bool held = room_.hold_answer(seat(name), bytes, whole, at, notices);
    take(notices);
    return held;
  }

  // Whom the room closed, cut a body of, or cut an answer of, in order, since the last call.
  std::vector<std::string> closed() { return std::exchange(closed_, {}); }
  std::vector<std::string> bodies_cut() { return std::exchange(bodies_cut_, {}); }
  std::vector<std::string> answers_cut() { return std::exchange(answers_cut_, {}); }

  // The cap and every budget hold (whole answers are never larger than the answer budget here).
  void expect_within_limits() const {
    const RoomStats now = room_.stats();
    EXPECT_LE(now.connections, limits_.places);
    EXPECT_LE(now.head_bytes, limits_.head_budget);
    EXPECT_LE(now.body_bytes, limits_.body_budget);
    EXPECT_LE(now.open_body_bytes, limits_.open_body_budget);
    EXPECT_LE(now.answer_bytes, limits_.answer_budget);
    EXPECT_LE(now.peak_answer_bytes, limits_.answer_budget);
  }

 private:
  struct Member {
    std::shared_ptr<std::string> owner;
    std::unique_ptr<RoomSeat> seat;
    Ends ends;
  };
  static void names(const std::vector<std::shared_ptr<void>>& owners,
                    std::vector<std::string>& into) {
    for (const std::shared_ptr<void>& owner : owners) {
      into.push_back(*std::static_pointer_cast<std::string>(owner));
    }
  }
  void take(const RoomNotices& notices) {
    names(notices.closed, closed_);
    names(notices.bodies_cut, bodies_cut_);
    names(notices.answers_cut, answers_cut_);
  }

  const RoomOptions limits_;
  Room room_;
  // Declared after the room, so destroyed first: a seat leaves the room before it goes.
  std::map<std::string, Member> members_;
  std::vector<std::string> closed_;
  std::vector<std::string> bodies_cut_;
  std::vector<std::string> answers_cut_;
};

// Newcomers, each at work at once, until one finds no place: the connections they closed, in
// order.
std::vector<std::string> make_room_until_full(Table& table) {
  std::vector<std::string> order;
  for (int n = 0;; ++n) {
    const std::string name = "newcomer " + std::to_string(n);
    if (!table.admit(name, kNow)) break;
    table.room().stand(table.seat(name), Standing::kWorking, kNow);
    for (const std::string& closed : table.closed()) order.push_back(closed);
    table.expect_within_limits();
  }
  return order;
}

// A full room of every kind of connection: the order in which newcomers close them, and those
// that keep their places.
TEST(RoomTest, AtTheCapNewcomersCloseTheUnprovenInOrder) {
  struct Member {
    const char* name;
    std::function<void(Table&, const std::string&)> put;
  };
  const std::vector<Member> members = {
      {"handler", [](Table& t, const std::string& n) { t.working(n); }},
      // A reader that has taken nothing for a minute: an answer being written all the same.
      {"answer", [](Table& t, const std::string& n) { t.answer(n, kNow - seconds(60), 5'000, 0); }},
      // 11 KB of 100 KB after 10 s, 10 KB needed: ahead of the minimum rate.
      {"guarded body at the rate",
       [](Table& t, const std::string& n) {
         t.body(n, kNow - seconds(10), 100'000, 11'000, true, kNow - milliseconds(100));
       }},
      // Its whole body came with its head; its handler is about to start.
      {"whole body with its head",
       [](Table& t, const std::string& n) {
         ASSERT_TRUE(t.admit(n, kNow - milliseconds(10)));
         t.room().begin_body(t.seat(n), 300, true, 300, kNow - milliseconds(10));
       }},
      {"lingering", [](Table& t, const std::string& n) { t.lingering(n, kNow - seconds(1)); }},
      {"silent", [](Table& t, const std::string& n) { t.silent(n, kNow - seconds(1)); }},
      // Its bytes stopped 6 s ago: weighed with the silent ones by age, and older.
      {"stalled head",
       [](Table& t, const std::string& n) {
         t.head(n, kNow - seconds(20), 500, kNow - seconds(6));
       }},
      // 5 KB after 10 s: behind.
      {"guarded body behind",
       [](Table& t, const std::string& n) {
         t.body(n, kNow - seconds(10), 100'000, 5'000, true, kNow - milliseconds(500));
       }},
      // 1.2 KB a second for 8 s.
      {"growing head",
       [](Table& t, const std::string& n) {
         t.head(n, kNow - seconds(8), 9'600, kNow - milliseconds(250));
       }},
      // Nearly the whole head at once, a moment ago.
      {"burst head",
       [](Table& t, const std::string& n) {
         t.head(n, kNow - milliseconds(300), 31'000, kNow - milliseconds(300));
       }},
      // A head in pieces: started lately and keeps coming.
      {"head in pieces",
       [](Table& t, const std::string& n) {
         t.head(n, kNow - milliseconds(1500), 200, kNow - milliseconds(500));
       }},
      {"open body at the rate",
       [](Table& t, const std::string& n) {
         t.body(n, kNow - seconds(2), 100'000, 5'000, false, kNow - milliseconds(100));
       }},
      {"newcomer", [](Table& t, const std::string& n) { t.silent(n, kNow - milliseconds(10)); }},
  };
  Table table(options(members.size()));
  for (const Member& member : members) member.put(table, member.name);
  table.expect_within_limits();

  EXPECT_EQ(make_room_until_full(table),
            (std::vector<std::string>{"lingering", "stalled head", "silent", "guarded body behind",
                                      "growing head", "burst head", "head in pieces",
                                      "open body at the rate", "newcomer"}));
  EXPECT_EQ(table.room().stats().connections, members.size());
}

// Which of two connections goes first, each pair in both orders of arrival.
TEST(RoomTest, PairsMakeRoomByStanding) {
  using Put = std::function<void(Table&, const std::string&)>;
  const Put silent_long = [](Table& t, const std::string& n) { t.silent(n, kNow - seconds(3)); };
  const Put silent_new = [](Table& t, const std::string& n) {
    t.silent(n, kNow - milliseconds(20));
  };
  // Made well before the grace ended, and taken from the listening socket's queue only lately,
  // by a server behind.
  const Put silent_queued = [](Table& t, const std::string& n) {
    t.silent(n, kNow - milliseconds(20), tcp_made_ago(milliseconds(200)));
    t.room().found_empty(t.seat(n));
  };
  // The same before its first read found its socket empty: it may be reading bytes that came.
  const Put queued_reading = [](Table& t, const std::string& n) {
    t.silent(n, kNow - milliseconds(20), tcp_made_ago(milliseconds(200)));
  };
  const Put head_coming = [](Table& t, const std::string& n) {
    t.head(n, kNow - seconds(2), 300, kNow - seconds(1));
  };
  const Put head_stopped = [](Table& t, const std::string& n) {
    t.head(n, kNow - seconds(30), 300, kNow - seconds(10));
  };
  const Put behind_auth_off = [](Table& t, const std::string& n) {
    t.body(n, kNow - seconds(5), 100, 5, true, kNow - milliseconds(100));
  };
  const Put open_behind = [](Table& t, const std::string& n) {
    t.body(n, kNow - seconds(5), 100, 5, false, kNow - milliseconds(100));
  };
  struct Case {
    const char* name;
    Put first_out;
    Put second_out;
  };
  const Case kCases[] = {
      {"a silent one before a head still coming", silent_long, head_coming},
      {"a head still coming before a newcomer", head_coming, silent_new},
      {"a newcomer made long ago, though taken lately, before a head still coming", silent_queued,
       head_coming},
      {"a head still coming before a newcomer taken lately and not read yet", head_coming,
       queued_reading},
      {"a head whose bytes stopped before a silent one that waited less", head_stopped,
       silent_long},
      {"a body behind before a head still coming", behind_auth_off, head_coming},
      {"an open body behind before a head still coming", open_behind, head_coming},
      {"a silent one before a body behind the rate", silent_long, behind_auth_off},
  };
  for (const Case& c : kCases) {
    for (const bool first_first : {true, false}) {
      Table table(options(3));
      table.working("handler");
      if (first_first) {
        c.first_out(table, "first");
        c.second_out(table, "second");
      } else {
        c.second_out(table, "second");
        c.first_out(table, "first");
      }
      EXPECT_EQ(make_room_until_full(table), (std::vector<std::string>{"first", "second"}))
          << c.name;
    }
  }
}

// A silent one whose bytes have come, not read yet, has spoken: it is not closed as silent, and
// stands as a head that has just begun, weighed as one; the head budget does not close it for
// bytes it does not hold.
TEST(RoomTest, ASilentOneWhoseBytesCameUnreadHasSpoken) {
  Table table(options(4));
  table.working("handler");
  table.silent("spoke", kNow - seconds(2), local_pair());
  table.silent("idle", kNow - seconds(1), local_pair());
  table.head("old head", kNow - seconds(3), 300, kNow - milliseconds(100));
  ASSERT_TRUE(table.send_unread("spoke"));
  EXPECT_EQ(make_room_until_full(table), (std::vector<std::string>{"idle", "old head", "spoke"}));

  // A head that needs the head budget's room closes heads that hold bytes, not one that weighs
  // more but holds nothing yet.
  Table budget(options(3));
  budget.working("handler");
  budget.silent("spoke", kNow - seconds(2), local_pair());
  budget.silent("idle", kNow - seconds(1));
  ASSERT_TRUE(budget.send_unread("spoke"));
  ASSERT_TRUE(budget.admit("newcomer", kNow));
  EXPECT_EQ(budget.closed(), (std::vector<std::string>{"idle"}));
  budget.room().leave(budget.seat("handler"));
  budget.room().leave(budget.seat("newcomer"));
  budget.head("old head", kNow + milliseconds(9900), 40 * 1024, kNow + milliseconds(9900));
  budget.head("new head", kNow + milliseconds(9950), 1024, kNow + milliseconds(9950));
  ASSERT_TRUE(budget.set_head("new head", 30 * 1024, kNow + seconds(10)));
  EXPECT_EQ(budget.closed(), (std::vector<std::string>{"old head"}));
}

// The head budget makes room the same way: the head that weighs most goes, the one asking
// included.
TEST(RoomTest, TheHeadBudgetClosesTheHeadThatWeighsMost) {
  RoomOptions limits = options(16);
  limits.head_budget = 20 * 1024;
  Table table(limits);
  table.head("old", kNow - seconds(10), 8 * 1024, kNow - milliseconds(200));
  table.head("pieces", kNow - seconds(1), 300, kNow - milliseconds(500));
  table.head("growing", kNow - seconds(4), 6 * 1024, kNow - milliseconds(100));

  // A whole head of 8 KiB at once: the oldest and largest makes room.
  table.silent("whole", kNow);
  ASSERT_TRUE(table.set_head("whole", 8 * 1024, kNow));
  EXPECT_EQ(table.closed(), std::vector<std::string>{"old"});

  // The growing head grows on, and now weighs most itself: it is the one closed.
  EXPECT_FALSE(table.set_head("growing", 12 * 1024, kNow));
  EXPECT_TRUE(table.closed().empty());
  EXPECT_EQ(table.room().stats().head_bytes, 8 * 1024 + 300u);

  // A head too large for the whole budget: what can be closed is, and still it finds no room.
  table.silent("huge", kNow);
  EXPECT_FALSE(table.set_head("huge", 32 * 1024, kNow));
  EXPECT_EQ(table.closed(), std::vector<std::string>{"pieces"});
  table.expect_within_limits();
  // Heads that answered give back their bytes: a head of the request being answered stays.
  ASSERT_TRUE(table.set_head("whole", 0, kNow));
  table.expect_within_limits();
}

// Heads that grow by 300 bytes every 250 ms toward a limit of 32 KiB, reopened as soon as they
// are closed (or reach the limit), fill the head budget; clients sending a small head in three
// pieces over 2 s, one after another, are never the head closed to make room, however many
// crowd heads there are for the budget.
TEST(RoomTest, GrowingHeadsNeverCloseAHeadArrivingInPieces) {
  constexpr size_t kLimit = 32 * 1024;
  constexpr size_t kStep = 300;
  for (const int crowd : {8, 16}) {
    RoomOptions limits = options(64);
    limits.head_budget = 64 * 1024;
    Table table(limits);
    RoomTime now = kNow;
    std::vector<size_t> held(crowd, 0);
    const auto reopen = [&](int i) {
      const std::string name = "crowd " + std::to_string(i);
      table.silent(name, now);
      held[i] = 0;
    };
    for (int i = 0; i < crowd; ++i) reopen(i);
    int closed_crowd = 0;
    int answered = 0;
    int pieces_sent = 0;
    // Those closed to make room: crowd heads only, each reopened at once.
    const auto reopen_closed = [&] {
      for (const std::string& name : table.closed()) {
        ASSERT_EQ(name.rfind("crowd ", 0), 0u) << name << ", beside " << crowd << " crowd heads";
        ++closed_crowd;
        reopen(std::stoi(name.substr(6)));
      }
    };
    for (int tick = 0; tick < 240; ++tick) {  // 60 s; the crowd's members start a tick apart
      now += milliseconds(250);
      for (int i = 0; i < crowd; ++i) {
        const std::string name = "crowd " + std::to_string(i);
        // Its first bytes come a tick apart from the others'.
        if (held[i] == 0 && tick < i) continue;
        if (held[i] + kStep > kLimit) {
          table.room().leave(table.seat(name));  // refused at the limit, and back
          reopen(i);
          continue;
        }
        table.room().progress(table.seat(name), 0, now);
        if (table.set_head(name, held[i] + kStep, now)) {
          held[i] += kStep;
        } else {
          ++closed_crowd;
          reopen(i);
        }
        reopen_closed();
      }
      // A client's head in three pieces, a second apart; a new client every 3 s.
      const int piece = tick % 12;
      const std::string client = "pieces " + std::to_string(tick / 12);
      if (piece == 0) table.silent(client, now);
      if (piece == 0 || piece == 4 || piece == 8) {
        table.room().progress(table.seat(client), 0, now);
        ASSERT_TRUE(table.set_head(client, 100 * (piece / 4 + 1), now))
            << client << " closed itself, beside " << crowd << " crowd heads";
        reopen_closed();
        ++pieces_sent;
      }
      if (piece == 8) {
        ASSERT_EQ(table.room().stand(table.seat(client), Standing::kWorking, now), Room::Step::kGo);
        ASSERT_TRUE(table.set_head(client, 0, now));
        table.room().leave(table.seat(client));
        ++answered;
      }
      table.expect_within_limits();
    }
    EXPECT_EQ(answered, 20) << crowd;
    EXPECT_EQ(pieces_sent, 60) << crowd;
    // The crowd did fill the budget: its heads were closed to make room.
    EXPECT_GT(closed_crowd, crowd) << crowd;
  }
}

// A body budget cuts bodies behind the minimum rate for a body that keeps it; with none behind,
// the one asking finds no room. The open routes' budget then cuts its slowest body, when slower
// than the one asking.
TEST(RoomTest, BodyBudgetsCutBodiesBehindTheRateFirst) {
  for (const bool open : {false, true}) {
    const std::string kind = open ? "open" : "guarded";
    Table table(options(16));
    // 2 KB in 10 s, 10 KB needed; 11 KB in 10 s.
    table.body("behind", kNow - seconds(10), 100'000, 2'000, !open, kNow - milliseconds(100));
    table.body("at the rate", kNow - seconds(10), 100'000, 11'000, !open, kNow - seconds(1));
    table.body("asker", kNow - seconds(1), 100'000, 1'000, !open, kNow);

    Room::Step step = Room::Step::kGo;
    EXPECT_EQ(table.grow_body("asker", 4'000, kNow, step), std::optional<size_t>(4'000)) << kind;
    EXPECT_EQ(table.bodies_cut(), std::vector<std::string>{"behind"}) << kind;
    // Cut, it lingers: it takes no body room again.
    EXPECT_EQ(table.room().begin_body(table.seat("behind"), 10, !open, 0, kNow), Room::Step::kCut);
    table.room().progress(table.seat("asker"), 3'000, kNow);

    // No body behind is left. A guarded asker is refused; an open one cuts the slowest body in
    // bytes a second since its head (1.1 KB/s, against its own 4 KB/s).
    const std::optional<size_t> more = table.grow_body("asker", 6'000, kNow, step);
    if (open) {
      EXPECT_EQ(more, std::optional<size_t>(6'000));
      EXPECT_EQ(table.bodies_cut(), std::vector<std::string>{"at the rate"});
    } else {
      EXPECT_FALSE(more.has_value());
      EXPECT_EQ(step, Room::Step::kCut);
      EXPECT_TRUE(table.bodies_cut().empty());
    }
    table.expect_within_limits();
  }
}

// The answer budget: a whole answer is always taken, cutting the readers furthest behind the
// minimum rate over the time they kept its writes waiting, however far they are ahead; a streamed
// piece is held only when its own reader is not further behind than the others.
TEST(RoomTest, TheAnswerBudgetCutsTheReadersFurthestBehind) {
  Table table(options(16));
  // Nothing taken for 30 s: 30 KB behind.
  table.answer("not reading", kNow - seconds(30), 60'000, 0);
  // Took 100 KB at once 10 s ago: ahead until 90 s from now.
  table.answer("reading", kNow - seconds(10), 30'000, 100'000);

  table.working("whole");
  ASSERT_TRUE(table.hold_answer("whole", 20'000, /*whole=*/true, kNow));
  EXPECT_EQ(table.answers_cut(), std::vector<std::string>{"not reading"});
  EXPECT_EQ(table.room().stats().answer_bytes, 50'000u);
  // Taken at once: its share is given back.
  table.room().answer_sent(table.seat("whole"), 20'000, 0, kNow);
  table.room().end_answer(table.seat("whole"));
  EXPECT_EQ(table.room().stats().answer_bytes, 30'000u);

  // A stream's first piece fits. After 50 s its reader has taken 10 KB: 40 KB behind, further
  // than the other reader, so its next piece, which finds no room, is refused and it is closed.
  table.working("stream");
  ASSERT_TRUE(table.hold_answer("stream", 60'000, /*whole=*/false, kNow));
  table.room().answer_sent(table.seat("stream"), 10'000, 0, kNow + seconds(50));
  EXPECT_FALSE(table.hold_answer("stream", 80'000, /*whole=*/false, kNow + seconds(50)));
  EXPECT_TRUE(table.answers_cut().empty());
  EXPECT_EQ(table.room().stats().connections, 2u);
  EXPECT_EQ(table.room().stats().answer_bytes, 30'000u);

  // A whole answer that finds no room cuts even a reader ahead of the rate.
  table.working("large");
  ASSERT_TRUE(table.hold_answer("large", 80'000, /*whole=*/true, kNow + seconds(50)));
  EXPECT_EQ(table.answers_cut(), std::vector<std::string>{"reading"});
  EXPECT_EQ(table.room().stats().answer_bytes, 80'000u);
  table.expect_within_limits();
}

// Random calls from many connections at random times: the cap and the budgets always hold, and
// once every connection has left, the room holds nothing.
TEST(RoomTest, RandomCallsKeepEveryLimitAndLeaveNothingBehind) {
  std::mt19937 random(61);
  RoomOptions limits = options(24);
  limits.head_budget = 40'000;
  limits.body_budget = 40'000;
  limits.open_body_budget = 20'000;
  limits.answer_budget = 60'000;
  auto table = std::make_unique<Table>(limits);
  RoomTime now = kNow;
  constexpr int kNames = 40;
  std::vector<bool> open(kNames, false);
  const auto pick = [&](int below) { return static_cast<int>(random() % below); };
  for (int step = 0; step < 30'000; ++step) {
    now += milliseconds(pick(200));
    const int who = pick(kNames);
    const std::string name = "c" + std::to_string(who);
    if (!open[who]) {
      open[who] = table->admit(name, now);
      table->closed();
      continue;
    }
    RoomSeat& seat = table->seat(name);
    Room& room = table->room();
    Room::Step ignored = Room::Step::kGo;
    switch (pick(10)) {
      case 0:
        room.stand(seat, static_cast<Standing>(pick(4)), now);
        break;
      case 1:
        table->set_head(name, static_cast<size_t>(pick(20'000)), now);
        break;
      case 2:
        room.begin_body(seat, pick(2) ? std::optional<uint64_t>(pick(50'000)) : std::nullopt,
                        pick(2), static_cast<uint64_t>(pick(2'000)), now);
        break;
      case 3:
        table->grow_body(name, static_cast<size_t>(pick(12'000)), now, ignored);
        break;
      case 4:
        room.progress(seat, static_cast<size_t>(pick(3'000)), now);
        break;
      case 5:
        table->hold_answer(name, static_cast<size_t>(pick(30'000)), pick(2), now);
        break;
      case 6:
        room.answer_sent(seat, static_cast<size_t>(pick(5'000)), static_cast<size_t>(pick(30'000)),
                         now);
        break;
      case 7:
        room.end_answer(seat);
        room.release_body(seat);
        break;
      default:
        if (pick(3) == 0) {
          room.leave(seat);
          open[who] = false;
        }
        break;
    }
    // Whom the room closed may come back later.
    for (std::vector<std::string> gone : {table->closed(), table->answers_cut()}) {
      for (const std::string& closed : gone) open[std::stoi(closed.substr(1))] = false;
    }
    table->bodies_cut();
    table->expect_within_limits();
    if (HasFailure()) FAIL() << "at step " << step;
  }
  for (int who = 0; who < kNames; ++who) {
    if (open[who]) table->room().leave(table->seat("c" + std::to_string(who)));
  }
  const RoomStats after = table->room().stats();
  EXPECT_EQ(after.connections, 0u);
  EXPECT_EQ(after.head_bytes, 0u);
  EXPECT_EQ(after.body_bytes, 0u);
  EXPECT_EQ(after.open_body_bytes, 0u);
  EXPECT_EQ(after.answer_bytes, 0u);
  EXPECT_GT(after.peak_connections, 20u);
}

TEST(RoomTest, ABodyWindowAsksTheLeastOrTheRest) {
  struct Case {
    const char* name;
    std::optional<uint64_t> left;
    size_t brought;
    bool kept;
  };
  const Case kCases[] = {
      {"the least", 100'000, 1'000, true},
      {"short of the least", 100'000, 999, false},
      {"the rest, less than the least", 100, 100, true},
      {"short of the rest", 100, 99, false},
      {"chunked: the least", std::nullopt, 1'000, true},
      {"chunked: short", std::nullopt, 10, false},
  };
  for (const Case& c : kCases) {
    BodyWindow window(1'000);
    window.begin(c.left);
    window.add(c.brought);
    EXPECT_EQ(window.kept(), c.kept) << c.name;
  }
}

// A reader whose kernel takes the answer in steps of 64 KiB (and 200 KiB at first), always
// behind what the gateway has to send: at 2 KiB/s it is never cut, though a span of 90 s may see
// few steps; at 512 B/s it is, within a few spans.
TEST(RoomTest, SendMeterCutsReadersBelowTheRateAndOnlyThem) {
  constexpr uint64_t kStep = 64 * 1024;
  constexpr uint64_t kFirst = 200 * 1024;
  struct Case {
    const char* name;
    uint64_t per_second;
    std::optional<int> cut_by;  // seconds
  };
  const Case kCases[] = {
      {"2 KiB/s", 2048, std::nullopt},
      {"the minimum rate, 1.6 KB/s", 1639, std::nullopt},
      {"512 B/s", 512, 400},
  };
  for (const Case& c : kCases) {
    SendMeter meter(16 * 1024, seconds(10), seconds(90));
    meter.start(0, {}, kNow);
    std::optional<int> cut_at;
    for (int s = 10; s <= 900 && !cut_at; s += 10) {
      const uint64_t read = c.per_second * static_cast<uint64_t>(s);
      const uint64_t handed = kFirst + (read + kStep - 1) / kStep * kStep;
      if (!meter.keeps_rate(handed, seconds(s), kNow + seconds(s))) cut_at = s;
    }
    if (c.cut_by) {
      ASSERT_TRUE(cut_at.has_value()) << c.name;
      EXPECT_LE(*cut_at, *c.cut_by) << c.name;
    } else {
      EXPECT_FALSE(cut_at.has_value()) << c.name << " cut at " << *cut_at << " s";
    }
  }
}

}  // namespace
}  // namespace quor::http

#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <vector>

// The room of the HTTP server: its places (the connection cap), the budgets that bound what the
// connections hold (heads, bodies, the open routes' bodies, answers being written), who is closed
// to make room for whom, and the minimum rates of bodies and readers. A connection tells it where
// it stands and what it holds, at times the caller gives, and the room says whom it closed or
// cut; the caller tells them (outside the room's lock). Of a connection's socket the room asks
// only, when it would close a silent one to make a place, whether bytes have come that are not
// read yet and when the connection was made: a server behind with its reading must not take a
// client that has spoken for silent, nor a backlog it takes late for newcomers. A connection
// leaves the room before it closes its socket, so the descriptor of a listed seat is its own.
//
// Threads: every Room member may be called from any thread; one mutex guards the room and every
// seat's room fields. A seat belongs to one connection, which makes its calls one at a time.
//
// Who makes room. Proven work is never closed to make a place: a handler running, an answer
// being written, a body on a guarded route that keeps the minimum rate so far. At the cap a new
// connection takes the place of, in this order:
//   1. one lingering after a refusal, the oldest first;
//   2. one silent (that began to wait at least first_bytes_grace ago, or, waiting for its first
//      request, whose connection was made that long ago), or one part way through a head or an
//      open route's body whose last bytes are older than progress_grace, the longest waiting
//      first; a silent one whose bytes have come unread stands as a head just begun instead;
//   3. a body behind the minimum rate so far (guarded or open), the one furthest behind first;
//   4. a head part way through, the one that weighs most: what it holds (and a place's own
//      bytes) times the time since its first byte, so that a head that started long ago or grew
//      fast goes before one that started lately and keeps coming;
//   5. an open route's body at the rate, the one nearest to falling behind first;
//   6. a silent newcomer within first_bytes_grace.
// The head budget makes room the same way as 4, the head that asks included: when it weighs
// most, it is the one closed. A body budget first cuts the bodies behind the minimum rate, then
// (the open routes' budget only) the slowest body since its head, when slower than the one
// asking. The answer budget cuts the answers whose readers are furthest behind the minimum send
// rate over the time they kept the writes waiting (a reader that takes nothing falls further
// behind with every second, whatever its socket took at first): a whole answer, or the first
// piece of a streamed one, is always taken; a later piece whose own reader is further behind
// than all the others is cut itself instead.
namespace quor::http {

using RoomClock = std::chrono::steady_clock;
using RoomTime = RoomClock::time_point;

struct RoomOptions {
  size_t places = 16384;
  size_t head_budget = 32 * 1024 * 1024;      // bytes
  size_t body_budget = 64 * 1024 * 1024;      // bytes
  size_t open_body_budget = 8 * 1024 * 1024;  // bytes
  size_t answer_budget = 32 * 1024 * 1024;    // bytes
  RoomClock::duration progress_grace = std::chrono::seconds(5);
  RoomClock::duration first_bytes_grace = std::chrono::milliseconds(50);
  // A body must bring min_body_bytes per min_body_window; a reader take min_send_bytes per
  // min_send_window.
  size_t min_body_bytes = 16 * 1024;
  RoomClock::duration min_body_window = std::chrono::seconds(10);
  size_t min_send_bytes = 16 * 1024;
  RoomClock::duration min_send_window = std::chrono::seconds(10);
  // What a connection holds besides its buffers, when heads are weighed.
  size_t place_bytes = 2048;
};

// Where a connection stands.
enum class Standing : uint8_t {
  kWorking,  // a handler running or an answer being written: never closed to make a place
  kLinger,   // reading on after a refusal, before it closes
  kSilent,   // waiting for the first byte of a request
  kHead,     // part way through a head
  kBody,     // a body arriving
};

// Whom a room call closed or cut; the caller tells them once outside the room's lock. The
// owners are those the seats were given.
struct RoomNotices {
  std::vector<std::shared_ptr<void>> closed;       // closed to make room: it holds nothing now
  std::vector<std::shared_ptr<void>> bodies_cut;   // its body's share went to another body
  std::vector<std::shared_ptr<void>> answers_cut;  // its answer's share went to another answer
  bool empty() const { return closed.empty() && bodies_cut.empty() && answers_cut.empty(); }
};

struct RoomStats {
  size_t connections = 0;       // places taken
  size_t peak_connections = 0;  // the most places taken at once
  size_t head_bytes = 0;
  size_t body_bytes = 0;
  size_t open_body_bytes = 0;
  size_t answer_bytes = 0;
  size_t peak_answer_bytes = 0;
};

class Room;

// What the room keeps of one connection. Its fields are the room's, under the room's lock.
class RoomSeat {
 public:
  RoomSeat() = default;
  RoomSeat(const RoomSeat&) = delete;
  RoomSeat& operator=(const RoomSeat&) = delete;

 private:
  friend class Room;
  std::weak_ptr<void> owner_;
  int socket_ = -1;  // asked for unread bytes and its age; -1: not asked
  Standing standing_ = Standing::kWorking;
  bool holds_place_ = false;
  bool gone_ = false;         // closed, or closed to make room: it holds no place and no share
  bool body_cut_ = false;     // its body's share was given to another body
  RoomTime progress_at_{};    // listed: when it last brought bytes or began to wait
  RoomTime first_byte_at_{};  // head or body: the first byte of its request
  bool newcomer_ = false;     // silent since its connection was made, its socket found empty
  std::optional<RoomTime> made_at_;    // of its connection, once asked
  std::list<RoomSeat*>::iterator at_;  // in its standing's list, when listed
  int head_class_ = -1;                // in the heads of that class, when it stands as a head
  // The body: when its head ended, what it declared (none: chunked), what has come, what is
  // being taken in and not counted yet, and when it falls behind the minimum rate.
  bool guarded_ = false;
  RoomTime body_began_{};
  std::optional<uint64_t> body_total_;
  uint64_t body_received_ = 0;
  uint64_t body_arriving_ = 0;
  RoomTime body_behind_at_{};
  bool in_bodies_ = false;
  // Shares of the budgets.
  size_t head_bytes_ = 0;
  size_t body_bytes_ = 0;
  bool open_share_ = false;  // body_bytes_ are of the open routes' budget
  size_t answer_bytes_ = 0;
  // The answer being written: bytes handed to the socket, time writes waited for the reader,
  // the write under way, and when the reader falls behind the minimum send rate.
  uint64_t answer_handed_ = 0;
  RoomClock::duration answer_blocked_{};
  std::optional<RoomTime> answer_write_began_;
  RoomTime answer_behind_at_{};
  bool in_answers_ = false;
};

class Room {
 public:
  explicit Room(const RoomOptions& options);
  Room(const Room&) = delete;
  Room& operator=(const Room&) = delete;

  // A place for a new connection: a free one, or the place of a connection closed to make room.
  // False when every place holds proven work. `owner` is what notices hand back for the seat;
  // `socket`, its connected socket's descriptor (-1: none to ask).
  bool admit(RoomSeat& seat, std::weak_ptr<void> owner, int socket, RoomTime now,
             RoomNotices& notices);
  // Closed: out of every list, its place and shares given back. It stays out.
  void leave(RoomSeat& seat);

  enum class Step { kGo, kGone, kCut };
  // Moves the connection to `standing` (not kBody) as of now. kGone: it was closed to make room;
  // kCut (for kWorking): its body's share went to another body.
  Step stand(RoomSeat& seat, Standing standing, RoomTime now);
  // Its head ended and its body begins: `total` bytes declared (none: chunked); `guarded`: on a
  // route the gate let through, which is proven work while it keeps the minimum rate;
  // `arrived`: bytes of it that came with the head, counted at once (a whole request is never
  // behind). A share still held of an earlier body is given back.
  Step begin_body(RoomSeat& seat, std::optional<uint64_t> total, bool guarded, uint64_t arrived,
                  RoomTime now);
  // A silent connection that has read nothing yet found its socket empty: from now on, whether
  // it has had time to speak counts from when its connection was made. (Not before: a
  // connection taken late may be reading the bytes that came meanwhile.)
  void found_empty(RoomSeat& seat);
  // The connection brought `bytes` (of its body, when it is reading one). A silent one begins
  // its head. False when it was closed to make room.
  bool progress(RoomSeat& seat, size_t bytes, RoomTime now);

  // Makes the connection's share of the head budget `total` bytes, closing the heads that weigh
  // most to make room. False when there is none to close, or it weighs most itself (it is then
  // closed: out, as by leave()).
  bool set_head(RoomSeat& seat, size_t total, RoomTime now, RoomNotices& notices);

  // Grows the connection's share of its body's budget (the open routes' one for a body not
  // guarded) to `want` bytes, or to `least` when the budget has less room; the share reached, or
  // nothing (`step` then says why: kCut, no room; kGone, closed). `arriving`: bytes just received
  // for the body, not yet counted by progress().
  std::optional<size_t> grow_body(RoomSeat& seat, size_t want, size_t least, size_t arriving,
                                  RoomTime now, Step& step, RoomNotices& notices);
  void release_body(RoomSeat& seat);

  // An answer's bytes held from now until they are handed to the socket, a write to the reader
  // beginning now. `whole`: a whole answer, or the first piece of a streamed one, which is
  // always taken (only one larger than the whole budget goes over it, once every other answer is
  // cut); else the next piece of a streamed answer, which is refused (false: the connection is
  // out, as by leave()) when there is no room and its own reader is the one furthest behind.
  bool hold_answer(RoomSeat& seat, size_t bytes, bool whole, RoomTime now, RoomNotices& notices);
  // A write of the answer ended: `handed` bytes went to the socket; `still_held` bytes are held
  // now (a write of them begins at once when more than 0).
  void answer_sent(RoomSeat& seat, size_t handed, size_t still_held, RoomTime now);
  // The answer is done: its share is given back and its reader's count starts again.
  void end_answer(RoomSeat& seat);

  RoomStats stats() const;

 private:
  using Time = RoomTime;
  struct Budget {
    size_t limit = 0;
    size_t used = 0;
    bool fits(size_t more) const { return more <= limit - used; }
  };
  struct ByFirstByte {
    bool operator()(const RoomSeat* a, const RoomSeat* b) const;
  };
  struct ByBodyBehind {
    bool operator()(const RoomSeat* a, const RoomSeat* b) const;
  };
  struct ByAnswerBehind {
    bool operator()(const RoomSeat* a, const RoomSeat* b) const;
  };
  static constexpr size_t kListCount = 4;  // kLinger, kSilent, kHead, kBody (open bodies)
  // Held bytes below 512, 1 KiB, ... , and above; the last class holds heads begun with nothing
  // read yet, which the head budget has no reason to close.
  static constexpr int kHeadClasses = 11;
  static constexpr int kNothingHeld = kHeadClasses - 1;

  std::list<RoomSeat*>& list_of(Standing standing);
  void unlink(RoomSeat& seat);
  void link(RoomSeat& seat, Standing standing, Time now);
  void place_head(RoomSeat& seat);
  void unplace_head(RoomSeat& seat);
  void place_body(RoomSeat& seat);
  void unplace_body(RoomSeat& seat);
  void place_answer(RoomSeat& seat);
  void unplace_answer(RoomSeat& seat);
  void give_back_shares(RoomSeat& seat);
  void withdraw(RoomSeat& seat);
  void evict(RoomSeat& seat, std::vector<std::shared_ptr<void>>& told);
  void cut_body(RoomSeat& seat, Time now, RoomNotices& notices);
  Time body_behind_at(const RoomSeat& seat) const;
  Time answer_behind_at(const RoomSeat& seat, Time write_began) const;
  double head_weight(const RoomSeat& seat, Time now) const;
  // The head that weighs most (of those that hold bytes, unless `any`), or nothing.
  RoomSeat* heaviest_head(Time now, bool any) const;
  // The silent one that has waited longest, once those whose bytes have come stand as heads.
  RoomSeat* longest_silent(Time now);
  bool had_time_to_speak(RoomSeat& seat, Time now) const;
  // The body furthest behind the minimum rate, of those behind at `now`.
  RoomSeat* furthest_behind_body(const std::set<RoomSeat*, ByBodyBehind>& bodies,
                                 const RoomSeat* besides, Time now) const;
  RoomSeat* choose_for_place(Time now);

  const RoomOptions options_;
  mutable std::mutex mutex_;
  size_t places_ = 0;
  size_t peak_ = 0;
  size_t peak_answers_ = 0;
  Budget head_;
  Budget body_;
  Budget open_body_;
  Budget answer_;
  std::list<RoomSeat*> lists_[kListCount];
  std::set<RoomSeat*, ByFirstByte> heads_[kHeadClasses];
  std::set<RoomSeat*, ByBodyBehind> guarded_bodies_;
  std::set<RoomSeat*, ByBodyBehind> open_bodies_;
  std::set<RoomSeat*, ByAnswerBehind> answers_;
};

// The minimum rate of a body, window by window: each window must bring the least or the rest of
// the body when less is left. Cut with 408 when a window falls short.
class BodyWindow {
 public:
  explicit BodyWindow(size_t least_bytes) : least_(least_bytes) {}
  // A window begins; `left`: bytes of the body still to come (none: chunked).
  void begin(std::optional<uint64_t> left);
  void add(size_t bytes) { got_ += bytes; }
  bool kept() const { return got_ >= need_; }

 private:
  size_t least_;
  size_t need_ = 0;
  size_t got_ = 0;
};

// The minimum rate of a streamed answer's reader. Checked every window over the last span: the
// bytes handed to the socket in the span, and the acknowledgement lag besides, must come to the
// minimum rate over the time in the span during which a write waited for the reader; or else
// over the whole answer so far (what the sockets took at first may leave a span with little
// handed over to a reader that reads them at the rate).
class SendMeter {
 public:
  // A reader's kernel widens its receive window in steps (on loopback about 64 KiB, one
  // segment), so the bytes handed to the socket in a span may lag the reader's reading by more
  // than a step (one just before the span's start, part of one still to come at its end). Half a
  // step more than one: a reader at a third of the minimum rate must still fall short over a
  // span.
  static constexpr uint64_t kAckLag = 96 * 1024;

  SendMeter(size_t min_bytes, RoomClock::duration window, RoomClock::duration span)
      : min_bytes_(min_bytes), window_(window), span_(span) {}
  // The answer's first piece is being sent: handed and blocked are the connection's totals.
  void start(uint64_t handed, RoomClock::duration blocked, RoomTime now);
  // At the end of a window: false when the reader is behind both over the span and overall.
  bool keeps_rate(uint64_t handed, RoomClock::duration blocked, RoomTime now);

 private:
  struct Sample {
    RoomTime at;
    uint64_t handed;
    RoomClock::duration blocked;
  };
  bool kept_since(const Sample& base, const Sample& now) const;

  size_t min_bytes_;
  RoomClock::duration window_;
  RoomClock::duration span_;
  std::vector<Sample> samples_;  // one a window, over the last span
  Sample start_{};
};

}  // namespace quor::http

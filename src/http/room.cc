#include "http/room.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <algorithm>
#include <bit>
#include <cstddef>

namespace quor::http {

namespace {

using Seconds = std::chrono::duration<double>;

// `bytes` at `rate_bytes` per `window`, as a time.
RoomClock::duration time_for(uint64_t bytes, size_t rate_bytes, RoomClock::duration window) {
  const double seconds =
      static_cast<double>(bytes) * Seconds(window).count() / static_cast<double>(rate_bytes);
  return std::chrono::duration_cast<RoomClock::duration>(Seconds(seconds));
}

// Never: later than any time the room compares with.
constexpr RoomTime kNever = RoomTime::max();

// Whether bytes have come to the socket that are not read yet.
bool bytes_unread(int socket) {
  int count = 0;
  return socket >= 0 && ::ioctl(socket, FIONREAD, &count) == 0 && count > 0;
}

// When the socket's connection was made, as of `now`: the kernel counts the time since the last
// acknowledgement received, which for a client that has sent nothing is the end of the
// handshake (in milliseconds, to a few). Nothing when it cannot say.
std::optional<RoomTime> made_at(int socket, RoomTime now) {
  tcp_info info{};
  socklen_t size = sizeof info;
  if (socket < 0 || ::getsockopt(socket, IPPROTO_TCP, TCP_INFO, &info, &size) != 0 ||
      size < offsetof(tcp_info, tcpi_last_ack_recv) + sizeof info.tcpi_last_ack_recv) {
    return std::nullopt;
  }
  return now - std::chrono::milliseconds(info.tcpi_last_ack_recv);
}

}  // namespace

bool Room::ByFirstByte::operator()(const RoomSeat* a, const RoomSeat* b) const {
  if (a->first_byte_at_ != b->first_byte_at_) return a->first_byte_at_ < b->first_byte_at_;
  return a < b;
}

bool Room::ByBodyBehind::operator()(const RoomSeat* a, const RoomSeat* b) const {
  if (a->body_behind_at_ != b->body_behind_at_) return a->body_behind_at_ < b->body_behind_at_;
  return a < b;
}

bool Room::ByAnswerBehind::operator()(const RoomSeat* a, const RoomSeat* b) const {
  if (a->answer_behind_at_ != b->answer_behind_at_) {
    return a->answer_behind_at_ < b->answer_behind_at_;
  }
  return a < b;
}

Room::Room(const RoomOptions& options)
    : options_(options),
      head_{options.head_budget},
      body_{options.body_budget},
      open_body_{options.open_body_budget},
      answer_{options.answer_budget} {}

std::list<RoomSeat*>& Room::list_of(Standing standing) {
  return lists_[static_cast<size_t>(standing) - 1];
}

// The lists: lingering, silent, heads, open routes' bodies; each in the order in which its
// members last brought bytes or began to wait. Guarded bodies are weighed by their rate alone.
void Room::unlink(RoomSeat& seat) {
  if (seat.standing_ != Standing::kWorking &&
      (seat.standing_ != Standing::kBody || !seat.guarded_)) {
    list_of(seat.standing_).erase(seat.at_);
  }
  unplace_head(seat);
  unplace_body(seat);
  seat.standing_ = Standing::kWorking;
}

void Room::link(RoomSeat& seat, Standing standing, Time now) {
  unlink(seat);
  seat.standing_ = standing;
  if (standing != Standing::kSilent) seat.newcomer_ = false;
  seat.progress_at_ = now;
  if (standing == Standing::kWorking || (standing == Standing::kBody && seat.guarded_)) return;
  std::list<RoomSeat*>& list = list_of(standing);
  seat.at_ = list.insert(list.end(), &seat);
}

void Room::place_head(RoomSeat& seat) {
  if (seat.standing_ != Standing::kHead) return;
  const size_t units = seat.head_bytes_ / 512;
  seat.head_class_ = seat.head_bytes_ == 0
                         ? kNothingHeld
                         : std::min(kNothingHeld - 1, static_cast<int>(std::bit_width(units)));
  heads_[seat.head_class_].insert(&seat);
}

void Room::unplace_head(RoomSeat& seat) {
  if (seat.head_class_ < 0) return;
  heads_[seat.head_class_].erase(&seat);
  seat.head_class_ = -1;
}

void Room::place_body(RoomSeat& seat) {
  if (seat.standing_ != Standing::kBody) return;
  seat.body_behind_at_ = body_behind_at(seat);
  (seat.guarded_ ? guarded_bodies_ : open_bodies_).insert(&seat);
  seat.in_bodies_ = true;
}

void Room::unplace_body(RoomSeat& seat) {
  if (!seat.in_bodies_) return;
  (seat.guarded_ ? guarded_bodies_ : open_bodies_).erase(&seat);
  seat.in_bodies_ = false;
}

void Room::place_answer(RoomSeat& seat) {
  if (seat.answer_bytes_ == 0) return;
  seat.answer_behind_at_ =
      seat.answer_write_began_ ? answer_behind_at(seat, *seat.answer_write_began_) : kNever;
  answers_.insert(&seat);
  seat.in_answers_ = true;
}

void Room::unplace_answer(RoomSeat& seat) {
  if (!seat.in_answers_) return;
  answers_.erase(&seat);
  seat.in_answers_ = false;
}

void Room::give_back_shares(RoomSeat& seat) {
  head_.used -= seat.head_bytes_;
  seat.head_bytes_ = 0;
  (seat.open_share_ ? open_body_ : body_).used -= seat.body_bytes_;
  seat.body_bytes_ = 0;
  answer_.used -= seat.answer_bytes_;
  seat.answer_bytes_ = 0;
}

void Room::withdraw(RoomSeat& seat) {
  if (seat.gone_) return;
  unlink(seat);
  unplace_answer(seat);
  give_back_shares(seat);
  seat.gone_ = true;
  seat.socket_ = -1;
  if (seat.holds_place_) {
    seat.holds_place_ = false;
    --places_;
  }
}

void Room::evict(RoomSeat& seat, std::vector<std::shared_ptr<void>>& told) {
  withdraw(seat);
  // A connection already on its way out (its last reference gone) needs no word.
  if (std::shared_ptr<void> owner = seat.owner_.lock()) told.push_back(std::move(owner));
}

void Room::cut_body(RoomSeat& seat, Time now, RoomNotices& notices) {
  (seat.open_share_ ? open_body_ : body_).used -= seat.body_bytes_;
  seat.body_bytes_ = 0;
  seat.body_cut_ = true;
  link(seat, Standing::kLinger, now);
  if (std::shared_ptr<void> owner = seat.owner_.lock()) {
    notices.bodies_cut.push_back(std::move(owner));
  }
}

// A body is behind once the minimum rate since its head asks for more than has come: the rate's
// bytes over the time since, or the whole body when that is less.
RoomTime Room::body_behind_at(const RoomSeat& seat) const {
  if (seat.body_total_ && seat.body_received_ >= *seat.body_total_) return kNever;
  return seat.body_began_ +
         time_for(seat.body_received_, options_.min_body_bytes, options_.min_body_window);
}

// A reader is behind once the minimum send rate over the time its writes waited asks for more
// than was handed to its socket.
RoomTime Room::answer_behind_at(const RoomSeat& seat, Time write_began) const {
  return write_began +
         time_for(seat.answer_handed_, options_.min_send_bytes, options_.min_send_window) -
         seat.answer_blocked_;
}

double Room::head_weight(const RoomSeat& seat, Time now) const {
  const double held = static_cast<double>(seat.head_bytes_ + options_.place_bytes);
  return held * std::max(Seconds(now - seat.first_byte_at_).count(), 0.0);
}

// Within a class the oldest head weighs at least half as much as any other (the class's held
// bytes are within a factor of two), so the heaviest of the classes' oldest is within a factor
// of two of the heaviest of all.
RoomSeat* Room::heaviest_head(Time now, bool any) const {
  RoomSeat* heaviest = nullptr;
  double most = -1;
  for (int head_class = 0; head_class < kHeadClasses; ++head_class) {
    const std::set<RoomSeat*, ByFirstByte>& heads = heads_[head_class];
    if (heads.empty() || (head_class == kNothingHeld && !any)) continue;
    RoomSeat* oldest = *heads.begin();
    const double weight = head_weight(*oldest, now);
    if (weight > most) {
      most = weight;
      heaviest = oldest;
    }
  }
  return heaviest;
}

RoomSeat* Room::furthest_behind_body(const std::set<RoomSeat*, ByBodyBehind>& bodies,
                                     const RoomSeat* besides, Time now) const {
  for (RoomSeat* body : bodies) {
    if (body->body_behind_at_ > now) return nullptr;
    if (body != besides) return body;
  }
  return nullptr;
}

// Bytes that came while the server was busy elsewhere say the client has spoken: it stands as
// a head just begun, weighed as one (its place's bytes times its time as a head).
RoomSeat* Room::longest_silent(Time now) {
  const std::list<RoomSeat*>& silent = list_of(Standing::kSilent);
  while (!silent.empty()) {
    RoomSeat* front = silent.front();
    if (!bytes_unread(front->socket_)) return front;
    link(*front, Standing::kHead, now);
    front->first_byte_at_ = now;
    place_head(*front);
  }
  return nullptr;
}

// A newcomer has had its time once its connection was made longer than the grace ago, however
// late the server took it from the kernel's queue.
bool Room::had_time_to_speak(RoomSeat& seat, Time now) const {
  if (now - seat.progress_at_ >= options_.first_bytes_grace) return true;
  if (!seat.newcomer_) return false;
  if (!seat.made_at_) seat.made_at_ = made_at(seat.socket_, now).value_or(seat.progress_at_);
  return now - *seat.made_at_ >= options_.first_bytes_grace;
}

RoomSeat* Room::choose_for_place(Time now) {
  const auto front = [this](Standing standing) -> RoomSeat* {
    const std::list<RoomSeat*>& list = lists_[static_cast<size_t>(standing) - 1];
    return list.empty() ? nullptr : list.front();
  };
  if (RoomSeat* lingering = front(Standing::kLinger)) return lingering;
  RoomSeat* silent = longest_silent(now);
  RoomSeat* moving = front(Standing::kHead);
  if (RoomSeat* body = front(Standing::kBody);
      body != nullptr && (moving == nullptr || body->progress_at_ < moving->progress_at_)) {
    moving = body;
  }
  // Bytes stopped for longer than the grace: weighed with the silent ones by age.
  if (moving != nullptr && now - moving->progress_at_ >= options_.progress_grace) {
    return silent != nullptr && silent->progress_at_ < moving->progress_at_ ? silent : moving;
  }
  // A silent one that has had time to speak.
  if (silent != nullptr && had_time_to_speak(*silent, now)) return silent;
  RoomSeat* behind = furthest_behind_body(guarded_bodies_, nullptr, now);
  if (RoomSeat* open = furthest_behind_body(open_bodies_, nullptr, now);
      open != nullptr && (behind == nullptr || open->body_behind_at_ < behind->body_behind_at_)) {
    behind = open;
  }
  if (behind != nullptr) return behind;
  if (RoomSeat* head = heaviest_head(now, /*any=*/true)) return head;
  if (!open_bodies_.empty()) return *open_bodies_.begin();
  // One that has just come (its first bytes may be on their way) only when nothing else is left.
  return silent;
}

bool Room::admit(RoomSeat& seat, std::weak_ptr<void> owner, int socket, Time now,
                 RoomNotices& notices) {
  std::lock_guard lock(mutex_);
  seat.owner_ = std::move(owner);
  seat.socket_ = socket;
  if (places_ >= options_.places) {
    RoomSeat* victim = choose_for_place(now);
    if (victim == nullptr) return false;
    evict(*victim, notices.closed);
  }
  ++places_;
  peak_ = std::max(peak_, places_);
  seat.holds_place_ = true;
  return true;
}

void Room::leave(RoomSeat& seat) {
  std::lock_guard lock(mutex_);
  withdraw(seat);
}

Room::Step Room::stand(RoomSeat& seat, Standing standing, Time now) {
  std::lock_guard lock(mutex_);
  if (seat.gone_) return Step::kGone;
  if (seat.body_cut_ && standing == Standing::kWorking) return Step::kCut;
  if (standing != Standing::kLinger) seat.body_cut_ = false;
  link(seat, standing, now);
  if (standing == Standing::kHead) {
    seat.first_byte_at_ = now;
    place_head(seat);
  }
  return Step::kGo;
}

Room::Step Room::begin_body(RoomSeat& seat, std::optional<uint64_t> total, bool guarded,
                            uint64_t arrived, Time now) {
  std::lock_guard lock(mutex_);
  if (seat.gone_) return Step::kGone;
  if (seat.body_cut_) return Step::kCut;
  unlink(seat);
  (seat.open_share_ ? open_body_ : body_).used -= seat.body_bytes_;
  seat.body_bytes_ = 0;
  seat.guarded_ = guarded;
  seat.open_share_ = !guarded;
  link(seat, Standing::kBody, now);
  seat.body_began_ = now;
  seat.body_total_ = total;
  seat.body_received_ = arrived;
  seat.body_arriving_ = 0;
  place_body(seat);
  return Step::kGo;
}

void Room::found_empty(RoomSeat& seat) {
  std::lock_guard lock(mutex_);
  if (!seat.gone_ && seat.standing_ == Standing::kSilent) seat.newcomer_ = true;
}

bool Room::progress(RoomSeat& seat, size_t bytes, Time now) {
  std::lock_guard lock(mutex_);
  if (seat.gone_) return false;
  switch (seat.standing_) {
    case Standing::kSilent:
      link(seat, Standing::kHead, now);
      seat.first_byte_at_ = now;
      place_head(seat);
      break;
    case Standing::kHead: {
      std::list<RoomSeat*>& list = list_of(Standing::kHead);
      list.splice(list.end(), list, seat.at_);
      seat.progress_at_ = now;
      break;
    }
    case Standing::kBody:
      if (!seat.guarded_) {
        std::list<RoomSeat*>& list = list_of(Standing::kBody);
        list.splice(list.end(), list, seat.at_);
      }
      seat.progress_at_ = now;
      unplace_body(seat);
      seat.body_received_ += bytes;
      seat.body_arriving_ = 0;
      place_body(seat);
      break;
    case Standing::kWorking:
    case Standing::kLinger:
      break;
  }
  return true;
}

bool Room::set_head(RoomSeat& seat, size_t total, Time now, RoomNotices& notices) {
  std::lock_guard lock(mutex_);
  if (seat.gone_) return false;
  if (total <= seat.head_bytes_) {
    unplace_head(seat);
    head_.used -= seat.head_bytes_ - total;
    seat.head_bytes_ = total;
    place_head(seat);
    return true;
  }
  const size_t more = total - seat.head_bytes_;
  while (!head_.fits(more)) {
    RoomSeat* heaviest = heaviest_head(now, /*any=*/false);
    if (heaviest == nullptr) return false;
    if (heaviest == &seat) {
      withdraw(seat);
      return false;
    }
    evict(*heaviest, notices.closed);
  }
  unplace_head(seat);
  head_.used += more;
  seat.head_bytes_ = total;
  place_head(seat);
  return true;
}

std::optional<size_t> Room::grow_body(RoomSeat& seat, size_t want, size_t least, size_t arriving,
                                      Time now, Step& step, RoomNotices& notices) {
  std::lock_guard lock(mutex_);
  step = seat.gone_ ? Step::kGone : seat.body_cut_ ? Step::kCut : Step::kGo;
  if (step != Step::kGo) return std::nullopt;
  if (least <= seat.body_bytes_) return seat.body_bytes_;
  const bool open = seat.open_share_;
  Budget& budget = open ? open_body_ : body_;
  const std::set<RoomSeat*, ByBodyBehind>& bodies = open ? open_bodies_ : guarded_bodies_;
  // First the bodies behind the minimum rate, the furthest behind first.
  while (!budget.fits(least - seat.body_bytes_)) {
    RoomSeat* behind = furthest_behind_body(bodies, &seat, now);
    if (behind == nullptr) break;
    cut_body(*behind, now, notices);
  }
  if (open && !budget.fits(least - seat.body_bytes_)) {
    // Then the slowest open body, in bytes a second since its head, when slower than this one.
    const auto rate = [now](const RoomSeat& body, size_t more) {
      const double seconds = std::max(Seconds(now - body.body_began_).count(), 1e-3);
      return static_cast<double>(body.body_received_ +
                                 std::max<uint64_t>(body.body_arriving_, more)) /
             seconds;
    };
    const double own_rate = rate(seat, arriving);
    while (!budget.fits(least - seat.body_bytes_)) {
      RoomSeat* slowest = nullptr;
      for (RoomSeat* body : open_bodies_) {
        if (body == &seat || body->body_bytes_ == 0) continue;
        if (slowest == nullptr || rate(*body, 0) < rate(*slowest, 0)) slowest = body;
      }
      if (slowest == nullptr || rate(*slowest, 0) >= own_rate) break;
      cut_body(*slowest, now, notices);
    }
  }
  for (const size_t total : {want, least}) {
    if (budget.fits(total - seat.body_bytes_)) {
      budget.used += total - seat.body_bytes_;
      seat.body_bytes_ = total;
      seat.body_arriving_ = arriving;
      return total;
    }
  }
  step = Step::kCut;
  return std::nullopt;
}

void Room::release_body(RoomSeat& seat) {
  std::lock_guard lock(mutex_);
  (seat.open_share_ ? open_body_ : body_).used -= seat.body_bytes_;
  seat.body_bytes_ = 0;
}

bool Room::hold_answer(RoomSeat& seat, size_t bytes, bool whole, Time now, RoomNotices& notices) {
  std::lock_guard lock(mutex_);
  if (seat.gone_) return false;
  unplace_answer(seat);
  seat.answer_write_began_ = now;
  if (bytes > seat.answer_bytes_) {
    const size_t more = bytes - seat.answer_bytes_;
    const Time own = whole ? kNever : answer_behind_at(seat, now);
    while (!answer_.fits(more) && !answers_.empty()) {
      RoomSeat* behind = *answers_.begin();
      if (!whole && behind->answer_behind_at_ >= own) break;
      evict(*behind, notices.answers_cut);
    }
    // A whole answer is taken even so: only one larger than the budget finds no room once every
    // other answer is cut.
    if (!answer_.fits(more) && !whole) {
      withdraw(seat);
      return false;
    }
    answer_.used += more;
  } else {
    answer_.used -= seat.answer_bytes_ - bytes;
  }
  seat.answer_bytes_ = bytes;
  peak_answers_ = std::max(peak_answers_, answer_.used);
  place_answer(seat);
  return true;
}

void Room::answer_sent(RoomSeat& seat, size_t handed, size_t still_held, Time now) {
  std::lock_guard lock(mutex_);
  if (seat.gone_) return;
  unplace_answer(seat);
  if (seat.answer_write_began_) seat.answer_blocked_ += now - *seat.answer_write_began_;
  seat.answer_handed_ += handed;
  still_held = std::min(still_held, seat.answer_bytes_);
  answer_.used -= seat.answer_bytes_ - still_held;
  seat.answer_bytes_ = still_held;
  seat.answer_write_began_.reset();
  if (still_held > 0) seat.answer_write_began_ = now;
  place_answer(seat);
}

void Room::end_answer(RoomSeat& seat) {
  std::lock_guard lock(mutex_);
  unplace_answer(seat);
  answer_.used -= seat.answer_bytes_;
  seat.answer_bytes_ = 0;
  seat.answer_handed_ = 0;
  seat.answer_blocked_ = {};
  seat.answer_write_began_.reset();
}

RoomStats Room::stats() const {
  std::lock_guard lock(mutex_);
  return {places_, peak_, head_.used, body_.used, open_body_.used, answer_.used, peak_answers_};
}

void BodyWindow::begin(std::optional<uint64_t> left) {
  need_ = left ? static_cast<size_t>(std::min<uint64_t>(least_, *left)) : least_;
  got_ = 0;
}

void SendMeter::start(uint64_t handed, RoomClock::duration blocked, RoomTime now) {
  samples_.clear();
  start_ = {now, handed, blocked};
  samples_.push_back(start_);
}

bool SendMeter::kept_since(const Sample& base, const Sample& now) const {
  const uint64_t handed = now.handed - base.handed;
  const double waited = Seconds(now.blocked - base.blocked).count();
  const double need = static_cast<double>(min_bytes_) * waited / Seconds(window_).count();
  return static_cast<double>(handed + kAckLag) >= need;
}

bool SendMeter::keeps_rate(uint64_t handed, RoomClock::duration blocked, RoomTime now) {
  const Sample sample{now, handed, blocked};
  std::erase_if(samples_, [&](const Sample& old) { return old.at < now - span_; });
  if (!kept_since(samples_.empty() ? sample : samples_.front(), sample) &&
      !kept_since(start_, sample)) {
    return false;
  }
  samples_.push_back(sample);
  return true;
}

}  // namespace quor::http

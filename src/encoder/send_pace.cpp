#include "encoder/send_pace.h"

#include <algorithm>
#include <vector>

namespace encoder {

namespace {

// The rules' shares, beside the table in the header.
constexpr double kLeastTaken = 0.1;   // of the stream, for "it moves"
constexpr double kLeastShrink = 0.5;  // of what the peer acknowledged
constexpr double kSlowBelow = 0.9;    // of the stream's rate
constexpr double kKeepsUp = 0.97;

double seconds(SendPace::Clock::duration d) { return std::chrono::duration<double>(d).count(); }

}  // namespace

SendPace::SendPace(int kbps, const SendPaceTiming& timing)
    : bytesPerSecond_(kbps > 0 ? kbps * 1000.0 / 8 : 0), timing_(timing) {}

double SendPace::streamBytes(Clock::duration d) const { return bytesPerSecond_ * seconds(d); }

std::uint64_t SendPace::taken(const Point& from, const Point& to) {
  const std::uint64_t a = from.kernel && to.kernel ? from.acked : from.handed;
  const std::uint64_t b = from.kernel && to.kernel ? to.acked : to.handed;
  return b > a ? b - a : 0;
}

std::optional<std::size_t> SendPace::spanStart(std::chrono::milliseconds span) const {
  std::optional<std::size_t> start;
  if (history_.empty()) return start;
  const auto latest = history_.back().at - span;
  for (std::size_t i = 0; i < history_.size() && history_[i].at <= latest; ++i) start = i;
  return start;
}

bool SendPace::waitedFrom(std::size_t from, double floor) const {
  for (std::size_t i = from; i < history_.size(); ++i) {
    if (history_[i].backlog <= floor) return false;
  }
  return true;
}

Pace SendPace::add(const Sample& s) {
  Point p{s.at, s.handed, 0, 0, s.waiting, false, false};
  if (s.queues) {
    const platform::TcpQueues& q = *s.queues;
    p.kernel = true;
    p.acked = q.acked;
    p.backlog += q.unsent.value_or(0) + q.inFlight;
    if (q.peerWindow) {
      p.hasWindow = true;
      p.window = *q.peerWindow;
    }
  }
  history_.push_back(p);
  // Kept: one point at least the longest interval old, and all after it.
  const auto keep = std::max(timing_.stall, timing_.slowAfter);
  while (history_.size() > 2 && history_[1].at <= p.at - keep) history_.pop_front();

  const auto since = spanStart(timing_.slowAfter);
  const Point& first = history_[since.value_or(0)];
  const double span = seconds(p.at - first.at);
  carriedKbps_ = span > 0 ? taken(first, p) * 8 / 1000.0 / span : 0;
  backlogSeconds_ = bytesPerSecond_ > 0 ? p.backlog / bytesPerSecond_ : 0;

  if (stalled()) {
    pace_ = Pace::stalled;
  } else if (pace_ == Pace::slow) {
    const bool drained = p.backlog <= streamBytes(timing_.backlog);
    pace_ = drained || !slower(kKeepsUp) ? Pace::fine : Pace::slow;
  } else {
    pace_ = slower(kSlowBelow) ? Pace::slow : Pace::fine;
  }
  return pace_;
}

bool SendPace::stalled() const {
  const auto start = spanStart(timing_.stall);
  if (!start) return false;
  const Point& from = history_[*start];
  const Point& to = history_.back();
  const double least = std::max(1.0, kLeastTaken * streamBytes(to.at - from.at));
  const std::uint64_t took = taken(from, to);
  if (took < least) return waitedFrom(*start, 0);
  return windowShrank(*start);
}

bool SendPace::windowShrank(std::size_t from) const {
  // In quarters of the interval, so that a server that read for part of it
  // (its window stays put while it reads) is not taken for one that read
  // nothing; the last, short piece joins the quarter before it.
  const auto quarter = timing_.stall / 4;
  std::vector<std::size_t> cuts{from};
  for (std::size_t i = from + 1; i < history_.size(); ++i) {
    const Point& p = history_[i];
    if (!p.kernel || !p.hasWindow) return false;
    // A read, or a buffer that grew: the peer's application is there.
    if (p.window > history_[i - 1].window) return false;
    if (p.at - history_[cuts.back()].at >= quarter) cuts.push_back(i);
  }
  if (!history_[from].kernel || !history_[from].hasWindow) return false;
  if (cuts.back() != history_.size() - 1) {
    if (cuts.size() > 1) cuts.pop_back();
    cuts.push_back(history_.size() - 1);
  }
  for (std::size_t k = 1; k < cuts.size(); ++k) {
    const Point& a = history_[cuts[k - 1]];
    const Point& b = history_[cuts[k]];
    const std::uint64_t took = b.acked > a.acked ? b.acked - a.acked : 0;
    if (a.window - b.window < kLeastShrink * took) return false;
  }
  return true;
}

bool SendPace::slower(double share) const {
  const auto start = spanStart(timing_.slowAfter);
  if (!start || bytesPerSecond_ <= 0) return false;
  const Point& from = history_[*start];
  const Point& to = history_.back();
  if (!waitedFrom(*start, streamBytes(timing_.backlog))) return false;
  return taken(from, to) < share * streamBytes(to.at - from.at);
}

}  // namespace encoder

/*
 * Keeps one terminal line in step with a run while other writers share the stream. Start, Decided
 * and Waiting change the state and redraw; other writers' text comes through othersBuf to
 * passThrough, which erases the line, writes and redraws. One mutex guards both state and stream,
 * so an erase and the write after it stay together. Nothing is drawn before Start or after Close,
 * but lines decided before Start still count.
 */
#include "cli/status.h"

#include <algorithm>
#include <chrono>

#include "base/duration.h"

namespace tallyvet::cli {

namespace {

// Back to the start of the line and clear it.
constexpr std::string_view kEraseLine = "\r\x1b[K";

}  // namespace

StatusLine::StatusLine(std::ostream& out, std::vector<std::string> names, Duration settleTimeout,
                       std::function<SteadyTime()> now)
    : out_(&out),
      names_(std::move(names)),
      decided_(names_.size(), false),
      settleTimeout_(settleTimeout),
      now_(std::move(now)) {}

void StatusLine::Start() {
  std::lock_guard<std::mutex> l(mu_);
  if (closed_ || names_.empty()) return;
  started_ = true;
  draw();
}

void StatusLine::Decided(std::string_view name) {
  std::lock_guard<std::mutex> l(mu_);
  if (closed_) return;
  const auto at = std::find(names_.begin(), names_.end(), name);
  if (at == names_.end()) return;
  const auto i = static_cast<std::size_t>(at - names_.begin());
  decided_[i] = true;
  waitingSince_.reset();
  // The checks run in report order, deciding some lines ahead (a line that does not apply is
  // skipped at once): the line under way is the first one not decided yet.
  std::size_t next = names_.size();
  for (std::size_t j = 0; j < names_.size() && next == names_.size(); ++j) {
    if (!decided_[j]) next = j;
  }
  // Once every line is decided, next_ keeps its last value, so text() still has a name to show.
  if (next < names_.size()) next_ = next;
  if (started_) draw();
}

void StatusLine::Waiting() {
  std::lock_guard<std::mutex> l(mu_);
  if (closed_) return;
  // Only the first call sets the time, so the repeated waits of one settlement add up until
  // Decided clears it.
  if (!waitingSince_) waitingSince_ = now_();
  if (started_) draw();
}

void StatusLine::Close() {
  std::lock_guard<std::mutex> l(mu_);
  if (closed_) return;
  erase();
  closed_ = true;
}

// Counts the decided lines plus the one under way, not the position of its name: with 24 names, 6
// decided give 7/24, and 24 decided give 25, capped to 24/24. names_ must not be empty; Start
// leaves started_ false in that case, so nothing draws.
std::string StatusLine::text() const {
  const auto done = static_cast<std::size_t>(std::count(decided_.begin(), decided_.end(), true));
  const std::size_t n = std::min(done + 1, names_.size());
  std::string t = "[" + std::to_string(n) + "/" + std::to_string(names_.size()) + "] " +
                  names_[std::min(next_, names_.size() - 1)];
  if (waitingSince_) {
    const auto waited = std::chrono::duration_cast<std::chrono::seconds>(now_() - *waitingSince_);
    t += ": waiting for the pending outcome, " + FormatDuration(waited) + " of " +
         FormatDuration(settleTimeout_);
  }
  return t;
}

void StatusLine::draw() {
  *out_ << kEraseLine << text();
  out_->flush();
  shown_ = true;
}

void StatusLine::erase() {
  if (!shown_) return;
  *out_ << kEraseLine;
  out_->flush();
  shown_ = false;
}

void StatusLine::passThrough(std::string_view text) {
  std::lock_guard<std::mutex> l(mu_);
  erase();
  out_->write(text.data(), static_cast<std::streamsize>(text.size()));
  // After text without a newline the status stays away, because drawing clears the current line
  // and would wipe that text.
  if (started_ && !closed_ && text.ends_with('\n')) {
    draw();
  } else {
    out_->flush();
  }
}

StatusLine::othersBuf::int_type StatusLine::othersBuf::overflow(int_type ch) {
  if (traits_type::eq_int_type(ch, traits_type::eof())) return traits_type::not_eof(ch);
  const char c = traits_type::to_char_type(ch);
  s_->passThrough(std::string_view(&c, 1));
  return ch;
}

std::streamsize StatusLine::othersBuf::xsputn(const char* data, std::streamsize n) {
  s_->passThrough(std::string_view(data, static_cast<std::size_t>(n)));
  return n;
}

int StatusLine::othersBuf::sync() {
  std::lock_guard<std::mutex> l(s_->mu_);
  s_->out_->flush();
  return 0;
}

merchant::SleepFunc StatusSleep(std::shared_ptr<StatusLine> status) {
  return [status = std::move(status)](const Context& ctx, Duration d) -> Status {
    // The end is fixed once, so time spent drawing does not lengthen the wait. A d of 2.5 s sleeps
    // about 1, 1 and 0.5 s, with a refresh before each.
    const SteadyTime until = SteadyClock::now() + d;
    for (;;) {
      status->Waiting();
      const Duration left = std::chrono::duration_cast<Duration>(until - SteadyClock::now());
      if (left <= Duration::zero()) return SleepCtx(ctx, Duration::zero());
      if (Status s = SleepCtx(ctx, std::min<Duration>(left, std::chrono::seconds(1))); !s) return s;
    }
  };
}

}  // namespace tallyvet::cli

// The status line of a run on a terminal: one line on standard error, rewritten in place, that
// shows how far the run is ("[7/24] refund_executes") and, while a pending outcome settles, how
// long it has been waited for out of the settle timeout. It is erased before anything else is
// written (a log line is written on a clean line and the status drawn again under it) and for
// good before the summary.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <streambuf>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/time.h"
#include "merchant/options.h"

namespace tallyvet::cli {

class StatusLine {
 public:
  // names are the report's lines in report order; now is the clock the settle wait is timed by.
  StatusLine(
      std::ostream& out, std::vector<std::string> names, Duration settleTimeout,
      std::function<SteadyTime()> now = [] { return SteadyClock::now(); });
  StatusLine(const StatusLine&) = delete;
  StatusLine& operator=(const StatusLine&) = delete;

  // Draws the first line as under way.
  void Start();
  // A line was decided: the next one is under way, and a settle wait is over.
  void Decided(std::string_view name);
  // A settle wait goes on (the first call starts timing it).
  void Waiting();
  // Erases the line for good.
  void Close();

  // A stream for other writers of the same terminal (the logger): the status is erased before
  // their text and drawn again after each of their lines. It must not outlive this StatusLine.
  std::ostream& Others() { return others_; }

 private:
  class othersBuf : public std::streambuf {
   public:
    explicit othersBuf(StatusLine* s) : s_(s) {}

   protected:
    int_type overflow(int_type ch) override;
    std::streamsize xsputn(const char* data, std::streamsize n) override;
    int sync() override;

   private:
    StatusLine* s_;
  };

  // The text of the line; the caller holds mu_.
  std::string text() const;
  void draw();   // the caller holds mu_
  void erase();  // the caller holds mu_
  void passThrough(std::string_view text);

  std::ostream* out_;
  std::vector<std::string> names_;
  std::vector<bool> decided_;
  std::size_t next_ = 0;  // the line under way, an index in names_
  Duration settleTimeout_;
  std::function<SteadyTime()> now_;
  std::optional<SteadyTime> waitingSince_;
  bool shown_ = false;
  bool closed_ = false;
  bool started_ = false;
  std::mutex mu_;
  othersBuf buf_{this};
  std::ostream others_{&buf_};
};

// A settle wait that keeps status up to date while it waits (in steps of at most a second).
merchant::SleepFunc StatusSleep(std::shared_ptr<StatusLine> status);

}  // namespace tallyvet::cli

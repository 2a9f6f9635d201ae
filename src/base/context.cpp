#include "base/context.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace tallyvet {

const Error ErrCanceled = Error::New("context canceled");
const Error ErrDeadlineExceeded = Error::New("context deadline exceeded");

namespace detail {

struct CancelState;
// The deadline timer's queue: when each deadline context ends.
using TimerQueue = std::multimap<SteadyTime, std::weak_ptr<CancelState>>;

struct CancelState : std::enable_shared_from_this<CancelState> {
  CancelState() = default;
  CancelState(const CancelState&) = delete;
  CancelState& operator=(const CancelState&) = delete;
  ~CancelState();

  std::mutex mu;
  std::condition_variable cv;
  std::optional<Error> err;
  std::optional<SteadyTime> deadline;  // effective: already includes the ancestors'
  std::vector<std::weak_ptr<CancelState>> children;
  std::map<std::uint64_t, std::function<void()>> callbacks;
  std::uint64_t next_id = 1;
  // Held while callbacks run, so that a subscription being reset waits for its callback.
  std::mutex callback_mu;
  // This state's entry in the deadline timer's queue, guarded by the timer's mutex; `timed` says
  // whether it ever had one, so that the states without a deadline never touch the timer.
  std::optional<TimerQueue::iterator> timerEntry;
  std::atomic<bool> timed{false};

  void cancel(const Error& why);

  std::optional<Error> current() {
    std::lock_guard lock(mu);
    if (!err && deadline && SteadyClock::now() >= *deadline) return ErrDeadlineExceeded;
    return err;
  }
};

struct ContextNode {
  std::shared_ptr<const ContextNode> parent;  // for value lookup
  std::shared_ptr<CancelState> cancel;        // null: never ends
  const void* key = nullptr;
  std::shared_ptr<const void> value;
};

namespace {

// Cancels deadline contexts when their deadline passes, so that done-callbacks and waiters
// see the expiry. The queue lives for the whole process.
class DeadlineTimer {
 public:
  static DeadlineTimer& Get() {
    static DeadlineTimer* t = new DeadlineTimer();  // never destroyed: threads may use it at exit
    return *t;
  }

  // Queues s to be cancelled at `when`. The timer thread is woken only when `when` is earlier than
  // the time it already wakes at; otherwise it finds the entry when it wakes.
  void Add(SteadyTime when, const std::shared_ptr<CancelState>& s) {
    bool sooner = false;
    {
      std::lock_guard lock(mu_);
      s->timerEntry = queue_.emplace(when, s);
      s->timed.store(true, std::memory_order_release);
      if (when < wakeAt_) {
        wakeAt_ = when;
        sooner = true;
      }
      if (!started_) {
        started_ = true;
        std::thread([this] { loop(); }).detach();
      }
    }
    if (sooner) cv_.notify_one();
  }

  // Drops s's entry: a context that ended before its deadline leaves nothing queued behind it.
  void Remove(CancelState& s) {
    std::lock_guard lock(mu_);
    if (!s.timerEntry) return;
    queue_.erase(*s.timerEntry);
    s.timerEntry.reset();
  }

 private:
  void loop() {
    std::unique_lock lock(mu_);
    for (;;) {
      if (queue_.empty()) {
        wakeAt_ = SteadyTime::max();
        cv_.wait(lock);
        continue;
      }
      auto first = queue_.begin();
      if (SteadyClock::now() < first->first) {
        wakeAt_ = first->first;
        cv_.wait_until(lock, wakeAt_);
        continue;
      }
      std::weak_ptr<CancelState> w = first->second;
      queue_.erase(first);
      if (auto s = w.lock()) {
        s->timerEntry.reset();
        lock.unlock();
        s->cancel(ErrDeadlineExceeded);
        s.reset();
        lock.lock();
      }
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  TimerQueue queue_;
  // When the timer thread wakes next; an entry removed before it keeps it (a spare wake-up costs
  // less than waking the thread for every context).
  SteadyTime wakeAt_ = SteadyTime::max();
  bool started_ = false;
};

}  // namespace

void CancelState::cancel(const Error& why) {
  std::vector<std::weak_ptr<CancelState>> kids;
  std::map<std::uint64_t, std::function<void()>> cbs;
  {
    std::lock_guard lock(mu);
    if (err) return;
    err = why;
    kids.swap(children);
    cbs.swap(callbacks);
  }
  if (timed.load(std::memory_order_acquire)) DeadlineTimer::Get().Remove(*this);
  cv.notify_all();
  {
    std::lock_guard lock(callback_mu);
    for (auto& [id, fn] : cbs) fn();
  }
  for (auto& w : kids) {
    if (auto k = w.lock()) k->cancel(why);
  }
}

CancelState::~CancelState() {
  if (timed.load(std::memory_order_acquire)) DeadlineTimer::Get().Remove(*this);
}

namespace {

std::shared_ptr<CancelState> newChildState(const std::shared_ptr<CancelState>& parent,
                                           std::optional<SteadyTime> deadline) {
  auto s = std::make_shared<CancelState>();
  if (parent) {
    std::optional<SteadyTime> pd;
    std::optional<Error> perr;
    {
      std::lock_guard lock(parent->mu);
      pd = parent->deadline;
      perr = parent->err;
      if (!perr) {
        std::erase_if(parent->children, [](const auto& w) { return w.expired(); });
        parent->children.push_back(s);
      }
    }
    if (pd && (!deadline || *pd < *deadline)) deadline = pd;
    if (perr) s->err = perr;
  }
  s->deadline = deadline;
  return s;
}

}  // namespace
}  // namespace detail

using detail::CancelState;
using detail::ContextNode;

DoneSubscription& DoneSubscription::operator=(DoneSubscription&& o) noexcept {
  if (this != &o) {
    Reset();
    state_ = std::move(o.state_);
    id_ = o.id_;
  }
  return *this;
}

void DoneSubscription::Reset() {
  if (!state_) return;
  std::lock_guard cb_lock(state_->callback_mu);
  {
    std::lock_guard lock(state_->mu);
    state_->callbacks.erase(id_);
  }
  state_.reset();
}

Context::Context() : node_(std::make_shared<const ContextNode>()) {}

std::optional<Error> Context::Err() const {
  if (!node_->cancel) return std::nullopt;
  return node_->cancel->current();
}

std::optional<SteadyTime> Context::Deadline() const {
  if (!node_->cancel) return std::nullopt;
  std::lock_guard lock(node_->cancel->mu);
  return node_->cancel->deadline;
}

std::optional<Error> Context::WaitUntil(SteadyTime until) const {
  const auto& s = node_->cancel;
  if (!s) {
    std::this_thread::sleep_until(until);
    return std::nullopt;
  }
  std::unique_lock lock(s->mu);
  for (;;) {
    if (s->err) return s->err;
    auto now = SteadyClock::now();
    if (s->deadline && now >= *s->deadline) return ErrDeadlineExceeded;
    if (now >= until) return std::nullopt;
    auto wake = until;
    if (s->deadline && *s->deadline < wake) wake = *s->deadline;
    s->cv.wait_until(lock, wake);
  }
}

DoneSubscription Context::OnDone(std::function<void()> fn) const {
  const auto& s = node_->cancel;
  if (!s) return {};
  std::unique_lock lock(s->mu);
  if (s->err) {
    lock.unlock();
    fn();
    return {};
  }
  auto id = s->next_id++;
  s->callbacks.emplace(id, std::move(fn));
  return DoneSubscription(s, id);
}

const void* Context::lookup(const void* key) const {
  for (const ContextNode* n = node_.get(); n != nullptr; n = n->parent.get()) {
    if (n->key == key) return n->value.get();
  }
  return nullptr;
}

Context Context::withValueErased(const Context& parent, const void* key,
                                 std::shared_ptr<const void> value) {
  auto n = std::make_shared<ContextNode>();
  n->parent = parent.node_;
  n->cancel = parent.node_->cancel;
  n->key = key;
  n->value = std::move(value);
  return Context(std::move(n));
}

std::pair<Context, std::function<void()>> WithCancel(const Context& parent) {
  auto n = std::make_shared<ContextNode>();
  n->parent = parent.node_;
  n->cancel = detail::newChildState(parent.node_->cancel, std::nullopt);
  std::weak_ptr<CancelState> w = n->cancel;
  return {Context(std::move(n)), [w] {
            if (auto s = w.lock()) s->cancel(ErrCanceled);
          }};
}

std::pair<Context, std::function<void()>> WithDeadline(const Context& parent, SteadyTime deadline) {
  auto n = std::make_shared<ContextNode>();
  n->parent = parent.node_;
  n->cancel = detail::newChildState(parent.node_->cancel, deadline);
  detail::DeadlineTimer::Get().Add(*n->cancel->deadline, n->cancel);
  std::weak_ptr<CancelState> w = n->cancel;
  return {Context(std::move(n)), [w] {
            if (auto s = w.lock()) s->cancel(ErrCanceled);
          }};
}

std::pair<Context, std::function<void()>> WithTimeout(const Context& parent, Duration timeout) {
  return WithDeadline(parent, SteadyClock::now() + timeout);
}

Context WithoutCancel(const Context& parent) {
  auto n = std::make_shared<ContextNode>();
  n->parent = parent.node_;
  return Context(std::move(n));
}

Status SleepCtx(const Context& ctx, Duration d) {
  if (d <= Duration::zero()) {
    if (auto e = ctx.Err()) return Fail(*e);
    return Ok();
  }
  if (auto e = ctx.WaitFor(d)) return Fail(*e);
  return Ok();
}

namespace {

int g_signal_pipe[2] = {-1, -1};

extern "C" void onSignal(int) {
  int saved = errno;
  char b = 1;
  [[maybe_unused]] auto n = write(g_signal_pipe[1], &b, 1);
  errno = saved;
}

}  // namespace

std::pair<Context, std::function<void()>> SignalContext() {
  auto made = WithCancel(Context::Background());
  Context ctx = made.first;
  std::function<void()> cancel = made.second;
  if (g_signal_pipe[0] < 0) {
    if (pipe2(g_signal_pipe, O_CLOEXEC) != 0) return {ctx, cancel};
    fcntl(g_signal_pipe[1], F_SETFL, O_NONBLOCK);
    std::thread([cancel_fn = cancel] {
      char b;
      for (;;) {
        ssize_t n = read(g_signal_pipe[0], &b, 1);
        if (n == 1) {
          // Every signal only cancels: a second one finds the context cancelled already and
          // never ends the process, which still has its report to write.
          cancel_fn();
          continue;
        }
        if (n < 0 && errno == EINTR) continue;
        return;
      }
    }).detach();
  }
  struct sigaction sa {};
  sa.sa_handler = onSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
  // A hang-up (the terminal or the session closed) ends the run as a termination does, unless
  // the process was started with hang-ups ignored (nohup): then it keeps ignoring them.
  struct sigaction hup {};
  const bool hangups = sigaction(SIGHUP, nullptr, &hup) != 0 || hup.sa_handler != SIG_IGN;
  if (hangups) sigaction(SIGHUP, &sa, nullptr);
  auto restore = [cancel_fn = cancel, hangups] {
    std::signal(SIGINT, SIG_DFL);
    std::signal(SIGTERM, SIG_DFL);
    if (hangups) std::signal(SIGHUP, SIG_DFL);
    cancel_fn();
  };
  return {ctx, restore};
}

}  // namespace tallyvet

/*
 * Starts child processes with fork and exec and turns what they print and how they end into
 * results a test can check. Start hands back a Child that owns the pid; the sandbox launcher and
 * the kit runner both build on it, each passing descriptors for the child's output and then
 * closing its own copies so that end of stream can be seen. Reads go through a poll against a
 * fixed deadline, and output is gathered in a growing buffer that is scanned line by line. A
 * separate listener runs a thread of its own, woken by a pipe when it must end.
 */
#include "e2e/harness.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <re2/re2.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <mutex>
#include <random>
#include <sstream>
#include <thread>

#include "base/hex.h"

extern char** environ;

namespace tallyvet::e2e {

namespace {

using Clock = std::chrono::steady_clock;

Error sysError(std::string_view what, int code) {
  return Error::New(std::string(what) + ": " + std::strerror(code));
}

// Folds a wait status into one number as a shell does: exit(3) gives 3, and death by SIGKILL (9)
// gives 128 + 9 = 137.
int exitStatus(int waitStatus) {
  if (WIFEXITED(waitStatus)) return WEXITSTATUS(waitStatus);
  if (WIFSIGNALED(waitStatus)) return 128 + WTERMSIG(waitStatus);
  return -1;
}

// Milliseconds left until the deadline, at least 0, for poll.
int msLeft(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  // The cap of 1 << 30 ms (about 12 days) keeps a long wait within poll's int argument. A passed
  // deadline gives 0, which makes poll check once without waiting, whereas a negative value would
  // wait forever.
  return left.count() < 0 ? 0 : static_cast<int>(std::min<std::int64_t>(left.count(), 1 << 30));
}

// Waits until fd is readable or the deadline passes; false on the deadline.
Result<bool> readable(int fd, Clock::time_point deadline) {
  // The time left is computed anew on each turn, so a wait interrupted by signals still ends at
  // the original deadline. A hang-up also makes poll return a positive count, so end of stream
  // counts as readable and the following read reports it as 0 bytes.
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    const int n = poll(&p, 1, msLeft(deadline));
    if (n > 0) return true;
    if (n == 0) return false;
    if (errno != EINTR) return Fail(sysError("poll", errno));
  }
}

// One read into buf; 0 at the end of the stream.
Result<std::size_t> readSome(int fd, std::string& buf) {
  std::array<char, 4096> chunk{};
  for (;;) {
    const ssize_t n = read(fd, chunk.data(), chunk.size());
    if (n >= 0) {
      // Appends rather than replaces, so a line split over two reads comes together in the
      // caller's buffer.
      buf.append(chunk.data(), static_cast<std::size_t>(n));
      return static_cast<std::size_t>(n);
    }
    if (errno != EINTR) return Fail(sysError("read", errno));
  }
}

std::vector<std::string> splitSpaces(std::string_view s) {
  std::vector<std::string> out;
  std::istringstream in{std::string(s)};
  for (std::string w; in >> w;) out.push_back(w);
  return out;
}

// Owns one descriptor and closes it when it goes out of scope, which covers the early error
// returns below. Copying is deleted because two owners would close the same number twice; release
// hands the descriptor on without closing it.
class fd {
 public:
  explicit fd(int f = -1) : f_(f) {}
  fd(const fd&) = delete;
  fd& operator=(const fd&) = delete;
  ~fd() { reset(); }
  int get() const { return f_; }
  int release() { return std::exchange(f_, -1); }
  void reset() {
    if (f_ >= 0) close(f_);
    f_ = -1;
  }

 private:
  int f_;
};

Result<std::pair<int, int>> makePipe() {
  int p[2];
  // Close-on-exec keeps a started program from inheriting stray pipe ends. An inherited write end
  // would hold the pipe open and keep its reader from seeing end of stream.
  if (pipe2(p, O_CLOEXEC) != 0) return Fail(sysError("pipe", errno));
  return std::pair<int, int>{p[0], p[1]};
}

Result<int> createFile(const std::string& path) {
  const int f = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (f < 0) return Fail(sysError("open " + path, errno));
  return f;
}

// Repeats after a short write and gives up without an error when write fails. Start also calls it
// between fork and exec, so it must stay free of allocation and locks.
void writeAll(int f, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = write(f, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace

// ---- Toolchain and environment ----------------------------------------------------------------

Result<Toolchain> FindToolchain(const std::string& sourceDir) {
  namespace fs = std::filesystem;
  Toolchain tc;
  const char* path = std::getenv("PATH");
  std::istringstream dirs(path == nullptr ? "" : path);
  for (std::string dir; std::getline(dirs, dir, ':');) {
    if (dir.empty()) continue;
    const std::string candidate = dir + "/node";
    if (access(candidate.c_str(), X_OK) == 0) {
      tc.node = candidate;
      break;
    }
  }
  if (tc.node.empty())
    return Fail(Error::New("node is not on PATH (scripts/setup.sh installs it)"));
  tc.sandboxDir = sourceDir + "/sandbox";
  std::error_code ec;
  if (!fs::is_directory(tc.sandboxDir + "/node_modules", ec)) {
    return Fail(Error::New(tc.sandboxDir +
                           "/node_modules is missing (scripts/setup.sh runs npm ci there)"));
  }
  return tc;
}

std::vector<std::string> EnvironmentWith(const std::string& name, const std::string& value) {
  std::vector<std::string> env;
  const std::string prefix = name + "=";
  for (char** e = environ; *e != nullptr; ++e) {
    // The prefix ends in "=", so setting FOO drops "FOO=1" but keeps "FOOBAR=1".
    if (std::string_view(*e).starts_with(prefix)) continue;
    env.emplace_back(*e);
  }
  env.push_back(prefix + value);
  return env;
}

std::string FreshSecret(const std::string& label) {
  std::random_device rd;
  std::string bytes;
  for (int i = 0; i < 16; ++i) bytes.push_back(static_cast<char>(rd() & 0xFF));
  return "hvsbx_" + label + "_" + HexLower(bytes);
}

Result<std::string> CaseFolder::Make(const std::string& prefix) {
  std::string pattern = prefix + "XXXXXX";
  // mkdtemp replaces the six X characters in place, so pattern holds the real path afterwards.
  if (mkdtemp(pattern.data()) == nullptr) {
    return Fail(Error::New("mkdtemp " + pattern + ": " + std::strerror(errno)));
  }
  path_ = pattern;
  return path_;
}

void CaseFolder::Finish(bool failed) {
  if (path_.empty()) return;
  if (failed) {
    std::cerr << "the case's folder is kept: " << path_ << "\n";
  } else {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  // With the path cleared, a second Finish does nothing.
  path_.clear();
}

Result<std::string> ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Fail(Error::New("cannot open " + path));
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// ---- Child processes ------------------------------------------------------------------------

Child::Child(Child&& o) noexcept : pid_(std::exchange(o.pid_, -1)), stopSignal_(o.stopSignal_) {}

Child& Child::operator=(Child&& o) noexcept {
  if (this != &o) {
    // The child held so far must be stopped and reaped before its pid is overwritten, as nothing
    // else would remember it. The source's pid becomes -1, so its destructor leaves the moved
    // child alone.
    if (running()) (void)Stop(std::chrono::seconds(10));
    pid_ = std::exchange(o.pid_, -1);
    stopSignal_ = o.stopSignal_;
  }
  return *this;
}

Child::~Child() {
  if (running()) (void)Stop(std::chrono::seconds(10));
}

void Child::Signal(int sig) const {
  // The check matters because kill treats 0 and negative pids as whole groups of processes; -1
  // would reach every process the caller may signal.
  if (pid_ > 0) kill(pid_, sig);
}

Result<Child::Exit> Child::Wait(Duration guard) {
  if (pid_ <= 0) return Fail(Error::New("the child has already been reaped"));
  // A pid file descriptor turns readable when the child ends, so the guard needs no polling.
  // Without one (a kernel before 5.3) the wait below blocks without a guard.
  const int pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid_, 0));
  if (pidfd >= 0) {
    fd owned(pidfd);
    auto ready = readable(pidfd, Clock::now() + guard);
    if (!ready) return Fail(ready.error());
    // After this timeout pid_ is still set, so the caller can signal the child and wait again, as
    // Stop does.
    if (!*ready) return Fail(Error::New("pid " + std::to_string(pid_) + " did not end in time"));
  }
  Exit e;
  int status = 0;
  for (;;) {
    if (wait4(pid_, &status, 0, &e.usage) == pid_) break;
    if (errno != EINTR) return Fail(sysError("wait4", errno));
  }
  // Once reaped, the number may be given to another process, so it is forgotten at once; later
  // Signal calls then do nothing.
  pid_ = -1;
  e.status = exitStatus(status);
  return e;
}

Result<Child::Exit> Child::Stop(Duration grace) {
  if (pid_ <= 0) return Fail(Error::New("the child has already been reaped"));
  // A child without a stop signal (0) is killed straight away.
  Signal(stopSignal_ != 0 ? stopSignal_ : SIGKILL);
  auto e = Wait(grace);
  if (e || pid_ <= 0) return e;
  Signal(SIGKILL);
  auto killed = Wait(std::chrono::minutes(1));
  if (!killed) return Fail(killed.error());
  // The child is dead and reaped here, yet the result is still an error: it carries the first
  // wait's failure, so a caller can tell a forced end from an orderly one.
  return Fail(Wrap(e.error(), "killed after the grace period"));
}

Result<Child> Start(const Spawn& s) {
  if (s.argv.empty()) return Fail(Error::New("nothing to start"));
  // Both pointer arrays are filled before fork, since allocating in the child of a threaded
  // process could deadlock on a lock another thread held. They point into the strings of s, which
  // must stay unchanged until execve.
  std::vector<char*> argv;
  for (const std::string& a : s.argv) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (const std::string& e : s.env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);

  fd devnull(open("/dev/null", O_RDONLY | O_CLOEXEC));
  if (devnull.get() < 0) return Fail(sysError("open /dev/null", errno));
  auto report = makePipe();  // the child writes exec's errno here; exec closes it on success
  if (!report) return Fail(report.error());
  fd reportRead(report->first), reportWrite(report->second);

  const pid_t parent = getpid();
  const pid_t pid = fork();
  if (pid < 0) return Fail(sysError("fork", errno));
  if (pid == 0) {
    // Dies with the test or benchmark that started it.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    // If the parent ended before prctl took effect, no death signal would come, so a changed
    // parent pid ends the child here. Linux ties that signal to the thread that called fork: a
    // thread calling Start should outlive the child.
    if (getppid() != parent) _exit(127);
    // The signal mask and ignored signals survive exec, so both are put back; otherwise a caller
    // that blocks SIGTERM would start a child deaf to its stop signal.
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGPIPE}) std::signal(sig, SIG_DFL);
    bool ok = dup2(devnull.get(), 0) >= 0;
    if (s.closedOutput) {
      close(1);
      close(2);
    } else {
      ok = ok && dup2(s.out, 1) >= 0 && dup2(s.err, 2) >= 0;
    }
    if (!ok) {
      const int code = errno;
      writeAll(reportWrite.get(),
               std::string_view(reinterpret_cast<const char*>(&code), sizeof code));
      _exit(127);
    }
    // execve returns only when it fails; the errno is then sent through the report pipe.
    execve(argv[0], argv.data(), envp.data());
    const int code = errno;
    writeAll(reportWrite.get(),
             std::string_view(reinterpret_cast<const char*>(&code), sizeof code));
    _exit(127);
  }
  // The parent's own write end must go first, or the loop below would wait for an end of stream
  // that cannot come.
  reportWrite.reset();
  // Owning the pid from here on means that an error return below also stops and reaps the child.
  Child child(pid, s.stopSignal);
  std::string got;
  for (;;) {
    auto n = readSome(reportRead.get(), got);
    if (!n) return Fail(n.error());
    if (*n == 0) break;
  }
  // An empty report means exec succeeded and closed the pipe. A full int is the errno of a failed
  // dup2 or execve, and the child is reaped before the error is returned.
  if (got.size() >= sizeof(int)) {
    int code = 0;
    std::memcpy(&code, got.data(), sizeof code);
    (void)child.Wait(std::chrono::seconds(10));
    return Fail(sysError("start " + s.argv[0], code));
  }
  return child;
}

// ---- The sandbox ----------------------------------------------------------------------------

Result<std::unique_ptr<Sandbox>> Sandbox::Launch(const Toolchain& tc, const Config& cfg) {
  // Standard output comes back through a pipe because the start lines are parsed from it; standard
  // error goes straight to the log file.
  auto out = makePipe();
  if (!out) return Fail(out.error());
  fd outRead(out->first), outWrite(out->second);
  auto logFile = createFile(cfg.logPath);
  if (!logFile) return Fail(logFile.error());
  fd log(*logFile);

  Spawn s;
  s.argv = {tc.node, tc.sandboxDir + "/main.js", "--port", "0"};
  if (cfg.verbose) s.argv.emplace_back("-v");
  s.argv.insert(s.argv.end(), cfg.args.begin(), cfg.args.end());
  s.env = EnvironmentWith("TALLYVET_SANDBOX_SIGNING_SECRET", cfg.secret);
  s.out = outWrite.get();
  s.err = log.get();
  s.stopSignal = SIGTERM;
  auto child = Start(s);
  if (!child) return Fail(child.error());
  // With this copy closed, the child's exit ends the stream, so a sandbox that dies early is
  // noticed at once and not at the deadline.
  outWrite.reset();
  log.reset();

  std::unique_ptr<Sandbox> sb(new Sandbox());
  sb->child_ = std::move(*child);
  sb->stdout_ = outRead.release();

  // The start lines end with the "sandbox try:" line; node needs a moment to load the SDK.
  const auto deadline = Clock::now() + std::chrono::minutes(1);
  static constexpr std::string_view kListening = "sandbox listening on ";
  static constexpr std::string_view kTry = "sandbox try: tallyvet ";
  std::string buf;
  // Offset of the first character not yet handled as a full line. After "ab\ncd" it is 3, and "cd"
  // waits there until its newline arrives.
  std::size_t scanned = 0;
  for (;;) {
    std::size_t nl;
    while ((nl = buf.find('\n', scanned)) != std::string::npos) {
      std::string_view line(buf.data() + scanned, nl - scanned);
      scanned = nl + 1;
      if (line.starts_with(kListening)) {
        line.remove_prefix(kListening.size());
        // Keeps the text up to the first space; without a space, find gives npos and substr takes
        // the whole rest.
        sb->origin_ = std::string(line.substr(0, line.find(' ')));
      } else if (line.starts_with(kTry)) {
        sb->tryFlags_ = splitSpaces(line.substr(kTry.size()));
        sb->startLines_ = buf.substr(0, scanned);
        if (sb->origin_.empty()) return Fail(Error::New("no listening line before: " + buf));
        return sb;
      }
    }
    auto ready = readable(sb->stdout_, deadline);
    if (!ready) return Fail(ready.error());
    // A passed deadline is turned into a read of 0 bytes, so a hang and an early exit share the
    // error path below, where *ready tells them apart.
    Result<std::size_t> n = *ready ? readSome(sb->stdout_, buf) : Result<std::size_t>(0);
    if (!n) return Fail(n.error());
    if (*n == 0) {
      // Stop also suits a child that has already exited: the signal has no effect on it, and the
      // wait collects its status for the message.
      auto ended = sb->child_.Stop(std::chrono::seconds(10));
      const std::string log = ReadFile(cfg.logPath).value_or("");
      return Fail(Error::New(std::string(*ready ? "the sandbox ended" : "the sandbox hung") +
                             " before its start lines (exit " +
                             (ended ? std::to_string(ended->status) : ended.error().Text()) +
                             "); stdout: " + buf + "; stderr: " + log));
    }
  }
}

Sandbox::~Sandbox() {
  if (child_.running()) (void)child_.Stop(std::chrono::seconds(10));
  if (stdout_ >= 0) close(stdout_);
}

Status Sandbox::Stop() {
  auto e = child_.Stop(std::chrono::seconds(10));
  // The read end is closed after the wait, so output written during shutdown does not hit a broken
  // pipe.
  if (stdout_ >= 0) close(stdout_);
  stdout_ = -1;
  if (!e) return Fail(Prefix("stop the sandbox", e.error()));
  // The sandbox has to handle SIGTERM and exit with 0; dying from the signal itself would show up
  // as 143 and fail.
  if (e->status != 0) {
    return Fail(Error::New("the sandbox ended with status " + std::to_string(e->status)));
  }
  return Ok();
}

// ---- A listener that never answers ---------------------------------------------------------

struct SilentListener::State {
  std::thread thread;
  // Guards conns, which the serving thread appends to while accepted() reads its size from the
  // caller's thread.
  mutable std::mutex mu;
  std::vector<int> conns;  // accepted, held open
};

Result<std::unique_ptr<SilentListener>> SilentListener::Open() {
  std::unique_ptr<SilentListener> l(new SilentListener());
  l->state_ = std::make_unique<State>();
  // Non-blocking, because a connection can vanish between poll and accept4; a blocking accept
  // would then hang and miss the wake byte.
  l->listen_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (l->listen_ < 0) return Fail(sysError("socket", errno));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  if (bind(l->listen_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    return Fail(sysError("bind 127.0.0.1:0", errno));
  }
  if (listen(l->listen_, 16) != 0) return Fail(sysError("listen", errno));
  // Binding to port 0 lets the kernel choose a free port, and getsockname reads back which one it
  // was.
  socklen_t len = sizeof addr;
  if (getsockname(l->listen_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    return Fail(sysError("getsockname", errno));
  }
  l->port_ = ntohs(addr.sin_port);
  if (pipe2(l->wake_, O_CLOEXEC) != 0) return Fail(sysError("pipe", errno));
  // Started last, when the descriptors that serve() reads are set. The raw pointer stays valid
  // because the object lives on the heap and its destructor joins the thread.
  l->state_->thread = std::thread([p = l.get()] { p->serve(); });
  return l;
}

void SilentListener::serve() {
  for (;;) {
    std::array<pollfd, 2> p{pollfd{listen_, POLLIN, 0}, pollfd{wake_[0], POLLIN, 0}};
    if (poll(p.data(), p.size(), -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // Checked before accepting, so a waiting connection cannot delay the end.
    if (p[1].revents != 0) return;
    const int c = accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) continue;
    std::lock_guard<std::mutex> l(state_->mu);
    state_->conns.push_back(c);
  }
}

int SilentListener::accepted() const {
  std::lock_guard<std::mutex> l(state_->mu);
  return static_cast<int>(state_->conns.size());
}

SilentListener::~SilentListener() {
  if (state_ && state_->thread.joinable()) {
    // The order matters: wake the thread, join it, then close. Closing first could leave the
    // thread polling a number that has since been reused. After the join, conns can be read
    // without the lock.
    writeAll(wake_[1], "x");
    state_->thread.join();
  }
  if (state_) {
    for (int c : state_->conns) close(c);
  }
  for (int f : {listen_, wake_[0], wake_[1]}) {
    if (f >= 0) close(f);
  }
}

// ---- The kit --------------------------------------------------------------------------------

Result<KitRun> RunKit(const KitConfig& cfg) {
  auto summaryFile = createFile(cfg.summaryPath);
  if (!summaryFile) return Fail(summaryFile.error());
  fd summary(*summaryFile);
  auto logFile = createFile(cfg.callLogPath);
  if (!logFile) return Fail(logFile.error());
  fd log(*logFile);
  // Standard error passes through a pipe, not directly into its file, so that each line can be
  // matched while the kit runs.
  auto err = makePipe();
  if (!err) return Fail(err.error());
  fd errRead(err->first), errWrite(err->second);

  Spawn s;
  s.argv = {cfg.binary};
  s.argv.insert(s.argv.end(), cfg.args.begin(), cfg.args.end());
  s.env = EnvironmentWith("TALLYVET_SANDBOX_SIGNING_SECRET", cfg.secret);
  s.out = summary.get();
  s.err = errWrite.get();
  // On an early error return the kit is killed at once, with no grace period.
  s.stopSignal = SIGKILL;

  KitRun run;
  const auto started = Clock::now();
  const auto deadline = started + cfg.guard;
  auto child = Start(s);
  if (!child) return Fail(child.error());
  errWrite.reset();
  summary.reset();

  std::size_t scanned = 0;
  std::optional<Clock::time_point> signalAt;  // the matched line was read; the signal is due then
  for (;;) {
    if (signalAt && Clock::now() >= *signalAt) {
      child->Signal(cfg.interruptSignal);
      run.interrupted = true;
      signalAt.reset();
    }
    // Waits for output until the signal is due or the guard ends, whichever is first. With a match
    // at 1.0 s and a delay of 200 ms, the wait ends near 1.2 s, and the next turn sends the signal
    // even if the kit prints nothing.
    auto ready = readable(errRead.get(), signalAt ? std::min(*signalAt, deadline) : deadline);
    if (!ready) return Fail(ready.error());
    // Only the signal's time was reached, not the guard. As msLeft rounds down, poll may return
    // just before it is due, and the loop then simply comes round again.
    if (!*ready && signalAt && Clock::now() < deadline) continue;
    if (!*ready) {
      return Fail(Error::New(
          "tallyvet did not end within " +
          std::to_string(std::chrono::duration_cast<std::chrono::seconds>(cfg.guard).count()) +
          " s; its call log so far:\n" + run.callLog));
    }
    const std::size_t before = run.callLog.size();
    auto n = readSome(errRead.get(), run.callLog);
    if (!n) return Fail(n.error());
    if (*n == 0) break;
    // Copies just the bytes of this read, so the log file is up to date even if the run later
    // fails.
    writeAll(log.get(), std::string_view(run.callLog).substr(before));
    std::size_t nl;
    while ((nl = run.callLog.find('\n', scanned)) != std::string::npos) {
      const std::string_view line(run.callLog.data() + scanned, nl - scanned);
      scanned = nl + 1;
      // These checks allow one signal per run: later matches are ignored while it is pending and
      // after it was sent. An unfinished last line is not matched, since the scan needs its
      // newline.
      if (cfg.interruptOn != nullptr && !run.interrupted && !signalAt &&
          RE2::PartialMatch(line, *cfg.interruptOn)) {
        signalAt = Clock::now() + cfg.interruptDelay;
      }
    }
  }
  // End of stream shows that standard error is closed, not that the process has ended, so the wait
  // gets what is left of the same guard.
  auto exit = child->Wait(deadline - Clock::now());
  if (!exit) return Fail(exit.error());
  run.wall = Clock::now() - started;
  run.status = exit->status;
  run.usage = exit->usage;
  // Read after the child was reaped, when it can no longer add to its summary.
  auto out = ReadFile(cfg.summaryPath);
  if (!out) return Fail(out.error());
  run.summary = std::move(*out);
  return run;
}

}  // namespace tallyvet::e2e

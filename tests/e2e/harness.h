// The end-to-end harness: the reference sandbox and the tallyvet binary started as real processes
// on loopback, each stopped by its pid whatever path the caller takes out of scope.
//
// A child is started with fork and exec; it dies with the process that started it (a parent-death
// signal), so that a test killed from outside leaves no sandbox behind. Every wait below has a
// guard deadline that only turns a hang into an error; no result depends on it.
#pragma once

#include <sys/resource.h>
#include <sys/types.h>

#include <csignal>

#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace re2 {
class RE2;
}

namespace tallyvet::e2e {

// The node program and the sandbox folder with its installed packages.
struct Toolchain {
  std::string node;        // absolute path of node, found on PATH
  std::string sandboxDir;  // the repository's sandbox/ folder
};

// The toolchain, or an error that says what is missing (node, or sandbox/node_modules, which
// scripts/setup.sh installs).
Result<Toolchain> FindToolchain(const std::string& sourceDir);

// The environment of this process with name set to value (replacing any earlier value).
std::vector<std::string> EnvironmentWith(const std::string& name, const std::string& value);

// A random signing secret for one run: "hvsbx_", the label and 32 hex digits.
std::string FreshSecret(const std::string& label);

// The whole content of a file, or an error.
Result<std::string> ReadFile(const std::string& path);

// One case's own folder: made with a unique path that starts with prefix (the test temporary
// folder and the case's name), kept (and named on standard error) when the case failed, removed
// otherwise.
class CaseFolder {
 public:
  CaseFolder() = default;
  CaseFolder(const CaseFolder&) = delete;
  CaseFolder& operator=(const CaseFolder&) = delete;

  // Makes the folder and returns its path.
  Result<std::string> Make(const std::string& prefix);
  // Removes the folder, or keeps it when the case failed; nothing when none was made.
  void Finish(bool failed);

 private:
  std::string path_;
};

// A started child process. Out of scope while it still runs, it is sent its stop signal, given
// a grace period to end, then killed, and always reaped.
class Child {
 public:
  Child() = default;
  Child(pid_t pid, int stopSignal) : pid_(pid), stopSignal_(stopSignal) {}
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  Child(Child&& o) noexcept;
  Child& operator=(Child&& o) noexcept;
  ~Child();

  pid_t pid() const { return pid_; }
  bool running() const { return pid_ > 0; }
  // Sends sig to the child (nothing once it has been reaped).
  void Signal(int sig) const;
  // Waits for the child to end (at most guard): its wait status and resource usage.
  struct Exit {
    int status = 0;  // the exit status, or 128 plus the signal that ended it
    struct rusage usage {};
  };
  Result<Exit> Wait(Duration guard);
  // Sends the stop signal and waits for the end (killing it after the grace period).
  Result<Exit> Stop(Duration grace);

 private:
  pid_t pid_ = -1;
  int stopSignal_ = 0;
};

// What a child starts with: argv[0] is the program's path; stdin is /dev/null; stdout and
// stderr are the given descriptors (they stay the caller's to close). With closedOutput the
// child starts with descriptors 1 and 2 closed instead, as `>&- 2>&-` starts it. SIGINT,
// SIGTERM, SIGHUP and SIGPIPE start with their default actions, whatever the caller's are.
struct Spawn {
  std::vector<std::string> argv;
  std::vector<std::string> env;
  int out = -1;
  int err = -1;
  bool closedOutput = false;
  int stopSignal = 0;  // sent when the Child goes out of scope while running
};
Result<Child> Start(const Spawn& s);

// One reference sandbox on a free loopback port.
class Sandbox {
 public:
  struct Config {
    std::vector<std::string> args;  // after --port 0 (and -v), e.g. {"--fault", "slow"}
    std::string secret;             // TALLYVET_SANDBOX_SIGNING_SECRET of the sandbox
    std::string logPath;            // its standard error: with verbose, the request log
    bool verbose = true;            // -v: every request logged on standard error
  };
  // Starts node main.js --port 0 [-v] ARGS and reads its start lines.
  static Result<std::unique_ptr<Sandbox>> Launch(const Toolchain& tc, const Config& cfg);

  Sandbox(const Sandbox&) = delete;
  Sandbox& operator=(const Sandbox&) = delete;
  ~Sandbox();

  // The origin of its "sandbox listening on" line, e.g. http://127.0.0.1:41234.
  const std::string& origin() const { return origin_; }
  // The flags of its "sandbox try: tallyvet ..." line.
  const std::vector<std::string>& tryFlags() const { return tryFlags_; }
  // Its start lines as printed.
  const std::string& startLines() const { return startLines_; }
  // SIGTERM and the wait for its end; fails when it does not end with status 0.
  Status Stop();

 private:
  Sandbox() = default;
  Child child_;
  int stdout_ = -1;  // the read end of its standard output, kept open until it has ended
  std::string origin_;
  std::vector<std::string> tryFlags_;
  std::string startLines_;
};

// A TCP listener on a free loopback port that accepts every connection and never sends or reads
// a byte: a TLS handshake with it stalls at the client's first message. Connections stay open
// until the listener goes out of scope, which closes them and the port and joins its thread.
class SilentListener {
 public:
  static Result<std::unique_ptr<SilentListener>> Open();
  SilentListener(const SilentListener&) = delete;
  SilentListener& operator=(const SilentListener&) = delete;
  ~SilentListener();

  int port() const { return port_; }
  // Connections accepted so far.
  int accepted() const;

 private:
  SilentListener() = default;
  void serve();

  int listen_ = -1;
  int wake_[2] = {-1, -1};  // a pipe: a byte on it ends serve()
  int port_ = 0;
  struct State;
  std::unique_ptr<State> state_;
};

// One run of the tallyvet binary.
struct KitConfig {
  std::string binary;
  std::vector<std::string> args;
  std::string secret;
  std::string summaryPath;  // its standard output goes here
  std::string callLogPath;  // its standard error goes here, line by line as it is read
  // When set, interruptSignal is sent to the kit interruptDelay after the first standard-error
  // line that matches.
  const re2::RE2* interruptOn = nullptr;
  int interruptSignal = SIGINT;
  Duration interruptDelay{0};
  Duration guard = std::chrono::minutes(4);
};
struct KitRun {
  int status = 0;            // exit status, or 128 plus the signal that ended it
  bool interrupted = false;  // interruptSignal was sent
  std::string summary;       // standard output
  std::string callLog;       // standard error
  struct rusage usage {};  // the child's own resource usage (ru_maxrss: its peak resident set, KiB)
  Duration wall{0};        // from the start of the process to its end
};
Result<KitRun> RunKit(const KitConfig& cfg);

}  // namespace tallyvet::e2e

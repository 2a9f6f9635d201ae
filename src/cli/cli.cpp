#include "cli/cli.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <utility>
#include <vector>

#include "base/log.h"
#include "base/text.h"
#include "cli/flags.h"
#include "conformance/kit.h"
#include "conformance/seal.h"
#include "merchant/options.h"
#include "merchant/reference.h"
#include "platform/egress/egress.h"

namespace tallyvet::cli {

namespace {

using namespace std::chrono_literals;

// The platform's own configuration: the kit refuses to run where any of it is present.
constexpr std::string_view kPlatformVariables[] = {
    "HV_MASTER_KEYS",        "HV_EGRESS_CLIENT_KEY", "HV_DATABASE_URL",
    "HV_DATABASE_ADMIN_URL", "HV_AUTH_HMAC_KEY",     "HV_SERVICE_TOKENS",
};

constexpr Duration kMaxSettleTimeout = 30min;

constexpr std::string_view kRefMessage =
    " must be a merchant reference: 1 to 128 of A-Z a-z 0-9 . _ : -, starting with a letter or a "
    "digit, and no run of 13 or more digits (a card number) unless it is a canonical UUID";

constexpr std::string_view kEdgeHeadersMessage =
    "TALLYVET_EDGE_HEADERS must be [{\"name\":\"\u2026\",\"value\":\"\u2026\"}] with one to three "
    "headers";

std::optional<std::string> lookup(const LookupEnv& env, const std::string& name) {
  if (!env) return std::nullopt;
  return env(name);
}

bool equalFoldASCII(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (LowerASCII(a[i]) != LowerASCII(b[i])) return false;
  }
  return true;
}

// TALLYVET_EDGE_HEADERS, already trimmed and not empty: one to three {"name","value"} objects.
Result<std::map<std::string, std::string>> edgeHeaders(std::string_view raw) {
  const auto bad = [] { return Fail(Error::New(std::string(kEdgeHeadersMessage))); };
  const auto doc = nlohmann::ordered_json::parse(raw, nullptr, false);
  if (doc.is_discarded() || !doc.is_array() || doc.empty() || doc.size() > 3) return bad();
  std::map<std::string, std::string> headers;
  for (const auto& entry : doc) {
    if (!entry.is_object()) return bad();
    std::optional<std::string> name, value;
    // Member names match in any letter case; a later member replaces an earlier one.
    for (const auto& [key, v] : entry.items()) {
      std::optional<std::string>* slot = nullptr;
      if (equalFoldASCII(key, "name")) slot = &name;
      if (equalFoldASCII(key, "value")) slot = &value;
      if (slot == nullptr) continue;
      if (!v.is_string()) return bad();
      *slot = v.get<std::string>();
    }
    if (!name || !value) return bad();
    headers.insert_or_assign(std::move(*name), std::move(*value));
  }
  return headers;
}

std::string joinArgs(std::span<const std::string> args) {
  std::string s;
  for (const std::string& a : args) {
    if (!s.empty()) s += ' ';
    s += a;
  }
  return s;
}

void writeError(std::ostream& err, const Error& e) { err << "tallyvet: " << e.Text() << '\n'; }

std::string errnoText(std::string_view op, const std::string& path, int code) {
  return std::string(op) + " " + path + ": " + std::strerror(code);
}

// Pads s with spaces to width characters (code points), like a left-aligned %-*s.
std::string padRight(std::string_view s, std::size_t width) {
  std::size_t chars = 0;
  for (char c : s) {
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++chars;
  }
  std::string out(s);
  if (chars < width) out.append(width - chars, ' ');
  return out;
}

}  // namespace

Result<settings> parse(std::span<const std::string> args, const LookupEnv& env,
                       std::ostream& errOut) {
  FlagSet fs(std::string(ProgramName), errOut);
  std::string baseURL, transport, tenant, customer, transaction, subscription, out, clientCert,
      clientKey;
  bool sandbox = false, allowPrivate = false, verbose = false;
  Duration settle{}, readTimeout{}, mutationTimeout{};
  fs.String(
      &baseURL, "base-url", "",
      "the sandbox's base URL (https://host[/base path]), or its MCP endpoint with -transport mcp");
  fs.String(&transport, "transport", "rest",
            "the binding to run over: rest, or mcp (the MCP tool profile)");
  fs.String(&tenant, "tenant", "",
            "the tenant id the sandbox expects in idempotency keys (a UUID)");
  fs.String(&customer, "customer", "", "the sandbox fixture's customer_ref");
  fs.String(&transaction, "transaction", "",
            "a refundable transaction of that customer (transaction_ref)");
  fs.String(&subscription, "subscription", "",
            "an active subscription of that customer, cancelled by the run (subscription_ref)");
  fs.String(&out, "out", std::string(DefaultReportPath), "where to write the sealed report");
  fs.String(&clientCert, "client-cert", "",
            "the merchant's own test client certificate (PEM), with -client-key");
  fs.String(&clientKey, "client-key", "", "its private key (PEM)");
  fs.Bool(&sandbox, "sandbox", false,
          "confirm that the target is a sandbox: the run executes a real refund and a real "
          "cancellation");
  fs.Bool(&allowPrivate, "allow-private", false,
          "reach a sandbox over http, on another port or at a private address");
  fs.DurationVar(&settle, "settle-timeout", 2min, "how long to wait for a pending outcome");
  fs.DurationVar(
      &readTimeout, "read-timeout", 0s,
      "override the contract's 5 s read timeout (diagnosis only; the platform keeps 5 s)");
  fs.DurationVar(&mutationTimeout, "mutation-timeout", 0s,
                 "override the contract's 20 s mutation timeout (diagnosis only)");
  fs.Bool(&verbose, "v", false, "log every call (ids, statuses, latencies)");

  // 1. Flags.
  auto rest = fs.Parse(args);
  if (!rest) return Fail(rest.error());
  // 2. Nothing may follow them.
  if (!rest->empty()) return Fail(Error::New("unexpected arguments: " + joinArgs(*rest)));

  // 3. Safeguards: never near the platform's own deployment.
  if (auto hvEnv = lookup(env, "HV_ENV"); hvEnv && TrimUnicodeSpace(*hvEnv) == "production") {
    return Fail(
        Error::New("refusing to run with HV_ENV=production: the kit is for a merchant's sandbox, "
                   "never a Paylark "
                   "deployment"));
  }
  for (std::string_view name : kPlatformVariables) {
    if (auto v = lookup(env, std::string(name)); v && !v->empty()) {
      return Fail(Error::New("refusing to run with " + std::string(name) +
                             " set: the kit never runs with Paylark's own configuration"));
    }
  }

  // 4. Validation: every problem, in order.
  std::vector<std::string> problems;
  if (!sandbox) {
    problems.emplace_back(
        "-sandbox is required: the run refunds and cancels the fixture for real, so confirm it is "
        "a "
        "sandbox");
  }
  const std::string secret = lookup(env, "TALLYVET_SANDBOX_SIGNING_SECRET").value_or("");
  const std::string prefix(conformance::SandboxSecretPrefix);
  if (secret.empty()) {
    problems.push_back("TALLYVET_SANDBOX_SIGNING_SECRET is required (the sandbox signing secret, " +
                       prefix + "\u2026, the sandbox verifies signatures with)");
  } else if (!secret.starts_with(prefix)) {
    problems.push_back(
        "TALLYVET_SANDBOX_SIGNING_SECRET must be the sandbox signing secret Paylark issued (" +
        prefix + "\u2026), never the production one");
  }
  for (const auto& [name, value] :
       {std::pair<std::string_view, const std::string*>{"-base-url", &baseURL},
        {"-tenant", &tenant},
        {"-customer", &customer},
        {"-transaction", &transaction}}) {
    if (value->empty()) problems.push_back(std::string(name) + " is required");
  }
  for (const auto& [name, value] :
       {std::pair<std::string_view, const std::string*>{"-customer", &customer},
        {"-transaction", &transaction},
        {"-subscription", &subscription}}) {
    if (!value->empty() && !merchant::ValidReference(*value)) {
      problems.push_back(std::string(name) + std::string(kRefMessage));
    }
  }
  if (clientCert.empty() != clientKey.empty()) {
    problems.emplace_back("-client-cert and -client-key go together");
  }
  if (transport != "rest" && transport != "mcp")
    problems.emplace_back("-transport must be rest or mcp");
  if (settle <= Duration::zero() || settle > kMaxSettleTimeout) {
    problems.emplace_back("-settle-timeout must be between 0 and 30m");
  }
  if (!problems.empty()) {
    std::string text;
    for (const std::string& p : problems) {
      if (!text.empty()) text += '\n';
      text += p;
    }
    return Fail(Error::New(std::move(text)));
  }

  // 5. Bearer token, exactly as set.
  const std::string bearer = lookup(env, "TALLYVET_BEARER_TOKEN").value_or("");

  // 6. Edge headers.
  std::map<std::string, std::string> edge;
  const std::string rawEdge = lookup(env, "TALLYVET_EDGE_HEADERS").value_or("");
  if (std::string_view trimmed = TrimUnicodeSpace(rawEdge); !trimmed.empty()) {
    auto h = edgeHeaders(trimmed);
    if (!h) return Fail(h.error());
    edge = std::move(*h);
  }

  // 7. Client options.
  settings s;
  s.cfg.Options.push_back(merchant::WithTimeouts(readTimeout, mutationTimeout));
  if (allowPrivate) {
    egress::Options dev;
    dev.Env = "development";
    dev.DevelopmentTargets = true;
    s.cfg.Options.push_back(merchant::WithEgress(std::move(dev)));
  }
  bool mtls = false;
  if (!clientCert.empty()) {
    auto pair = egress::LoadClientCertificate(clientCert, clientKey);
    if (!pair) return Fail(Prefix("client certificate", pair.error()));
    s.cfg.Options.push_back(merchant::WithClientCertificate(
        std::make_shared<const egress::ClientCertificate>(std::move(*pair))));
    mtls = true;
  }

  // 8. The kit's configuration.
  psp::MerchantCredentials& c = s.cfg.Credentials;
  c.TenantID = tenant;
  c.Transport = psp::MerchantTransport(transport);
  c.BaseURL = baseURL;
  c.MTLS = mtls;
  c.SigningSecret = secret;
  c.BearerToken = bearer;
  c.EdgeHeaders = std::move(edge);
  s.cfg.Fixture = {customer, transaction, subscription};
  s.cfg.SettleTimeout = settle;
  s.out = out;
  s.verbose = verbose;
  return s;
}

// ---- The conformance run ------------------------------------------------------------------
Result<conformance::Report> runConformance(const Context& ctx, const conformance::Config& cfg) {
  return conformance::Run(ctx, cfg);
}

int run(const Context& ctx, std::span<const std::string> args, const LookupEnv& env,
        std::ostream& out, std::ostream& err) {
  return runWith(ctx, args, env, out, err, runConformance);
}

int runWith(const Context& ctx, std::span<const std::string> args, const LookupEnv& env,
            std::ostream& out, std::ostream& err, const KitFunc& kit) {
  // 1. The version line, for exactly one argument asking for it.
  if (args.size() == 1 && (args[0] == "-version" || args[0] == "--version")) {
    out << conformance::KitID << VersionSuffix << '\n';
    return 0;
  }
  // 2. Flags and environment.
  auto parsed = parse(args, env, err);
  if (!parsed) {
    if (!Is(parsed.error(), ErrHelp)) writeError(err, parsed.error());
    return 2;
  }
  settings& s = *parsed;
  // 3. The logger: info with -v, warn otherwise; last of the client options.
  auto logger = std::make_shared<Logger>(err, s.verbose ? LogLevel::Info : LogLevel::Warn);
  s.cfg.Options.push_back(merchant::WithLogger(logger));
  // Before the run: its refund and cancellation are real, so a report that could not be kept
  // refuses the run.
  if (auto st = checkReportFile(s.out); !st) {
    writeError(err, Prefix("cannot write the report file; nothing was run", st.error()));
    return 2;
  }
  // 4. The run.
  auto report = kit(ctx, s.cfg);
  if (!report) {
    writeError(err, report.error());
    return 2;
  }
  // 5. The seal.
  auto sealed = conformance::Seal(s.cfg.Credentials.SigningSecret, *report);
  if (!sealed) {
    writeError(err, sealed.error());
    return 2;
  }
  // 6. The file form.
  auto bytes = conformance::EncodeFile(*sealed);
  if (!bytes) {
    writeError(err, Prefix("encode report", bytes.error()));
    return 2;
  }
  // 7. The file.
  if (auto st = writeReportFile(s.out, *bytes); !st) {
    writeError(err, Prefix("write report", st.error()));
    return 2;
  }
  // 8. The summary; 9. the verdict.
  summarize(out, s.out, sealed->Report);
  out.flush();
  return sealed->Report.Passed ? 0 : 1;
}

void summarize(std::ostream& w, std::string_view outPath, const conformance::Report& r) {
  const std::string_view contract =
      r.ContractVersion.empty() ? "-" : std::string_view(r.ContractVersion);
  w << r.Kit << " against " << r.Target << " over " << r.Transport << " (run " << r.RunID
    << ", contract " << contract << ")\n";
  for (const conformance::Check& c : r.Checks) {
    const std::string text = std::string(conformance::LineCode(c)) + " " + c.Detail;
    w << "  " << padRight(c.Name, 24) << ' ' << padRight(c.Result, 7) << ' '
      << TrimUnicodeSpace(text) << '\n';
    if (c.Result == "failed" && !c.RequestID.empty()) {
      w << "  " << padRight("", 24) << "         X-HV-Request-Id " << c.RequestID << '\n';
    }
  }
  w << (r.Passed ? "PASSED" : "FAILED") << "; sealed report written to " << outPath << '\n';
}

namespace {

// The temporary file beside path that the report is written into before it is renamed.
std::string tempBeside(const std::string& path) {
  const std::filesystem::path target(path);
  std::filesystem::path dir = target.parent_path();
  if (dir.empty()) dir = ".";
  return (dir / ("." + target.filename().string() + ".tmp-XXXXXX")).string();
}

// What is at the report path. A regular file, or nothing yet, is replaced through a temporary
// file and a rename; anything else (a device, a FIFO, a symlink, a directory) is written
// through, so that /dev/null stays a device and a link keeps pointing where it points.
enum class atPath { nothing, regularFile, other };

// lookupErr is lstat's error when there is nothing (ENOENT, or ENOTDIR and the like when the
// path cannot even be looked up).
atPath inspect(const std::string& path, int& lookupErr) {
  struct stat st {};
  if (lstat(path.c_str(), &st) != 0) {
    lookupErr = errno;
    return atPath::nothing;
  }
  return S_ISREG(st.st_mode) ? atPath::regularFile : atPath::other;
}

Status writeAll(int fd, const std::string& path, std::string_view bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(Error::New(errnoText("write", path, errno)));
    }
    done += static_cast<std::size_t>(n);
  }
  return Ok();
}

// The new file beside the report, complete and synced, renamed over it.
Status writeAndRename(int fd, std::string tmp, const std::string& path, std::string_view bytes) {
  const auto failWith = [&](std::string text) {
    close(fd);
    unlink(tmp.c_str());
    return Fail(Error::New(std::move(text)));
  };
  // mkstemp creates the file with permission 0600; the umask cannot have widened it.
  if (fchmod(fd, 0600) != 0) return failWith(errnoText("chmod", path, errno));
  if (auto st = writeAll(fd, path, bytes); !st) return failWith(st.error().Text());
  if (fsync(fd) != 0) return failWith(errnoText("sync", path, errno));
  if (close(fd) != 0) {
    const int code = errno;
    unlink(tmp.c_str());
    return Fail(Error::New(errnoText("close", path, code)));
  }
  if (std::rename(tmp.c_str(), path.c_str()) != 0) {
    const int code = errno;
    unlink(tmp.c_str());
    return Fail(Error::New(errnoText("rename", path, code)));
  }
  return Ok();
}

// The report written into whatever path names, truncating it, as a shell redirection would.
Status writeThrough(const std::string& path, std::string_view bytes) {
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOCTTY, 0600);
  if (fd < 0) return Fail(Error::New(errnoText("open", path, errno)));
  struct stat st {};
  const bool regular = fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
  Status s = Ok();
  // A regular file of the user's own (a link's target, say) gets the report's permission; a
  // device or a file of someone else's keeps its own.
  if (regular && st.st_uid == geteuid() && fchmod(fd, 0600) != 0) {
    s = Fail(Error::New(errnoText("chmod", path, errno)));
  }
  if (s) s = writeAll(fd, path, bytes);
  if (s && regular && fsync(fd) != 0) s = Fail(Error::New(errnoText("sync", path, errno)));
  if (close(fd) != 0 && s) s = Fail(Error::New(errnoText("close", path, errno)));
  return s;
}

}  // namespace

Status writeReportFile(const std::string& path, std::string_view bytes) {
  if (path.empty()) return Fail(Error::New("open : no file name"));
  int lookupErr = 0;
  if (inspect(path, lookupErr) != atPath::other) {
    std::string tmp = tempBeside(path);
    const int fd = mkstemp(tmp.data());
    if (fd >= 0) return writeAndRename(fd, std::move(tmp), path, bytes);
    // No temporary file can be made beside the report (a directory the user may not write to,
    // a name close to the length limit): the report file itself is written.
  }
  return writeThrough(path, bytes);
}

Status checkReportFile(const std::string& path) {
  if (path.empty()) return Fail(Error::New("open : no file name"));
  int lookupErr = 0;
  const atPath what = inspect(path, lookupErr);
  const bool missing = what == atPath::nothing;
  if (missing && lookupErr != ENOENT) return Fail(Error::New(errnoText("open", path, lookupErr)));
  if (what != atPath::other) {
    std::string tmp = tempBeside(path);
    if (const int fd = mkstemp(tmp.data()); fd >= 0) {
      close(fd);
      unlink(tmp.c_str());
      return Ok();
    }
    // The write will fall back to the file itself: it must open for writing, and a missing one
    // must be creatable (it is removed again).
    const int flags = O_WRONLY | O_CLOEXEC | O_NOCTTY | (missing ? O_CREAT | O_EXCL : 0);
    const int fd = open(path.c_str(), flags, 0600);
    if (fd < 0) return Fail(Error::New(errnoText("open", path, errno)));
    close(fd);
    if (missing) unlink(path.c_str());
    return Ok();
  }
  // Written through: what the path leads to must open for writing. A FIFO would wait for its
  // reader here, so for a FIFO the permission alone is checked.
  struct stat st {};
  const bool exists = stat(path.c_str(), &st) == 0;
  if (exists && S_ISFIFO(st.st_mode)) {
    if (faccessat(AT_FDCWD, path.c_str(), W_OK, AT_EACCESS) != 0) {
      return Fail(Error::New(errnoText("open", path, errno)));
    }
    return Ok();
  }
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_NONBLOCK | O_CLOEXEC | O_NOCTTY, 0600);
  if (fd < 0) return Fail(Error::New(errnoText("open", path, errno)));
  close(fd);
  if (!exists) {
    // Created through a link that led nowhere yet: remove what was created, not the link.
    if (char* real = realpath(path.c_str(), nullptr)) {
      unlink(real);
      std::free(real);
    }
  }
  return Ok();
}

}  // namespace tallyvet::cli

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
#include <iostream>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <utility>
#include <vector>

#include "base/log.h"
#include "base/text.h"
#include "cli/flags.h"
#include "cli/hints.h"
#include "cli/status.h"
#include "conformance/kit.h"
#include "conformance/seal.h"
#include "merchant/linebook.h"
#include "merchant/options.h"
#include "merchant/reference.h"
#include "merchant/signed.h"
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

// What describe signed when the sandbox refused it, for the merchant to compare with what its
// verifier computed: the parts of the signed message, the body as its SHA-256.
void writeSigned(std::ostream& err, int status, const merchant::SignedRequest& s) {
  err << "tallyvet: describe answered " << status
      << ": the sandbox refused the request; check that it verifies with the secret in "
         "TALLYVET_SANDBOX_SIGNING_SECRET. The signature is HMAC-SHA256 over these parts (the body "
         "itself, not its SHA-256), each followed by a line feed:\n"
      << "tallyvet:   timestamp        " << s.Timestamp << '\n'
      << "tallyvet:   method           " << s.Method << '\n'
      << "tallyvet:   host             " << s.Host << '\n'
      << "tallyvet:   path             " << s.Path << '\n'
      << "tallyvet:   idempotency key  " << (s.IdempotencyKey.empty() ? "(none)" : s.IdempotencyKey)
      << '\n'
      << "tallyvet:   body SHA-256     " << s.BodySHA256 << '\n';
}

std::string errnoText(std::string_view op, const std::string& path, int code) {
  return std::string(op) + " " + path + ": " + std::strerror(code);
}

// Pads s with spaces to width characters (code points), like a left-aligned %-*s.
std::string padRight(std::string_view s, std::size_t width) {
  const std::size_t chars = CountCodePoints(s);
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
                   "never a Paylark deployment"));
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
        "a sandbox");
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
  if (!allowPrivate && TrimUnicodeSpace(baseURL).size() >= 7 &&
      equalFoldASCII(TrimUnicodeSpace(baseURL).substr(0, 7), "http://")) {
    problems.emplace_back(
        "-base-url must be an https URL; -allow-private reaches a local sandbox over http");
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
    // A development sandbox may have a CA of its own, named as OpenSSL names one.
    dev.CAFile = lookup(env, "SSL_CERT_FILE").value_or("");
    dev.CADir = lookup(env, "SSL_CERT_DIR").value_or("");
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
  s.allowPrivate = allowPrivate;
  return s;
}

// ---- The conformance run ------------------------------------------------------------------
Result<conformance::Report> runConformance(const Context& ctx, const conformance::Config& cfg) {
  return conformance::Run(ctx, cfg);
}

int run(const Context& ctx, std::span<const std::string> args, const LookupEnv& env,
        std::ostream& out, std::ostream& err) {
  // The status line only where err is the process's own standard error, on a terminal.
  const bool terminal = &err == &std::cerr && isatty(STDERR_FILENO) == 1;
  return runWith(ctx, args, env, out, err, runConformance, terminal);
}

int runWith(const Context& ctx, std::span<const std::string> args, const LookupEnv& env,
            std::ostream& out, std::ostream& err, const KitFunc& kit, bool terminal) {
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
  // On a terminal and without -v, a status line shows how far the run is; the log lines are
  // written around it.
  std::shared_ptr<StatusLine> status;
  if (terminal && !s.verbose) {
    std::vector<std::string> names;
    for (auto name : merchant::ContractCheckNameTag::kWords) names.emplace_back(name.Text());
    for (std::string_view name : conformance::SandboxChecks()) names.emplace_back(name);
    status = std::make_shared<StatusLine>(err, std::move(names), s.cfg.SettleTimeout);
    s.cfg.Sleep = StatusSleep(status);
  }
  // 3. The logger: info with -v, warn otherwise; last of the client options.
  auto logger = std::make_shared<Logger>(status ? status->Others() : err,
                                         s.verbose ? LogLevel::Info : LogLevel::Warn);
  s.cfg.Options.push_back(merchant::WithLogger(logger));
  // Before the run: its refund and cancellation are real, so a report that could not be kept
  // (a path that cannot be written, a file system without room for it) refuses the run.
  auto file = ReportFile::Prepare(s.out);
  if (!file) {
    writeError(err, Prefix("cannot write the report file; nothing was run", file.error()));
    return 2;
  }
  // 4. The run, then what the merchant itself said on the failed lines, on standard error only.
  std::vector<std::pair<std::string, std::string>> said;
  s.cfg.MerchantSaid = [&said](std::string_view line, std::string_view words) {
    said.emplace_back(line, words);
  };
  std::optional<std::pair<int, merchant::SignedRequest>> refused;
  s.cfg.SignatureRefused = [&refused](int httpStatus,
                                      const merchant::SignedRequest& signedRequest) {
    refused.emplace(httpStatus, signedRequest);
  };
  Context runCtx = ctx;
  if (status) {
    runCtx = merchant::ObserveLines(
        ctx, [status](std::string_view name, std::string_view) { status->Decided(name); });
    status->Start();
  }
  auto report = kit(runCtx, s.cfg);
  if (status) status->Close();
  if (!report) {
    writeError(err, report.error());
    return 2;
  }
  if (refused) writeSigned(err, refused->first, refused->second);
  for (const auto& [line, words] : said) {
    err << "tallyvet: " << line << ": the sandbox said: \"" << words << "\"\n";
  }
  for (const std::string& hint : Hints(*report, s.allowPrivate)) err << hint << '\n';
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
  // 7. The file. The run has happened: when its report cannot be written after all, the
  // summary still shows the verdict.
  if (auto st = file->Write(*bytes); !st) {
    writeError(err, Prefix("write report", st.error()));
    summarizeUnwritten(out, s.out, sealed->Report);
    out.flush();
    if (ctx.Done()) {
      err << "tallyvet: the run was interrupted; the sealed report could not be written to "
          << s.out << '\n';
    }
    return 2;
  }
  // 8. The summary; 9. the verdict. An interrupted run ends its standard error saying so.
  summarize(out, s.out, sealed->Report);
  out.flush();
  if (ctx.Done()) {
    err << "tallyvet: the run was interrupted; the sealed report was written to " << s.out << '\n';
  }
  return sealed->Report.Passed ? 0 : 1;
}

namespace {

// The head line and the line of each check.
void summaryLines(std::ostream& w, const conformance::Report& r) {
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
}

}  // namespace

void summarize(std::ostream& w, std::string_view outPath, const conformance::Report& r) {
  summaryLines(w, r);
  w << (r.Passed ? "PASSED" : "FAILED") << "; sealed report written to " << outPath << '\n';
}

void summarizeUnwritten(std::ostream& w, std::string_view outPath, const conformance::Report& r) {
  summaryLines(w, r);
  w << (r.Passed ? "PASSED" : "FAILED") << "; the sealed report could not be written to " << outPath
    << '\n';
}

namespace {

// The room a report is given before the run: the most a report file may hold.
constexpr off_t kReportRoom = 64 * 1024;

// Symbolic links followed to find where a link that leads nowhere would create its target, as
// the kernel allows.
constexpr int kMaxLinkHops = 40;

// A file this process created, by name and identity.
struct createdFile {
  std::string name;
  unsigned long long dev = 0;
  unsigned long long ino = 0;
};

// Removes the file created under name only while the name still leads to that very file, so a
// name taken over by something else is never removed.
void removeCreated(const std::string& name, unsigned long long dev, unsigned long long ino) {
  struct stat st {};
  if (lstat(name.c_str(), &st) == 0 && st.st_dev == dev && st.st_ino == ino) {
    unlink(name.c_str());
  }
}

// A new temporary file in dir (created exclusively, permission 0600), named after the report's
// name when that leaves room for the suffix and with a short name otherwise. Returns the open
// descriptor, or -1 with errno set.
int tempIn(const std::filesystem::path& dir, const std::string& name, createdFile& made) {
  const std::filesystem::path folder = dir.empty() ? std::filesystem::path(".") : dir;
  std::string tmpl = (folder / ("." + name + ".tmp-XXXXXX")).string();
  int fd = mkstemp(tmpl.data());
  if (fd < 0 && errno == ENAMETOOLONG) {
    tmpl = (folder / ".tallyvet-report.tmp-XXXXXX").string();
    fd = mkstemp(tmpl.data());
  }
  if (fd < 0) return -1;
  struct stat st {};
  if (fstat(fd, &st) != 0) {
    const int code = errno;
    close(fd);
    unlink(tmpl.c_str());
    errno = code;
    return -1;
  }
  made = {std::move(tmpl), st.st_dev, st.st_ino};
  return fd;
}

// Allocates the report's room in a file whose size does not matter (a temporary file).
Status reserveRoom(int fd, const std::string& path) {
  if (const int code = posix_fallocate(fd, 0, kReportRoom); code != 0) {
    return Fail(Error::New(errnoText("reserve room for", path, code)));
  }
  return Ok();
}

// Allocates the report's room in a file whose content and size must not change before the
// report replaces them. A file system that cannot allocate ahead is written without.
Status reserveRoomKeepingSize(int fd, const std::string& path) {
  if (fallocate(fd, FALLOC_FL_KEEP_SIZE, 0, kReportRoom) != 0 && errno != EOPNOTSUPP) {
    return Fail(Error::New(errnoText("reserve room for", path, errno)));
  }
  return Ok();
}

Status writeAllAt(int fd, const std::string& path, std::string_view bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n =
        pwrite(fd, bytes.data() + done, bytes.size() - done, static_cast<off_t>(done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(Error::New(errnoText("write", path, errno)));
    }
    done += static_cast<std::size_t>(n);
  }
  return Ok();
}

// The report written over the content of an open regular file: written from the start first,
// then cut to its length, so that the room reserved in the file is used rather than freed.
Status writeOver(int fd, const std::string& path, std::string_view bytes) {
  struct stat st {};
  if (fstat(fd, &st) != 0) return Fail(Error::New(errnoText("stat", path, errno)));
  // A file of the user's own (a link's target, say) gets the report's permission; a file of
  // someone else's keeps its own.
  if (st.st_uid == geteuid() && fchmod(fd, 0600) != 0) {
    return Fail(Error::New(errnoText("chmod", path, errno)));
  }
  if (auto s = writeAllAt(fd, path, bytes); !s) return s;
  if (ftruncate(fd, static_cast<off_t>(bytes.size())) != 0) {
    return Fail(Error::New(errnoText("truncate", path, errno)));
  }
  if (fsync(fd) != 0) return Fail(Error::New(errnoText("sync", path, errno)));
  return Ok();
}

// The report written into whatever path names, truncating it, as a shell redirection would.
Status writeThrough(const std::string& path, std::string_view bytes) {
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOCTTY, 0600);
  if (fd < 0) return Fail(Error::New(errnoText("open", path, errno)));
  struct stat st {};
  const bool regular = fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
  Status s = Ok();
  if (regular) {
    s = writeOver(fd, path, bytes);
  } else {
    std::size_t done = 0;
    while (s && done < bytes.size()) {
      const ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) s = Fail(Error::New(errnoText("write", path, errno)));
      if (n > 0) done += static_cast<std::size_t>(n);
    }
  }
  if (close(fd) != 0 && s) s = Fail(Error::New(errnoText("close", path, errno)));
  return s;
}

// Where a symbolic link that leads nowhere would create its target: the links are followed one
// by one, without creating anything, up to the name that does not exist yet.
Result<std::filesystem::path> danglingTarget(const std::string& path) {
  std::filesystem::path at(path);
  for (int hop = 0; hop <= kMaxLinkHops; ++hop) {
    struct stat st {};
    if (lstat(at.c_str(), &st) != 0) {
      if (errno == ENOENT) return at;
      return Fail(Error::New(errnoText("open", path, errno)));
    }
    // Something appeared at the end of the chain since the link was found to lead nowhere.
    if (!S_ISLNK(st.st_mode)) return Fail(Error::New(errnoText("open", path, EEXIST)));
    std::string target(static_cast<std::size_t>(st.st_size > 0 ? st.st_size : 4096) + 1, '\0');
    const ssize_t n = readlink(at.c_str(), target.data(), target.size());
    if (n < 0) return Fail(Error::New(errnoText("open", path, errno)));
    target.resize(static_cast<std::size_t>(n));
    const std::filesystem::path next(target);
    at = next.is_absolute() ? next : at.parent_path() / next;
  }
  return Fail(Error::New(errnoText("open", path, ELOOP)));
}

}  // namespace

// How the report reaches its path, decided once by Prepare.
enum class ReportFile::how {
  replace,       // fd is a temporary file beside the path, renamed over it
  overwrite,     // fd is the regular file the path leads to, written over
  createByLink,  // the path is a link that leads nowhere; room held by a temporary file
  writeThrough,  // a device or a FIFO, opened and written when the report is written
};

ReportFile::ReportFile(ReportFile&& o) noexcept
    : path_(std::move(o.path_)),
      how_(o.how_),
      fd_(std::exchange(o.fd_, -1)),
      temp_(std::exchange(o.temp_, std::string())),
      tempDev_(o.tempDev_),
      tempIno_(o.tempIno_),
      written_(o.written_) {}

ReportFile::~ReportFile() { release(); }

void ReportFile::release() {
  if (fd_ >= 0) close(fd_);
  fd_ = -1;
  if (!temp_.empty()) removeCreated(temp_, tempDev_, tempIno_);
  temp_.clear();
}

Result<ReportFile> ReportFile::Prepare(const std::string& path) {
  if (path.empty()) return Fail(Error::New("open : no file name"));
  ReportFile f;
  f.path_ = path;
  const std::filesystem::path target(path);
  const std::string name = target.filename().string();

  struct stat st {};
  const int lookupErr = lstat(path.c_str(), &st) == 0 ? 0 : errno;
  const bool missing = lookupErr != 0;
  // ENOTDIR and the like: the path cannot even be looked up.
  if (missing && lookupErr != ENOENT) return Fail(Error::New(errnoText("open", path, lookupErr)));
  if (missing || S_ISREG(st.st_mode)) {
    createdFile made;
    const int fd = tempIn(target.parent_path(), name, made);
    if (fd >= 0) {
      f.how_ = how::replace;
      f.fd_ = fd;
      f.temp_ = std::move(made.name);
      f.tempDev_ = made.dev;
      f.tempIno_ = made.ino;
      if (auto s = reserveRoom(fd, path); !s) return Fail(s.error());
      return f;
    }
    if (missing) return Fail(Error::New(errnoText("open", path, errno)));
    // No file can be made beside an existing one (a folder the user may not write to): the
    // file itself is kept open and written over.
    const int own = open(path.c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY);
    if (own < 0) return Fail(Error::New(errnoText("open", path, errno)));
    f.how_ = how::overwrite;
    f.fd_ = own;
    if (auto s = reserveRoomKeepingSize(own, path); !s) return Fail(s.error());
    return f;
  }

  if (S_ISLNK(st.st_mode)) {
    // Opened once through the link, never created through it here.
    const int fd = open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd >= 0) {
      struct stat to {};
      if (fstat(fd, &to) == 0 && S_ISREG(to.st_mode)) {
        fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
        f.how_ = how::overwrite;
        f.fd_ = fd;
        if (auto s = reserveRoomKeepingSize(fd, path); !s) return Fail(s.error());
        return f;
      }
      close(fd);
      f.how_ = how::writeThrough;
      return f;
    }
    if (errno == ENXIO) {
      // A FIFO nobody reads yet: the permission is what can be checked without waiting.
      if (faccessat(AT_FDCWD, path.c_str(), W_OK, AT_EACCESS) != 0) {
        return Fail(Error::New(errnoText("open", path, errno)));
      }
      f.how_ = how::writeThrough;
      return f;
    }
    if (errno != ENOENT) return Fail(Error::New(errnoText("open", path, errno)));
    // The link leads nowhere yet: the folder its target would be created in must take a file,
    // which holds the report's room until the report is written.
    auto at = danglingTarget(path);
    if (!at) return Fail(at.error());
    createdFile made;
    const int fd2 = tempIn(at->parent_path(), at->filename().string(), made);
    if (fd2 < 0) return Fail(Error::New(errnoText("open", path, errno)));
    f.how_ = how::createByLink;
    f.fd_ = fd2;
    f.temp_ = std::move(made.name);
    f.tempDev_ = made.dev;
    f.tempIno_ = made.ino;
    if (auto s = reserveRoom(fd2, path); !s) return Fail(s.error());
    return f;
  }

  // A device, a FIFO, a directory: what the path leads to must open for writing. A FIFO would
  // wait for its reader here, so for a FIFO the permission alone is checked.
  if (S_ISFIFO(st.st_mode)) {
    if (faccessat(AT_FDCWD, path.c_str(), W_OK, AT_EACCESS) != 0) {
      return Fail(Error::New(errnoText("open", path, errno)));
    }
  } else {
    const int fd = open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) return Fail(Error::New(errnoText("open", path, errno)));
    close(fd);
  }
  f.how_ = how::writeThrough;
  return f;
}

Status ReportFile::Write(std::string_view bytes) {
  if (written_) return Fail(Error::New("write " + path_ + ": the report file was written already"));
  written_ = true;
  switch (how_) {
    case how::replace: {
      // The new file, complete and synced, renamed over the path. mkstemp created it with
      // permission 0600; the umask cannot have widened it.
      if (fchmod(fd_, 0600) != 0) return Fail(Error::New(errnoText("chmod", path_, errno)));
      if (auto s = writeAllAt(fd_, path_, bytes); !s) return s;
      if (ftruncate(fd_, static_cast<off_t>(bytes.size())) != 0) {
        return Fail(Error::New(errnoText("truncate", path_, errno)));
      }
      if (fsync(fd_) != 0) return Fail(Error::New(errnoText("sync", path_, errno)));
      const int fd = std::exchange(fd_, -1);
      if (close(fd) != 0) return Fail(Error::New(errnoText("close", path_, errno)));
      if (std::rename(temp_.c_str(), path_.c_str()) != 0) {
        return Fail(Error::New(errnoText("rename", path_, errno)));
      }
      temp_.clear();
      return Ok();
    }
    case how::overwrite: {
      Status s = writeOver(fd_, path_, bytes);
      const int fd = std::exchange(fd_, -1);
      if (close(fd) != 0 && s) s = Fail(Error::New(errnoText("close", path_, errno)));
      return s;
    }
    case how::createByLink:
      // The room held so far is given back for the report, which the link's target receives.
      release();
      return writeThrough(path_, bytes);
    case how::writeThrough: return writeThrough(path_, bytes);
  }
  return Fail(Error::New("write " + path_ + ": unknown kind of report file"));
}

Status writeReportFile(const std::string& path, std::string_view bytes) {
  auto f = ReportFile::Prepare(path);
  if (!f) return Fail(f.error());
  return f->Write(bytes);
}

}  // namespace tallyvet::cli

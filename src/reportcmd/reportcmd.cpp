/*
 * Carries out one command of tallyvet-report and returns its exit status. Run looks at the first
 * argument, answers requests for help, and passes the rest to verify, render, check or explain.
 * Results and findings go to out; refusals and usage errors go to err, through two helpers that
 * also return the status, so a caller can write the message and leave in one statement. Reports
 * are loaded by LoadReportFile, but only verify compares the seal: render and check work on the
 * content as it stands.
 */
#include "reportcmd/reportcmd.h"

#include <vector>

#include "conformance/config.h"
#include "conformance/seal.h"
#include "reportcmd/baseline.h"
#include "reportcmd/formats.h"
#include "reportcmd/reader.h"
#include "reportcmd/vocabulary.h"

namespace tallyvet::reportcmd {

namespace {

// These three values are what the exit status section of kUsage promises, so the two must change
// together.
constexpr int kGood = 0;
constexpr int kFinding = 1;
constexpr int kRefused = 2;

// The most a baseline file may hold: far more than a list of 24 check names needs.
constexpr std::size_t kMaxBaselineBytes = 64 * 1024;

constexpr std::string_view kUsage =
    R"(usage: tallyvet-report COMMAND [ARGUMENTS]

Reads a sealed report written by tallyvet. Writes no file and uses no network.

commands:
  verify REPORT                  check the report's seal with the signing secret in
                                 TALLYVET_SANDBOX_SIGNING_SECRET
  junit REPORT                   the report as JUnit XML, on standard output
  markdown REPORT                the report as a Markdown summary, on standard output
  check --baseline FILE REPORT   hold the report's failures against FILE, a list of
                                 expected failures: one check name per line, optionally
                                 followed by the code it is expected to fail with;
                                 '#' starts a comment
  explain CODE                   what a failure code means, what usually causes it and
                                 what to change in the sandbox

exit status:
  0  the seal is valid, the output was written, every failure is listed, the code is known
  1  a finding: the seal is invalid, a failure is not listed, or a baseline entry is stale
  2  a refused input: not a report of this kit, a bad baseline, an unknown code, bad usage
)";

bool isHelp(std::string_view a) { return a == "-h" || a == "-help" || a == "--help" || a == "--h"; }

// For input that cannot be used; usageError, by contrast, adds the whole usage text and serves
// mistakes on the command line.
int refuse(std::ostream& err, std::string_view text) {
  err << ProgramName << ": " << text << '\n';
  return kRefused;
}

int usageError(std::ostream& err, std::string_view text) {
  err << ProgramName << ": " << text << "\n\n" << kUsage;
  return kRefused;
}

// Signatures compared without stopping at the first difference.
bool sameSignature(std::string_view a, std::string_view b) {
  // Differing lengths are settled at once, which also keeps b[i] in range below.
  if (a.size() != b.size()) return false;
  // Collects the differing bits of all positions: for "ab" and "ac" the first pair adds 0 and the
  // second adds 1, so diff ends nonzero. The work depends on the length alone, not on where the
  // first difference lies.
  unsigned char diff = 0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  }
  return diff == 0;
}

int verify(const std::string& path, const LookupEnv& env, std::ostream& out, std::ostream& err) {
  // An empty env function, an unset variable and an empty value all end as an empty secret. The
  // secret is checked before the file is opened, so its absence is reported even when the path is
  // wrong too.
  const std::string secret = env ? env(std::string(SecretVariable)).value_or("") : "";
  if (secret.empty()) {
    return refuse(err, std::string(SecretVariable) +
                           " is not set: verify needs the sandbox signing secret the run used");
  }
  if (!secret.starts_with(conformance::SandboxSecretPrefix)) {
    return refuse(err, std::string(SecretVariable) + " is not a sandbox signing secret (" +
                           std::string(conformance::SandboxSecretPrefix) +
                           "\u2026): tallyvet seals reports only with one");
  }
  auto file = LoadReportFile(path);
  if (!file) return refuse(err, file.error().Text());

  // The seal is computed afresh from the rebuilt report and compared with the one in the file.
  auto sealedWith = conformance::seal(secret, file->sealed.Report);
  if (!sealedWith) return refuse(err, sealedWith.error().Text());
  bool valid = sameSignature(*sealedWith, file->sealed.Signature);
  if (!valid) {
    // Only after a mismatch are the other readings of the U+FFFD characters tried. The callback
    // returns valid, so the first reading that matches ends the search; a reading that cannot be
    // sealed counts as a mismatch.
    ForEachAlternate(*file, [&](const conformance::Report& r) {
      auto sig = conformance::seal(secret, r);
      valid = sig && sameSignature(*sig, file->sealed.Signature);
      return valid;
    });
  }
  if (!valid) {
    out << "seal invalid: the report's content was changed after it was sealed, or it was sealed "
           "with another signing secret than the one in "
        << SecretVariable << '\n';
    return kFinding;
  }
  out << "seal valid\n";
  // A different layout is worth a note but does not change the status, since the seal covers the
  // content.
  if (!file->kitLayout) {
    out << "note: the file is not laid out as tallyvet writes it (re-indented, or members "
           "reordered); the content is the content that was sealed\n";
  }
  return kGood;
}

// Takes the formatter as a plain function pointer, so junit and markdown share the loading and the
// error path. The status is kGood once the text is written, even if the report itself records
// failures.
int render(const std::string& path, std::string (*format)(const conformance::Report&),
           std::ostream& out, std::ostream& err) {
  auto file = LoadReportFile(path);
  if (!file) return refuse(err, file.error().Text());
  out << format(file->sealed.Report);
  return kGood;
}

Result<std::string> readBaseline(const std::string& path) {
  Result<std::string> bytes = ReadFilePrefix(path, kMaxBaselineBytes);
  if (!bytes) return bytes;
  // ReadFilePrefix returns at most one byte beyond the limit, so 65536 bytes pass and 65537 mean
  // the file is larger.
  if (bytes->size() > kMaxBaselineBytes) {
    return Fail(Error::New(path + ": larger than 64 KiB; a baseline lists at most one line per "
                                  "check"));
  }
  return bytes;
}

int check(std::span<const std::string> args, std::ostream& out, std::ostream& err) {
  std::optional<std::string> baselinePath;
  std::vector<std::string> rest;
  // Turned off by "--", after which an argument such as "-x" is taken as the report's path.
  bool flags = true;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (flags && a == "--") {
      flags = false;
    } else if (flags && (a == "-baseline" || a == "--baseline")) {
      if (i + 1 == args.size()) return usageError(err, a + " needs a file");
      // The increment also steps over the file name, so it is not read as the report. If the flag
      // is given twice, the last one counts.
      baselinePath = args[++i];
    } else if (flags && (a.starts_with("-baseline=") || a.starts_with("--baseline="))) {
      // Cut at the first '=', so the path may contain more of them.
      baselinePath = a.substr(a.find('=') + 1);
    } else if (flags && a.size() > 1 && a[0] == '-') {
      return usageError(err, "check: unknown flag " + a);
    } else {
      rest.push_back(a);
    }
  }
  if (!baselinePath) return usageError(err, "check needs --baseline FILE");
  if (rest.size() != 1) return usageError(err, "check needs exactly one REPORT");

  // The baseline is read and parsed before the report, so when both are bad the baseline's error
  // is the one shown.
  auto text = readBaseline(*baselinePath);
  if (!text) return refuse(err, text.error().Text());
  auto entries = ParseBaseline(*text);
  if (!entries) return refuse(err, Prefix(*baselinePath, entries.error()).Text());
  auto file = LoadReportFile(rest[0]);
  if (!file) return refuse(err, file.error().Text());

  const BaselineVerdict v = CheckBaseline(file->sealed.Report, *entries);
  // All three lists are printed before the verdict. Notes do not count against it: Holds looks at
  // unlisted and stale only.
  for (const std::string& s : v.unlisted) out << "unlisted failure: " << s << '\n';
  for (const std::string& s : v.stale) out << "stale entry: " << s << '\n';
  for (const std::string& s : v.notes) out << "note: " << s << '\n';
  if (!v.Holds()) {
    // Singular and plural are chosen separately, as in "1 unlisted failure, 2 stale entries".
    out << "baseline does not hold: " << v.unlisted.size() << " unlisted failure"
        << (v.unlisted.size() == 1 ? "" : "s") << ", " << v.stale.size() << " stale entr"
        << (v.stale.size() == 1 ? "y" : "ies") << '\n';
    return kFinding;
  }
  out << "baseline holds: " << v.expected << " expected failure" << (v.expected == 1 ? "" : "s")
      << ", none other\n";
  return kGood;
}

// A paragraph wrapped at 78 columns (counted in bytes) after an indent of two spaces.
std::string wrap(std::string_view text) {
  std::string out, line;
  std::size_t i = 0;
  // The bound includes text.size() itself: a last word is written when end reaches the end of the
  // text, and the step to end + 1 then leaves the loop.
  while (i <= text.size()) {
    std::size_t end = text.find_first_of(" \n", i);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view word = text.substr(i, end - i);
    const bool paragraphEnd = end < text.size() && text[end] == '\n';
    if (!word.empty()) {
      // 76 is the 78 columns less the indent. A line of 70 bytes still takes a word of 5 (70 + 1 +
      // 5 = 76), but a word of 6 starts a new line. A word longer than 76 is not split and gets a
      // line to itself.
      if (!line.empty() && line.size() + 1 + word.size() > 76) {
        out += "  " + line + "\n";
        line.clear();
      }
      if (!line.empty()) line += ' ';
      line += word;
    }
    if (paragraphEnd || end == text.size()) {
      if (!line.empty()) out += "  " + line + "\n";
      line.clear();
      // A single line break ends the output line; a second one directly after it also gives a
      // blank line. So a, two breaks and b come out as two indented lines with an empty one
      // between.
      if (paragraphEnd && end + 1 < text.size() && text[end + 1] == '\n') {
        out += "\n";
        ++end;
      }
    }
    i = end + 1;
  }
  return out;
}

// Markdown's strong emphasis is noise on a terminal; the http_ section's NNN is the status
// asked about.
std::string plain(std::string s, std::string_view status) {
  // Each search resumes where the last pair was erased, because the following text has moved up to
  // that spot.
  for (std::size_t at = s.find("**"); at != std::string::npos; at = s.find("**", at)) {
    s.erase(at, 2);
  }
  if (status.empty()) return s;
  // The search resumes at the replaced spot, not after it, so status must not contain NNN itself.
  for (std::size_t at = s.find("NNN"); at != std::string::npos; at = s.find("NNN", at)) {
    s.replace(at, 3, status);
  }
  return s;
}

int explain(const std::string& code, std::ostream& out, std::ostream& err) {
  // Tested ahead of Explain so that a mistyped code and a known code without a built-in text get
  // different messages.
  if (!IsFailureCode(code)) {
    return refuse(err, "\"" + code +
                           "\" is not a failure code of tallyvet (docs/failure-codes.md lists "
                           "them all)");
  }
  auto e = Explain(code);
  if (!e) return refuse(err, "no explanation of " + code + " is built into this command");
  // The part after "http_": http_404 gives "404", which plain puts in place of NNN. For other
  // codes it is empty and plain leaves NNN alone. The view points into code, which outlives it.
  const std::string_view status =
      code.starts_with("http_") ? std::string_view(code).substr(5) : std::string_view();
  out << code << "\n\n";
  out << "What it means:\n" << wrap(plain(e->means, status)) << "\n";
  out << "What usually causes it:\n" << wrap(plain(e->causes, status)) << "\n";
  out << "What to change in the sandbox:\n" << wrap(plain(e->change, status));
  return kGood;
}

}  // namespace

std::string UsageText() { return std::string(kUsage); }

// args starts with the command; the program's own name is not part of it.
int Run(std::span<const std::string> args, const LookupEnv& env, std::ostream& out,
        std::ostream& err) {
  if (args.empty()) return usageError(err, "a command is needed");
  const std::string& command = args[0];
  if (isHelp(command)) {
    out << kUsage;
    return kGood;
  }
  const std::span<const std::string> rest = args.subspan(1);
  // Runs before the command is recognised, so a help flag after even an unknown command prints the
  // usage and returns kGood. After "--" an argument is no longer read as a request for help.
  for (const std::string& a : rest) {
    if (a == "--") break;
    if (isHelp(a)) {
      out << kUsage;
      return kGood;
    }
  }
  // Gives the single argument of a command without flags. One that starts with '-' is refused as a
  // likely flag, except a lone "-". The usage error is already written when this returns nullopt,
  // so callers just return kRefused.
  const auto one = [&](std::string_view what) -> std::optional<std::string> {
    if (rest.size() == 1 && !(rest[0].size() > 1 && rest[0][0] == '-')) return rest[0];
    usageError(err, command + " needs exactly one " + std::string(what));
    return std::nullopt;
  };
  if (command == "verify") {
    auto path = one("REPORT");
    return path ? verify(*path, env, out, err) : kRefused;
  }
  if (command == "junit") {
    auto path = one("REPORT");
    return path ? render(*path, JUnitXML, out, err) : kRefused;
  }
  if (command == "markdown") {
    auto path = one("REPORT");
    return path ? render(*path, MarkdownSummary, out, err) : kRefused;
  }
  // Gets the arguments unparsed, since it is the command with a flag of its own.
  if (command == "check") return check(rest, out, err);
  if (command == "explain") {
    auto code = one("CODE");
    return code ? explain(*code, out, err) : kRefused;
  }
  return usageError(err, "unknown command \"" + command + "\"");
}

}  // namespace tallyvet::reportcmd

/*
 * Parses command-line flags straight into variables the caller owns. String, Bool and DurationVar
 * store the default through the given pointer and record the flag in flags_; Parse then walks the
 * arguments and lets set convert each value and store it through that pointer. The pointers are
 * kept raw, so the variables must outlive the parsing. A bad argument goes through failf, which
 * writes the message and the usage text to output_ before the error is returned.
 */
#include "cli/flags.h"

#include <algorithm>
#include <utility>

#include "base/duration.h"

namespace tallyvet::cli {

// Parse returns this after writing the usage text alone, without failf, so no error message
// appears above the help.
const Error ErrHelp = Error::New("flag: help requested");

// Defining a name a second time replaces the earlier flag.
void FlagSet::define(std::string name, flag f) {
  flags_.insert_or_assign(std::move(name), std::move(f));
}

void FlagSet::String(std::string* p, std::string name, std::string def, std::string usage) {
  *p = def;
  // An empty default is recorded as empty, which makes UsageText leave out the "(default ...)"
  // part; false and a zero duration are treated alike.
  define(std::move(name), {kind::string, p, def.empty() ? "" : Quote(def), std::move(usage)});
}

void FlagSet::Bool(bool* p, std::string name, bool def, std::string usage) {
  *p = def;
  define(std::move(name), {kind::boolean, p, def ? "true" : "", std::move(usage)});
}

void FlagSet::DurationVar(Duration* p, std::string name, Duration def, std::string usage) {
  *p = def;
  define(std::move(name),
         {kind::duration, p, def == Duration::zero() ? "" : FormatDuration(def), std::move(usage)});
}

std::string FlagSet::UsageText() const {
  std::string out = "Usage of " + name_ + ":\n";
  for (const auto& [name, f] : flags_) {
    std::string line = "  -" + name;
    if (f.k == kind::string) line += " string";
    if (f.k == kind::duration) line += " duration";
    // A one-letter boolean keeps its help on the same line; every other flag on the next.
    if (line.size() <= 4) {
      line += '\t';
    } else {
      line += "\n    \t";
    }
    // Continuation lines of a usage text get the same indent as its first line.
    for (char c : f.usage) {
      line += c;
      if (c == '\n') line += "    \t";
    }
    if (!f.def.empty()) line += " (default " + f.def + ")";
    out += line;
    out += '\n';
  }
  return out;
}

namespace {

// The edit distance of a and b, an adjacent transposition counting as one edit.
std::size_t editDistance(std::string_view a, std::string_view b) {
  // d[i][j] is the distance between the first i characters of a and the first j of b. For "otu"
  // and "out" the swap gives d[3][3] = d[1][1] + 1 = 1, where two substitutions would cost 2.
  std::vector<std::vector<std::size_t>> d(a.size() + 1, std::vector<std::size_t>(b.size() + 1));
  for (std::size_t i = 0; i <= a.size(); ++i) d[i][0] = i;
  for (std::size_t j = 0; j <= b.size(); ++j) d[0][j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    for (std::size_t j = 1; j <= b.size(); ++j) {
      const std::size_t cost = a[i - 1] == b[j - 1] ? 0 : 1;
      d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + cost});
      if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1]) {
        d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
      }
    }
  }
  return d[a.size()][b.size()];
}

}  // namespace

std::string FlagSet::closest(std::string_view name) const {
  // A slip of the keys: one edit in a short name, two in a longer one, and only one flag that
  // close.
  const std::size_t allowed = name.size() <= 4 ? 1 : 2;
  // One above the limit, so the first flag within it always becomes the best so far.
  std::size_t best = allowed + 1;
  std::vector<std::string_view> near;
  for (const auto& [flagName, f] : flags_) {
    const std::size_t d = editDistance(name, flagName);
    if (d > allowed) continue;
    if (d < best) {
      best = d;
      near.clear();
    }
    if (d == best) near.push_back(flagName);
  }
  if (near.size() == 1) return std::string(near.front());
  // A tie gives no hint at all, and the prefix search below is not tried.
  if (!near.empty()) return "";
  // Else a flag written longer or shorter ("-tenant-id", "-sub"): the one flag that starts the
  // name or that the name starts, three letters at least.
  std::string found;
  // With a flag "tenant", the name "tenant-id" is 3 edits away, over the limit of 2, and is found
  // only here. Without the minimum length, a flag "v" would match every name starting with v.
  for (const auto& [flagName, f] : flags_) {
    const bool prefix = (flagName.size() >= 3 && name.starts_with(flagName)) ||
                        (name.size() >= 3 && std::string_view(flagName).starts_with(name));
    if (!prefix) continue;
    if (!found.empty()) return "";
    found = flagName;
  }
  return found;
}

// The text has already been shown when the error is returned, so a caller that prints it again
// shows it twice.
Error FlagSet::failf(std::string text) {
  *output_ << text << '\n' << UsageText();
  return Error::New(std::move(text));
}

namespace {

bool parseBool(std::string_view v, bool& out) {
  for (std::string_view t : {"1", "t", "T", "true", "TRUE", "True"}) {
    // The comma stores the parsed value in out and then returns true for success; out is untouched
    // when nothing matches.
    if (v == t) return out = true, true;
  }
  for (std::string_view f : {"0", "f", "F", "false", "FALSE", "False"}) {
    if (v == f) return out = false, true;
  }
  return false;
}

}  // namespace

// A value that does not parse leaves the flag's variable as it was, but flags set earlier in the
// same Parse keep their new values.
Status FlagSet::set(const std::string& name, flag& f, std::string_view value) {
  switch (f.k) {
    case kind::string: *static_cast<std::string*>(f.p) = std::string(value); return Ok();
    case kind::boolean: {
      bool b = false;
      if (!parseBool(value, b)) {
        return Fail(
            failf("invalid boolean value " + Quote(value) + " for -" + name + ": parse error"));
      }
      *static_cast<bool*>(f.p) = b;
      return Ok();
    }
    case kind::duration: {
      auto d = ParseDuration(value);
      if (!d) {
        return Fail(failf("invalid value " + Quote(value) + " for flag -" + name + ": " +
                          d.error().Text()));
      }
      *static_cast<Duration*>(f.p) = *d;
      return Ok();
    }
  }
  return Ok();
}

Result<std::vector<std::string>> FlagSet::Parse(std::span<const std::string> args) {
  std::size_t i = 0;
  while (i < args.size()) {
    const std::string& s = args[i];
    // A lone "-" or a word without a dash ends the flags: "-v x -out a" leaves "x", "-out" and "a"
    // as arguments.
    if (s.size() < 2 || s[0] != '-') break;
    std::size_t dashes = 1;
    if (s[1] == '-') {
      dashes = 2;
      if (s.size() == 2) {  // "--" ends the flags and is consumed
        ++i;
        break;
      }
    }
    std::string name = s.substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      return Fail(failf("bad flag syntax: " + s));
    }
    ++i;
    std::string value;
    bool hasValue = false;
    // Only the first '=' splits, so "-out=a=b" gives "a=b"; "-out=" gives an empty value and does
    // not take the next argument.
    if (auto eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
      hasValue = true;
    }
    auto it = flags_.find(name);
    if (it == flags_.end()) {
      // Checked only after the lookup, so a defined flag named h or help takes precedence.
      if (name == "help" || name == "h") {
        *output_ << UsageText();
        return Fail(ErrHelp);
      }
      std::string text = "flag provided but not defined: -" + name;
      if (const std::string near = closest(name); !near.empty()) {
        text += " (did you mean -" + near + "?)";
      }
      return Fail(failf(std::move(text)));
    }
    flag& f = it->second;
    // A boolean takes a value only after '='. In "-v false" the flag becomes true and "false" ends
    // the flags as a leftover argument.
    if (f.k == kind::boolean) {
      if (auto st = set(name, f, hasValue ? std::string_view(value) : "true"); !st)
        return Fail(st.error());
      continue;
    }
    if (!hasValue) {
      if (i >= args.size()) return Fail(failf("flag needs an argument: -" + name));
      // The next argument is taken whatever it looks like: "-out -v" sets out to "-v".
      value = args[i++];
    }
    if (auto st = set(name, f, value); !st) return Fail(st.error());
  }
  return std::vector<std::string>(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
}

}  // namespace tallyvet::cli

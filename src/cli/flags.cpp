#include "cli/flags.h"

#include <utility>

#include "base/duration.h"

namespace tallyvet::cli {

const Error ErrHelp = Error::New("flag: help requested");

void FlagSet::define(std::string name, flag f) {
  flags_.insert_or_assign(std::move(name), std::move(f));
}

void FlagSet::String(std::string* p, std::string name, std::string def, std::string usage) {
  *p = def;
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

Error FlagSet::failf(std::string text) {
  *output_ << text << '\n' << UsageText();
  return Error::New(std::move(text));
}

namespace {

bool parseBool(std::string_view v, bool& out) {
  for (std::string_view t : {"1", "t", "T", "true", "TRUE", "True"}) {
    if (v == t) return out = true, true;
  }
  for (std::string_view f : {"0", "f", "F", "false", "FALSE", "False"}) {
    if (v == f) return out = false, true;
  }
  return false;
}

}  // namespace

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
    if (auto eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
      hasValue = true;
    }
    auto it = flags_.find(name);
    if (it == flags_.end()) {
      if (name == "help" || name == "h") {
        *output_ << UsageText();
        return Fail(ErrHelp);
      }
      return Fail(failf("flag provided but not defined: -" + name));
    }
    flag& f = it->second;
    if (f.k == kind::boolean) {
      if (auto st = set(name, f, hasValue ? std::string_view(value) : "true"); !st)
        return Fail(st.error());
      continue;
    }
    if (!hasValue) {
      if (i >= args.size()) return Fail(failf("flag needs an argument: -" + name));
      value = args[i++];
    }
    if (auto st = set(name, f, value); !st) return Fail(st.error());
  }
  return std::vector<std::string>(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
}

}  // namespace tallyvet::cli

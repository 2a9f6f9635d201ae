// A small command-line flag parser with a generated usage text.
//
// A flag is written with one or two leading dashes; its value follows as the next argument or
// after "="; a boolean flag takes no value, or "=true" / "=false" (also 1, 0, t, f and the upper
// and title case words). Parsing stops before the first argument that is not a flag (a lone "-"
// counts as one) and after a lone "--". "-h" and "-help" (one or two dashes) ask for the usage
// text. On any error the parser writes the message and the usage text to its output.
#pragma once

#include <map>
#include <ostream>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/quote.h"

namespace tallyvet::cli {

// Returned by Parse when help was asked for (the usage text has been written).
extern const Error ErrHelp;  // "flag: help requested"

class FlagSet {
 public:
  FlagSet(std::string name, std::ostream& output) : name_(std::move(name)), output_(&output) {}
  FlagSet(const FlagSet&) = delete;
  FlagSet& operator=(const FlagSet&) = delete;

  // Each definer stores the default in *p at once; p must outlive Parse.
  void String(std::string* p, std::string name, std::string def, std::string usage);
  void Bool(bool* p, std::string name, bool def, std::string usage);
  void DurationVar(Duration* p, std::string name, Duration def, std::string usage);

  // Parses args (without the program name) and returns the arguments left after the flags.
  Result<std::vector<std::string>> Parse(std::span<const std::string> args);

  // "Usage of <name>:" and one entry per flag in name order.
  std::string UsageText() const;

 private:
  enum class kind { string, boolean, duration };
  struct flag {
    kind k;
    void* p;
    std::string def;  // the default as the usage shows it; empty when not shown
    std::string usage;
  };
  void define(std::string name, flag f);
  Status set(const std::string& name, flag& f, std::string_view value);
  Error failf(std::string text);
  // The defined flag an unknown name was most likely meant to be, or "".
  std::string closest(std::string_view name) const;

  std::string name_;
  std::ostream* output_;
  std::map<std::string, flag> flags_;
};

using tallyvet::Quote;

}  // namespace tallyvet::cli

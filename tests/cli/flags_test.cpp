/*
 * Checks how a flag set turns an argument list into typed values, leftover arguments and printed
 * text. The fixture registers string, boolean and duration flags that write into one shared
 * struct, and its parse helper hands the arguments to the set. Tests that run a table build their
 * own flag set, values and output stream for each row, so nothing a row parsed or printed reaches
 * the next. Flags must be registered before parsing, since registration sets the defaults that the
 * parse then overwrites.
 */
#include "cli/flags.h"
#include "support/printers.h"

#include <gtest/gtest.h>

#include <chrono>
#include <sstream>

namespace tallyvet::cli {
namespace {

using ::tallyvet::testsupport::IsOk;

using ::tallyvet::testsupport::ErrorText;

using namespace std::chrono_literals;

struct Values {
  std::string str;
  bool b = false;
  bool v = false;
  Duration d{};
};

class FlagSetTest : public ::testing::Test {
 protected:
  // The flag set writes through these pointers and prints to out, so out and vals are declared
  // before fs: they are built before it and destroyed after it.
  FlagSetTest() : fs("prog", out) {
    fs.String(&vals.str, "name", "dflt", "a string");
    fs.Bool(&vals.b, "on", false, "a boolean");
    fs.Bool(&vals.v, "v", false, "verbose");
    fs.DurationVar(&vals.d, "wait", 2min, "a duration");
  }
  Result<std::vector<std::string>> parse(std::vector<std::string> args) { return fs.Parse(args); }

  std::ostringstream out;
  Values vals;
  FlagSet fs;
};

TEST_F(FlagSetTest, Defaults) {
  auto rest = parse({});
  ASSERT_TRUE(rest);
  EXPECT_TRUE(rest->empty());
  EXPECT_EQ(vals.str, "dflt");
  EXPECT_FALSE(vals.b);
  EXPECT_EQ(vals.d, 2min);
  EXPECT_EQ(out.str(), "");
}

TEST_F(FlagSetTest, ValueForms) {
  struct Case {
    std::vector<std::string> args;
    std::string str;
    bool b;
    // Rows that leave -wait alone expect the registered 2min. 1h0m0.5s is 3600 s plus half a
    // second, hence 3600500ms.
    Duration d;
    std::vector<std::string> rest;
  };
  const Case cases[] = {
      {{"-name", "x"}, "x", false, 2min, {}},
      {{"--name", "x"}, "x", false, 2min, {}},
      {{"-name=x=y"}, "x=y", false, 2min, {}},
      {{"--name="}, "", false, 2min, {}},
      {{"-name", "-on"}, "-on", false, 2min, {}},  // the next argument is the value, dash or not
      {{"-on"}, "dflt", true, 2min, {}},
      {{"--on=true"}, "dflt", true, 2min, {}},
      {{"-on", "-on=false"}, "dflt", false, 2min, {}},
      {{"-wait", "90s"}, "dflt", false, 90s, {}},
      {{"--wait=2m30s"}, "dflt", false, 150s, {}},
      {{"-wait=1h0m0.5s"}, "dflt", false, 3600500ms, {}},
      {{"-on", "false"}, "dflt", true, 2min, {"false"}},  // a boolean never takes the next argument
      {{"-on", "--", "-name", "x"}, "dflt", true, 2min, {"-name", "x"}},
      {{"-on", "rest", "-name", "x"}, "dflt", true, 2min, {"rest", "-name", "x"}},
      {{"-", "-on"}, "dflt", false, 2min, {"-", "-on"}},
      {{"-name", "a", "-name", "b"}, "b", false, 2min, {}},
  };
  for (const Case& c : cases) {
    Values fresh;
    std::ostringstream o;
    FlagSet f("prog", o);
    f.String(&fresh.str, "name", "dflt", "");
    f.Bool(&fresh.b, "on", false, "");
    f.DurationVar(&fresh.d, "wait", 2min, "");
    auto rest = f.Parse(c.args);
    // The first argument labels a failure, so every row needs at least one; an empty list would
    // make args[0] invalid.
    ASSERT_THAT(rest, IsOk()) << c.args[0];
    EXPECT_EQ(fresh.str, c.str) << c.args[0];
    EXPECT_EQ(fresh.b, c.b) << c.args[0];
    EXPECT_EQ(fresh.d, c.d) << c.args[0];
    EXPECT_EQ(*rest, c.rest) << c.args[0];
    EXPECT_EQ(o.str(), "");
  }
}

TEST_F(FlagSetTest, ErrorsPrintTheMessageAndTheUsage) {
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  const Case cases[] = {
      {{"-nope"}, "flag provided but not defined: -nope"},
      {{"--nope=1"}, "flag provided but not defined: -nope"},
      {{"-name"}, "flag needs an argument: -name"},
      {{"-wait"}, "flag needs an argument: -wait"},
      {{"-on=maybe"}, "invalid boolean value \"maybe\" for -on: parse error"},
      {{"-wait", "10"},
       "invalid value \"10\" for flag -wait: time: missing unit in duration \"10\""},
      {{"-wait=soon"}, "invalid value \"soon\" for flag -wait: time: invalid duration \"soon\""},
      {{"---on"}, "bad flag syntax: ---on"},
      {{"-=x"}, "bad flag syntax: -=x"},
  };
  for (const Case& c : cases) {
    std::ostringstream o;
    Values v;
    FlagSet f("prog", o);
    f.String(&v.str, "name", "", "");
    f.Bool(&v.b, "on", false, "");
    f.DurationVar(&v.d, "wait", 0s, "");
    auto rest = f.Parse(c.args);
    ASSERT_FALSE(rest) << c.args[0];
    EXPECT_THAT(rest, ErrorText(c.message));
    // An ordinary parse error has to stay distinct from ErrHelp, the error a request for help
    // returns.
    EXPECT_FALSE(Is(rest.error(), ErrHelp));
    // The output is the message, one newline and the usage text, so a second copy of either would
    // fail here.
    EXPECT_EQ(o.str(), c.message + "\n" + f.UsageText());
  }
}

TEST_F(FlagSetTest, HelpForms) {
  for (std::string arg : {"-h", "--h", "-help", "--help"}) {
    std::ostringstream o;
    Values v;
    FlagSet f("prog", o);
    f.Bool(&v.b, "on", false, "");
    // The arguments around the help flag show where parsing ends: -on before it is valid, while
    // -on=nonsense after it would be reported as an invalid boolean if parsing went on. Only the
    // usage is printed.
    auto rest = f.Parse(std::vector<std::string>{"-on", arg, "-on=nonsense"});
    ASSERT_FALSE(rest);
    EXPECT_TRUE(Is(rest.error(), ErrHelp)) << arg;
    EXPECT_EQ(o.str(), f.UsageText());
  }
}

TEST_F(FlagSetTest, UsageText) {
  bool t = false;
  // A true default is printed, whereas the false ones of -on and -v are left out. The one-letter
  // flag keeps its text on its own line after a tab.
  fs.Bool(&t, "x-enabled", true, "on by default");
  EXPECT_EQ(fs.UsageText(),
            "Usage of prog:\n"
            "  -name string\n"
            "    \ta string (default \"dflt\")\n"
            "  -on\n"
            "    \ta boolean\n"
            "  -v\tverbose\n"
            "  -wait duration\n"
            "    \ta duration (default 2m0s)\n"
            "  -x-enabled\n"
            "    \ton by default (default true)\n");
}

}  // namespace
}  // namespace tallyvet::cli

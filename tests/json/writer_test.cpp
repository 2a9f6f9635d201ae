/*
 * Checks the JSON writer at two levels: AppendString, which quotes and escapes one text onto a
 * string, and Writer, which takes begin, key, value and end calls in document order and hands over
 * the result through take. Both tell whether the text was valid UTF-8, AppendString by its return
 * value and Writer by lossless, because invalid bytes are replaced and not kept.
 */
#include "json/writer.h"

#include <gtest/gtest.h>

#include <string>

namespace tallyvet::json {
namespace {

TEST(JSONWriter, StringEscapes) {
  struct Case {
    std::string in;
    std::string want;
    bool wellFormed = true;
  };
  const Case cases[] = {
      {"plain text", R"("plain text")"},
      {"", R"("")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\b\f\n\r\t", R"("\b\f\n\r\t")"},
      {std::string("\x00\x01\x1f\x7f", 4), "\"\\u0000\\u0001\\u001f\x7f\""},
      {"<script>&amp;", R"("\u003cscript\u003e\u0026amp;")"},
      {"line\u2028para\u2029end", R"("line\u2028para\u2029end")"},
      {"caf\u00e9 \u20ac \U0001F600", "\"caf\u00e9 \u20ac \U0001F600\""},
      // Invalid UTF-8: a stray continuation byte, a cut sequence, an overlong slash, a
      // surrogate, a code point past U+10FFFF; each bad byte becomes U+FFFD.
      {"a\x80z", R"("a\ufffdz")", false},
      {"\xe2\x82", R"("\ufffd\ufffd")", false},
      {"\xc0\xaf", R"("\ufffd\ufffd")", false},
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")", false},
      {"\xf4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")", false},
      {"\xff", R"("\ufffd")", false},
  };
  for (const Case& c : cases) {
    // The leading x shows that the text is appended and that what was there before is kept.
    std::string out = "x";
    EXPECT_EQ(AppendString(out, c.in), c.wellFormed) << c.want;
    EXPECT_EQ(out, "x" + c.want);
  }
}

TEST(JSONWriter, TokensCompactAndIndented) {
  for (bool indent : {false, true}) {
    Writer w(indent);
    w.beginObject();
    w.key("a");
    w.beginArray();
    // The minimum is written as a subtraction because 9223372036854775808 alone does not fit a
    // signed 64-bit literal.
    w.integer(-9223372036854775807 - 1);
    w.boolean(true);
    w.null();
    w.beginObject();
    w.endObject();
    w.endArray();
    w.key("b");
    w.string("x");
    w.endObject();
    EXPECT_TRUE(w.lossless());
    EXPECT_EQ(w.take(), indent ? "{\n  \"a\": [\n    -9223372036854775808,\n    true,\n    null,\n"
                                 "    {}\n  ],\n  \"b\": \"x\"\n}"
                               : R"({"a":[-9223372036854775808,true,null,{}],"b":"x"})");
  }
}

TEST(JSONWriter, LosslessUntilATextIsNotUTF8) {
  Writer w;
  w.beginObject();
  w.key("k");
  w.string("ok");
  EXPECT_TRUE(w.lossless());
  w.key("bad\xff");
  w.string("ok");
  w.endObject();
  // One bad key is enough, and the good value after it does not set the flag back.
  EXPECT_FALSE(w.lossless());
  EXPECT_EQ(w.take(), R"({"k":"ok","bad\ufffd":"ok"})");
}

}  // namespace
}  // namespace tallyvet::json

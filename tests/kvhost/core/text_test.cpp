// kvhost's small text helpers: one white space, ASCII lower case, shell words a real shell
// reads back, and the number, pair and frame-rate parsers.
#include "kvhost/core/text.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

namespace kvhost {
namespace {

TEST(Text, TrimsTheSameSixWhiteSpaceCharactersEverywhere) {
  EXPECT_EQ(Trim(" \t\n\r\v\fSize 2 \t\n\r\v\f"), "Size 2");
  EXPECT_EQ(Trim(" \t\r\n"), "");
  EXPECT_EQ(Trim(""), "");
  EXPECT_EQ(Trim("\xc2\xa0x\x01"), "\xc2\xa0x\x01");  // not white space: left alone
  // The literal goes through std::string because looping over the array itself would also visit
  // its closing NUL, which the next line expects IsSpace to refuse.
  for (char c : std::string(" \t\n\r\v\f")) EXPECT_TRUE(IsSpace(c)) << int(c);
  for (char c : {'\0', 'a', '\x1c', '\x85', '\xa0'}) EXPECT_FALSE(IsSpace(c)) << int(c);
}

TEST(Text, LowersAsciiOnly) {
  EXPECT_EQ(AsciiLower("Blending MODE.PNG"), "blending mode.png");
  EXPECT_EQ(AsciiLower("\xc3\x89T\xc3\x89"), "\xc3\x89t\xc3\x89");  // UTF-8 bytes unchanged
}

TEST(Text, ShellWordsKeepPlainWordsBareAndQuoteTheRest) {
  // A percent sign alone is enough to bring quotes, while = - _ . / , : + stay bare. The empty
  // word is quoted too, since a shell would otherwise drop it as an argument.
  struct Case {
    const char* word;
    const char* bare;  // nullptr: quoted
  } cases[] = {
      {"out/frame.%04d.png", nullptr},
      {"Size=120", "Size=120"},
      {"a-b_c.d/e,f:g+h", "a-b_c.d/e,f:g+h"},
      {"", nullptr},
      {"it's", nullptr},
      {"$(touch x)", nullptr},
      {"a b", nullptr},
      {"\xc3\xa9", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.word);
    if (c.bare != nullptr) {
      EXPECT_EQ(ShellWord(c.word), c.bare);
    } else {
      EXPECT_EQ(ShellWord(c.word), ShellQuoted(c.word));
    }
  }
  // A single quote cannot stand inside single quotes, so the quoting closes, adds an escaped quote
  // and opens again: 'it' then \' then 's'.
  EXPECT_EQ(ShellQuoted("it's"), "'it'\\''s'");
}

#ifndef _WIN32
// What /bin/sh makes of `line`, run as the arguments of printf '[%s]'.
std::string ShellReads(const std::string& line) {
  // printf reuses its format for each further argument, so a word the shell split would show: a b
  // unquoted gives [a][b], not [a b].
  const std::string command = "printf '[%s]' " + line;
  FILE* pipe = ::popen(command.c_str(), "r");
  // Without brackets this matches no expected text, so a pipe that fails to open fails the test.
  if (pipe == nullptr) return "(no shell)";
  std::string out;
  char buffer[256];
  for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) out.append(buffer, n);
  ::pclose(pipe);
  return out;
}

TEST(Text, ARealShellReadsEveryQuotedWordBackAsItWas) {
  const std::string hostile[] = {"plain",      "",     "it's",  "'",     "''",   "a b\tc",
                                 "$(echo no)", "`id`", "$HOME", "\\n\\", "x\ny", "*",
                                 "~",          "!x",   "\"q\"", ";|&<>"};
  for (const std::string& word : hostile) {
    SCOPED_TRACE(PrintableText(word));
    // Both forms are run because ShellWord may leave a word bare, while ShellQuoted is the form it
    // falls back on.
    EXPECT_EQ(ShellReads(ShellWord(word)), "[" + word + "]");
    EXPECT_EQ(ShellReads(ShellQuoted(word)), "[" + word + "]");
  }
}
#endif

TEST(Text, ParsesNumbersPairsSizesAndFrameRates) {
  double a = 0, b = 0;
  EXPECT_TRUE(ParsePair("+640.5,-3e1", ',', a, b));
  EXPECT_EQ(std::pair(a, b), std::pair(640.5, -30.0));
  // A missing half, a third number, a space after the separator, and values that are not finite or
  // overflow a double (1e999) are refused.
  for (const char* bad : {"640", "640,", ",1", "1,2,3", "1, 2", "nan,1", "1,inf", "1e999,1"}) {
    EXPECT_FALSE(ParsePair(bad, ',', a, b)) << bad;
  }
  int32_t w = 0, h = 0;
  EXPECT_TRUE(ParseSizePair("1920x1080", 'x', 29999, w, h));
  EXPECT_EQ(std::pair(w, h), std::pair(1920, 1080));
  // 29999 is the largest side, so 30000 fails. 0x10 is a zero width by 10 here, not a hexadecimal
  // number.
  for (const char* bad : {"0x10", "10x-1", "30000x10", "10x", "1.5x2", "+1x2", "99999999999x1"}) {
    EXPECT_FALSE(ParseSizePair(bad, 'x', 29999, w, h)) << bad;
  }
  int64_t whole = 0;
  EXPECT_TRUE(ParseWhole("-12", whole));
  EXPECT_EQ(whole, -12);
  // Unlike ParsePair, a leading plus is refused; the last text has twenty digits, too many for an
  // int64_t.
  for (const char* bad : {"", "+1", " 1", "1 ", "1.0", "99999999999999999999"}) {
    EXPECT_FALSE(ParseWhole(bad, whole)) << bad;
  }

  // Accepted rates come back in lowest terms: 25.000 is 25000/1000, so 25/1. 23.9760239760 still
  // needs a denominator of 125000000 once reduced, far over 1000000.
  struct Rate {
    const char* text;
    int64_t num, den;  // 0: refused
  } rates[] = {
      {"24", 24, 1},
      {"30000/1001", 30000, 1001},
      {"29.97", 2997, 100},
      {"25.000", 25, 1},
      {"1000000", 1000000, 1},
      {"1000001", 0, 0},
      {"0/0", 0, 0},
      {"0", 0, 0},
      {"24fps", 0, 0},
      {"-24", 0, 0},
      {"24/-1", 0, 0},
      {"+24", 0, 0},
      {".5", 0, 0},
      {"1.2.3", 0, 0},
      {"", 0, 0},
      {"/", 0, 0},
      {"23.9760239760", 0, 0},  // its denominator would pass the limit
  };
  for (const Rate& r : rates) {
    SCOPED_TRACE(r.text);
    int64_t num = 0, den = 0;
    // A zero num can mark refusal because a rate of 0 is itself refused.
    ASSERT_EQ(ParseFrameRate(r.text, 1000000, num, den), r.num != 0);
    if (r.num != 0) {
      EXPECT_EQ(std::pair(num, den), std::pair(r.num, r.den));
    }
  }
}

}  // namespace
}  // namespace kvhost

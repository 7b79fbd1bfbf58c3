// Line numbers past 2^31: a script or standard input that long still names
// the right line in its messages.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <memory>

#include "host/interp.h"
#include "host/lexer.h"

namespace {

constexpr int64_t kBig = int64_t{1} << 31;

TEST(HostLines, LexerCountsPast32Bits) {
  host::Lexer lexer("a\n(\nb)\nc", kBig - 1);
  const struct {
    host::Tok kind;
    int64_t line;
  } want[] = {{host::Tok::kIdent, kBig - 1}, {host::Tok::kNewline, kBig - 1}, {host::Tok::kLParen, kBig},
              {host::Tok::kIdent, kBig + 1},  {host::Tok::kRParen, kBig + 1},  {host::Tok::kNewline, kBig + 1},
              {host::Tok::kIdent, kBig + 2},  {host::Tok::kEnd, kBig + 2}};
  for (const auto& w : want) {
    host::Token t = lexer.Next();
    EXPECT_EQ(t.kind, w.kind) << t.text;
    EXPECT_EQ(t.line, w.line) << t.text;
  }
}

TEST(HostLines, HostErrorsNameLinesPast32Bits) {
  std::FILE* out = std::fopen("/dev/null", "w");
  ASSERT_NE(out, nullptr);
  host::Interpreter interp(std::make_shared<object::NativeTable>(), out);
  host::Failure failure;
  // Run's second argument is the number of the script's first line; foo sits two lines below it,
  // the blank line counting too.
  EXPECT_FALSE(interp.Run("x = 1\n\nfoo\n", kBig, &failure));
  EXPECT_EQ(failure.line, kBig + 2);
  EXPECT_EQ(failure.message, "unknown variable 'foo'");
  // An unclosed parenthesis is reported at the line where the script starts, here past 2^32.
  EXPECT_FALSE(interp.Run("x = (1", 3 * kBig, &failure));
  EXPECT_EQ(failure.line, 3 * kBig);
  std::fclose(out);
}

}  // namespace

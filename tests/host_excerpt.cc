// How a host error quotes source text: short text whole, long text cut to
// its first 40 bytes and "...", never inside a UTF-8 character or an escape,
// and never with a raw control byte that would break the message's line.
#include <string>

#include <gtest/gtest.h>

#include "host/lexer.h"

namespace {

TEST(HostExcerpt, CutsLongTextBetweenCharacters) {
  const std::string a39(39, 'a'), a40(40, 'a');
  const struct {
    std::string text, want;
  } cases[] = {
      {"", ""},
      {"name", "name"},
      {a40, a40},                                    // the longest quoted whole
      {a40 + "b", a40 + "..."},
      {std::string(1000000, '1'), std::string(40, '1') + "..."},
      {a39 + "\xc3\xa9", a39 + "..."},               // a 2-byte character across the cut
      {a39 + "\xf0\x9f\x99\x82", a39 + "..."},        // a 4-byte one
      {std::string(38, 'a') + "\xc3\xa9" + "b", std::string(38, 'a') + "\xc3\xa9..."},
      {"a\nb\tc\x7f", "a\\x0ab\\x09c\\x7f"},         // control bytes stay escaped
      {std::string(37, 'a') + "\n", std::string(37, 'a') + "..."},  // no split escape
      {std::string(36, 'a') + "\n", std::string(36, 'a') + "\\x0a"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(host::Excerpt(c.text), c.want) << "text of " << c.text.size() << " bytes";
  }
}

}  // namespace

/*
 * Checks that text bound for the log comes out as a single line of valid UTF-8, with control
 * characters turned into "?" and bytes that form no character into U+FFFD.
 */
#include <gtest/gtest.h>

#include <string>

#include "util/log.hpp"

namespace {

TEST(Log, LinesAreOneLineOfValidUtf8) {
  const std::string r = "\xef\xbf\xbd";  // U+FFFD
  struct Case {
    const char* name;
    std::string text;
    std::string logged;
  };
  // One U+FFFD replaces the longest start of a sequence that could still have become valid. So e2
  // 9c gives one, while ed a0 80 gives three, because a0 may not follow ed.
  const Case cases[] = {
      {"plain text", "rpc get_info ok", "rpc get_info ok"},
      {"control characters", "a\nb\r\tc\x7f", "a?b??c?"},
      {"well-formed sequences", "caf\xc3\xa9 \xe2\x9c\x93 \xf0\x9f\x90\x9f",
       "caf\xc3\xa9 \xe2\x9c\x93 \xf0\x9f\x90\x9f"},
      {"a stray byte", "x\xffy", "x" + r + "y"},
      {"a lone continuation byte", "\x80", r},
      {"a truncated two-byte sequence", "\xc3", r},
      {"a truncated three-byte sequence", "\xe2\x9c", r},
      {"a truncated four-byte sequence before text", "\xf0\x9f\x90x", r + "x"},
      {"a surrogate", "\xed\xa0\x80", r + r + r},
      {"an overlong form", "\xe0\x80\xaf", r + r + r},
      {"beyond U+10FFFF", "\xf4\x90\x80\x80", r + r + r + r},
      {"Unicode's own example", "\x61\xf1\x80\x80\xe1\x80\xc2\x62\x80\x63\x80\xbf\x64",
       "a" + r + r + r + "b" + r + "c" + r + r + "d"},
  };
  for (const auto& c : cases) EXPECT_EQ(nl::log::sanitize(c.text), c.logged) << c.name;
}

}  // namespace

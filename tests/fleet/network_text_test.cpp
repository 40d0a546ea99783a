// Tests of boundedText and printableText: tables of hostile and harmless
// texts, and the two together on every cut of texts that mix them.
#include "fleet/network_text.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace cfgsnap::fleet {
namespace {

using namespace std::string_literals;

// An independent check of the result, octet by octet: well-formed UTF-8
// (RFC 3629) holding no C0 control, DEL or C1 control.
bool isSafeToPrint(const std::string& text) {
  // `at` always indexes the lead octet of the next character; each pass either consumes one whole
  // character or returns false, so the loop ends at size() only on text that is fully well formed.
  std::size_t at = 0;
  while (at < text.size()) {
    const auto octet = static_cast<std::uint8_t>(text[at]);
    // Octets below 0x20 and 0x7F are the C0 controls and DEL; any of them as a lead octet makes
    // the text unsafe. Continuation octets are all at least 0x80, so they never reach this test.
    if (octet < 0x20 || octet == 0x7F) return false;
    if (octet < 0x80) {
      ++at;
      continue;
    }
    std::size_t length = 0;
    std::uint32_t codePoint = 0;
    // The lead octet's high bits give the sequence length and its payload bits: 110xxxxx means 2,
    // 1110xxxx means 3, 11110xxx means 4. A lone continuation octet (10xxxxxx) and 0xF8 to 0xFF
    // fall to the else branch and fail.
    if ((octet & 0xE0) == 0xC0) {
      length = 2;
      codePoint = octet & 0x1F;
    } else if ((octet & 0xF0) == 0xE0) {
      length = 3;
      codePoint = octet & 0x0F;
    } else if ((octet & 0xF8) == 0xF0) {
      length = 4;
      codePoint = octet & 0x07;
    } else {
      return false;
    }
    // A sequence cut short by the end of the text fails here, before the loop below would read
    // past size().
    if (at + length > text.size()) return false;
    for (std::size_t next = 1; next < length; ++next) {
      const auto continuation = static_cast<std::uint8_t>(text[at + next]);
      if ((continuation & 0xC0) != 0x80) return false;
      // Each continuation octet adds six payload bits. For "\xe2\x82\xac" the value goes 0x02,
      // then 0x02<<6|0x02 = 0x82, then 0x82<<6|0x2C = 0x20AC.
      codePoint = codePoint << 6 | (continuation & 0x3F);
    }
    // smallest[length] is the lowest code point that truly needs that many octets, so a value
    // below it is an overlong form. For example, "\xc0\xaf" decodes to 0x2F, which is below 0x80,
    // so it fails. Indexes 0 and 1 are never read, because length is at least 2 here.
    const std::uint32_t smallest[] = {0, 0, 0x80, 0x800, 0x10000};
    if (codePoint < smallest[length] || codePoint > 0x10FFFF) return false;
    // UTF-16 surrogate code points are not allowed in well-formed UTF-8.
    if (codePoint >= 0xD800 && codePoint <= 0xDFFF) return false;
    // C1 controls written as two-octet UTF-8 (U+0080 to U+009F) are refused just like the raw C1
    // octets. The first code point after them, U+00A0, is allowed.
    if (codePoint >= 0x80 && codePoint <= 0x9F) return false;
    at += length;
  }
  return true;
}

// Each case checks the exact escaped form and also runs the independent checker on it. A change to
// the escape format must therefore keep every output well formed and free of controls, not just
// match the table.
TEST(PrintableText, EscapesControlsDelBackslashAndIllFormedUtf8) {
  struct Case {
    const char* what;
    std::string text;
    std::string printed;
  };
  const Case cases[] = {
      {"plain name", "sw1.cfg", "sw1.cfg"},
      {"empty", "", ""},
      {"path with blanks", "site a/sw 1.cfg", "site a/sw 1.cfg"},
      {"title then clear screen", "\x1b]0;owned\x07\x1b[2J\x1b[Hall switches saved",
       "\\x1B]0;owned\\x07\\x1B[2J\\x1B[Hall switches saved"},
      {"bell alone", "\a", "\\x07"},
      {"carriage return overwrites the line", "x\rsaved", "x\\x0Dsaved"},
      {"line feed forges a line", "a\nSummary: 1 saved", "a\\x0ASummary: 1 saved"},
      {"tab", "a\tb", "a\\x09b"},
      {"NUL inside", "a\0b"s, "a\\x00b"},
      {"DEL", "a\x7f", "a\\x7F"},
      {"backslash doubled", "a\\x1B", "a\\\\x1B"},
      {"valid two-octet UTF-8 kept", "gr\xc3\xbc\xc3\x9f", "gr\xc3\xbc\xc3\x9f"},
      {"valid three-octet UTF-8 kept", "\xe2\x82\xac", "\xe2\x82\xac"},
      {"valid four-octet UTF-8 kept", "\xf0\x9f\x98\x80", "\xf0\x9f\x98\x80"},
      {"highest code point kept", "\xf4\x8f\xbf\xbf", "\xf4\x8f\xbf\xbf"},
      {"C1 CSI as UTF-8",
       "\xc2\x9b"
       "2J",
       "\\xC2\\x9B2J"},
      {"first C1 control", "\xc2\x80", "\\xC2\\x80"},
      {"no-break space after the C1 range kept", "\xc2\xa0", "\xc2\xa0"},
      {"raw 8-bit CSI",
       "\x9b"
       "2J",
       "\\x9B2J"},
      {"lone continuation octet", "a\x80z", "a\\x80z"},
      {"overlong slash", "\xc0\xaf", "\\xC0\\xAF"},
      {"overlong three-octet NUL", "\xe0\x80\x80", "\\xE0\\x80\\x80"},
      {"surrogate", "\xed\xa0\x80", "\\xED\\xA0\\x80"},
      {"past U+10FFFF", "\xf4\x90\x80\x80", "\\xF4\\x90\\x80\\x80"},
      {"lead octet F5", "\xf5\x80\x80\x80", "\\xF5\\x80\\x80\\x80"},
      {"cut sequence at the end", "a\xe2\x82", "a\\xE2\\x82"},
      {"cut sequence before ASCII",
       "\xe2\x82"
       "b",
       "\\xE2\\x82b"},
      {"Latin-1 text", "Gr\xfc\xdf", "Gr\\xFC\\xDF"},
      {"all of 0xFF", "\xff", "\\xFF"},
  };
  for (const Case& c : cases) {
    // Names the failing case in gtest's output, because the loop hides which row failed.
    SCOPED_TRACE(c.what);
    const std::string printed = printableText(c.text);
    EXPECT_EQ(printed, c.printed);
    EXPECT_TRUE(isSafeToPrint(printed));
  }
}

// The cases show the cutting rule. A text over the limit keeps limit-3 octets plus "...", so 129
// octets at 128 keep 125. With a limit under 4 the text is cut bare, with no mark. A cut that
// would split a UTF-8 sequence steps back to that sequence's start: "abc€def" at 7 has room for 4
// octets, which would split the euro sign, so only "abc" is kept. Ill-formed octets are cut where
// they fall.
TEST(BoundedText, KeepsShortTextsWholeAndCutsLongOnesWithAMark) {
  struct Case {
    const char* what;
    std::string text;
    std::size_t limit;
    std::string bounded;
  };
  const std::string long65000(65000, 'n');
  const Case cases[] = {
      {"short", "sw1.cfg", 128, "sw1.cfg"},
      {"empty", "", 128, ""},
      {"exactly the limit", std::string(128, 'a'), 128, std::string(128, 'a')},
      {"one over the limit", std::string(129, 'a'), 128, std::string(125, 'a') + "..."},
      {"65,000 octets", long65000, 128, std::string(125, 'n') + "..."},
      {"small limit", "abcdefgh", 6, "abc..."},
      {"limit 4", "abcdefgh", 4, "a..."},
      {"limit too small for a mark", "abcdefgh", 3, "abc"},
      {"limit 0", "abc", 0, ""},
      // "\xe2\x82\xac" is the euro sign; limit 7 keeps 4 octets.
      {"cut before a three-octet sequence it would split",
       "abc\xe2\x82\xac"
       "def",
       7, "abc..."},
      {"cut inside a three-octet sequence",
       "ab\xe2\x82\xac"
       "def",
       7, "ab..."},
      {"cut right after a whole sequence",
       "a\xe2\x82\xac"
       "defg",
       7, "a\xe2\x82\xac..."},
      {"cut inside a four-octet sequence",
       "\xf0\x9f\x98\x80"
       "abcd",
       6, "..."},
      {"cut after a four-octet sequence",
       "\xf0\x9f\x98\x80"
       "abcd",
       7, "\xf0\x9f\x98\x80..."},
      {"ill-formed octets cut where they fall", "a\x80\x80\x80\x80\x80\x80", 6, "a\x80\x80..."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string bounded = boundedText(c.text, c.limit);
    EXPECT_EQ(bounded, c.bounded);
    // The result never exceeds the limit, whatever the case, including limits 0 and 3 where no
    // mark fits.
    EXPECT_LE(bounded.size(), c.limit);
  }
}

TEST(BoundedText, DefaultsTo128Octets) {
  // With no limit given, 300 octets keep 125 plus the three-octet mark; exactly 128 is kept whole.
  EXPECT_EQ(boundedText(std::string(300, 'x')), std::string(125, 'x') + "...");
  EXPECT_EQ(boundedText(std::string(128, 'x')), std::string(128, 'x'));
}

// Every cut of texts that mix escapes, UTF-8 of each length and ill-formed
// octets prints as safe text, no longer than four octets per kept octet.
TEST(BoundedText, EveryCutPrintsSafely) {
  // The first text mixes escapes, UTF-8 of every length, a C1 control, ill-formed octets, a
  // backslash and DEL. The others repeat one sequence length, or hold only ill-formed sequences,
  // so every cut point falls both on and inside a sequence.
  const std::string texts[] = {
      "\x1b]0;t\x07\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\xc2\x9b\x80\xff\\\x7f"
      "end",
      "\xf0\x9f\x98\x80\xf0\x9f\x98\x80\xf0\x9f\x98\x80\xf0\x9f\x98\x80",
      "\xe2\x82\xac\xe2\x82\xac\xe2\x82\xac\xe2\x82\xac\xe2\x82\xac",
      "\xed\xa0\x80\xe0\x80\x80\xf4\x90\x80\x80\xc0\xaf",
  };
  for (const std::string& text : texts) {
    // Running the limit up to size()+1 also covers the uncut cases, where the limit reaches or
    // passes the text's length.
    for (std::size_t limit = 0; limit <= text.size() + 1; ++limit) {
      // The trace shows the raw text through printableText, so a failure message prints safely
      // too.
      SCOPED_TRACE(printableText(text) + " limit " + std::to_string(limit));
      const std::string bounded = boundedText(text, limit);
      // ASSERT stops this iteration on an oversized result, before the checks below rely on the
      // bound.
      ASSERT_LE(bounded.size(), limit);
      const std::string printed = printableText(bounded);
      EXPECT_TRUE(isSafeToPrint(printed)) << printed;
      // Each kept octet escapes to at most four octets (\xHH), so the printed text is at most four
      // times the kept text.
      EXPECT_LE(printed.size(), 4 * bounded.size());
      // Only when a cut happened and the limit leaves room for a mark must the result end in "..."
      // and keep an exact prefix of the text.
      if (text.size() > limit && limit >= 4) {
        EXPECT_EQ(bounded.substr(bounded.size() - 3), "...");
        EXPECT_EQ(text.compare(0, bounded.size() - 3, bounded, 0, bounded.size() - 3), 0);
        // At most three octets of a split sequence are given up.
        EXPECT_GE(bounded.size() + 3, limit);
      }
    }
  }
}

}  // namespace
}  // namespace cfgsnap::fleet

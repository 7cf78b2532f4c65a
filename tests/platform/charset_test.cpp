/*
 * Tests how platform::charset converts between GBK and UTF-8 and how it handles GBK bytes. It
 * checks that literals are GBK, that invalid or truncated input is replaced while valid characters
 * survive, and that arbitrary bytes convert without crashing. It also checks lead-byte
 * classification and that cutting text to a byte bound never splits a two-byte character.
 */
#include "platform/charset.h"

#include <gtest/gtest.h>

namespace {

using platform::charset::GbkToUtf8;
using platform::charset::Utf8ToGbk;

TEST(Charset, LiteralsAreGbkAndConvertToUtf8) {
  // The build compiles literals to GBK.
  EXPECT_EQ(std::string("更新成功!"), "\xB8\xFC\xD0\xC2\xB3\xC9\xB9\xA6\x21");
  // The '!' stays a single byte, while each two-byte GBK character becomes three UTF-8 bytes.
  EXPECT_EQ(GbkToUtf8("\xB8\xFC\xD0\xC2\xB3\xC9\xB9\xA6\x21"), "\xE6\x9B\xB4\xE6\x96\xB0\xE6\x88\x90\xE5\x8A\x9F!");
}

TEST(Charset, InvalidSequencesAreReplacedAndTheRestSurvives) {
  struct Case {
    std::string gbk;
    std::string utf8;
  } cases[] = {
      {"abc", "abc"},
      {"", ""},
      {"\xFF" "abc", "\xEF\xBF\xBD" "abc"},
      {"ab\xB8", "ab\xEF\xBF\xBD"},                         // truncated at the end
      {"\xB8\xFC\xFF\xB8\xFC", "\xE6\x9B\xB4\xEF\xBF\xBD\xE6\x9B\xB4"},  // bad byte between two
  };
  // Each bad or truncated byte becomes the same three-byte sequence, and the valid characters on
  // either side are kept.
  for (const auto& c : cases) EXPECT_EQ(GbkToUtf8(c.gbk), c.utf8);
}

// Every byte value i is paired with every seventh value of j from 0 to 252, i.e. 37 values. That
// gives 256 * 37 = 9472 pairs, or 18944 bytes of input.
TEST(Charset, AnyBytesConvertWithoutCrashing) {
  std::string all;
  for (int i = 0; i < 256; ++i)
    for (int j = 0; j < 256; j += 7) {
      all.push_back(static_cast<char>(i));
      all.push_back(static_cast<char>(j));
    }
  std::string out = GbkToUtf8(all);
  // Only non-emptiness is checked, since the point is that nothing crashes.
  EXPECT_FALSE(out.empty());
}

TEST(Charset, Utf8ToGbkRoundTripsAndMarksTheUnmappable) {
  EXPECT_EQ(Utf8ToGbk("\xE6\x9B\xB4\xE6\x96\xB0"), "更新");
  // A four-byte UTF-8 character with no GBK form becomes a single '?'.
  EXPECT_EQ(Utf8ToGbk("a\xF0\x9F\x98\x80" "b"), "a?b");
}

TEST(Charset, GbkLeadBytes) {
  const struct {
    unsigned char byte;
    bool lead;
  } cases[] = {
      {0x00, false}, {'A', false}, {'\\', false}, {0x7F, false}, {0x80, false},
      {0x81, true},  {0xB8, true}, {0xFE, true},  {0xFF, false},
  };
  // The table's edges show that the lead bytes run from 0x81 through 0xFE.
  for (const auto& c : cases) EXPECT_EQ(platform::charset::IsGbkLeadByte(c.byte), c.lead) << int{c.byte};
}

TEST(Charset, CutGbkNeverSplitsACharacter) {
  const struct {
    const char* name;
    std::string text;
    std::size_t max_bytes;
    std::string cut;
  } cases[] = {
      {"short text stays", "abc", 5, "abc"},
      {"exact size stays", "abc", 3, "abc"},
      {"ASCII cut at the bound", "abcd", 3, "abc"},
      {"empty text", "", 0, ""},
      {"nothing allowed", "abc", 0, ""},
      {"whole characters fit", "更新x", 4, "更新"},
      {"a character across the bound is dropped", "a更新", 2, "a"},
      {"a lead byte alone at the start is dropped", "\x81]x", 1, ""},
      // The walk starts at the first byte: a trail byte in the lead byte
      // range still belongs to the character before it.
      {"trail bytes in the lead range", "\xB8\xB8\xB8\xB8x", 3, "\xB8\xB8"},
      {"a lead byte takes the next byte, whatever it is", "a\xB8" "cd", 3, "a\xB8" "c"},
  };
  // For example, with "a更新" and a bound of 2, the first GBK character would end at byte 3, so only
  // "a" is kept.
  for (const auto& c : cases) EXPECT_EQ(platform::charset::CutGbk(c.text, c.max_bytes), c.cut) << c.name;
}

}  // namespace

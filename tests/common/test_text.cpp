/*
 * Pins the text helpers with literal cases for trimming, splitting, UTF-8 checking, number
 * formatting and percent encoding.
 */
#include <gtest/gtest.h>

#include "common/text.hpp"

using namespace pelmora;

TEST(Text, TrimKnowsUnicodeSpace) {
    EXPECT_EQ(trim("\u3000 台詞\t\u3000"), "台詞");
    EXPECT_EQ(trim("\u3000\u00a0"), "");
    EXPECT_EQ(trim("a b"), "a b");
    EXPECT_EQ(split_ws(" 1\u3000 2\t3 "), (std::vector<std::string>{"1", "2", "3"}));
}

TEST(Text, LinesEndAtLfCrAndCrLf) {
    EXPECT_EQ(split_lines("a\nb\rc\r\nd"), (std::vector<std::string>{"a", "b", "c", "d"}));
    // Empty lines inside the text are kept, but a closing line end does not open another line.
    EXPECT_EQ(split_lines("a\r\n\r\nb\n"), (std::vector<std::string>{"a", "", "b"}));
    EXPECT_TRUE(split_lines("").empty());
}

TEST(Text, WellFormedUtf8) {
    for (const char* ok : {"", "abc", "台詞", "\u00e9", "\U0001F600"})
        EXPECT_TRUE(valid_utf8(ok)) << ok;
    // A lone continuation, a cut sequence, an overlong "/", a surrogate, past U+10FFFF, Shift_JIS.
    for (const char* bad :
         {"\x80", "\xe5\x8f", "\xc0\xaf", "\xed\xa0\x80", "\xf4\x90\x80\x80", "\x82\xb1"})
        EXPECT_FALSE(valid_utf8(bad)) << bad;
}

TEST(Text, RealTextWritesNumbersLikeRepr) {
    // The cases sit on both sides of each switch in notation: 0.0001 and 1e15 stay fixed, while
    // 1e-05 and 1e16 take an exponent of at least two digits.
    const std::pair<double, const char*> cases[] = {
        {1.0, "1.0"},        {0.5, "0.5"},         {-2.0, "-2.0"},   {100000.0, "100000.0"},
        {0.1, "0.1"},        {0.0001, "0.0001"},   {1e-05, "1e-05"}, {1e16, "1e+16"},
        {1.5e16, "1.5e+16"}, {123.456, "123.456"}, {0.0, "0.0"},     {1e15, "1000000000000000.0"}};
    for (auto [v, want] : cases) EXPECT_EQ(real_text(v), want) << v;
}

// Unreserved bytes stay, the kept ones too; every other byte (each of a UTF-8 sequence) is %XX.
TEST(Text, PercentEncoding) {
    EXPECT_EQ(percent_encode("aZ09-_.~ /&=?%"), "aZ09-_.~%20%2F%26%3D%3F%25");
    EXPECT_EQ(percent_encode("/tmp/声 1", "/"), "/tmp/%E5%A3%B0%201");
    // With the last argument true a space becomes +, so a real + must turn into %2B to stay
    // distinct.
    EXPECT_EQ(percent_encode("a b+c", "", true), "a+b%2Bc");
}

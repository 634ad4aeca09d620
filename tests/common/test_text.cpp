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
    EXPECT_EQ(split_lines("a\r\n\r\nb\n"), (std::vector<std::string>{"a", "", "b"}));
    EXPECT_TRUE(split_lines("").empty());
}

TEST(Text, RealTextWritesNumbersLikeRepr) {
    const std::pair<double, const char*> cases[] = {
        {1.0, "1.0"},   {0.5, "0.5"},         {-2.0, "-2.0"},   {100000.0, "100000.0"},
        {0.1, "0.1"},   {0.0001, "0.0001"},   {1e-05, "1e-05"}, {1e16, "1e+16"},
        {1.5e16, "1.5e+16"}, {123.456, "123.456"}, {0.0, "0.0"}, {1e15, "1000000000000000.0"}};
    for (auto [v, want] : cases) EXPECT_EQ(real_text(v), want) << v;
}

/*
 * Pins the exact text of the JSON writers and checks that a parse failure raises an Error naming
 * its source.
 */
#include <gtest/gtest.h>

#include "common/error.hpp"
#include "common/json_forms.hpp"

using namespace pelmora;

TEST(JsonForms, EachFormByteForByte) {
    // The expected line lists the keys in the order they are set here, not sorted.
    ojson j = ojson::object();
    j["size"] = {64, 96};
    j["口"] = ojson::array({ojson::array({1, 2}), ojson::array()});
    j["w"] = 0.5;
    j["one"] = 1.0;
    j["none"] = nullptr;
    EXPECT_EQ(json_line(j),
              R"({"size": [64, 96], "口": [[1, 2], []], "w": 0.5, "one": 1.0, "none": null})");
    EXPECT_EQ(json_indent(ojson{{"a", 1}, {"b", {1, 2}}}, 1),
              "{\n \"a\": 1,\n \"b\": [\n  1,\n  2\n ]\n}");
    EXPECT_EQ(json_indent(ojson{{"キー", "値"}}, 2), "{\n  \"キー\": \"値\"\n}");
    // Unlike json_line, this form escapes 値 and puts no space after the colon.
    EXPECT_EQ(json_ascii(ojson{{"k", "値"}}), R"({"k":"\u5024"})");
}

TEST(JsonForms, InvalidTextNamesWhatWasRead) {
    try {
        parse_json("{nope", "声.json");
        FAIL();
    } catch (const Error& e) {
        EXPECT_NE(std::string(e.what()).find("声.json"), std::string::npos);
    }
}

#include "common/text.h"

#include <gtest/gtest.h>

namespace {

struct StripCase {
    std::string_view in;
    std::string_view chars;
    std::string_view out;
};

TEST(Strip, RemovesOnlyTheGivenCharactersAtBothEnds) {
    for (const StripCase& c : std::vector<StripCase>{
             {"  0123456789\r\n", tandrel::WHITESPACE, "0123456789"},
             {"\v\fid\t", tandrel::WHITESPACE, "id"},
             {"a b", tandrel::WHITESPACE, "a b"},  // inside stays
             {" \r\n\t", tandrel::WHITESPACE, ""},
             {"", tandrel::WHITESPACE, ""},
             // A header value: only blanks go, a stray line end is kept and shows.
             {" \tBearer x\r", " \t", "Bearer x\r"},
             {"\vid\f", " \t\r\n", "\vid\f"},
         }) {
        EXPECT_EQ(tandrel::strip(c.in, c.chars), c.out) << '"' << c.in << '"';
    }
    EXPECT_EQ(tandrel::strip(" x "), "x");
}

}  // namespace

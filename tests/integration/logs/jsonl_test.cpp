// The JSON Lines parser's nesting limit, the one every reader of outside JSON shares.
#include <string>

#include <gtest/gtest.h>

#include "common/json.h"
#include "integration/logs/jsonl.h"

namespace havrel {
namespace {

std::string nested(std::size_t depth, std::size_t padding = 0)
{
    return std::string(depth, '[') + std::string(padding, ' ') + std::string(depth, ']');
}

TEST(JsonLineParser, NestingLimitIsTheStrictReaders)
{
    JsonLineParser parser;
    EXPECT_TRUE(parser.parse(nested(max_json_depth), LineStorage::Unpadded));
    EXPECT_FALSE(parser.parse(nested(max_json_depth + 1), LineStorage::Unpadded));
    // A line longer than any before makes the parser grow; the limit stays.
    EXPECT_FALSE(parser.parse(nested(max_json_depth + 1, 1 << 20), LineStorage::Unpadded));
    EXPECT_TRUE(parser.parse(nested(max_json_depth, 1 << 20), LineStorage::Unpadded));
    EXPECT_EQ(parse_json(nested(max_json_depth)).ok(), true);
    EXPECT_EQ(parse_json(nested(max_json_depth + 1)).ok(), false);
}

} // namespace
} // namespace havrel

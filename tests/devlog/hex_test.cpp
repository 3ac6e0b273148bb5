/*
 * Runs hex_to_bytes over two tables, one of texts with the bytes they stand for and one of bad
 * texts with the exact error message. Digits of either case are accepted, but separators and a
 * "0x" prefix are not.
 */
#include "tools/devlog/hex.h"

#include <string>

#include <gtest/gtest.h>

#include "tests/devlog/test_support.h"

namespace {

using namespace devlog_test;
using tandrel::devlog::hex_to_bytes;
using tandrel::devlog::HexError;

TEST(HexToBytes, ValidText) {
    const struct {
        std::string text;
        Bytes bytes;
    } cases[] = {
        {"", {}},
        {"00", {0x00}},
        {"0b000000", {0x0b, 0x00, 0x00, 0x00}},
        {"ABCDEF", {0xab, 0xcd, 0xef}},
        {"aBcD", {0xab, 0xcd}},
        {"0123456789abcdefABCDEF", hex("01 23 45 67 89 ab cd ef ab cd ef")},
    };
    for (const auto& c : cases) EXPECT_EQ(hex_to_bytes(c.text), c.bytes) << c.text;
}

// Offsets count characters, not bytes. Pairs are judged from the left, so "zz1" reports 'zz'
// although its length is odd, and "00-" reports '-'. The odd count is reported only when the
// leftover character is itself a digit, as in "abc".
TEST(HexToBytes, InvalidTextSaysWhatAndWhere) {
    const struct {
        std::string text;
        std::string message;
    } cases[] = {
        {"0", "Invalid hex text: odd number of digits"},
        {"abc", "Invalid hex text: odd number of digits"},
        {"zz", "Invalid hex text: 'zz' at offset 0"},
        {"000102030405zz07", "Invalid hex text: 'zz' at offset 12"},
        {"0g", "Invalid hex text: '0g' at offset 0"},
        {"00 11", "Invalid hex text: ' 1' at offset 2"},
        {"0x12", "Invalid hex text: '0x' at offset 0"},
        {"0011\n", "Invalid hex text: '\\x0a' at offset 4"},
        {"00-", "Invalid hex text: '-' at offset 2"},
        {std::string("00\0\xff", 4), "Invalid hex text: '\\x00\\xff' at offset 2"},
        {"zz1", "Invalid hex text: 'zz' at offset 0"},  // the first fault wins
    };
    for (const auto& c : cases) {
        try {
            hex_to_bytes(c.text);
            // Records the failure and lets the loop go on to the other cases.
            ADD_FAILURE() << "accepted " << c.text;
        } catch (const HexError& error) {
            EXPECT_EQ(std::string(error.what()), c.message);
        }
    }
}

}  // namespace

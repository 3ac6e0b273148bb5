/*
 * Compiles small CDDL schemas, checks hex or Qt-built CBOR against them and compares the resulting
 * error texts. Schema::compile either returns a schema or throws SchemaError with a line and
 * column. Schema::validate returns quietly or throws ValidationError, whose text for a mismatch
 * starts with the path to the item, such as $.h[1]. The helpers turn that exception into a string,
 * so a table row can hold "ok" or the whole message. The final tests apply the same approach to
 * the built-in protocol schema through validate_cbor.
 */
#include <gtest/gtest.h>

#include <QCborArray>
#include <QCborMap>
#include <QCryptographicHash>
#include <QDateTime>

#include "velqa/cbor_codec.h"
#include "velqa/cddl.h"
#include "velqa/schema.h"

namespace {

using velqa::cddl::Schema;
using velqa::cddl::SchemaError;
using velqa::cddl::ValidationError;
using Bytes = std::vector<std::uint8_t>;

// Non-hex characters are skipped by fromHex, so the blank inside one of the data strings below
// does not change its bytes.
Bytes hex(const char* text) {
    const QByteArray b = QByteArray::fromHex(text);
    return {b.begin(), b.end()};
}

// The error text, or "ok".
std::string check(const Schema& schema, const Bytes& data) {
    try {
        schema.validate(data);
        return "ok";
    } catch (const ValidationError& e) {
        return e.what();
    }
}

struct ParseErrorCase {
    const char* schema;
    int line;
    int column;
    const char* text;
};

TEST(VelqaCddl, ParseErrorsReportLineAndColumn) {
    const std::vector<ParseErrorCase> cases = {
        {"a = uint\nb = undefined-thing\n", 2, 5, "undefined rule 'undefined-thing'"},
        {"a = {\n  x: uint,\n  y: \n}\n", 4, 1, "expected a type"},
        {"a = [uint\n", 2, 1, "expected ']'"},
        {"a = uint\na = tstr\n", 2, 1, "rule 'a' is defined twice"},
        {"a = \"open\n", 1, 5, "line break inside a text string"},
        {"a = tstr .regexp \"x\"\n", 1, 10, "unsupported control operator '.regexp'"},
        {"a = { uint }\n", 1, 7, "map entry without a key"},
        {"a = 1..x\nx = tstr\n", 1, 5, "range bounds must be two integers or two floats"},
        {"g = (x: uint)\n", 1, 1, "the first rule must be a type"},
        {"a = uint .lt b\nb = tstr\n", 1, 14, "'.lt' needs a literal value"},
        {"a = h'0g'\n", 1, 5, "bad hexadecimal digit in byte string"},
        {"a = uint\n  ]\n", 2, 3, "expected a rule name followed by '='"},
        {"", 1, 1, "the schema defines no rule"},
        {"a = 0.5e99999", 1, 5, "number out of range"},
        {"a = [(x: uint) / tstr]", 1, 16, "expected a type, found '/'"},
        {"a = 18446744073709551616", 1, 5, "integer out of range"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.schema);
        try {
            Schema::compile(c.schema);
            // Reached only when a bad schema compiles without an exception, which would otherwise
            // let the case pass unnoticed.
            ADD_FAILURE() << "compiled";
        } catch (const SchemaError& e) {
            EXPECT_EQ(e.line(), c.line);
            EXPECT_EQ(e.column(), c.column);
            EXPECT_NE(std::string(e.what()).find(c.text), std::string::npos) << e.what();
            EXPECT_EQ(
                std::string(e.what()).rfind("line " + std::to_string(c.line) + ", column ", 0), 0u);
        }
    }
}

struct ValidationCase {
    const char* schema;
    const char* data_hex;
    const char* result;  // "ok" or the whole error text
};

// In a path, $ is the root, .k a key that reads as a name, ["a b"] any other text key and [3] an
// array index or integer key. Array matching backtracks: in [* uint, * uint, 7] the repeated uint
// would also match the final 7 and has to give it back. When alternatives fail, the one that got
// furthest is reported, so a wrong item at $.k[1] wins over a missing key at the root.
TEST(VelqaCddl, ValidatesTheRfc8610Subset) {
    // The form of a map entry matters when its value is wrong. With "a": uint the key is settled
    // once it matches, so a text value is an error even if * tstr => any follows or the entry is
    // optional. With "a" => uint the wildcard may still take the entry. Ranges differ by one dot:
    // 0..255 includes 255, 0...255 does not. On a uint, .size counts bytes, so 256 fails .size 1.
    const std::vector<ValidationCase> cases = {
        // Primitive types, integer kinds exact beyond int64.
        {"a = uint", "1bffffffffffffffff", "ok"},
        {"a = nint", "3bffffffffffffffff", "ok"},
        {"a = uint", "3bffffffffffffffff",
         "at $: expected uint, got negative integer -18446744073709551616"},
        {"a = int", "20", "ok"},
        {"a = int", "f93c00", "at $: expected int, got float 1"},
        {"a = float16", "f93c00", "ok"},
        {"a = float32", "fb3ff0000000000000", "at $: expected float32, got float 1"},
        {"a = float", "fa3f800000", "ok"},
        {"a = bool", "f5", "ok"},
        {"a = nil", "f6", "ok"},
        {"a = any", "c11a00000001", "ok"},
        {"a = tstr / bstr", "f4", "at $: expected tstr / bstr, got false"},
        // Literal values, ranges, controls.
        {"a = \"on\" / \"off\"", "636f6666", "ok"},
        {"a = 1 / 2", "03", "at $: expected 1 / 2, got unsigned integer 3"},
        {"a = 0..255", "18ff", "ok"},
        {"a = 0...255", "18ff", "at $: expected 0...255, got unsigned integer 255"},
        {"a = -10..-1", "29", "ok"},
        {"a = 0.5..1.5", "fb3ff0000000000000", "ok"},
        {"a = 0..max\nmax = 9", "0a", "at $: expected 0..max, got unsigned integer 10"},
        {"a = bstr .size 4", "4401020304", "ok"},
        {"a = bstr .size 4", "43010203", "at $: expected bstr .size 4, got byte string of 3 bytes"},
        {"a = tstr .size (1..3)", "60", "at $: expected tstr .size (1..3), got text string \"\""},
        {"a = uint .size 1", "190100", "at $: expected uint .size 1, got unsigned integer 256"},
        {"a = uint .lt 10", "09", "ok"},
        {"a = int .ge -2", "22", "at $: expected int .ge -2, got negative integer -3"},
        {"a = tstr .ne \"x\"", "6178", "at $: expected tstr .ne \"x\", got text string \"x\""},
        {"a = (uint .gt 1) .and (uint .lt 3)", "02", "ok"},
        {"a = uint .default 5", "07", "ok"},
        {"a = h'0102' / '\\x'", "420102", "ok"},
        // Tags and major types.
        {"a = #6.1(uint)", "c11a5f5e1000", "ok"},
        {"a = #6.1(uint)", "c01a5f5e1000", "at $: expected #6.1(uint), got tag 0"},
        {"a = time", "c1fb41d7d784e4000000", "ok"},
        {"a = #7.22", "f6", "ok"},
        {"a = #3", "6161", "ok"},
        // Arrays: order, occurrences, groups, backtracking.
        {"a = [uint, tstr]", "820161",
         "not valid CBOR: string of 1 bytes runs past the end at byte 3"},
        {"a = [uint, tstr]", "82016178", "ok"},
        {"a = [uint, tstr]", "8101", "at $[1]: missing item, expected tstr"},
        {"a = [uint, tstr]", "830161780a",
         "at $[2]: unexpected item unsigned integer 10 in the array"},
        {"a = [* uint, tstr]", "8401020360", "ok"},
        {"a = [+ uint]", "80", "at $[0]: missing item, expected + uint"},
        {"a = [2*3 uint]", "8401020304",
         "at $[3]: unexpected item unsigned integer 4 in the array"},
        {"a = [* (uint, tstr)]", "8401617802617a", "ok"},
        {"a = [* (uint, tstr)]", "8301617802",
         "at $[2]: unexpected item unsigned integer 2 in the array"},
        {"a = [* uint, * uint, 7]", "8401020307", "ok"},
        {"a = [(uint // tstr), bool]", "8260f5", "ok"},
        {"a = [x: uint, ? y: tstr]", "8105", "ok"},
        {"a = [g, bool]\ng = (uint, uint)", "830102f4", "ok"},
        // Maps: keys by name, value and type; cut semantics; unknown keys.
        {"a = {x: uint, ? y: tstr}",
         "a16178"
         "05",
         "ok"},
        {"a = {x: uint}", "a0", "at $: missing key x"},
        {"a = {x: uint}", "a1617860", "at $.x: expected uint, got text string \"\""},
        {"a = {x: uint}", "a2617801617902", "at $.y: unexpected key"},
        {"a = {1: uint, -1: bstr}",
         "a2010220"
         "40",
         "ok"},
        {"a = {* tstr => uint}", "a2617801617902", "ok"},
        {"a = {+ tstr => uint}", "a0", "at $: expected at least 1 entries matching + tstr => uint"},
        {"a = {* int => tstr}", "a1616b6176", "at $.k: unexpected key"},
        {"a = {* int => tstr}", "a163612062f5", "at $[\"a b\"]: unexpected key"},
        {"a = {* int => tstr}", "a103f5", "at $[3]: expected tstr, got true"},
        {"a = {\"a\": uint, * tstr => any}", "a2616101616202", "ok"},
        {"a = {\"a\": uint, * tstr => any}", "a2616161786162 02",
         "at $.a: expected uint, got text string \"x\""},
        {"a = {? \"a\" => uint, * tstr => any}", "a161616178", "ok"},
        {"a = {? \"a\": uint, * tstr => any}", "a161616178",
         "at $.a: expected uint, got text string \"x\""},
        {"a = {g}\ng = (x: uint // y: tstr)", "a1617960", "ok"},
        {"a = {? (x: uint, y: uint)}", "a0", "ok"},
        {"a = {? (x: uint, y: uint)}", "a1617801", "at $: missing key y"},
        // Parentheses hold a type or a group.
        {"a = {(tstr / int) => uint}", "a1030a", "ok"},
        {"a = [(uint / tstr) .size 1, (x: uint, y: uint)]", "8361610102", "ok"},
        {"a = [#6.1((uint)), ((uint) (tstr))]", "83c101026178", "ok"},
        {"a = [? ()]", "80", "ok"},
        // Choices report where the data got furthest.
        {"a = b / c\nb = {k: [uint, bstr]}\nc = {j: uint}", "a1616b820160",
         "at $.k[1]: expected bstr, got text string \"\""},
        // Not CBOR, or more than one item.
        {"a = any", "", "not valid CBOR: data ends inside an item at byte 0"},
        {"a = any", "0101", "not valid CBOR: 1 bytes after the item at byte 1"},
        {"a = any", "62c328", "not valid CBOR: text string is not valid UTF-8 at byte 0"},
        {"a = any", "ff", "not valid CBOR: unexpected break at byte 0"},
        {"a = any", "9bffffffffffffffff",
         "not valid CBOR: container of 18446744073709551615 entries runs past the end at byte 9"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.schema) + " <- " + c.data_hex);
        const Schema schema = Schema::compile(c.schema);
        EXPECT_EQ(check(schema, hex(c.data_hex)), c.result);
    }
}

TEST(VelqaCddl, DeeplyNestedSchemaTextIsRefusedQuickly) {
    // Opens 6667 brackets and closes none: 5000 rounds, with a second bracket in each of the 1667
    // rounds where i is divisible by 3. The message must name the depth, not a missing bracket.
    std::string deep = "a = ";
    for (int i = 0; i < 5000; ++i) deep += i % 3 ? "[" : "([";
    // Needed besides the try block, which would pass silently if nothing were thrown.
    EXPECT_THROW(Schema::compile(deep), SchemaError);
    try {
        Schema::compile(deep);
    } catch (const SchemaError& e) {
        EXPECT_NE(std::string(e.what()).find("schema nested too deeply"), std::string::npos);
    }
    // 80 levels, properly closed, must still compile, so the limit lies above that.
    std::string nested = "a = ";
    for (int i = 0; i < 40; ++i) nested += "[(";
    nested += "uint";
    for (int i = 0; i < 40; ++i) nested += ")]";
    EXPECT_NO_THROW(Schema::compile(nested));
}

TEST(VelqaCddl, NestedCborIsDecodedAndCheckedInPlace) {
    const Schema schema = Schema::compile(R"(
        command = { "h": bstr .cbor header }
        header = [size: uint, sha: bstr .size 32]
    )");
    // Encodes the array on its own first and stores the result as a byte string, which is the form
    // .cbor unpacks.
    auto with_header = [](const QCborArray& header) {
        return velqa::encode_cbor(QCborMap{{QStringLiteral("h"), header.toCborValue().toCbor()}});
    };
    EXPECT_EQ(check(schema, with_header({5, QByteArray(32, 'x')})), "ok");
    // The path runs on through the byte string: [1] is the second item of the array decoded from
    // h.
    EXPECT_EQ(check(schema, with_header({5, QByteArray(31, 'x')})),
              "at $.h[1]: expected bstr .size 32, got byte string of 31 bytes");
    EXPECT_EQ(check(schema, with_header({-5, QByteArray(32, 'x')})),
              "at $.h[0]: expected uint, got negative integer -5");
    // The bytes announce two items and hold one. The error stays at $.h, since there is no inner
    // item to point to, and gives the decoder's reason in parentheses.
    EXPECT_EQ(check(schema,
                    velqa::encode_cbor(QCborMap{{QStringLiteral("h"), QByteArray("\x82\x01", 2)}})),
              "at $.h: expected bstr .cbor header, got a byte string that is not one CBOR item "
              "(container of 2 entries runs past the end at byte 1)");
}

TEST(VelqaCddl, HostileDataEndsInAnErrorNotACrash) {
    const Schema schema = Schema::compile("a = b\nb = [* b] / uint");
    // 5000 arrays around one number. The schema is recursive and would follow them all the way
    // down, so the decoder's limit of 128 levels has to stop them first; 100 levels pass.
    Bytes deep(5000, 0x81);
    deep.push_back(0x01);
    EXPECT_NE(check(schema, deep).find("nesting deeper than 128 levels"), std::string::npos);
    Bytes ok(100, 0x81);
    ok.push_back(0x01);
    EXPECT_EQ(check(schema, ok), "ok");

    // Here a and b refer to each other without consuming any data, so matching true, which is no
    // uint, would never finish without a limit.
    const Schema loop = Schema::compile("a = b\nb = a / uint");
    EXPECT_NE(check(loop, hex("f5")).find("too deeply nested or too large"), std::string::npos);
}

TEST(VelqaCddl, LongArraysValidateWithoutDeepRecursion) {
    // The number list fits the first alternative only up to its second item, so the validator has
    // to drop the pairs and try [* uint]. With 40000 and 20000 items, one level of recursion per
    // item could exhaust the stack.
    const Schema schema = Schema::compile("a = [* (uint, tstr)] / [* uint]");
    QCborArray pairs, numbers;
    for (int i = 0; i < 20000; ++i) {
        pairs.append(i);
        pairs.append(QStringLiteral("x"));
        numbers.append(i);
    }
    EXPECT_EQ(check(schema, velqa::encode_cbor(pairs)), "ok");
    EXPECT_EQ(check(schema, velqa::encode_cbor(numbers)), "ok");
}

// ---- the protocol's own schema ----

QCborMap update_command(QByteArray sha, QByteArray magic = "magic", qint64 size = 70000) {
    // The header travels as encoded CBOR inside a byte string. The defaults make a valid command,
    // so a test can spoil one value and know which error to expect.
    const QCborArray header{size, sha, magic};
    return QCborMap{{QStringLiteral("bu"), 4},
                    {QStringLiteral("h"), header.toCborValue().toCbor()}};
}

// Takes the route of a real payload, encoding first and then checking the bytes. Only
// ValidationError becomes text; any other exception fails the test.
std::string check_velqa(const QCborValue& value) {
    try {
        velqa::validate_cbor(velqa::encode_cbor(value));
        return "ok";
    } catch (const ValidationError& e) {
        return e.what();
    }
}

TEST(VelqaSchema, CompilesFromTheBuiltInResource) {
    EXPECT_NE(velqa::schema_text().find("update-command"), std::string_view::npos);
    EXPECT_EQ(velqa::schema().root_name(), "velqa-payload");
}

TEST(VelqaSchema, AcceptsTheUpdateCommand) {
    const QByteArray sha = QCryptographicHash::hash("image", QCryptographicHash::Sha256);
    EXPECT_EQ(check_velqa(update_command(sha)), "ok");
    EXPECT_EQ(check_velqa(update_command(sha.left(31))),
              "at $.h[1]: expected bstr .size 32, got byte string of 31 bytes");
    EXPECT_EQ(check_velqa(update_command(sha, "magic", -1)),
              "at $.h[0]: expected uint, got negative integer -1");
    // Without a header the map is not let through as an adapter response either, although such
    // responses may carry unknown keys; the error is that of the command.
    QCborMap no_header{{QStringLiteral("bu"), 4}};
    EXPECT_EQ(check_velqa(no_header), "at $: missing key \"h\"");
}

TEST(VelqaSchema, AcceptsAdapterResponses) {
    // Accepted are an empty map, a status as text or number, a version as array or text, and keys
    // the schema does not name, even an integer one such as 7.
    const std::vector<QCborMap> good = {
        {},
        {{QStringLiteral("s"), QStringLiteral("ok")}},
        {{QStringLiteral("s"), 0},
         {QStringLiteral("r"), -3},
         {QStringLiteral("m"), QStringLiteral("flash")}},
        {{QStringLiteral("v"), QCborMap{{QStringLiteral("fw"), QCborArray{1, 2, 3}},
                                        {QStringLiteral("hw"), QStringLiteral("B")}}}},
        {{QStringLiteral("mp"), 4097},
         {QStringLiteral("vendor"), QCborArray{1, QStringLiteral("x")}}},
        {{7, true}},
        {{QStringLiteral("t"), QCborValue(QDateTime::fromSecsSinceEpoch(1714564800, Qt::UTC))}},
    };
    for (const auto& m : good)
        EXPECT_EQ(check_velqa(m), "ok") << m.toCborValue().toDiagnosticNotation().toStdString();

    // A number is a valid status only within status-code, which 0 satisfies and 1000 does not.
    EXPECT_EQ(
        check_velqa(QCborMap{{QStringLiteral("s"), 1000}}),
        "at $.s: expected \"ok\" / \"error\" / \"busy\" / status-code, got unsigned integer 1000");
    EXPECT_EQ(check_velqa(QCborMap{{QStringLiteral("bu"), 4}, {QStringLiteral("x"), 1}}),
              "at $: missing key \"h\"");
    // A bare text fits neither kind of payload and fails at the root, so the message lists both
    // alternatives.
    EXPECT_EQ(check_velqa(QCborValue(QStringLiteral("ok"))),
              "at $: expected update-command / adapter-response, got text string \"ok\"");
}

}  // namespace

// CDDL tokens to rules: a recursive-descent parser for the RFC 8610 subset we use,
// and a resolution pass that binds names and checks what the matcher relies on.
#include <map>
#include <set>

#include <fmt/format.h>

#include "velqa/cddl.h"
#include "velqa/cddl_ast.h"
#include "velqa/cddl_lexer.h"

namespace velqa::cddl {
namespace {

// The standard prelude, written in CDDL itself.
constexpr std::string_view PRELUDE = R"(
any = #
uint = #0
nint = #1
int = uint / nint
bstr = #2
bytes = bstr
tstr = #3
text = tstr
tdate = #6.0(tstr)
time = #6.1(number)
number = int / float
biguint = #6.2(bstr)
bignint = #6.3(bstr)
bigint = biguint / bignint
integer = int / bigint
unsigned = uint / biguint
decfrac = #6.4([e10: int, m: integer])
bigfloat = #6.5([e2: int, m: integer])
encoded-cbor = #6.24(bstr)
uri = #6.32(tstr)
float16 = #7.25
float32 = #7.26
float64 = #7.27
float16-32 = float16 / float32
float32-64 = float32 / float64
float = float16-32 / float64
false = #7.20
true = #7.21
bool = false / true
nil = #7.22
null = nil
undefined = #7.23
)";

// Counted by DepthGuard in parse_type2 and around parenthesised groups in parse_entry, and each
// recursive path passes one of the two. Level 100 is accepted and level 101 throws. A leaf takes a
// level too, so 99 nested brackets around a number just fit.
constexpr int MAX_SCHEMA_NESTING = 100;

// Stored without the leading dot, which the error message in parse_type1 adds back. Comparison
// controls listed here also appear in Resolver::type1, where they must reduce to a literal.
const std::set<std::string, std::less<>> CONTROLS = {
    "size", "cbor", "cborseq", "lt", "le", "gt", "ge", "eq", "ne", "default", "and", "within"};

// Each parse function leaves _pos on the first token it did not consume. Names are kept as text;
// binding them to rules is the Resolver's job, so a rule may mention itself or one defined further
// down.
class Parser {
  public:
    // The parser keeps a view of src for excerpts and error messages, so the text must outlive it.
    Parser(std::string_view src, bool prelude)
        : _src(src), _tokens(tokenize(src)), _prelude(prelude) {}

    // Appends to rules and records each name's position in index. A stray closing bracket at top
    // level ends parse_group without being consumed and is then reported here.
    void parse_into(std::vector<Rule>& rules, std::map<std::string, int, std::less<>>& index) {
        while (cur().kind != Token::Kind::END) {
            if (!at_rule_start()) error_here("expected a rule name followed by '='");
            parse_rule(rules, index);
        }
    }

  private:
    const Token& cur() const { return _tokens[_pos]; }
    // Clamps to the last token, so looking past the end keeps yielding it instead of reading out
    // of bounds. The token list must not be empty.
    const Token& ahead(std::size_t n) const {
        return _tokens[std::min(_pos + n, _tokens.size() - 1)];
    }
    bool is_punct(const Token& t, std::string_view p) const {
        return t.kind == Token::Kind::PUNCT && t.text == p;
    }
    bool at_punct(std::string_view p) const { return is_punct(cur(), p); }
    [[noreturn]] void error_at(const Token& t, const std::string& message) const {
        throw SchemaError(t.line, t.column, message);
    }
    // Quotes the offending token as written in the source; the end token gets its own wording.
    [[noreturn]] void error_here(const std::string& message) const {
        const Token& t = cur();
        if (t.kind == Token::Kind::END) error_at(t, message + ", found the end of the schema");
        error_at(t, message + fmt::format(", found '{}'",
                                          std::string(_src.substr(t.begin, t.end - t.begin))));
    }
    void expect(std::string_view p) {
        if (!at_punct(p)) error_here(fmt::format("expected '{}'", p));
        ++_pos;
    }
    // Covers the tokens from first_token up to the last one consumed. The early return matters
    // when nothing was consumed: the token before _pos would then lie ahead of the range, or not
    // exist at all when _pos is 0.
    std::string text_from(std::size_t first_token) const {
        if (_pos == first_token) return {};
        return excerpt(_src, _tokens[first_token].begin, _tokens[_pos - 1].end);
    }

    // Rules have no terminator, so this two-token look is what separates one rule from the next.
    // '<' counts as a start so that parse_rule can reject generic rules with a specific message.
    bool at_rule_start() const {
        if (cur().kind != Token::Kind::IDENT) return false;
        const Token& next = ahead(1);
        return is_punct(next, "=") || is_punct(next, "/=") || is_punct(next, "//=") ||
               is_punct(next, "<");
    }

    void parse_rule(std::vector<Rule>& rules, std::map<std::string, int, std::less<>>& index) {
        // The reference stays valid while _pos moves on, because the token vector is not modified
        // during parsing.
        const Token& name_token = cur();
        const std::string name = name_token.text;
        ++_pos;
        if (at_punct("<")) error_here("generic rules are not supported");
        const std::string assign = cur().text;
        ++_pos;
        // After the checks in at_rule_start and the '<' test, assign can only be '=', '/=' or
        // '//='.
        auto existing = index.find(name);
        if (assign == "=") {
            if (existing != index.end())
                error_at(name_token, fmt::format("rule '{}' is defined twice", name));
            Rule rule;
            rule.name = name;
            rule.line = name_token.line;
            rule.column = name_token.column;
            rule.from_prelude = _prelude;
            // Whether the right-hand side is a type or a group is not known yet, so it is parsed
            // as the more general group and unwrapped when it turns out to be one plain type.
            auto group = parse_group();
            if (is_plain_type(*group)) {
                rule.type = std::move(group->choices[0][0].type);
            } else {
                rule.is_group = true;
                rule.group = std::move(group);
            }
            // Must run before push_back: the current size is the position the new rule is about to
            // take.
            index.emplace(name, static_cast<int>(rules.size()));
            rules.push_back(std::move(rule));
            return;
        }
        // Only names from the same parse count. The prelude is merged after the schema has been
        // parsed, so a schema cannot extend a prelude name such as int with '/='.
        if (existing == index.end()) {
            error_at(name_token, fmt::format("'{}' extends rule '{}' that is not defined before",
                                             assign, name));
        }
        // This reference into the vector holds because parse_type and parse_group below add no
        // rules.
        Rule& rule = rules[static_cast<std::size_t>(existing->second)];
        if (assign == "/=") {
            if (rule.is_group) error_at(name_token, fmt::format("'/=' used on group '{}'", name));
            auto more = parse_type();
            for (auto& c : more->choices) rule.type->choices.push_back(std::move(c));
            rule.type->text += " / " + more->text;
        } else {
            // With "a = int" followed by "a //= tstr", the type int moves into a single entry
            // forming the first choice, and tstr is appended as the second.
            if (!rule.is_group) {
                // A type rule extended with group choices becomes a group of one entry.
                auto group = std::make_unique<Group>();
                Entry entry;
                entry.type = std::move(rule.type);
                // Read through entry.type, since rule.type has already been moved from.
                entry.text = entry.type->text;
                group->choices.emplace_back();
                group->choices.back().push_back(std::move(entry));
                rule.group = std::move(group);
                rule.is_group = true;
            }
            auto more = parse_group();
            for (auto& c : more->choices) rule.group->choices.push_back(std::move(c));
        }
    }

    // "a = int" qualifies. "a = ? int" does not, and neither does "a = 1*1 int": its bounds are
    // also 1 and 1, but the written occurrence marks it as a group entry.
    static bool is_plain_type(const Group& g) {
        if (g.choices.size() != 1 || g.choices[0].size() != 1) return false;
        const Entry& e = g.choices[0][0];
        return e.type && !e.group && e.key.kind == MemberKey::Kind::NONE && e.min == 1 &&
               e.max == 1 && !e.explicit_occurrence;
    }

    // The rule-start test is what ends an unbracketed group: in "a = int b = tstr", the name b
    // followed by '=' closes the body of a.
    bool at_group_end() const {
        const Token& t = cur();
        return t.kind == Token::Kind::END || is_punct(t, ")") || is_punct(t, "]") ||
               is_punct(t, "}") || is_punct(t, "//") || at_rule_start();
    }

    // Returns at least one choice, which may be empty, as for "()". The closing token is left for
    // the caller to check. The inner loop always advances, because parse_entry either consumes a
    // token or throws.
    std::unique_ptr<Group> parse_group() {
        auto group = std::make_unique<Group>();
        for (;;) {
            group->choices.emplace_back();
            auto& entries = group->choices.back();
            while (!at_group_end()) {
                entries.push_back(parse_entry());
                // Commas are optional separators, so "[a b]" and "[a, b,]" both parse.
                if (at_punct(",")) ++_pos;
            }
            if (!at_punct("//")) return group;
            ++_pos;
        }
    }

    bool adjacent(const Token& a, const Token& b) const { return a.end == b.begin; }

    // Whether the parenthesised entry starting here is a group ("(a: b, c)") rather than a
    // type ("(a / b)"), decided by one look at what sits directly inside the parentheses.
    bool paren_holds_group() const {
        static const std::set<std::string, std::less<>> GROUP_ONLY = {",", ":", "=>", "//",
                                                                      "^", "?", "+",  "*"};
        static const std::set<std::string, std::less<>> OPERATORS = {"/", "..", "..."};
        int depth = 1;
        bool expect_operand = true;
        for (std::size_t i = _pos + 1; i < _tokens.size(); ++i) {
            const Token& t = _tokens[i];
            if (t.kind == Token::Kind::END) return true;  // unbalanced: the group parser says so
            const bool punct = t.kind == Token::Kind::PUNCT;
            const bool open = punct && (t.text == "(" || t.text == "[" || t.text == "{");
            const bool close = punct && (t.text == ")" || t.text == "]" || t.text == "}");
            // Nested brackets count as one operand of the outer level, so their contents are
            // skipped and a comma inside "([a, b])" does not make the outer parentheses a group.
            if (depth > 1) {
                depth += open ? 1 : (close ? -1 : 0);
                continue;
            }
            if (close) return expect_operand;  // "()" is the empty group
            if (punct && GROUP_ONLY.count(t.text)) return true;
            if ((punct && OPERATORS.count(t.text)) || t.kind == Token::Kind::CONTROL) {
                expect_operand = true;
                continue;
            }
            if (!expect_operand) return true;  // two entries side by side
            expect_operand = false;
            if (open) {
                ++depth;
            } else if (t.kind == Token::Kind::HASH && i + 1 < _tokens.size() &&
                       is_punct(_tokens[i + 1], "(")) {
                // Skipping the parenthesis here keeps "#6.2(bstr)" a single operand; otherwise '('
                // would look like a second entry placed beside the tag.
                ++depth;  // a tag's parentheses belong to it
                ++i;
            }
        }
        return true;
    }

    // Bounds the parser's recursion on deeply nested schema text.
    struct DepthGuard {
        // When the limit is exceeded the constructor throws, so the destructor will not run; the
        // count has to be taken back by hand first.
        explicit DepthGuard(Parser& p) : _p(p) {
            if (++_p._depth > MAX_SCHEMA_NESTING) {
                --_p._depth;
                _p.error_here("schema nested too deeply");
            }
        }
        ~DepthGuard() { --_p._depth; }
        Parser& _p;
    };

    // Leaves the entry's default bounds alone if no occurrence is written. Each matching branch
    // stops on the last token of the occurrence, which the shared increment at the end consumes.
    void parse_occurrence(Entry& e) {
        if (at_punct("?")) {
            e.min = 0;
            e.max = 1;
        } else if (at_punct("+")) {
            e.min = 1;
            e.max = UNBOUNDED;
        } else if (at_punct("*")) {
            e.min = 0;
            e.max = UNBOUNDED;
            // Spacing decides the meaning: "*5 int" allows up to five ints, while "* 5" is any
            // number of the literal 5.
            if (ahead(1).kind == Token::Kind::NUMBER && adjacent(cur(), ahead(1))) {
                ++_pos;
                e.max = occurrence_bound(cur());
            }
        } else if (cur().kind == Token::Kind::NUMBER && is_punct(ahead(1), "*") &&
                   adjacent(cur(), ahead(1))) {
            e.min = occurrence_bound(cur());
            e.max = UNBOUNDED;
            ++_pos;
            if (ahead(1).kind == Token::Kind::NUMBER && adjacent(cur(), ahead(1))) {
                ++_pos;
                e.max = occurrence_bound(cur());
            }
            // Only a written maximum can fail this, as in "3*2"; the current token is then that
            // maximum, which the error points at.
            if (e.max < e.min) error_at(cur(), "occurrence maximum below its minimum");
        } else {
            return;
        }
        e.explicit_occurrence = true;
        ++_pos;
    }

    std::uint64_t occurrence_bound(const Token& t) const {
        if (t.value.kind != Value::Kind::INT || t.value.integer < 0) {
            error_at(t, "occurrence bound must be an unsigned integer");
        }
        return static_cast<std::uint64_t>(t.value.integer);
    }

    // The order of attempts matters: occurrence, parenthesised group, literal key with ':', then a
    // type that may turn out to be a key. The entry's text starts at the occurrence, the key's
    // text after it.
    Entry parse_entry() {
        Entry e;
        const std::size_t first = _pos;
        e.line = cur().line;
        e.column = cur().column;
        parse_occurrence(e);

        if (at_punct("(") && paren_holds_group()) {
            // This recursion into parse_group bypasses parse_type2, so it needs its own depth
            // count.
            DepthGuard guard(*this);
            ++_pos;
            e.group = parse_group();
            expect(")");
            e.text = text_from(first);
            return e;
        }

        const bool literal_start =
            cur().kind == Token::Kind::IDENT || cur().kind == Token::Kind::NUMBER ||
            cur().kind == Token::Kind::TEXT || cur().kind == Token::Kind::BYTES;
        // Has to be tested before parsing a type, which would take the identifier for a rule name.
        // In "size: uint" the key is the text "size", whether or not a rule of that name exists.
        if (literal_start && is_punct(ahead(1), ":")) {
            const std::size_t key_first = _pos;
            e.key.cut = true;
            if (cur().kind == Token::Kind::IDENT) {
                e.key.kind = MemberKey::Kind::BAREWORD;
                e.key.literal.kind = cbor::Item::Kind::TEXT;
                e.key.literal.data = cur().text;
            } else {
                e.key.kind = MemberKey::Kind::VALUE;
                e.key.literal = value_item(cur().value);
            }
            ++_pos;
            e.key.text = text_from(key_first);
            ++_pos;  // ':'
            e.type = parse_type();
            e.text = text_from(first);
            return e;
        }

        const std::size_t type_first = _pos;
        // A key such as "tstr => int" looks like a plain type until the arrow is reached, so one
        // type1 is parsed first and then becomes either the key or the first alternative.
        auto first_choice = parse_type1();
        if (at_punct("^") || at_punct("=>")) {
            if (at_punct("^")) {
                e.key.cut = true;
                ++_pos;
            }
            expect("=>");
            e.key.kind = MemberKey::Kind::TYPE;
            // Copy the text before the next line moves first_choice away.
            e.key.text = first_choice.text;
            e.key.type = std::make_unique<Type1>(std::move(first_choice));
            e.type = parse_type();
            e.text = text_from(first);
            return e;
        }
        e.type = std::make_unique<Type>();
        e.type->choices.push_back(std::move(first_choice));
        while (at_punct("/")) {
            ++_pos;
            e.type->choices.push_back(parse_type1());
        }
        e.type->text = text_from(type_first);
        e.text = text_from(first);
        return e;
    }

    std::unique_ptr<Type> parse_type() {
        const std::size_t first = _pos;
        auto type = std::make_unique<Type>();
        type->choices.push_back(parse_type1());
        while (at_punct("/")) {
            ++_pos;
            type->choices.push_back(parse_type1());
        }
        type->text = text_from(first);
        return type;
    }

    // Takes at most one range or control operator. Both operands come from parse_type2, so an
    // alternative list used as an operand needs parentheses.
    Type1 parse_type1() {
        const std::size_t first = _pos;
        Type1 t;
        t.target = parse_type2();
        if (at_punct("..") || at_punct("...")) {
            t.op = at_punct("..") ? Type1::Op::RANGE_INCLUSIVE : Type1::Op::RANGE_EXCLUSIVE;
            ++_pos;
            t.controller = parse_type2();
        } else if (cur().kind == Token::Kind::CONTROL) {
            if (!CONTROLS.count(cur().text)) {
                error_at(cur(), fmt::format("unsupported control operator '.{}'", cur().text));
            }
            t.op = Type1::Op::CONTROL;
            t.control = cur().text;
            ++_pos;
            t.controller = parse_type2();
        }
        t.text = text_from(first);
        return t;
    }

    Type2 parse_type2() {
        DepthGuard guard(*this);
        // t stays bound to the token that selected the case, even after _pos advances past it.
        const Token& t = cur();
        Type2 out;
        out.line = t.line;
        out.column = t.column;
        switch (t.kind) {
            case Token::Kind::NUMBER:
            case Token::Kind::TEXT:
            case Token::Kind::BYTES:
                out.kind = Type2::Kind::VALUE;
                out.value = t.value;
                ++_pos;
                return out;
            case Token::Kind::IDENT:
                out.kind = Type2::Kind::NAME;
                out.name = t.text;
                ++_pos;
                if (at_punct("<")) error_here("generic arguments are not supported");
                return out;
            case Token::Kind::HASH:
                ++_pos;
                if (t.major == 6 && t.minor && at_punct("(")) {
                    ++_pos;
                    out.kind = Type2::Kind::TAG;
                    out.major = 6;
                    out.minor = t.minor;
                    out.inner = parse_type();
                    expect(")");
                    return out;
                }
                if (t.major < 0) {
                    out.kind = Type2::Kind::ANY;
                    return out;
                }
                out.kind = Type2::Kind::MAJOR;
                out.major = t.major;
                out.minor = t.minor;
                return out;
            case Token::Kind::PUNCT:
                // Parentheses reaching this point hold a type. After a key, as in "k: (a, b)", no
                // group check is made, so the comma fails the expect below.
                if (t.text == "(") {
                    ++_pos;
                    out.kind = Type2::Kind::PAREN;
                    out.inner = parse_type();
                    expect(")");
                    return out;
                }
                if (t.text == "{" || t.text == "[") {
                    const bool map = t.text == "{";
                    ++_pos;
                    out.kind = map ? Type2::Kind::MAP : Type2::Kind::ARRAY;
                    out.group = parse_group();
                    expect(map ? "}" : "]");
                    return out;
                }
                if (t.text == "~" || t.text == "&") {
                    error_at(t, fmt::format("'{}' is not supported", t.text));
                }
                break;
            default:
                break;
        }
        error_here("expected a type");
    }

    std::string_view _src;
    std::vector<Token> _tokens;
    std::size_t _pos = 0;
    bool _prelude;
    int _depth = 0;
};

// Walks each rule's own tree and binds names to positions without following them, so recursive
// rules do not loop. It holds references to both arguments, and the rule vector must not grow
// while it runs.
class Resolver {
  public:
    Resolver(Rules& rules, const std::map<std::string, int, std::less<>>& index)
        : _rules(rules), _index(index) {}

    void run() {
        for (auto& rule : _rules.rules) {
            if (rule.is_group) {
                // A group rule can be named from an array as well as a map, so entries without a
                // key are accepted here.
                group(*rule.group, false);
            } else {
                type(*rule.type);
            }
        }
    }

  private:
    int lookup(const std::string& name, int line, int column) const {
        auto it = _index.find(name);
        if (it == _index.end())
            throw SchemaError(line, column, fmt::format("undefined rule '{}'", name));
        return it->second;
    }

    // Follows names and parentheses down to a literal value, if the type is one.
    const Value* constant(const Type2& t, int depth = 0) const {
        if (depth > 64) return nullptr;
        if (t.kind == Type2::Kind::VALUE) return &t.value;
        const Type* inner = nullptr;
        if (t.kind == Type2::Kind::PAREN) inner = t.inner.get();
        if (t.kind == Type2::Kind::NAME && t.rule >= 0) {
            const Rule& r = _rules.rules[static_cast<std::size_t>(t.rule)];
            if (!r.is_group) inner = r.type.get();
        }
        if (!inner || inner->choices.size() != 1 || inner->choices[0].op != Type1::Op::NONE)
            return nullptr;
        return constant(inner->choices[0].target, depth + 1);
    }

    void type(Type& t) {
        for (auto& t1 : t.choices) type1(t1);
    }

    void type1(Type1& t) {
        type2(t.target);
        if (t.op == Type1::Op::NONE) return;
        type2(t.controller);
        if (t.op == Type1::Op::CONTROL) {
            // Comparisons need a literal to compare with; bind it now.
            static const std::set<std::string, std::less<>> NEED_VALUE = {
                "lt", "le", "gt", "ge", "eq", "ne", "default"};
            if (NEED_VALUE.count(t.control)) {
                const Value* v = constant(t.controller);
                if (!v) {
                    throw SchemaError(t.controller.line, t.controller.column,
                                      fmt::format("'.{}' needs a literal value", t.control));
                }
                // v may point inside t.controller itself. as_value copies it into a new node
                // before the assignment replaces the old one.
                t.controller = as_value(*v, t.controller);
            }
            // The remaining controls, such as size or within, keep their controller as a type,
            // already bound above.
            return;
        }
        const Value* low = constant(t.target);
        const Value* high = constant(t.controller);
        // "1..10" passes, "1..2.5" is rejected for mixing kinds, and text bounds fail as well.
        if (!low || !high || (low->kind != Value::Kind::INT && low->kind != Value::Kind::FLOAT) ||
            low->kind != high->kind) {
            throw SchemaError(t.target.line, t.target.column,
                              "range bounds must be two integers or two floats");
        }
        t.target = as_value(*low, t.target);
        t.controller = as_value(*high, t.controller);
    }

    // Replaces a name or parentheses by the literal found, keeping the position where the operand
    // was written.
    static Type2 as_value(const Value& v, const Type2& where) {
        Type2 out;
        out.kind = Type2::Kind::VALUE;
        out.value = v;
        out.line = where.line;
        out.column = where.column;
        return out;
    }

    void type2(Type2& t) {
        switch (t.kind) {
            case Type2::Kind::NAME: {
                t.rule = lookup(t.name, t.line, t.column);
                const Rule& r = _rules.rules[static_cast<std::size_t>(t.rule)];
                if (r.is_group) {
                    throw SchemaError(
                        t.line, t.column,
                        fmt::format("group '{}' used where a type is expected", t.name));
                }
                break;
            }
            case Type2::Kind::PAREN:
            case Type2::Kind::TAG:
                type(*t.inner);
                break;
            case Type2::Kind::MAP:
                group(*t.group, true);
                break;
            case Type2::Kind::ARRAY:
                group(*t.group, false);
                break;
            default:
                break;
        }
    }

    // in_map says whether the entries sit directly in a map and therefore need keys.
    void group(Group& g, bool in_map) {
        for (auto& choice : g.choices) {
            for (auto& e : choice) entry(e, in_map);
        }
    }

    void entry(Entry& e, bool in_map) {
        if (e.group) {
            // Parentheses only group entries, so the surrounding map's key requirement carries
            // through.
            group(*e.group, in_map);
            return;
        }
        // Must come before type(), which throws on group names. A lone name of a group rule, with
        // no key, includes that group: the entry keeps only its position and drops the type.
        if (e.key.kind == MemberKey::Kind::NONE && e.type->choices.size() == 1 &&
            e.type->choices[0].op == Type1::Op::NONE &&
            e.type->choices[0].target.kind == Type2::Kind::NAME) {
            const Type2& t = e.type->choices[0].target;
            const int index = lookup(t.name, t.line, t.column);
            if (_rules.rules[static_cast<std::size_t>(index)].is_group) {
                e.group_rule = index;
                e.type.reset();
                return;
            }
        }
        if (e.key.kind == MemberKey::Kind::TYPE) type1(*e.key.type);
        type(*e.type);
        // Group references have returned already, so "{ grp }" is accepted while "{ int }" throws.
        if (in_map && e.key.kind == MemberKey::Kind::NONE) {
            throw SchemaError(e.line, e.column, "map entry without a key");
        }
    }

    Rules& _rules;
    const std::map<std::string, int, std::less<>>& _index;
};

}  // namespace

SchemaError::SchemaError(int line, int column, const std::string& message)
    : std::runtime_error(fmt::format("line {}, column {}: {}", line, column, message)),
      _line(line),
      _column(column) {}

std::unique_ptr<Rules> parse_rules(std::string_view text) {
    auto rules = std::make_unique<Rules>();
    std::map<std::string, int, std::less<>> index;
    // Prelude names are absent from this index, so a schema may define its own int without a
    // duplicate error.
    Parser(text, false).parse_into(rules->rules, index);
    if (rules->rules.empty()) throw SchemaError(1, 1, "the schema defines no rule");
    // Checked after the whole schema is parsed, because a later '//=' can still turn the first
    // rule into a group.
    if (rules->rules.front().is_group) {
        const Rule& root = rules->rules.front();
        throw SchemaError(root.line, root.column, "the first rule must be a type");
    }

    // Prelude names the schema does not define itself.
    std::vector<Rule> prelude;
    std::map<std::string, int, std::less<>> prelude_index;
    Parser(PRELUDE, true).parse_into(prelude, prelude_index);
    for (auto& [name, position] : prelude_index) {
        // The schema's definition wins. Prelude rules that mention the name bind to it too: with a
        // schema rule int, the prelude's number refers to that one.
        if (index.count(name)) continue;
        // Positions are assigned anew in name order. With two schema rules and no clash, any gets
        // 2 and bigfloat 3, and the schema's first rule stays at 0 as the root.
        index.emplace(name, static_cast<int>(rules->rules.size()));
        rules->rules.push_back(std::move(prelude[static_cast<std::size_t>(position)]));
    }
    // Needs the merged index, since schema and prelude rules are bound in the same pass.
    Resolver(*rules, index).run();
    rules->root = 0;
    return rules;
}

}  // namespace velqa::cddl

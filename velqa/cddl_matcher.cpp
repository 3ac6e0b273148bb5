// Matching a decoded CBOR item against compiled CDDL rules. On failure the error names the
// deepest place the data got to and what the schema expected there.
#include <cctype>
#include <utility>

#include <fmt/format.h>

#include "velqa/cddl.h"
#include "velqa/cddl_ast.h"

namespace velqa::cddl {
namespace {

using cbor::Item;

// Bounds that keep hostile data from exhausting the stack or the CPU.
constexpr int MAX_MATCH_NESTING = 1000;
// Counted by Guard over a whole run and not reset between items or alternatives, so repeated
// backtracking uses it up as well.
constexpr std::size_t MAX_MATCH_STEPS = 10'000'000;

// An exception rather than a false result, because false would let a choice go on to its next
// alternative. run turns it into a ValidationError.
struct TooComplex {};

template <typename Fn>
class FunctionRef;

// A reference to a callable with its type erased, so the array functions can pass lambdas to each
// other recursively without a template instance per lambda or a heap allocation. It does not own
// the callable: the lambda must outlive each call, which holds as long as it is a local of a frame
// still on the stack.
template <typename R, typename... A>
class FunctionRef<R(A...)> {
  public:
    // Excludes FunctionRef itself, as copying a non-const one would otherwise pick this template
    // and store a pointer to the copied wrapper instead of the callable.
    template <typename F,
              typename = std::enable_if_t<!std::is_same_v<std::decay_t<F>, FunctionRef>>>
    FunctionRef(F&& f)  // NOLINT: implicit by design
        : _object(const_cast<void*>(static_cast<const void*>(&f))), _call([](void* o, A... a) -> R {
              return (*static_cast<std::remove_reference_t<F>*>(o))(std::forward<A>(a)...);
          }) {}
    R operator()(A... a) const { return _call(_object, std::forward<A>(a)...); }

  private:
    void* _object;
    R (*_call)(void*, A...);
};

using Continuation = FunctionRef<bool(std::size_t)>;

// One mismatch, ranked by better(). The depth is kept apart from the path because the path is text
// whose length says nothing about nesting.
struct Failure {
    bool set = false;
    std::string path;
    std::size_t depth = 0;
    // Missing or surplus map entries: preferred over a plain mismatch at the same depth.
    bool structural = false;
    std::string message;
};

// Strict: on a tie it answers false, so record keeps the failure that came first. An unset failure
// beats nothing, and greater depth outweighs the structural flag.
bool better(const Failure& a, const Failure& b) {
    if (!a.set) return false;
    if (!b.set) return true;
    if (a.depth != b.depth) return a.depth > b.depth;
    return a.structural && !b.structural;
}

// Decides whether a key can be shown as .name; others, such as "" or "a b", are shown quoted in
// brackets.
bool plain_key(const std::string& s) {
    if (s.empty() || !(std::isalpha(static_cast<unsigned char>(s[0])) || s[0] == '_')) return false;
    for (char c : s) {
        if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-')) return false;
    }
    return true;
}

// One step of the path in an error text: .name, ["a b"], [5] or [-5]. Long text keys are cut to 24
// bytes so that the data cannot swamp the message.
std::string key_component(const Item& key) {
    switch (key.kind) {
        case Item::Kind::TEXT:
            if (plain_key(key.data)) return "." + key.data;
            return fmt::format("[\"{}\"]",
                               key.data.size() > 24 ? key.data.substr(0, 24) + "..." : key.data);
        case Item::Kind::UNSIGNED:
            return fmt::format("[{}]", key.value);
        case Item::Kind::NEGATIVE:
            // The stored n stands for -1 - n, so 4 prints as -5. For the largest n, n + 1 would
            // wrap to 0, hence the fixed text.
            return key.value == UINT64_MAX ? std::string("[-18446744073709551616]")
                                           : fmt::format("[-{}]", key.value + 1);
        default:
            return "[" + cbor::describe(key) + "]";
    }
}

// Numeric comparison of an integer or float item with a literal; nullopt when not comparable.
std::optional<int> compare(const Item& item, const Value& v) {
    // Two integers are compared exactly in 128 bits, which holds both the lowest CBOR integer,
    // -2^64, and the highest, 2^64 - 1. Only pairs with a float in them go through long double.
    if (item.is_int() && v.kind == Value::Kind::INT) {
        const Int128 a = item.int_value();
        return a < v.integer ? -1 : (a > v.integer ? 1 : 0);
    }
    long double a, b;
    if (item.is_int()) {
        a = static_cast<long double>(item.int_value());
    } else if (item.kind == Item::Kind::FLOAT) {
        a = item.real;
    } else {
        return std::nullopt;
    }
    if (v.kind == Value::Kind::INT) {
        b = static_cast<long double>(v.integer);
    } else if (v.kind == Value::Kind::FLOAT) {
        b = v.real;
    } else {
        return std::nullopt;
    }
    if (a != a || b != b) return std::nullopt;  // NaN compares with nothing
    return a < b ? -1 : (a > b ? 1 : 0);
}

// Walks the schema and the item together. The match functions return true or false, and on false
// usually leave the reason in _best through record. Maps mark the pairs they have used; arrays
// pass a continuation that stands for the rest of the match. The counters and _best belong to one
// run, so a Matcher serves a single item.
class Matcher {
  public:
    explicit Matcher(const Rules& rules) : _rules(rules) {}

    void run(const Item& root) {
        _path = "$";
        bool ok;
        try {
            ok = match_type(*_rules.rules[static_cast<std::size_t>(_rules.root)].type, root);
        } catch (const TooComplex&) {
            throw ValidationError(
                fmt::format("at {}: data too deeply nested or too large to validate", _path));
        }
        if (ok) return;
        // Keeps the error text complete if the match failed without recording a reason.
        if (!_best.set) {
            _best = Failure{true, "$", 0, false, "does not match " + _rules.rules.front().name};
        }
        throw ValidationError(fmt::format("at {}: {}", _best.path, _best.message));
    }

  private:
    // Tracks recursion and work; one per nested call.
    struct Guard {
        // If the constructor throws, the destructor does not run, so the nesting count is taken
        // back by hand.
        explicit Guard(Matcher& m) : _m(m) {
            if (++_m._nesting > MAX_MATCH_NESTING || ++_m._steps > MAX_MATCH_STEPS) {
                --_m._nesting;
                throw TooComplex{};
            }
        }
        ~Guard() { --_m._nesting; }
        Matcher& _m;
    };

    // Adds one step to the path for as long as it lives. Going back by length works because scopes
    // end in the reverse order of their start.
    struct PathScope {
        PathScope(Matcher& m, const std::string& component) : _m(m), _length(m._path.size()) {
            _m._path += component;
            ++_m._depth;
        }
        ~PathScope() {
            _m._path.resize(_length);
            --_m._depth;
        }
        Matcher& _m;
        std::size_t _length;
    };

    // Candidates compete here, and the best one so far survives even if matching goes on and
    // succeeds; run reads _best only after an overall failure.
    void record(Failure f) {
        if (_quiet > 0) return;
        if (better(f, _best)) _best = std::move(f);
    }
    void fail(std::string message, bool structural = false) {
        record(Failure{true, _path, _depth, structural, std::move(message)});
    }
    void fail_expected(const std::string& expected, const Item& item) {
        fail(fmt::format("expected {}, got {}", expected, cbor::describe(item)));
    }

    // Runs a test whose failure is not an error in the data, such as asking whether a key fits an
    // entry. The count is restored on exceptions too, so it stays balanced when TooComplex passes
    // through.
    template <typename F>
    bool quietly(F&& f) {
        // A count and not a flag, because quiet tests can nest: a key type may itself contain
        // .size.
        ++_quiet;
        bool ok;
        try {
            ok = f();
        } catch (...) {
            --_quiet;
            throw;
        }
        --_quiet;
        return ok;
    }

    // Tries alternatives; on failure keeps the most telling failure, or names the choice itself
    // when every alternative failed right at `item`.
    template <typename F>
    bool try_choices(std::size_t count, F&& attempt, const std::string& text, const Item* item) {
        // The alternatives start from an empty _best, so their failures are judged among
        // themselves first. If one alternative matches, the failures of the others are dropped and
        // the earlier state returns.
        Failure saved = std::move(_best);
        _best = Failure{};
        for (std::size_t i = 0; i < count; ++i) {
            if (attempt(i)) {
                _best = std::move(saved);
                return true;
            }
        }
        // For tstr / [int], the item 5 fails both alternatives at its own place, so the whole
        // choice is named as expected. The item ["a"] fails the second one a level deeper, at [0],
        // and that more precise failure stays. Group choices pass no item and keep the failure of
        // an alternative.
        if (item && _quiet == 0 &&
            (!_best.set || _best.depth < _depth || (_best.depth == _depth && !_best.structural))) {
            _best = Failure{true, _path, _depth, false,
                            fmt::format("expected {}, got {}", text, cbor::describe(*item))};
        }
        if (!better(_best, saved)) _best = std::move(saved);
        return false;
    }

    // A single choice goes straight on, so its failure names that type without a detour through
    // try_choices.
    bool match_type(const Type& t, const Item& item) {
        Guard guard(*this);
        if (t.choices.size() == 1) return match_type1(t.choices[0], item);
        return try_choices(
            t.choices.size(), [&](std::size_t i) { return match_type1(t.choices[i], item); },
            t.text, &item);
    }

    bool match_type1(const Type1& t, const Item& item) {
        switch (t.op) {
            case Type1::Op::NONE:
                return match_type2(t.target, item, t.text);
            case Type1::Op::RANGE_INCLUSIVE:
            case Type1::Op::RANGE_EXCLUSIVE: {
                // Both ends are read as literals. The lower one decides the kind: 0..10 takes
                // integers only, so 1.0 does not match although its value lies inside.
                const Value& low = t.target.value;
                const Value& high = t.controller.value;
                const bool kind_ok =
                    low.kind == Value::Kind::INT ? item.is_int() : item.kind == Item::Kind::FLOAT;
                bool ok = false;
                if (kind_ok) {
                    auto lo = compare(item, low);
                    auto hi = compare(item, high);
                    // An empty comparison, as for NaN, counts as outside. At the upper end 0..10
                    // takes 10 and 0...10 does not.
                    ok = lo && hi && *lo >= 0 &&
                         (t.op == Type1::Op::RANGE_INCLUSIVE ? *hi <= 0 : *hi < 0);
                }
                if (!ok) fail_expected(t.text, item);
                return ok;
            }
            case Type1::Op::CONTROL:
                return match_control(t, item);
        }
        return false;
    }

    // The target type is checked first and the operator only narrows it, so the code for an
    // operator can rely on the item already fitting the target.
    bool match_control(const Type1& t, const Item& item) {
        const std::string& op = t.control;
        if (op == "and" || op == "within") {
            return match_type2(t.target, item, t.text) && match_type2(t.controller, item, t.text);
        }
        if (!match_type2(t.target, item, t.text)) return false;
        // A default says what an absent value means; a value that is present needs only the target
        // type.
        if (op == "default") return true;
        if (op == "size") {
            bool ok = false;
            if (item.kind == Item::Kind::BYTES || item.kind == Item::Kind::TEXT) {
                // The length becomes an item of its own so that the controller may be any type,
                // for example a range in parentheses. It counts bytes: a text of one two-byte
                // character has size 2.
                Item length;
                length.kind = Item::Kind::UNSIGNED;
                length.value = item.data.size();
                // Quiet because a failure here would speak of the length as if it were the data;
                // the message below names the real item.
                ok = quietly([&] { return match_type2(t.controller, length, t.text); });
            } else if (item.kind == Item::Kind::UNSIGNED &&
                       t.controller.kind == Type2::Kind::VALUE &&
                       t.controller.value.kind == Value::Kind::INT &&
                       t.controller.value.integer >= 0) {
                const Int128 bytes = t.controller.value.integer;
                // For unsigned integers the size is the number of bytes the value may need: .size
                // 3 allows values below 2^24 = 16777216. From 8 on every value fits, and the
                // shift, which would be undefined at 64 bits, is skipped.
                ok = bytes >= 8 || item.value < (std::uint64_t{1} << (8 * bytes));
            }
            if (!ok) fail_expected(t.text, item);
            return ok;
        }
        if (op == "cbor" || op == "cborseq") {
            if (item.kind != Item::Kind::BYTES) {
                fail_expected(t.text, item);
                return false;
            }
            Item nested;
            const auto* bytes = reinterpret_cast<const std::uint8_t*>(item.data.data());
            try {
                if (op == "cbor") {
                    nested = cbor::decode_item({bytes, item.data.size()});
                } else {
                    // The sequence is presented as an array item, so the controller can be an
                    // ordinary array type.
                    nested.kind = Item::Kind::ARRAY;
                    nested.children = cbor::decode_sequence({bytes, item.data.size()});
                }
            } catch (const cbor::DecodeError& e) {
                fail(fmt::format("expected {}, got a byte string that is not {} ({})", t.text,
                                 op == "cbor" ? "one CBOR item" : "a CBOR sequence", e.what()));
                return false;
            }
            // The path is not extended, so a failure inside the embedded data reads as a step
            // below the byte string: element 1 in .h shows as .h[1].
            return match_type2(t.controller, nested, t.text);
        }
        // Comparisons; the resolver bound the controller to a literal.
        const Value& v = t.controller.value;
        bool ok;
        // Equality goes by kind as well as value, so the integer 1 is not .eq 1.0. The ordering
        // operators below do compare integers with floats.
        if (op == "eq" || op == "ne") {
            const bool same = cbor::equal(item, value_item(v));
            ok = op == "eq" ? same : !same;
        } else {
            auto c = compare(item, v);
            // An item without an order against the literal, such as a text or NaN, gives no result
            // and fails.
            ok = c && ((op == "lt" && *c < 0) || (op == "le" && *c <= 0) ||
                       (op == "gt" && *c > 0) || (op == "ge" && *c >= 0));
        }
        if (!ok) fail_expected(t.text, item);
        return ok;
    }

    bool match_type2(const Type2& t, const Item& item, const std::string& text) {
        switch (t.kind) {
            case Type2::Kind::ANY:
                return true;
            case Type2::Kind::VALUE: {
                // Values found in floats are compared without regard to width, since the item
                // built from a literal has none.
                const bool ok = cbor::equal(item, value_item(t.value));
                if (!ok) fail_expected(text, item);
                return ok;
            }
            case Type2::Kind::NAME: {
                // Needs the index set by the resolver; the -1 of an unresolved name would read
                // outside the vector.
                const Rule& rule = _rules.rules[static_cast<std::size_t>(t.rule)];
                if (!rule.from_prelude) return match_type(*rule.type, item);
                // Prelude types read better by their own name than by their definition.
                return try_choices(
                    1, [&](std::size_t) { return match_type(*rule.type, item); }, rule.name, &item);
            }
            case Type2::Kind::PAREN:
                return match_type(*t.inner, item);
            case Type2::Kind::MAP:
                if (item.kind != Item::Kind::MAP) {
                    fail_expected(text, item);
                    return false;
                }
                return match_map(*t.group, item);
            case Type2::Kind::ARRAY:
                if (item.kind != Item::Kind::ARRAY) {
                    fail_expected(text, item);
                    return false;
                }
                return match_array(*t.group, item);
            case Type2::Kind::TAG:
                // Reads minor without testing it, so a TAG node must carry its tag number. The
                // content is matched under the same path, as a tag adds no step.
                if (item.kind != Item::Kind::TAG || item.value != *t.minor) {
                    fail_expected(text, item);
                    return false;
                }
                return match_type(*t.inner, item.children[0]);
            case Type2::Kind::MAJOR: {
                // Indexed by major type 0 to 6. Type 7 is handled apart because it covers two
                // kinds, floats and simple values.
                static constexpr Item::Kind KINDS[] = {
                    Item::Kind::UNSIGNED, Item::Kind::NEGATIVE, Item::Kind::BYTES, Item::Kind::TEXT,
                    Item::Kind::ARRAY,    Item::Kind::MAP,      Item::Kind::TAG};
                bool ok;
                if (t.major == 7) {
                    ok = item.kind == Item::Kind::FLOAT || item.kind == Item::Kind::SIMPLE;
                    if (ok && t.minor) {
                        // For floats the number is the width code of the head, 25 to 27; for
                        // simple values it is the value, so 20 matches false.
                        ok = item.kind == Item::Kind::FLOAT ? item.ai == *t.minor
                                                            : item.value == *t.minor;
                    }
                } else {
                    ok = item.kind == KINDS[t.major];
                    // Tags compare their tag number; the other types compare the additional
                    // information of the head, not the decoded value or length.
                    if (ok && t.minor) ok = (t.major == 6 ? item.value : item.ai) == *t.minor;
                }
                if (!ok) fail_expected(text, item);
                return ok;
            }
        }
        return false;
    }

    // ---- maps: entries are taken from the data in any order ----

    struct MapState {
        const Item& map;
        // One flag per key and value pair, set once an entry has taken the pair. Pair i has its
        // key at children[2 * i] and its value right after it.
        std::vector<bool> used;
    };

    // Entries take pairs in schema order, and whatever is left over at the end is an error. The
    // first surplus pair is the one reported.
    bool match_map(const Group& g, const Item& map) {
        MapState state{map, std::vector<bool>(map.map_size(), false)};
        if (!match_map_group(g, state)) return false;
        for (std::size_t i = 0; i < state.used.size(); ++i) {
            if (state.used[i]) continue;
            // Recorded at the depth of the map, although the path shows the key, and marked
            // structural so that it wins over plain mismatches at that depth.
            record(Failure{true, _path + key_component(map.children[2 * i]), _depth, true,
                           "unexpected key"});
            return false;
        }
        return true;
    }

    bool match_map_group(const Group& g, MapState& state) {
        Guard guard(*this);
        if (g.choices.size() == 1) return match_map_entries(g.choices[0], state);
        // A failed alternative may already have marked pairs, so each one starts from this copy.
        // The first alternative that matches is final: later entries do not reopen the choice.
        const std::vector<bool> start = state.used;
        const bool ok = try_choices(
            g.choices.size(),
            [&](std::size_t i) {
                state.used = start;
                return match_map_entries(g.choices[i], state);
            },
            "", nullptr);
        if (!ok) state.used = start;
        return ok;
    }

    bool match_map_entries(const std::vector<Entry>& entries, MapState& state) {
        for (const Entry& e : entries) {
            if (!match_map_entry(e, state)) return false;
        }
        return true;
    }

    // Null means the entry is a plain type entry. For a group rule the index must already be
    // resolved.
    const Group* group_of(const Entry& e) const {
        if (e.group) return e.group.get();
        if (e.group_rule >= 0)
            return _rules.rules[static_cast<std::size_t>(e.group_rule)].group.get();
        return nullptr;
    }

    bool match_map_entry(const Entry& e, MapState& state) {
        if (const Group* sub = group_of(e)) {
            std::uint64_t count = 0;
            while (count < e.max) {
                // A repetition that fails halfway must not keep the pairs it took, or later
                // entries would miss them.
                const std::vector<bool> before = state.used;
                if (!match_map_group(*sub, state)) {
                    state.used = before;
                    break;
                }
                ++count;
                if (state.used == before) {  // matched nothing: repeating changes nothing
                    // A group of optional entries can match without taking a pair. It would do so
                    // again each time, so the minimum counts as reached; leaving the loop also
                    // keeps an unbounded maximum from running forever.
                    count = std::max(count, e.min);
                    break;
                }
            }
            return count >= e.min;
        }
        if (e.key.kind == MemberKey::Kind::NONE) {
            fail("map entry without a key in the schema: " + e.text, true);
            return false;
        }
        const Item& map = state.map;
        std::uint64_t count = 0;
        bool key_seen = false;
        // Takes unused pairs whose key and value fit, up to the maximum. With a maximum of 1, a
        // second pair with the same key stays unused and may surface as an unexpected key.
        for (std::size_t i = 0; i < state.used.size() && count < e.max; ++i) {
            if (state.used[i]) continue;
            const Item& key = map.children[2 * i];
            // Quiet because a key that does not fit simply belongs to some other entry.
            const bool key_ok = e.key.kind == MemberKey::Kind::TYPE
                                    ? quietly([&] { return match_type1(*e.key.type, key); })
                                    : cbor::equal(key, e.key.literal);
            if (!key_ok) continue;
            key_seen = true;
            PathScope scope(*this, key_component(key));
            if (match_type(*e.type, map.children[2 * i + 1])) {
                state.used[i] = true;
                ++count;
            } else if (e.key.cut) {
                // The cut ties a matching key to this entry. With "a": int followed by * tstr =>
                // any, the pair "a": "x" fails here; without a cut it would stay free and the
                // second entry would take it.
                return false;
            }
        }
        if (count >= e.min) return true;
        // If the key was there but its value did not fit, the value's own failure has been
        // recorded and calling the key missing would be wrong.
        if (e.key.kind != MemberKey::Kind::TYPE && !key_seen) {
            fail("missing key " + e.key.text, true);
        } else if (e.key.kind == MemberKey::Kind::TYPE) {
            fail(fmt::format("expected at least {} entries matching {}", e.min, e.text), true);
        }
        return false;
    }

    // ---- arrays: entries in order, with backtracking over occurrences and choices ----

    bool match_array(const Group& g, const Item& array) {
        const auto& items = array.children;
        // The last continuation: the schema is used up, so the data must be too. Returning false
        // sends the match back to try other splits, and the message survives only if none of them
        // works and no better failure was found.
        auto done = [&](std::size_t pos) {
            if (pos == items.size()) return true;
            PathScope scope(*this, fmt::format("[{}]", pos));
            fail("unexpected item " + cbor::describe(items[pos]) + " in the array");
            return false;
        };
        return seq_group(g, items, 0, done);
    }

    // True means that this group and everything after it matched, not the group alone: k receives
    // the position behind the group and tries the rest. An alternative that fits is therefore
    // given up again if the rest fails after it.
    bool seq_group(const Group& g, const std::vector<Item>& items, std::size_t pos,
                   Continuation k) {
        Guard guard(*this);
        if (g.choices.size() == 1) return seq_entries(g.choices[0], 0, items, pos, k);
        return try_choices(
            g.choices.size(),
            [&](std::size_t i) { return seq_entries(g.choices[i], 0, items, pos, k); }, "",
            nullptr);
    }

    // Matches one item against a type entry at its index in the array.
    bool seq_item(const Type& type, const std::vector<Item>& items, std::size_t pos) {
        // The caller must have checked that pos lies inside the array. Only the type takes part,
        // as member keys have no effect on array items.
        PathScope scope(*this, fmt::format("[{}]", pos));
        return match_type(type, items[pos]);
    }

    // Width of a group made only of single type entries, which repeats without backtracking.
    static std::size_t fixed_width(const Group& g) {
        // Zero stands for "not fixed" and sends the entry to seq_repeat. A group [int, tstr] has
        // width 2; one optional entry, choice or nested group makes it 0.
        if (g.choices.size() != 1 || g.choices[0].empty()) return 0;
        for (const Entry& e : g.choices[0]) {
            if (!e.type || e.min != 1 || e.max != 1) return 0;
        }
        return g.choices[0].size();
    }

    // Handles the entry at index and passes the rest of the list on as a continuation. The lambda
    // refers to this frame, which stays alive until the call returns.
    bool seq_entries(const std::vector<Entry>& entries, std::size_t index,
                     const std::vector<Item>& items, std::size_t pos, Continuation k) {
        if (index == entries.size()) return k(pos);
        const Entry& e = entries[index];
        auto next = [&](std::size_t p) { return seq_entries(entries, index + 1, items, p, k); };
        const Group* sub = group_of(e);
        std::size_t width = 1;
        if (sub) {
            width = fixed_width(*sub);
            // Each round of seq_repeat nests further Guards and stack frames, while the
            // fixed-width case below repeats in a loop.
            if (width == 0) return seq_repeat(e, *sub, 0, items, pos, next);
        }
        // Greedy run of whole repetitions, then give back one at a time.
        std::uint64_t run = 0;
        // Stops at the maximum, at the first repetition that does not fit, or when fewer than
        // width items remain; a partial repetition is never counted.
        while (run < e.max && pos + (run + 1) * width <= items.size()) {
            const std::size_t at = pos + run * width;
            bool ok = true;
            for (std::size_t j = 0; j < width && ok; ++j) {
                const Type& type = sub ? *sub->choices[0][j].type : *e.type;
                ok = seq_item(type, items, at + j);
            }
            if (!ok) break;
            ++run;
        }
        if (run < e.min) {
            // Only when the items ran out is something missing, and the path names the first index
            // past the end: [int, tstr] against [1] fails at [1]. Otherwise the item that did not
            // fit has been recorded already.
            if (pos + (run + 1) * width > items.size()) {
                PathScope scope(*this, fmt::format("[{}]", items.size()));
                fail("missing item, expected " + e.text);
            }
            return false;
        }
        // For [* int, int] against [1, 2, 3] the first entry takes all three, the second finds
        // nothing, and after giving one back the match succeeds with c = 2. The test against the
        // minimum comes before --c, so c cannot wrap below 0.
        for (std::uint64_t c = run;; --c) {
            if (next(pos + c * width)) return true;
            if (c == e.min) return false;
        }
    }

    // For groups whose length can vary. It tries one more repetition first and ends the run at
    // count only if that leads nowhere, so longer runs are preferred.
    bool seq_repeat(const Entry& e, const Group& sub, std::uint64_t count,
                    const std::vector<Item>& items, std::size_t pos, Continuation next) {
        Guard guard(*this);
        if (count < e.max) {
            // Called with the position after one repetition. Without progress it goes on to the
            // rest even below the minimum, because further empty repetitions would satisfy it.
            auto again = [&](std::size_t p) {
                if (p == pos) return next(pos);  // matched nothing: further repetitions add nothing
                return seq_repeat(e, sub, count + 1, items, p, next);
            };
            if (seq_group(sub, items, pos, again)) return true;
        }
        // Reached when another repetition is not allowed or did not lead to a full match; the run
        // may end here only if the minimum is met.
        return count >= e.min && next(pos);
    }

    // Held by reference, so the rules must outlive the matcher.
    const Rules& _rules;
    std::string _path;
    // Number of path steps now open, kept in line with _path by PathScope.
    std::size_t _depth = 0;
    Failure _best;
    int _quiet = 0;
    int _nesting = 0;
    // Only ever grows, unlike _nesting, which falls again as calls return.
    std::size_t _steps = 0;
};

}  // namespace

// A new Matcher for each call, so no failure, path or step count carries over from one validation
// to the next.
void match_root(const Rules& rules, const Item& item) {
    Matcher(rules).run(item);
}

}  // namespace velqa::cddl

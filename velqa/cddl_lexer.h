#pragma once
// Tokens of CDDL schema text.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "velqa/cddl_ast.h"

namespace velqa::cddl {

struct Token {
    enum class Kind { END, IDENT, NUMBER, TEXT, BYTES, PUNCT, HASH, CONTROL } kind = Kind::END;
    std::string text;  // identifier, punctuation or control operator name
    Value value;       // NUMBER, TEXT, BYTES
    int major = -1;    // HASH
    std::optional<std::uint64_t> minor;
    std::size_t begin = 0;
    std::size_t end = 0;
    int line = 1;
    int column = 1;
};

// The tokens of `src`, ending with an END token. Throws SchemaError for text that is no token.
std::vector<Token> tokenize(std::string_view src);

// A source excerpt collapsed into one line, comments dropped, for error texts.
std::string excerpt(std::string_view src, std::size_t begin, std::size_t end);

}  // namespace velqa::cddl

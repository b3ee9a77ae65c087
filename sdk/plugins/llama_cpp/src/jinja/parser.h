// The parser's state and grammar: statements in parser.cpp, expressions in parse_expressions.cpp.
#pragma once

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "jinja/ast.h"
#include "jinja/lexer.h"

namespace zelko::jinja {

// Limit for depth_, enforced by Depth: level 100 is accepted and level 101 fails. The error text
// there spells the number out, so a change here needs the same change in that string.
constexpr int kMaxNesting = 100;          // brackets, operators and blocks inside each other
constexpr int kMaxExpressionDepth = 200;  // the tree of one expression

class Parser {
    using T = Token::Type;

  public:
    explicit Parser(std::vector<Token> tokens) : tokens_(std::move(tokens)) {}

    NodePtr parse_root();

  private:
    // Counts one nesting level for as long as the object lives. The destructor gives the level
    // back on every way out of a parse method, early returns included, so siblings do not add up
    // and only real nesting does.
    struct Depth {
        explicit Depth(Parser& p) : p_(p) {
            if (++p_.depth_ > kMaxNesting) p_.fail("template nests deeper than 100 levels", "nesting");
        }
        ~Depth() { --p_.depth_; }
        Parser& p_;
    };

    // Needs at least one token in tokens_. next() keeps pos_ in range after that, so there is no
    // bounds check here.
    const Token& cur() const { return tokens_[pos_]; }
    // Looking past the end yields the last token: with 5 tokens and pos_ at 3, ahead(4) is
    // tokens_[4].
    const Token& ahead(std::size_t n = 1) const { return tokens_[std::min(pos_ + n, tokens_.size() - 1)]; }
    // Stays on the last token once it is reached. A loop that calls next() must therefore test for
    // the end itself, because the position may stop moving.
    void next() {
        if (pos_ + 1 < tokens_.size()) ++pos_;
    }
    // The type is compared as well as the text, so a token of another type that merely has the
    // same text is not taken for an operator.
    bool is_op(const char* op) const { return cur().type == T::op && cur().value == op; }
    bool is_name(const char* name) const { return cur().type == T::name && cur().value == name; }
    // Moves on only when the operator matches, which lets a caller try several alternatives in
    // turn at the same position.
    bool accept_op(const char* op) {
        if (!is_op(op)) return false;
        next();
        return true;
    }
    bool accept_name(const char* name) {
        if (!is_name(name)) return false;
        next();
        return true;
    }
    // Takes the line from the current token, so it has to be called before next() for the error to
    // point at the offending token.
    [[noreturn]] void fail(const std::string& message, const std::string& construct) const {
        throw TemplateError(TemplateError::Kind::syntax, message, cur().line, construct);
    }
    // Uses the kind unsupported instead of syntax, so whoever catches the error can tell a refused
    // construct from a malformed template.
    [[noreturn]] void refuse(const std::string& construct) const {
        throw TemplateError(TemplateError::Kind::unsupported, "'" + construct + "' is not allowed in a chat template",
                            cur().line, construct);
    }
    std::string describe() const {
        switch (cur().type) {
        case T::end: return "end of template";
        case T::variable_end: return "end of print statement";
        case T::block_end: return "end of statement block";
        default: return cur().value;
        }
    }
    void expect_op(const char* op, const char* construct) {
        if (!accept_op(op)) fail(std::string("expected '") + op + "', got '" + describe() + "'", construct);
    }
    // Accepts any name token; no list of reserved words is consulted here.
    std::string expect_identifier(const char* construct) {
        if (cur().type != T::name) fail("expected a name, got '" + describe() + "'", construct);
        std::string n = cur().value;
        next();
        return n;
    }
    void expect_block_end(const char* construct) {
        if (cur().type != T::block_end)
            fail(std::string("expected the end of the '") + construct + "' tag, got '" + describe() + "'", construct);
        next();
    }
    std::string peek_tag_name() const {
        if (cur().type == T::block_begin && ahead().type == T::name) return ahead().value;
        return describe();
    }

    // Statements up to a {% NAME %} with NAME in `ends` (left unconsumed, at the tag's name).
    Body parse_body(const std::set<std::string>& ends);

    // Fills in only kind and line. The renderer indexes the other fields without checking them: a
    // loop, for example, needs bodies[1] even when it has no else part, because an empty sequence
    // runs it.
    NodePtr make(Node::Kind kind, int line) {
        auto n = std::make_unique<Node>();
        n->kind = kind;
        n->line = line;
        return n;
    }

    NodePtr parse_statement();

    NodePtr parse_if(int line);

    std::vector<std::string> parse_targets(const char* construct);

    NodePtr parse_for(int line);

    NodePtr parse_set(int line);

    std::vector<std::pair<std::string, ExprPtr>> parse_params(const char* construct);

    NodePtr parse_macro(int line);

    NodePtr parse_call_block(int line);

    NodePtr parse_filter_block(int line);

    NodePtr parse_with(int line);

    // --- expressions ---

    // Chains (a.b.c..., x|f|g..., 1+1+1...) grow the tree without nesting in the text: bound them too.
    ExprPtr seal(ExprPtr e);

    // The caller must supply the layout the renderer expects for the kind: compare has one more
    // item than ops, slice has four items with null for an omitted bound, and dict alternates keys
    // and values.
    ExprPtr expr(Expr::Kind kind, int line) {
        auto e = std::make_unique<Expr>();
        e->kind = kind;
        e->line = line;
        return e;
    }

    bool at_expression_end(const char* extra_end) const;

    ExprPtr parse_tuple(bool explicit_ok, bool with_condition, const char* extra_end = nullptr);

    ExprPtr parse_expression(bool with_condition);

    ExprPtr binary(std::string op, ExprPtr l, ExprPtr r, int line);

    ExprPtr parse_or();

    ExprPtr parse_and();

    ExprPtr parse_not();

    ExprPtr parse_compare();

    ExprPtr parse_math1();

    ExprPtr parse_concat();

    ExprPtr parse_math2();

    ExprPtr parse_pow();

    ExprPtr parse_unary(bool with_filter);

    ExprPtr parse_primary();

    ExprPtr parse_postfix(ExprPtr node);

    ExprPtr parse_subscript(ExprPtr node, int line);

    void parse_args(Arguments& args, const char* construct);

    ExprPtr parse_call(ExprPtr node);

    ExprPtr parse_filters(ExprPtr node, bool start_inline = false);

    ExprPtr parse_filter_expr(ExprPtr node);

    std::vector<Token> tokens_;
    std::size_t pos_ = 0;
    int depth_ = 0;
    int loop_depth_ = 0;
};

} // namespace zelko::jinja

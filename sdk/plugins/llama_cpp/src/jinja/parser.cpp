// Recursive descent over the tokens, following Jinja2's grammar and precedence: conditional expression,
// or, and, not, comparison, + -, ~, * / // %, **, unary, then postfix (attribute, item, call), filters
// and tests. Statements the sandbox refuses are rejected here, before anything renders.
#include <algorithm>
#include <cstdlib>
#include <set>

#include "jinja/ast.h"
#include "jinja/lexer.h"

namespace zelko::jinja {

namespace {

// Turns a token list into the statement and expression tree of a template in one left-to-right
// pass. parse_template runs the lexer and hands the tokens to a Parser, whose parse_body collects
// nodes until a closing tag its caller named; parse_statement picks the method for a tag, and that
// method calls parse_body for what the tag encloses. The expression methods share the same cursor,
// pos_, and leave it on the first token they do not use. The first error throws and ends the
// parse, so depth_ and loop_depth_ need no repair on that path.
constexpr int kMaxNesting = 100;          // brackets, operators and blocks inside each other
constexpr int kMaxExpressionDepth = 200;  // the tree of one expression

using T = Token::Type;

// One instance parses one template. It needs a non-empty token list closed by an end token: cur()
// indexes without a check, and the parsing loops rely on meeting end, which next() cannot step
// over.
class Parser {
  public:
    explicit Parser(std::vector<Token> tokens) : tokens_(std::move(tokens)) {}

    NodePtr parse_root() {
        auto root = std::make_unique<Node>();
        root->kind = Node::Kind::root;
        // With no closing names parse_body returns only at the end of the template; a stray {%
        // endif %} reaches parse_statement and fails there as an unknown tag.
        root->bodies.push_back(parse_body({}));
        if (cur().type != T::end) fail("unexpected '" + peek_tag_name() + "'", "block");
        return root;
    }

  private:
    // Counts live recursion for as long as the object is in scope, to bound the parser's own
    // stack. One pair of parentheses costs two levels, parse_expression and parse_unary, and the
    // body costs one: 48 nested pairs around a constant in {{ }} reach 1 + 2 * 49 = 99 and pass,
    // 49 pairs would need 101.
    struct Depth {
        explicit Depth(Parser& p) : p_(p) {
            // The limit is spelled out in the message, so a change to kMaxNesting has to be made
            // in both places.
            if (++p_.depth_ > kMaxNesting) p_.fail("template nests deeper than 100 levels", "nesting");
        }
        ~Depth() { --p_.depth_; }
        Parser& p_;
    };

    const Token& cur() const { return tokens_[pos_]; }
    const Token& ahead(std::size_t n = 1) const { return tokens_[std::min(pos_ + n, tokens_.size() - 1)]; }
    // Stays on the last token, so cur() is valid however often this is called.
    void next() {
        if (pos_ + 1 < tokens_.size()) ++pos_;
    }
    bool is_op(const char* op) const { return cur().type == T::op && cur().value == op; }
    bool is_name(const char* name) const { return cur().type == T::name && cur().value == name; }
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
    // Reports the line of the current token, so callers check before they step past the token at
    // fault; parse_statement steps back for this reason.
    [[noreturn]] void fail(const std::string& message, const std::string& construct) const {
        throw TemplateError(TemplateError::Kind::syntax, message, cur().line, construct);
    }
    // The kind unsupported keeps a known but disallowed construct apart from a syntax error.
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
    Body parse_body(const std::set<std::string>& ends) {
        Depth depth(*this);
        Body body;
        for (;;) {
            const Token& t = cur();
            if (t.type == T::end) {
                // Reaching the end here means that a tag was left open. The name reported is the
                // one starting with end, so the set elif, else, endif gives 'endif' and not
                // 'elif', which sorts first.
                if (!ends.empty()) {
                    std::string closing = *ends.begin();
                    for (const std::string& e : ends)
                        if (e.rfind("end", 0) == 0) closing = e;
                    fail("unexpected end of template, expected '" + closing + "'", closing);
                }
                return body;
            }
            if (t.type == T::text) {
                auto n = std::make_unique<Node>();
                n->kind = Node::Kind::text;
                n->line = t.line;
                n->text = t.value;
                body.push_back(std::move(n));
                next();
            } else if (t.type == T::variable_begin) {
                auto n = std::make_unique<Node>();
                n->kind = Node::Kind::print;
                n->line = t.line;
                next();
                n->expr = parse_tuple(true, true);
                if (cur().type != T::variable_end) fail("expected '}}', got '" + describe() + "'", "print");
                next();
                body.push_back(std::move(n));
            } else if (t.type == T::block_begin) {
                // Only {% is consumed. The cursor stays on the tag's name, which lets the caller
                // tell else from endif and leaves it to the caller to consume the name and the %}
                // after it.
                if (ahead().type == T::name && ends.count(ahead().value) != 0) {
                    next();
                    return body;
                }
                next();
                if (NodePtr n = parse_statement()) body.push_back(std::move(n));
            } else {
                fail("unexpected '" + describe() + "'", "template");
            }
        }
    }

    NodePtr make(Node::Kind kind, int line) {
        auto n = std::make_unique<Node>();
        n->kind = kind;
        n->line = line;
        return n;
    }

    NodePtr parse_statement() {
        const int line = cur().line;
        if (cur().type != T::name) fail("expected a statement name, got '" + describe() + "'", "block");
        const std::string word = cur().value;
        static const std::set<std::string> kRefused = {"include", "import", "from", "extends", "block",
                                                       "autoescape", "do", "trans", "pluralize", "debug"};
        // Checked before next(), so the error carries the line of the refused word.
        if (kRefused.count(word) != 0) refuse(word);
        next();
        if (word == "if") return parse_if(line);
        if (word == "for") return parse_for(line);
        if (word == "set") return parse_set(line);
        if (word == "macro") return parse_macro(line);
        if (word == "call") return parse_call_block(line);
        if (word == "filter") return parse_filter_block(line);
        if (word == "with") return parse_with(line);
        // The tag only encloses its body: it becomes a scope node with no assignments, the same
        // kind that with produces.
        if (word == "generation") {
            expect_block_end("generation");
            NodePtr n = make(Node::Kind::scope, line);
            n->bodies.push_back(parse_body({"endgeneration"}));
            next();
            expect_block_end("endgeneration");
            return n;
        }
        if (word == "break" || word == "continue") {
            // loop_depth_ counts the loops around the tag within the current macro or call body,
            // so a stray break fails at parse time.
            if (loop_depth_ == 0) fail("'" + word + "' outside a loop", word);
            expect_block_end(word.c_str());
            return make(word == "break" ? Node::Kind::loop_break : Node::Kind::loop_continue, line);
        }
        // next() has already passed the tag's name; one step back makes fail() report that name's
        // line.
        pos_--;
        fail("unknown tag '" + word + "'", word);
    }

    // bodies[i] belongs to conditions[i], and one body more than there are conditions is the else
    // part: if, elif and else give two conditions and three bodies.
    NodePtr parse_if(int line) {
        NodePtr n = make(Node::Kind::branch, line);
        // An inline if is not read at this level; {% if (a if b else c) %} needs its parentheses,
        // which turn it on again.
        n->conditions.push_back(parse_tuple(false, false));
        expect_block_end("if");
        for (;;) {
            n->bodies.push_back(parse_body({"elif", "else", "endif"}));
            const std::string tag = cur().value;
            next();
            if (tag == "elif") {
                n->conditions.push_back(parse_tuple(false, false));
                expect_block_end("elif");
                continue;
            }
            if (tag == "else") {
                expect_block_end("else");
                // Only endif can close this body, so an elif or a second else after it is rejected
                // as an unknown tag.
                n->bodies.push_back(parse_body({"endif"}));
                next();
            }
            expect_block_end("endif");
            return n;
        }
    }

    // Reads a, b or (a, b). Only the parenthesised form may end in a comma, because just there the
    // closing token is tested before the next name.
    std::vector<std::string> parse_targets(const char* construct) {
        std::vector<std::string> targets;
        const bool parens = accept_op("(");
        do {
            if (parens && is_op(")")) break;
            targets.push_back(expect_identifier(construct));
        } while (accept_op(","));
        if (parens) expect_op(")", construct);
        return targets;
    }

    NodePtr parse_for(int line) {
        NodePtr n = make(Node::Kind::loop, line);
        n->targets = parse_targets("for");
        if (!accept_name("in")) fail("expected 'in', got '" + describe() + "'", "for");
        // with_condition is off so that an if after the iterable is left for the loop's filter.
        // recursive is named as an end so that, after a trailing comma, it is not read as one more
        // item and reaches the refusal below.
        n->expr = parse_tuple(false, false, "recursive");
        if (accept_name("if")) n->filter = parse_expression(true);
        if (is_name("recursive")) refuse("recursive loop");
        expect_block_end("for");
        // Raised for the body alone: a break in the loop's else part belongs to an outer loop, if
        // there is one.
        ++loop_depth_;
        n->bodies.push_back(parse_body({"else", "endfor"}));
        --loop_depth_;
        if (cur().value == "else") {
            next();
            expect_block_end("else");
            n->bodies.push_back(parse_body({"endfor"}));
        } else {
            // Keeps bodies at two entries, the loop body and the else part, which is empty here.
            n->bodies.emplace_back();
        }
        next();
        expect_block_end("endfor");
        return n;
    }

    NodePtr parse_set(int line) {
        std::vector<std::string> targets;
        std::string attribute;
        // The form name.attribute is told apart by the dot after the first name. It has one target
        // and must be followed by =, as a block set takes a plain name only.
        if (cur().type == T::name && ahead().type == T::op && ahead().value == ".") {
            targets.push_back(cur().value);
            next();
            next();
            attribute = expect_identifier("set");
        } else {
            targets = parse_targets("set");
        }
        if (accept_op("=")) {
            NodePtr n = make(Node::Kind::assign, line);
            n->targets = std::move(targets);
            n->attribute = std::move(attribute);
            n->expr = parse_tuple(false, true);
            expect_block_end("set");
            return n;
        }
        // Without = this is a block set, whose body needs exactly one name to go to.
        if (!attribute.empty() || targets.size() != 1) fail("expected '='", "set");
        NodePtr n = make(Node::Kind::capture, line);
        n->targets = std::move(targets);
        // No expression stands before the first |, so the innermost filter keeps a null operand;
        // expr itself stays null when the tag has no filter.
        if (is_op("|")) n->expr = parse_filters(nullptr);
        expect_block_end("set");
        n->bodies.push_back(parse_body({"endset"}));
        next();
        expect_block_end("endset");
        return n;
    }

    // A parameter without a default is stored with a null expression. A trailing comma is allowed:
    // (a, b=1,) gives two entries.
    std::vector<std::pair<std::string, ExprPtr>> parse_params(const char* construct) {
        std::vector<std::pair<std::string, ExprPtr>> params;
        expect_op("(", construct);
        while (!is_op(")")) {
            if (!params.empty()) expect_op(",", construct);
            if (is_op(")")) break;
            std::string name = expect_identifier(construct);
            ExprPtr def;
            if (accept_op("=")) def = parse_expression(true);
            params.emplace_back(std::move(name), std::move(def));
        }
        next();
        return params;
    }

    NodePtr parse_macro(int line) {
        NodePtr n = make(Node::Kind::macro, line);
        n->text = expect_identifier("macro");
        n->params = parse_params("macro");
        expect_block_end("macro");
        // A macro's body runs when the macro is called, not where it stands, so a loop around the
        // definition does not count: break inside the body needs a loop of its own. Restoring the
        // saved count lets the rest of the outer loop use break again.
        const int saved = loop_depth_;
        loop_depth_ = 0;
        n->bodies.push_back(parse_body({"endmacro"}));
        loop_depth_ = saved;
        next();
        // {% endmacro name %} is accepted; the name is skipped without being compared.
        if (cur().type == T::name) next();
        expect_block_end("endmacro");
        return n;
    }

    NodePtr parse_call_block(int line) {
        NodePtr n = make(Node::Kind::call_block, line);
        if (is_op("(")) n->params = parse_params("call");
        n->expr = parse_expression(true);
        // The outermost node has to be the call: {% call f()|upper %} yields a filter node and is
        // refused.
        if (n->expr->kind != Expr::Kind::call) fail("expected a call", "call");
        expect_block_end("call");
        // As for a macro, the body is run by the callee, so surrounding loops do not count in it.
        const int saved = loop_depth_;
        loop_depth_ = 0;
        n->bodies.push_back(parse_body({"endcall"}));
        loop_depth_ = saved;
        next();
        expect_block_end("endcall");
        return n;
    }

    NodePtr parse_filter_block(int line) {
        NodePtr n = make(Node::Kind::filter_block, line);
        // The first filter follows the tag's name without a |; {% filter upper|trim %} gives trim
        // at the root over upper, whose operand is null.
        n->expr = parse_filters(nullptr, true);
        expect_block_end("filter");
        n->bodies.push_back(parse_body({"endfilter"}));
        next();
        expect_block_end("endfilter");
        return n;
    }

    NodePtr parse_with(int line) {
        NodePtr n = make(Node::Kind::scope, line);
        // No assignments at all is accepted, and those given keep their order. A comma must be
        // followed by another name, as expect_identifier runs before the end of the tag is tested
        // again.
        while (cur().type != T::block_end) {
            if (!n->assignments.empty()) expect_op(",", "with");
            std::string name = expect_identifier("with");
            expect_op("=", "with");
            n->assignments.emplace_back(std::move(name), parse_expression(true));
        }
        expect_block_end("with");
        n->bodies.push_back(parse_body({"endwith"}));
        next();
        expect_block_end("endwith");
        return n;
    }

    // --- expressions ---

    // Chains (a.b.c..., x|f|g..., 1+1+1...) grow the tree without nesting in the text: bound them too.
    ExprPtr seal(ExprPtr e) {
        int deepest = 0;
        auto see = [&](const ExprPtr& child) {
            if (child) deepest = std::max(deepest, child->depth);
        };
        see(e->a);
        see(e->b);
        see(e->c);
        for (const ExprPtr& item : e->items) see(item);
        for (const ExprPtr& arg : e->args.positional) see(arg);
        for (const auto& [n, arg] : e->args.named) see(arg);
        // Reads the depth stored in the children instead of walking the tree, so they must be
        // attached and sealed first; a node given a deeper child after seal would carry an old
        // number.
        e->depth = deepest + 1;
        // Evaluation goes down the operands recursively, and so does freeing the tree through its
        // owning pointers, so the height limits their stack as well.
        if (e->depth > kMaxExpressionDepth) fail("expression nests deeper than 200 levels", "nesting");
        return e;
    }

    ExprPtr expr(Expr::Kind kind, int line) {
        auto e = std::make_unique<Expr>();
        e->kind = kind;
        e->line = line;
        return e;
    }

    bool at_expression_end(const char* extra_end) const {
        if (cur().type == T::variable_end || cur().type == T::block_end || cur().type == T::end) return true;
        if (is_op(")") || is_op("]") || is_op("}") || is_op(":")) return true;
        return extra_end != nullptr && is_name(extra_end);
    }

    // The comma makes the tuple, not the parentheses: {{ 1, 2 }} is one tuple too, and a comma
    // before a closing token adds no item.
    ExprPtr parse_tuple(bool explicit_ok, bool with_condition, const char* extra_end = nullptr) {
        (void)explicit_ok;
        const int line = cur().line;
        ExprPtr first = parse_expression(with_condition);
        if (!is_op(",")) return first;
        ExprPtr t = expr(Expr::Kind::tuple, line);
        t->items.push_back(std::move(first));
        while (accept_op(",")) {
            if (at_expression_end(extra_end)) break;
            t->items.push_back(parse_expression(with_condition));
        }
        return seal(std::move(t));
    }

    // with_condition affects this level only; brackets and arguments inside the expression call
    // parse_expression with true again.
    ExprPtr parse_expression(bool with_condition) {
        Depth depth(*this);
        if (!with_condition) return parse_or();
        ExprPtr e = parse_or();
        while (is_name("if")) {
            const int line = cur().line;
            next();
            ExprPtr cond = expr(Expr::Kind::condition, line);
            cond->a = parse_or();
            cond->b = std::move(e);
            // Takes the whole rest, so "a if b else c if d else e" is a if b else (c if d else e).
            if (accept_name("else")) cond->c = parse_expression(true);
            e = seal(std::move(cond));
        }
        return e;
    }

    // The line passed in is that of the operator, which eval_binary reports on failure.
    ExprPtr binary(std::string op, ExprPtr l, ExprPtr r, int line) {
        ExprPtr e = expr(Expr::Kind::binary, line);
        e->name = std::move(op);
        e->a = std::move(l);
        e->b = std::move(r);
        return seal(std::move(e));
    }

    ExprPtr parse_or() {
        ExprPtr l = parse_and();
        while (is_name("or")) {
            const int line = cur().line;
            next();
            // Folds to the left: a or b or c becomes (a or b) or c. The order in which the
            // arguments are evaluated does not matter, as parse_and does not touch l. parse_and,
            // parse_math1, parse_concat, parse_math2 and parse_pow are built the same way.
            l = binary("or", std::move(l), parse_and(), line);
        }
        return l;
    }

    ExprPtr parse_and() {
        ExprPtr l = parse_not();
        while (is_name("and")) {
            const int line = cur().line;
            next();
            l = binary("and", std::move(l), parse_not(), line);
        }
        return l;
    }

    ExprPtr parse_not() {
        // Recursing on itself makes "not not a" work, and going on to parse_compare makes "not a
        // in b" mean not (a in b).
        if (is_name("not")) {
            Depth depth(*this);
            const int line = cur().line;
            next();
            ExprPtr e = expr(Expr::Kind::unary, line);
            e->name = "not";
            e->a = parse_not();
            return seal(std::move(e));
        }
        return parse_compare();
    }

    ExprPtr parse_compare() {
        const int line = cur().line;
        ExprPtr l = parse_math1();
        ExprPtr cmp;
        for (;;) {
            std::string op;
            if (cur().type == T::op && (cur().value == "==" || cur().value == "!=" || cur().value == "<" ||
                                        cur().value == "<=" || cur().value == ">" || cur().value == ">=")) {
                op = cur().value;
                next();
            } else if (is_name("in")) {
                op = "in";
                next();
            } else if (is_name("not") && ahead().type == T::name && ahead().value == "in") {
                // Both tokens are consumed and the operator is kept as the one text that compare()
                // tests for; a not followed by something else ends the chain.
                op = "not in";
                next();
                next();
            } else {
                break;
            }
            if (!cmp) {
                cmp = expr(Expr::Kind::compare, line);
                cmp->items.push_back(std::move(l));
            }
            cmp->ops.push_back(op);
            cmp->items.push_back(parse_math1());
        }
        return cmp ? seal(std::move(cmp)) : std::move(l);
    }

    ExprPtr parse_math1() {
        ExprPtr l = parse_concat();
        while (is_op("+") || is_op("-")) {
            const std::string op = cur().value;
            const int line = cur().line;
            next();
            l = binary(op, std::move(l), parse_concat(), line);
        }
        return l;
    }

    // Sits between + and *: a ~ b * c joins a with the product, while a + b ~ c adds a to the
    // joined text.
    ExprPtr parse_concat() {
        ExprPtr l = parse_math2();
        while (is_op("~")) {
            const int line = cur().line;
            next();
            l = binary("~", std::move(l), parse_math2(), line);
        }
        return l;
    }

    ExprPtr parse_math2() {
        ExprPtr l = parse_pow();
        while (is_op("*") || is_op("/") || is_op("//") || is_op("%")) {
            const std::string op = cur().value;
            const int line = cur().line;
            next();
            l = binary(op, std::move(l), parse_pow(), line);
        }
        return l;
    }

    ExprPtr parse_pow() {
        ExprPtr l = parse_unary(true);
        while (is_op("**")) {
            const int line = cur().line;
            next();
            l = binary("**", std::move(l), parse_unary(true), line);
        }
        return l;
    }

    // with_filter is false only for the operand of a sign. In -x.y|abs the inner call takes x.y,
    // the sign wraps it and the outer call applies abs to the result.
    ExprPtr parse_unary(bool with_filter) {
        Depth depth(*this);
        ExprPtr node;
        if (is_op("-") || is_op("+")) {
            const int line = cur().line;
            const std::string op = cur().value;
            next();
            node = expr(Expr::Kind::unary, line);
            node->name = op;
            node->a = parse_unary(false);
            node = seal(std::move(node));
        } else {
            node = parse_primary();
        }
        node = parse_postfix(std::move(node));
        if (with_filter) node = parse_filter_expr(std::move(node));
        return node;
    }

    ExprPtr parse_primary() {
        const Token& t = cur();
        const int line = t.line;
        if (t.type == T::name) {
            ExprPtr e;
            if (t.value == "true" || t.value == "True" || t.value == "false" || t.value == "False") {
                e = expr(Expr::Kind::constant, line);
                e->value = Value::of(t.value == "true" || t.value == "True");
            } else if (t.value == "none" || t.value == "None") {
                e = expr(Expr::Kind::constant, line);
                e->value = Value::none();
            } else {
                e = expr(Expr::Kind::name, line);
                e->name = t.value;
            }
            next();
            return e;
        }
        if (t.type == T::string) {
            std::string s;
            // Neighbouring string literals are joined: 'ab' 'cd' is the constant 'abcd'.
            while (cur().type == T::string) {
                s += cur().value;
                next();
            }
            ExprPtr e = expr(Expr::Kind::constant, line);
            e->value = Value::literal(std::move(s));
            return e;
        }
        if (t.type == T::integer || t.type == T::number) {
            ExprPtr e = expr(Expr::Kind::constant, line);
            if (t.type == T::integer) {
                // strtoll leaves errno alone on success; without the reset an earlier ERANGE would
                // refuse a valid number.
                errno = 0;
                char* end = nullptr;
                const long long v = std::strtoll(t.value.c_str(), &end, 10);
                if (errno == ERANGE) fail("integer literal out of range", "integer");
                e->value = Value::of(static_cast<std::int64_t>(v));
            } else {
                e->value = Value::of(std::strtod(t.value.c_str(), nullptr));
            }
            next();
            return e;
        }
        if (accept_op("(")) {
            if (accept_op(")")) return expr(Expr::Kind::tuple, line);
            ExprPtr inner = parse_tuple(true, true);
            expect_op(")", "expression");
            return inner;
        }
        if (accept_op("[")) {
            ExprPtr e = expr(Expr::Kind::list, line);
            while (!is_op("]")) {
                if (!e->items.empty()) expect_op(",", "list");
                // The second test of ] lets [1, 2,] end after its comma.
                if (is_op("]")) break;
                e->items.push_back(parse_expression(true));
            }
            next();
            return seal(std::move(e));
        }
        if (accept_op("{")) {
            ExprPtr e = expr(Expr::Kind::dict, line);
            while (!is_op("}")) {
                if (!e->items.empty()) expect_op(",", "dict");
                if (is_op("}")) break;
                e->items.push_back(parse_expression(true));
                expect_op(":", "dict");
                e->items.push_back(parse_expression(true));
            }
            next();
            return seal(std::move(e));
        }
        fail("unexpected '" + describe() + "'", "expression");
    }

    ExprPtr parse_postfix(ExprPtr node) {
        for (;;) {
            const int line = cur().line;
            if (is_op(".")) {
                next();
                ExprPtr e;
                if (cur().type == T::name) {
                    e = expr(Expr::Kind::attribute, line);
                    e->name = cur().value;
                } else if (cur().type == T::integer) {
                    // x.0 becomes x[0] with a constant index.
                    e = expr(Expr::Kind::item, line);
                    e->b = expr(Expr::Kind::constant, line);
                    e->b->value = Value::of(static_cast<std::int64_t>(std::strtoll(cur().value.c_str(), nullptr, 10)));
                } else {
                    fail("expected an attribute name, got '" + describe() + "'", "attribute");
                }
                next();
                e->a = std::move(node);
                node = seal(std::move(e));
            } else if (is_op("[")) {
                next();
                node = parse_subscript(std::move(node), line);
            } else if (is_op("(")) {
                node = parse_call(std::move(node));
            } else {
                return node;
            }
        }
    }

    ExprPtr parse_subscript(ExprPtr node, int line) {
        Depth depth(*this);
        // Slots for start, stop and step, chosen by the colons passed so far. x[1:5] fills 0 and
        // 1; in x[::2] part is 2 when the 2 is read.
        ExprPtr parts[3];
        bool is_slice = false;
        int part = 0;
        while (!is_op("]")) {
            if (is_op(":")) {
                is_slice = true;
                if (++part > 2) fail("too many ':' in a slice", "slice");
                next();
                continue;
            }
            if (parts[part]) fail("expected ']' , got '" + describe() + "'", "subscript");
            parts[part] = parse_expression(true);
            if (is_op(",")) fail("tuple subscripts are not supported", "subscript");
        }
        next();
        if (!is_slice) {
            if (!parts[0]) fail("empty subscript", "subscript");
            ExprPtr e = expr(Expr::Kind::item, line);
            e->a = std::move(node);
            e->b = std::move(parts[0]);
            return seal(std::move(e));
        }
        ExprPtr e = expr(Expr::Kind::slice, line);
        e->items.push_back(std::move(node));
        // Empty slots go in as null: x[1:] is stored as x, 1, null, null.
        for (auto& p : parts) e->items.push_back(std::move(p));
        return seal(std::move(e));
    }

    void parse_args(Arguments& args, const char* construct) {
        expect_op("(", construct);
        bool first = true;
        while (!is_op(")")) {
            if (!first) expect_op(",", construct);
            first = false;
            if (is_op(")")) break;
            if (is_op("*") || is_op("**")) fail("argument unpacking is not supported", construct);
            // Only a name followed by = is a keyword argument; f(a == b) has the operator == there
            // and stays positional.
            if (cur().type == T::name && ahead().type == T::op && ahead().value == "=") {
                std::string name = cur().value;
                next();
                next();
                args.named.emplace_back(std::move(name), parse_expression(true));
            } else {
                if (!args.named.empty()) fail("positional argument after a keyword argument", construct);
                args.positional.push_back(parse_expression(true));
            }
        }
        next();
    }

    ExprPtr parse_call(ExprPtr node) {
        Depth depth(*this);
        ExprPtr e = expr(Expr::Kind::call, cur().line);
        e->a = std::move(node);
        parse_args(e->args, "call");
        return seal(std::move(e));
    }

    // start_inline is for the filter block, whose first filter has no | before it; it is cleared
    // after one round, so the later ones need the |.
    ExprPtr parse_filters(ExprPtr node, bool start_inline = false) {
        while (is_op("|") || start_inline) {
            if (!start_inline) next();
            start_inline = false;
            ExprPtr e = expr(Expr::Kind::filter, cur().line);
            e->name = expect_identifier("filter");
            while (accept_op(".")) e->name += "." + expect_identifier("filter");
            if (is_op("(")) parse_args(e->args, "filter");
            e->a = std::move(node);
            node = seal(std::move(e));
        }
        return node;
    }

    ExprPtr parse_filter_expr(ExprPtr node) {
        for (;;) {
            if (is_op("|")) {
                node = parse_filters(std::move(node));
            } else if (is_name("is")) {
                next();
                ExprPtr e = expr(Expr::Kind::test, cur().line);
                e->negated = accept_name("not");
                e->name = expect_identifier("test");
                while (accept_op(".")) e->name += "." + expect_identifier("test");
                // A bare argument is one primary with its postfixes: "x is divisibleby 3 + 1" is
                // (x is divisibleby 3) + 1. The words else, or, and continue the surrounding
                // expression instead.
                if (is_op("(")) {
                    parse_args(e->args, "test");
                } else if ((cur().type == T::name || cur().type == T::string || cur().type == T::integer ||
                            cur().type == T::number || is_op("[") || is_op("{")) &&
                           !is_name("else") && !is_name("or") && !is_name("and")) {
                    if (is_name("is")) fail("tests cannot be chained with 'is'", "test");
                    e->args.positional.push_back(parse_postfix(parse_primary()));
                }
                e->a = std::move(node);
                node = seal(std::move(e));
            } else if (is_op("(")) {
                node = parse_call(std::move(node));
            } else {
                return node;
            }
        }
    }

    std::vector<Token> tokens_;
    std::size_t pos_ = 0;
    // Number of live Depth objects.
    int depth_ = 0;
    // Loops whose body is being parsed, counted from the innermost macro or call body.
    int loop_depth_ = 0;
};

} // namespace

// The tree holds its own strings, copied from the tokens, so it can outlive the Parser, which
// lasts only for this statement.
NodePtr parse_template(std::string_view source) { return Parser(lex(source)).parse_root(); }

} // namespace zelko::jinja

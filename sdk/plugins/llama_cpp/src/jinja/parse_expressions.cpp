// Expressions, by Jinja2's precedence: conditional, or, and, not, comparison, + -, ~, * / // %, **,
// unary, then postfix (attribute, item, call), filters and tests.
#include <cerrno>
#include <cstdlib>

#include "jinja/parser.h"

namespace zelko::jinja {

// Builds the expression tree from the token cursor, with one method per precedence level.
// parse_tuple and parse_expression are the entries; from there a level calls the next tighter one
// for its operands and loops over its own operators, down to parse_unary, which reads a primary,
// its postfixes and then filters and tests. Nodes with children go through seal, which needs the
// children in place because it takes the depth from them. Brackets and arguments lead back to
// parse_expression, and Depth counts that recursion.
ExprPtr Parser::seal(ExprPtr e) {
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
    e->depth = deepest + 1;
    // Evaluating the finished tree recurses from operand to operand, so this limit bounds the
    // stack there too. The 200 in the message is written out by hand and has to follow the
    // constant.
    if (e->depth > kMaxExpressionDepth) fail("expression nests deeper than 200 levels", "nesting");
    return e;
}

// Tells a trailing comma from a comma before another item. extra_end names a word that also closes
// the list, such as recursive after a loop's iterable.
bool Parser::at_expression_end(const char* extra_end) const {
    if (cur().type == T::variable_end || cur().type == T::block_end || cur().type == T::end) return true;
    if (is_op(")") || is_op("]") || is_op("}") || is_op(":")) return true;
    return extra_end != nullptr && is_name(extra_end);
}

// Without a comma the expression comes back as it is, so (1) is 1 while (1,) is a tuple of one. An
// if is taken as part of an item only when with_condition is set.
ExprPtr Parser::parse_tuple(bool explicit_ok, bool with_condition, const char* extra_end) {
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

ExprPtr Parser::parse_expression(bool with_condition) {
    Depth depth(*this);
    // An if is left for the caller here: in "for x in xs if x" it starts the loop's filter, not a
    // conditional value.
    if (!with_condition) return parse_or();
    ExprPtr e = parse_or();
    while (is_name("if")) {
        const int line = cur().line;
        next();
        ExprPtr cond = expr(Expr::Kind::condition, line);
        // For "v if c else w" the slots are a = c, b = v, c = w; the last stays null without an
        // else. The else part recurses, so a chain groups to the right.
        cond->a = parse_or();
        cond->b = std::move(e);
        if (accept_name("else")) cond->c = parse_expression(true);
        e = seal(std::move(cond));
    }
    return e;
}

ExprPtr Parser::binary(std::string op, ExprPtr l, ExprPtr r, int line) {
    ExprPtr e = expr(Expr::Kind::binary, line);
    e->name = std::move(op);
    e->a = std::move(l);
    e->b = std::move(r);
    return seal(std::move(e));
}

ExprPtr Parser::parse_or() {
    ExprPtr l = parse_and();
    while (is_name("or")) {
        const int line = cur().line;
        next();
        l = binary("or", std::move(l), parse_and(), line);
    }
    return l;
}

ExprPtr Parser::parse_and() {
    ExprPtr l = parse_not();
    while (is_name("and")) {
        const int line = cur().line;
        next();
        l = binary("and", std::move(l), parse_not(), line);
    }
    return l;
}

// not binds looser than comparisons: "not a == b" negates the whole a == b. A run of not recurses,
// hence the Depth.
ExprPtr Parser::parse_not() {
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

ExprPtr Parser::parse_compare() {
    const int line = cur().line;
    ExprPtr l = parse_math1();
    // One node holds a whole chain: a < b <= c has three items and two ops, and items is one
    // longer than ops. Without an operator no node is made and the operand passes through.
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

ExprPtr Parser::parse_math1() {
    ExprPtr l = parse_concat();
    while (is_op("+") || is_op("-")) {
        const std::string op = cur().value;
        const int line = cur().line;
        next();
        l = binary(op, std::move(l), parse_concat(), line);
    }
    return l;
}

ExprPtr Parser::parse_concat() {
    ExprPtr l = parse_math2();
    while (is_op("~")) {
        const int line = cur().line;
        next();
        l = binary("~", std::move(l), parse_math2(), line);
    }
    return l;
}

ExprPtr Parser::parse_math2() {
    ExprPtr l = parse_pow();
    while (is_op("*") || is_op("/") || is_op("//") || is_op("%")) {
        const std::string op = cur().value;
        const int line = cur().line;
        next();
        l = binary(op, std::move(l), parse_pow(), line);
    }
    return l;
}

// Groups to the left, so 2 ** 3 ** 2 is 8 ** 2 = 64, and a sign belongs to the operand: -2 ** 2 is
// (-2) ** 2 = 4.
ExprPtr Parser::parse_pow() {
    ExprPtr l = parse_unary(true);
    while (is_op("**")) {
        const int line = cur().line;
        next();
        l = binary("**", std::move(l), parse_unary(true), line);
    }
    return l;
}

ExprPtr Parser::parse_unary(bool with_filter) {
    Depth depth(*this);
    ExprPtr node;
    if (is_op("-") || is_op("+")) {
        const int line = cur().line;
        const std::string op = cur().value;
        next();
        node = expr(Expr::Kind::unary, line);
        node->name = op;
        // The operand is read without filters, so a filter lands on the signed value: -5|abs is
        // (-5)|abs. Attributes and calls are read by the inner call and bind tighter than the
        // sign.
        node->a = parse_unary(false);
        node = seal(std::move(node));
    } else {
        node = parse_primary();
    }
    node = parse_postfix(std::move(node));
    if (with_filter) node = parse_filter_expr(std::move(node));
    return node;
}

ExprPtr Parser::parse_primary() {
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
            // strtoll does not clear errno, so an old ERANGE must be reset first.
            // 9223372036854775807 is the largest literal accepted.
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
        // The empty tuple must be caught here, as parse_tuple starts by demanding an expression.
        if (accept_op(")")) return expr(Expr::Kind::tuple, line);
        ExprPtr inner = parse_tuple(true, true);
        expect_op(")", "expression");
        return inner;
    }
    if (accept_op("[")) {
        ExprPtr e = expr(Expr::Kind::list, line);
        // A comma is required between items and allowed after the last, since ] is tested again
        // behind it: [1, 2,] has two items. A missing ] ends in an error from expect_op or
        // parse_expression, not in an endless loop.
        while (!is_op("]")) {
            if (!e->items.empty()) expect_op(",", "list");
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
            // Keys and values alternate in items: item 2n is a key and item 2n + 1 its value.
            e->items.push_back(parse_expression(true));
            expect_op(":", "dict");
            e->items.push_back(parse_expression(true));
        }
        next();
        return seal(std::move(e));
    }
    fail("unexpected '" + describe() + "'", "expression");
}

ExprPtr Parser::parse_postfix(ExprPtr node) {
    for (;;) {
        const int line = cur().line;
        if (is_op(".")) {
            next();
            ExprPtr e;
            if (cur().type == T::name) {
                e = expr(Expr::Kind::attribute, line);
                e->name = cur().value;
            } else if (cur().type == T::integer) {
                // x.0 is stored as the item lookup x[0].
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

ExprPtr Parser::parse_subscript(ExprPtr node, int line) {
    Depth depth(*this);
    // Start, stop and step; part moves on at each colon. x[::2] passes two colons and fills only
    // parts[2]. A second expression for a filled slot means that the ] is missing.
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
    // Omitted parts are stored as null, so a slice has four items in fixed places; seal skips null
    // children.
    for (auto& p : parts) e->items.push_back(std::move(p));
    return seal(std::move(e));
}

void Parser::parse_args(Arguments& args, const char* construct) {
    expect_op("(", construct);
    bool first = true;
    while (!is_op(")")) {
        if (!first) expect_op(",", construct);
        first = false;
        if (is_op(")")) break;
        if (is_op("*") || is_op("**")) fail("argument unpacking is not supported", construct);
        // A keyword argument shows only in the token after the name; without the lookahead the
        // name would be parsed as a positional expression. The operator == is a different value
        // and does not match.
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

ExprPtr Parser::parse_call(ExprPtr node) {
    Depth depth(*this);
    ExprPtr e = expr(Expr::Kind::call, cur().line);
    e->a = std::move(node);
    parse_args(e->args, "call");
    return seal(std::move(e));
}

// start_inline takes the first filter without its |. Each filter wraps the previous node, so x|f|g
// has g at the root; a null node stays as the innermost filter's operand.
ExprPtr Parser::parse_filters(ExprPtr node, bool start_inline) {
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

ExprPtr Parser::parse_filter_expr(ExprPtr node) {
    for (;;) {
        if (is_op("|")) {
            node = parse_filters(std::move(node));
        } else if (is_name("is")) {
            next();
            ExprPtr e = expr(Expr::Kind::test, cur().line);
            e->negated = accept_name("not");
            e->name = expect_identifier("test");
            while (accept_op(".")) e->name += "." + expect_identifier("test");
            // A test may take one argument without parentheses, as in "x is divisibleby 3". The
            // words else, or, and are excluded; otherwise "a if x is defined else b" would read
            // else as the argument.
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

} // namespace zelko::jinja

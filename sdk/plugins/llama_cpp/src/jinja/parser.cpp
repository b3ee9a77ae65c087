// Recursive descent over the tokens, following Jinja2's grammar: the statements here, the expressions in
// parse_expressions.cpp. Statements the sandbox refuses are rejected here, before anything renders.
#include "jinja/parser.h"

namespace zelko::jinja {

NodePtr Parser::parse_root() {
    auto root = std::make_unique<Node>();
    root->kind = Node::Kind::root;
    root->bodies.push_back(parse_body({}));
    if (cur().type != T::end) fail("unexpected '" + peek_tag_name() + "'", "block");
    return root;
}

Body Parser::parse_body(const std::set<std::string>& ends) {
    Depth depth(*this);
    Body body;
    for (;;) {
        const Token& t = cur();
        if (t.type == T::end) {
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

NodePtr Parser::parse_statement() {
    const int line = cur().line;
    if (cur().type != T::name) fail("expected a statement name, got '" + describe() + "'", "block");
    const std::string word = cur().value;
    static const std::set<std::string> kRefused = {"include", "import", "from", "extends", "block",
                                                   "autoescape", "do", "trans", "pluralize", "debug"};
    if (kRefused.count(word) != 0) refuse(word);
    next();
    if (word == "if") return parse_if(line);
    if (word == "for") return parse_for(line);
    if (word == "set") return parse_set(line);
    if (word == "macro") return parse_macro(line);
    if (word == "call") return parse_call_block(line);
    if (word == "filter") return parse_filter_block(line);
    if (word == "with") return parse_with(line);
    if (word == "generation") {
        expect_block_end("generation");
        NodePtr n = make(Node::Kind::scope, line);
        n->bodies.push_back(parse_body({"endgeneration"}));
        next();
        expect_block_end("endgeneration");
        return n;
    }
    if (word == "break" || word == "continue") {
        if (loop_depth_ == 0) fail("'" + word + "' outside a loop", word);
        expect_block_end(word.c_str());
        return make(word == "break" ? Node::Kind::loop_break : Node::Kind::loop_continue, line);
    }
    pos_--;
    fail("unknown tag '" + word + "'", word);
}

NodePtr Parser::parse_if(int line) {
    NodePtr n = make(Node::Kind::branch, line);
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
            n->bodies.push_back(parse_body({"endif"}));
            next();
        }
        expect_block_end("endif");
        return n;
    }
}

std::vector<std::string> Parser::parse_targets(const char* construct) {
    std::vector<std::string> targets;
    const bool parens = accept_op("(");
    do {
        if (parens && is_op(")")) break;
        targets.push_back(expect_identifier(construct));
    } while (accept_op(","));
    if (parens) expect_op(")", construct);
    return targets;
}

NodePtr Parser::parse_for(int line) {
    NodePtr n = make(Node::Kind::loop, line);
    n->targets = parse_targets("for");
    if (!accept_name("in")) fail("expected 'in', got '" + describe() + "'", "for");
    n->expr = parse_tuple(false, false, "recursive");
    if (accept_name("if")) n->filter = parse_expression(true);
    if (is_name("recursive")) refuse("recursive loop");
    expect_block_end("for");
    ++loop_depth_;
    n->bodies.push_back(parse_body({"else", "endfor"}));
    --loop_depth_;
    if (cur().value == "else") {
        next();
        expect_block_end("else");
        n->bodies.push_back(parse_body({"endfor"}));
    } else {
        n->bodies.emplace_back();
    }
    next();
    expect_block_end("endfor");
    return n;
}

NodePtr Parser::parse_set(int line) {
    std::vector<std::string> targets;
    std::string attribute;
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
    if (!attribute.empty() || targets.size() != 1) fail("expected '='", "set");
    NodePtr n = make(Node::Kind::capture, line);
    n->targets = std::move(targets);
    if (is_op("|")) n->expr = parse_filters(nullptr);
    expect_block_end("set");
    n->bodies.push_back(parse_body({"endset"}));
    next();
    expect_block_end("endset");
    return n;
}

std::vector<std::pair<std::string, ExprPtr>> Parser::parse_params(const char* construct) {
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

NodePtr Parser::parse_macro(int line) {
    NodePtr n = make(Node::Kind::macro, line);
    n->text = expect_identifier("macro");
    n->params = parse_params("macro");
    expect_block_end("macro");
    const int saved = loop_depth_;
    loop_depth_ = 0;
    n->bodies.push_back(parse_body({"endmacro"}));
    loop_depth_ = saved;
    next();
    if (cur().type == T::name) next();
    expect_block_end("endmacro");
    return n;
}

NodePtr Parser::parse_call_block(int line) {
    NodePtr n = make(Node::Kind::call_block, line);
    if (is_op("(")) n->params = parse_params("call");
    n->expr = parse_expression(true);
    if (n->expr->kind != Expr::Kind::call) fail("expected a call", "call");
    expect_block_end("call");
    const int saved = loop_depth_;
    loop_depth_ = 0;
    n->bodies.push_back(parse_body({"endcall"}));
    loop_depth_ = saved;
    next();
    expect_block_end("endcall");
    return n;
}

NodePtr Parser::parse_filter_block(int line) {
    NodePtr n = make(Node::Kind::filter_block, line);
    n->expr = parse_filters(nullptr, true);
    expect_block_end("filter");
    n->bodies.push_back(parse_body({"endfilter"}));
    next();
    expect_block_end("endfilter");
    return n;
}

NodePtr Parser::parse_with(int line) {
    NodePtr n = make(Node::Kind::scope, line);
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

NodePtr parse_template(std::string_view source) { return Parser(lex(source)).parse_root(); }

} // namespace zelko::jinja

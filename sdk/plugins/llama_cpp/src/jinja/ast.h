// The parsed template: expressions and statements, each with the line it starts on.
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "jinja/value.h"

namespace zelko::jinja {

struct Expr;
using ExprPtr = std::unique_ptr<Expr>;

struct Arguments {
    std::vector<ExprPtr> positional;
    std::vector<std::pair<std::string, ExprPtr>> named;
};

struct Expr {
    enum class Kind {
        constant,  // value
        name,      // name
        attribute, // a.name
        item,      // a[b]
        slice,     // a[b:c:d], missing parts null
        call,      // a(args)
        filter,    // a | name(args); a null for the inline filter of {% filter %} and block set
        test,      // a is [not] name(args)
        unary,     // op a: "-", "+", "not"
        binary,    // a op b: + - * / // % ** ~ and or
        compare,   // a op b op c ...: == != < <= > >= in, "not in"
        condition, // b if a else c (c may be null)
        list,      // [items]
        tuple,     // (items)
        dict,      // {a: b, ...}: items in pairs
    };
    Kind kind;
    int line = 0;
    std::string name;             // name, attribute, filter or test name, operator
    Value value;                  // constant
    ExprPtr a, b, c;              // operands
    std::vector<ExprPtr> items;   // list, tuple, dict (key, value, key, value ...), compare operands
    std::vector<std::string> ops; // compare operators
    Arguments args;               // call, filter, test
    bool negated = false;         // test
    int depth = 1;                // of the tree below, bounded at parse so evaluation and release stay shallow
};

struct Node;
using NodePtr = std::unique_ptr<Node>;
using Body = std::vector<NodePtr>;

struct Node {
    enum class Kind {
        text,      // text
        print,     // {{ expr }}
        branch,    // {% if %}: conditions[i] guards bodies[i]; a last body without condition is the else
        loop,      // {% for targets in expr [if filter] %} body {% else %} otherwise
        assign,    // {% set targets = expr %} or {% set ns.attr = expr %} (attribute non-empty)
        capture,   // {% set target | filters %} body {% endset %}: expr holds the filter chain or null
        macro,     // {% macro name(params) %} body
        call_block, // {% call(params) expr %} body
        filter_block, // {% filter chain %} body
        scope,     // {% with a = x %} body; also the no-op {% generation %} block (no assignments)
        loop_break,
        loop_continue,
        root,
    };
    Kind kind;
    int line = 0;
    std::string text;
    ExprPtr expr, filter;
    std::vector<std::string> targets;
    std::string attribute;
    std::vector<ExprPtr> conditions;
    std::vector<Body> bodies; // branch bodies; loop: [body, else]; others: [body]
    std::vector<std::pair<std::string, ExprPtr>> params; // macro and caller parameters with defaults
    std::vector<std::pair<std::string, ExprPtr>> assignments; // with
};

NodePtr parse_template(std::string_view source);

} // namespace zelko::jinja

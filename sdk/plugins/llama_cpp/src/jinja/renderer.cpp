// Walks the tree. Scopes follow Jinja2: a for loop's body gets a fresh scope on every iteration (so a
// {% set %} inside it never outlives the iteration; templates carry state across iterations through
// namespace()), macros run in a scope of their own over the one they were defined in, and {% if %}
// opens none.
#include "jinja/renderer.h"

#include <cmath>

#include "jinja/builtins.h"

namespace zelko::jinja {

// Searches from this scope outwards, so the innermost binding wins. The result points into the
// scope's own storage: use or copy it before anything calls set() on that scope. Null means only
// that no scope binds the name; lookup() goes on to the context and the globals.
Value* Scope::find(std::string_view name) {
    for (Scope* s = this; s != nullptr; s = s->parent.get()) {
        for (auto& [n, v] : s->vars)
            if (n == name) return &v;
    }
    return nullptr;
}

// Writes to this scope alone and never to a parent, so assigning an outer name in an inner scope
// shadows it. An existing entry is replaced in place, which keeps each name unique within vars.
void Scope::set(const std::string& name, Value value) {
    for (auto& [n, v] : vars) {
        if (n == name) {
            v = std::move(value);
            return;
        }
    }
    vars.emplace_back(name, std::move(value));
}

// Installs a new scope for the lifetime of the object and puts the old one back even when an
// exception passes through. The parent need not be the current scope: run_macro passes the macro's
// closure. It is taken by value because other callers pass scope_ itself, which the constructor
// overwrites.
struct Renderer::Enter {
    Enter(Renderer& r, std::shared_ptr<Scope> parent) : r_(r), saved_(r.scope_) {
        r.scope_ = std::make_shared<Scope>();
        r.scope_->parent = std::move(parent);
    }
    ~Enter() { r_.scope_ = std::move(saved_); }
    Renderer& r_;
    std::shared_ptr<Scope> saved_;
};

Renderer::Renderer(const Limits& limits, const nlohmann::ordered_json& context)
    : limits_(limits), context_(Value::from_json(context.is_object() ? context : nlohmann::ordered_json::object())),
      scope_(std::make_shared<Scope>()) {}

// A macro is stored in the very scope its function holds by shared_ptr, so scope and callable own
// each other. Emptying vars breaks that cycle; without it those scopes would never be freed.
Renderer::~Renderer() {
    for (const std::shared_ptr<Scope>& scope : closures_) scope->vars.clear();
}

void Renderer::fail(TemplateError::Kind kind, const std::string& message, int line,
                    const std::string& construct) const {
    throw TemplateError(kind, message, line, construct);
}

// Reports whatever line_ and construct_ hold at that moment. Evaluating a subexpression overwrites
// both, which is why the code sets them after the operands are evaluated and just before the step
// that can fail.
void Renderer::fail(const std::string& message) const {
    fail(TemplateError::Kind::runtime, message, line_, construct_);
}

// Called before a large value is built, so the memory is not spent first. The size is in bytes for
// text, while list operations pass a number of items; a size equal to the limit passes.
void Renderer::check_size(std::size_t size) const {
    if (size > limits_.output_bytes)
        fail(TemplateError::Kind::limit, "a value grew past the output limit of " +
                                             std::to_string(limits_.output_bytes) + " bytes", line_, construct_);
}

// Tests before appending, so a buffer filled here does not exceed the limit. The count is per
// buffer: text captured by a macro or a set block starts from zero and is counted again when it is
// printed.
void Renderer::emit(Text& out, const Text& piece) {
    if (out.s.size() + piece.s.size() > limits_.output_bytes)
        fail(TemplateError::Kind::limit,
             "output passed the limit of " + std::to_string(limits_.output_bytes) + " bytes", line_, construct_);
    out.append(piece);
}

void Renderer::run(const Node& root, Text& out) { exec(root.bodies.at(0), out); }

// A break or continue skips the remaining nodes and travels up as the return value until exec_loop
// consumes it.
Renderer::Flow Renderer::exec(const Body& body, Text& out) {
    for (const NodePtr& node : body) {
        const Flow flow = exec(*node, out);
        if (flow != Flow::normal) return flow;
    }
    return Flow::normal;
}

Renderer::Flow Renderer::exec(const Node& node, Text& out) {
    line_ = node.line;
    switch (node.kind) {
    case Node::Kind::text: {
        Text t;
        t.s = node.text;
        emit(out, t);
        return Flow::normal;
    }
    case Node::Kind::print: {
        construct_ = "print";
        const Value v = eval(*node.expr);
        emit(out, to_text(v));
        return Flow::normal;
    }
    case Node::Kind::branch: {
        // conditions[i] guards bodies[i], and a body beyond the last condition is the else part.
        // With 2 conditions and 3 bodies, i = 2 skips the test and runs bodies[2].
        for (std::size_t i = 0; i < node.bodies.size(); ++i) {
            if (i < node.conditions.size()) {
                line_ = node.conditions[i]->line;
                construct_ = i == 0 ? "if" : "elif";
                if (!eval(*node.conditions[i]).truthy()) continue;
            }
            // The flow is passed on, so a break inside an if still reaches the loop around it.
            return exec(node.bodies[i], out);
        }
        return Flow::normal;
    }
    case Node::Kind::loop: return exec_loop(node, out);
    case Node::Kind::assign: exec_assign(node); return Flow::normal;
    case Node::Kind::capture: {
        // The body writes to a buffer of its own and runs in the current scope, so names it sets
        // remain visible after the block.
        Text captured;
        exec(node.bodies[0], captured);
        // Running the body moved line_ and construct_, so both are set again for errors from this
        // tag.
        line_ = node.line;
        construct_ = "set";
        Value v = Value::of(std::move(captured));
        if (node.expr) v = apply_filters(*node.expr, v);
        scope_->set(node.targets[0], std::move(v));
        return Flow::normal;
    }
    case Node::Kind::macro: define_macro(node); return Flow::normal;
    case Node::Kind::call_block: {
        construct_ = "call";
        // The callable keeps a plain pointer into the tree, so the tree must outlive every value
        // that may hold it.
        const Node* body = &node;
        // caller() runs later, from inside the macro, but its body has to see the variables of the
        // place where the block was written. That is why the current scope is captured here.
        const std::shared_ptr<Scope> closure = scope_;
        closures_.push_back(closure);
        auto caller = std::make_shared<Callable>();
        caller->name = "caller";
        caller->fn = [this, body, closure](Renderer&, CallArgs& args) {
            return run_macro(*body, closure, args, nullptr);
        };
        Value caller_value;
        caller_value.kind = Value::Kind::callable;
        caller_value.call = caller;
        const Expr& call = *node.expr;
        const Value fn = eval(*call.a);
        CallArgs args;
        for (const ExprPtr& a : call.args.positional) args.positional.push_back(eval(*a));
        for (const auto& [n, a] : call.args.named) args.named.emplace_back(n, eval(*a));
        // Added after the written arguments. define_macro keeps the last entry called caller, so
        // the block wins over an explicit caller=... argument.
        args.named.emplace_back("caller", caller_value);
        // The local variable call hides the method of that name, hence this->.
        emit(out, to_text(this->call(fn, args, node.line, "call")));
        return Flow::normal;
    }
    case Node::Kind::filter_block: {
        Text captured;
        {
            Enter enter(*this, scope_);
            exec(node.bodies[0], captured);
        }
        line_ = node.line;
        construct_ = "filter";
        emit(out, to_text(apply_filters(*node.expr, Value::of(std::move(captured)))));
        return Flow::normal;
    }
    case Node::Kind::scope: {
        if (node.assignments.empty()) return exec(node.bodies[0], out);
        std::vector<std::pair<std::string, Value>> values;
        construct_ = "with";
        // All values are evaluated before the new scope opens. In {% with a=1, b=a %}, b therefore
        // gets the outer a and not 1.
        for (const auto& [n, e] : node.assignments) values.emplace_back(n, eval(*e));
        Enter enter(*this, scope_);
        for (auto& [n, v] : values) scope_->set(n, std::move(v));
        return exec(node.bodies[0], out);
    }
    case Node::Kind::loop_break: return Flow::loop_break;
    case Node::Kind::loop_continue: return Flow::loop_continue;
    case Node::Kind::root: return exec(node.bodies[0], out);
    }
    return Flow::normal;
}

// One target takes the value whole, even when it is a list. Several targets need exactly as many
// items: [1, 2] fits k, v, while [1, 2, 3] fails. The count is checked before the first set(), so
// a mismatch binds nothing.
void Renderer::unpack(Scope& scope, const std::vector<std::string>& targets, const Value& value) {
    if (targets.size() == 1) {
        scope.set(targets[0], value);
        return;
    }
    std::vector<Value> items = iterate(*this, value);
    if (items.size() != targets.size())
        fail("cannot unpack " + std::to_string(items.size()) + " values into " + std::to_string(targets.size()) +
             " names");
    for (std::size_t i = 0; i < targets.size(); ++i) scope.set(targets[i], std::move(items[i]));
}

Renderer::Flow Renderer::exec_loop(const Node& node, Text& out) {
    line_ = node.line;
    construct_ = "for";
    // The items are collected up front because length, last and nextitem need to know what follows
    // the current one.
    std::vector<Value> items = iterate(*this, eval(*node.expr));
    // The condition is applied to all items before the first iteration, so the loop fields count
    // only what was kept: 1, 2, 3, 4 filtered to even numbers gives a length of 2. Each test runs
    // in a short-lived scope that holds the targets but no loop variable of this loop.
    if (node.filter) {
        std::vector<Value> kept;
        for (Value& item : items) {
            Enter enter(*this, scope_);
            unpack(*scope_, node.targets, item);
            line_ = node.line;
            construct_ = "for";
            if (eval(*node.filter).truthy()) kept.push_back(std::move(item));
        }
        items = std::move(kept);
    }
    // The else part also runs when the filter dropped every item. It has no loop variable of its
    // own, and its flow is returned, so a break in it acts on the enclosing loop.
    if (items.empty()) return exec(node.bodies[1], out);
    const auto length = static_cast<std::int64_t>(items.size());
    for (std::int64_t i = 0; i < length; ++i) {
        // The counter belongs to the renderer and runs across all loops, nested ones included: 10
        // outer iterations with 10 inner ones each count as 110. Items dropped by the filter do
        // not count.
        if (++iterations_ > limits_.loop_iterations)
            fail(TemplateError::Kind::limit,
                 "loops ran more than " + std::to_string(limits_.loop_iterations) + " iterations", node.line, "for");
        Enter enter(*this, scope_);
        // Built anew for each iteration. With 3 items and i = 1, index is 2, revindex is 3 - 1 =
        // 2, revindex0 is 1, and first and last are both false.
        auto loop = std::make_shared<Dict>();
        loop->set(Value::literal("index0"), Value::of(i));
        loop->set(Value::literal("index"), Value::of(i + 1));
        loop->set(Value::literal("revindex"), Value::of(length - i));
        loop->set(Value::literal("revindex0"), Value::of(length - i - 1));
        loop->set(Value::literal("first"), Value::of(i == 0));
        loop->set(Value::literal("last"), Value::of(i == length - 1));
        loop->set(Value::literal("length"), Value::of(length));
        // In Jinja2 this counts the levels of a recursive loop and not loops written inside each
        // other, so a nested loop also reports 1.
        loop->set(Value::literal("depth"), Value::of(std::int64_t{1}));
        loop->set(Value::literal("depth0"), Value::of(std::int64_t{0}));
        loop->set(Value::literal("previtem"), i > 0 ? items[static_cast<std::size_t>(i - 1)] : Value::undefined("previtem"));
        loop->set(Value::literal("nextitem"),
                  i + 1 < length ? items[static_cast<std::size_t>(i + 1)] : Value::undefined("nextitem"));
        auto cycle = std::make_shared<Callable>();
        cycle->name = "cycle";
        // i is captured by value, so the callable stays tied to its iteration. With i = 4 and
        // three arguments, 4 % 3 = 1 picks the second; the check for no arguments also prevents a
        // modulo by zero.
        cycle->fn = [i](Renderer& r, CallArgs& args) {
            if (args.positional.empty()) r.fail("no items for cycling given");
            return args.positional[static_cast<std::size_t>(i) % args.positional.size()];
        };
        Value cycle_value;
        cycle_value.kind = Value::Kind::callable;
        cycle_value.call = cycle;
        loop->set(Value::literal("cycle"), cycle_value);
        Value loop_value = Value::of_dict(loop);
        scope_->set("loop", std::move(loop_value));
        // Bound after loop, so a target that is itself named loop takes precedence.
        unpack(*scope_, node.targets, items[static_cast<std::size_t>(i)]);
        // Only a break needs handling: a continue has already ended the body, and the next
        // iteration follows anyway. Neither leaves this method.
        if (exec(node.bodies[0], out) == Flow::loop_break) break;
    }
    return Flow::normal;
}

void Renderer::exec_assign(const Node& node) {
    construct_ = "set";
    line_ = node.line;
    // Evaluated before the target is looked up, because the expression may run code that adds
    // variables, and the pointer from find() must not be held across that.
    Value v = eval(*node.expr);
    if (!node.attribute.empty()) {
        // The search includes outer scopes and the write goes into the dict of the namespace found
        // there. This is how an assignment in a loop body can outlast the iteration, unlike the
        // plain form below, which writes to the innermost scope.
        Value* target = scope_->find(node.targets[0]);
        if (target == nullptr || target->kind != Value::Kind::ns)
            fail("cannot set attribute '" + node.attribute + "': '" + node.targets[0] + "' is not a namespace");
        target->dict->set(Value::literal(node.attribute), std::move(v));
        return;
    }
    unpack(*scope_, node.targets, v);
}

void Renderer::define_macro(const Node& node) {
    const Node* body = &node;
    // The scope is shared, not copied. The macro sees names set in it after the definition, among
    // them its own name, which is stored there below and makes recursion possible.
    const std::shared_ptr<Scope> closure = scope_;
    closures_.push_back(closure);
    auto macro = std::make_shared<Callable>();
    macro->name = node.text;
    macro->fn = [this, body, closure](Renderer&, CallArgs& args) {
        const Value* caller = nullptr;
        // There is no early exit, so the last caller entry is the one used. The pointer refers
        // into args and is good only for the duration of the call.
        for (auto it = args.named.begin(); it != args.named.end(); ++it) {
            if (it->first == "caller") caller = &it->second;
        }
        return run_macro(*body, closure, args, caller);
    };
    Value v;
    v.kind = Value::Kind::callable;
    v.call = macro;
    scope_->set(node.text, std::move(v));
}

// Runs both macros and the bodies of call blocks, so both count towards the recursion limit. With
// a limit of 3, three calls may be active and a fourth fails. The output is returned as a value,
// and printing it is up to the caller.
Value Renderer::run_macro(const Node& node, const std::shared_ptr<Scope>& closure, CallArgs& args, const Value* caller) {
    const std::string name = node.kind == Node::Kind::macro ? node.text : "caller";
    if (depth_ >= limits_.recursion)
        fail(TemplateError::Kind::limit, "macro calls nest deeper than " + std::to_string(limits_.recursion),
             line_, "macro " + name);
    if (args.positional.size() > node.params.size())
        fail("macro '" + name + "' takes not more than " + std::to_string(node.params.size()) + " argument(s)");
    // The body changes line_ and construct_. The calling expression goes on afterwards, and its
    // errors must name its own line and not the last one of the macro.
    const int saved_line = line_;
    const std::string saved_construct = construct_;
    ++depth_;
    Text out;
    {
        // The parent is the scope of the definition and not that of the call, so a macro does not
        // see the local variables of its caller.
        Enter enter(*this, closure);
        for (std::size_t i = 0; i < node.params.size(); ++i) {
            const auto& [param, def] = node.params[i];
            if (const Value* given = args.get(i, param)) {
                scope_->set(param, *given);
            } else if (def) {
                // Defaults are evaluated on each call, inside the new scope and in parameter
                // order, so they can use earlier parameters: with (a, b=a), a call with 5 also
                // gives b = 5.
                scope_->set(param, eval(*def));
            } else {
                scope_->set(param, Value::undefined(param));
            }
        }
        for (const auto& [n, v] : args.named) {
            // The keyword caller is accepted without a matching parameter only when a caller was
            // handed in, which is not the case for the body of a call block.
            bool known = n == "caller" && caller != nullptr;
            for (const auto& p : node.params) known = known || p.first == n;
            if (!known) fail("macro '" + name + "' takes no keyword argument '" + n + "'");
        }
        if (caller != nullptr) scope_->set("caller", *caller);
        exec(node.bodies[0], out);
    }
    --depth_;
    line_ = saved_line;
    construct_ = saved_construct;
    return Value::of(std::move(out));
}

// The arguments are already evaluated on entry, which may have moved line_, so the position is set
// again from the parameters. An undefined callee is reported by its name, which points to a
// misspelled function better than its type would.
Value Renderer::call(const Value& fn, CallArgs& args, int line, const std::string& construct) {
    if (fn.kind != Value::Kind::callable) {
        line_ = line;
        construct_ = construct;
        if (fn.is_undefined()) fail("'" + (fn.name.empty() ? std::string("value") : fn.name) + "' is undefined");
        fail("'" + type_name(fn) + "' object is not callable");
    }
    line_ = line;
    construct_ = "call " + fn.call->name;
    return fn.call->fn(*this, args);
}

// The outermost node is the last filter, so the recursion goes down to the first one, whose a is
// null and which receives the input. For upper|trim, the trim node has upper as its a: upper runs
// first and trim gets its result.
Value Renderer::apply_filters(const Expr& chain, Value input) {
    if (chain.kind != Expr::Kind::filter) return input;
    Value inner = chain.a ? apply_filters(*chain.a, std::move(input)) : std::move(input);
    return apply_filter_node(chain, inner);
}

Value Renderer::apply_filter_node(const Expr& chain, const Value& inner) {
    CallArgs args;
    for (const ExprPtr& a : chain.args.positional) args.positional.push_back(eval(*a));
    for (const auto& [n, a] : chain.args.named) args.named.emplace_back(n, eval(*a));
    line_ = chain.line;
    construct_ = "filter " + chain.name;
    return apply_filter(*this, chain.name, inner, args);
}

// The order is scopes, context, then global functions, so a template variable or context entry can
// replace a built-in function. An unknown name is no error here; the undefined value carries the
// name so that a later failure can quote it.
Value Renderer::lookup(const std::string& name) {
    if (Value* v = scope_->find(name)) return *v;
    if (const Value* v = context_.dict->find(std::string_view(name))) return *v;
    Value global = global_function(name);
    if (!global.is_undefined()) return global;
    return Value::undefined(name);
}

bool Renderer::compare(const std::string& op, const Value& a, const Value& b) {
    // Equality is settled before any type check, so it works across types, while the ordering
    // operators below reject mixed ones.
    if (op == "==") return equal(a, b);
    if (op == "!=") return !equal(a, b);
    if (op == "in" || op == "not in") {
        bool found = false;
        if (b.is_string()) {
            if (!a.is_string()) fail("'in <string>' requires a string as left operand, not " + type_name(a));
            found = b.str().find(a.str()) != std::string::npos;
        } else if (b.kind == Value::Kind::dict) {
            // Membership in a dict looks at the keys, not the values.
            found = b.dict->find(a) != nullptr;
        } else if (b.kind == Value::Kind::list || b.is_undefined()) {
            for (const Value& item : iterate(*this, b)) found = found || equal(a, item);
        } else {
            fail("argument of type '" + type_name(b) + "' is not iterable");
        }
        return op == "in" ? found : !found;
    }
    int order = 0;
    if (a.is_number() && b.is_number()) {
        const double x = a.as_double(), y = b.as_double();
        // Integers are compared as integers because a double is exact only up to 2^53:
        // 9007199254740993 and 9007199254740992 would come out equal.
        if (a.kind != Value::Kind::number && b.kind != Value::Kind::number)
            order = a.integer < b.integer ? -1 : (a.integer > b.integer ? 1 : 0);
        else
            order = x < y ? -1 : (x > y ? 1 : 0);
        // NaN leaves order at 0, which would make <= and >= true. Every ordering comparison with
        // NaN must be false.
        if (std::isnan(x) || std::isnan(y)) return false;
    } else if (a.is_string() && b.is_string()) {
        const int c = a.str().compare(b.str());
        order = c < 0 ? -1 : (c > 0 ? 1 : 0);
    } else if (a.kind == Value::Kind::list && b.kind == Value::Kind::list) {
        // The first unequal pair decides, and if there is none the shorter list is smaller. [1, 3]
        // against [1, 2, 9] compares 3 with 2, while [1, 2] is less than [1, 2, 0].
        const auto& x = a.list->items;
        const auto& y = b.list->items;
        std::size_t i = 0;
        while (i < x.size() && i < y.size() && equal(x[i], y[i])) ++i;
        if (i < x.size() && i < y.size()) return compare(op, x[i], y[i]);
        order = x.size() < y.size() ? -1 : (x.size() > y.size() ? 1 : 0);
    } else {
        fail("'" + op + "' not supported between instances of '" + type_name(a) + "' and '" + type_name(b) + "'");
    }
    if (op == "<") return order < 0;
    if (op == "<=") return order <= 0;
    if (op == ">") return order > 0;
    return order >= 0;
}

namespace {

void checked(Renderer& r, bool overflow) {
    if (overflow) r.fail("integer overflow");
}

// C++ division rounds towards zero, and this rounds down: -7 / 2 gives -3 with a remainder and
// differing signs, so the result is -4. The caller must have ruled out b == 0 and INT64_MIN / -1.
std::int64_t floor_div(std::int64_t a, std::int64_t b) {
    std::int64_t q = a / b;
    if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
    return q;
}

Value repeat(Renderer& r, const Value& seq, std::int64_t times) {
    if (times < 0) times = 0;
    if (seq.is_string()) {
        const std::size_t size = seq.str().size();
        // Dividing the limit avoids an overflow in times * size. With a limit of 10 and a size of
        // 3, 10 / 3 = 3, so 4 repetitions are refused. SIZE_MAX serves only to trigger the limit
        // error.
        if (size != 0 && static_cast<std::uint64_t>(times) > r.limits().output_bytes / size) r.check_size(SIZE_MAX);
        Text out;
        for (std::int64_t i = 0; i < times; ++i) out.append(*seq.text);
        return Value::of(std::move(out));
    }
    const std::size_t size = seq.list->items.size();
    if (size != 0 && static_cast<std::uint64_t>(times) > r.limits().output_bytes / size) r.check_size(SIZE_MAX);
    std::vector<Value> items;
    for (std::int64_t i = 0; i < times; ++i)
        items.insert(items.end(), seq.list->items.begin(), seq.list->items.end());
    return Value::of_list(std::move(items), seq.list->tuple);
}

} // namespace

// Operand combinations that no branch handles fall through to the type error at the end, so a new
// operator or type has to return from its own branch.
Value Renderer::eval_binary(const Expr& e) {
    const std::string& op = e.name;
    // and/or return one of the operands and not a boolean, and evaluate the right side only if it
    // is needed: 0 or 5 gives 5, and 0 and x gives 0 without looking at x.
    if (op == "and") {
        Value a = eval(*e.a);
        return a.truthy() ? eval(*e.b) : a;
    }
    if (op == "or") {
        Value a = eval(*e.a);
        return a.truthy() ? a : eval(*e.b);
    }
    const Value a = eval(*e.a);
    const Value b = eval(*e.b);
    line_ = e.line;
    construct_ = "operator " + op;
    // Handled before the check for undefined operands, so concatenation leaves those to to_text,
    // whereas arithmetic fails on them.
    if (op == "~") {
        Text t = to_text(a);
        const Text tb = to_text(b);
        check_size(t.s.size() + tb.s.size());
        t.append(tb);
        return Value::of(std::move(t));
    }
    auto undefined_operand = [&]() {
        const Value& u = a.is_undefined() ? a : b;
        fail("'" + (u.name.empty() ? std::string("value") : u.name) + "' is undefined");
    };
    if (a.is_undefined() || b.is_undefined()) undefined_operand();
    // Kind number is the floating-point one. With ints set, the arithmetic stays in 64 bits with
    // overflow checks; one floating operand moves it to double.
    const bool ints = a.is_number() && b.is_number() && a.kind != Value::Kind::number && b.kind != Value::Kind::number;
    const bool nums = a.is_number() && b.is_number();
    if (op == "+") {
        if (ints) {
            std::int64_t v = 0;
            if (__builtin_add_overflow(a.integer, b.integer, &v)) fail("integer overflow");
            return Value::of(v);
        }
        if (nums) return Value::of(a.as_double() + b.as_double());
        if (a.is_string() && b.is_string()) {
            check_size(a.str().size() + b.str().size());
            Text t = *a.text;
            t.append(*b.text);
            return Value::of(std::move(t));
        }
        // Both must be lists or both tuples; a mixed pair ends in the type error.
        if (a.kind == Value::Kind::list && b.kind == Value::Kind::list && a.list->tuple == b.list->tuple) {
            check_size(a.list->items.size() + b.list->items.size());
            std::vector<Value> items = a.list->items;
            items.insert(items.end(), b.list->items.begin(), b.list->items.end());
            return Value::of_list(std::move(items), a.list->tuple);
        }
    } else if (op == "-") {
        if (ints) {
            std::int64_t v = 0;
            if (__builtin_sub_overflow(a.integer, b.integer, &v)) fail("integer overflow");
            return Value::of(v);
        }
        if (nums) return Value::of(a.as_double() - b.as_double());
    } else if (op == "*") {
        if (ints) {
            std::int64_t v = 0;
            if (__builtin_mul_overflow(a.integer, b.integer, &v)) fail("integer overflow");
            return Value::of(v);
        }
        if (nums) return Value::of(a.as_double() * b.as_double());
        const bool a_seq = a.is_string() || a.kind == Value::Kind::list;
        const bool b_seq = b.is_string() || b.kind == Value::Kind::list;
        const bool a_int = a.is_number() && a.kind != Value::Kind::number;
        const bool b_int = b.is_number() && b.kind != Value::Kind::number;
        if (a_seq && b_int) return repeat(*this, a, b.integer);
        if (b_seq && a_int) return repeat(*this, b, a.integer);
    } else if (op == "/") {
        if (nums) {
            if (b.as_double() == 0) fail("division by zero");
            // Division yields a double even for two integers: 6 / 3 is 2.0.
            return Value::of(a.as_double() / b.as_double());
        }
    } else if (op == "//" || op == "%") {
        if (ints) {
            if (b.integer == 0) fail(op == "//" ? "integer division or modulo by zero" : "integer modulo by zero");
            // The quotient would be 2^63, which does not fit, and the C++ division is undefined
            // for this pair. The test has to come before floor_div.
            if (a.integer == INT64_MIN && b.integer == -1) fail("integer overflow");
            if (op == "//") return Value::of(floor_div(a.integer, b.integer));
            // The remainder takes the sign of the divisor: for -7 % 3 the floored quotient is -3,
            // and -7 + 9 = 2.
            return Value::of(a.integer - floor_div(a.integer, b.integer) * b.integer);
        }
        if (nums) {
            const double x = a.as_double(), y = b.as_double();
            if (y == 0) fail("float division by zero");
            if (op == "//") return Value::of(std::floor(x / y));
            double m = std::fmod(x, y);
            // fmod follows the sign of the dividend, so the result is shifted when it differs from
            // the divisor's: -7.5 % 2 gives -1.5, then 0.5.
            if (m != 0 && ((m < 0) != (y < 0))) m += y;
            return Value::of(m);
        }
        if (op == "%" && a.is_string()) {
            fail(TemplateError::Kind::unsupported, "string formatting with '%' is not supported", e.line,
                 "operator %");
        }
    } else if (op == "**") {
        // Squares the base once per bit of the exponent. For 3 ** 5, result becomes 3, base goes
        // to 9 and then 81, and the last bit gives 3 * 81 = 243. A negative exponent goes to pow
        // below, so 2 ** -1 is 0.5.
        if (ints && b.integer >= 0) {
            std::int64_t result = 1, base = a.integer, exp = b.integer;
            while (exp > 0) {
                if (exp & 1) checked(*this, __builtin_mul_overflow(result, base, &result));
                exp >>= 1;
                // The square after the last bit is skipped because it is not used and could
                // overflow although the result fits: 2 ** 62 ends with base 2^32, whose square is
                // 2^64.
                if (exp > 0) checked(*this, __builtin_mul_overflow(base, base, &base));
            }
            return Value::of(result);
        }
        if (nums) return Value::of(std::pow(a.as_double(), b.as_double()));
    }
    fail("unsupported operand type(s) for " + op + ": '" + type_name(a) + "' and '" + type_name(b) + "'");
}

Value Renderer::eval(const Expr& e) {
    switch (e.kind) {
    case Expr::Kind::constant: return e.value;
    case Expr::Kind::name: return lookup(e.name);
    case Expr::Kind::attribute: {
        const Value obj = eval(*e.a);
        line_ = e.line;
        construct_ = "attribute " + e.name;
        return get_attribute(*this, obj, e.name);
    }
    case Expr::Kind::item: {
        const Value obj = eval(*e.a);
        const Value key = eval(*e.b);
        line_ = e.line;
        construct_ = "subscript";
        return get_item(*this, obj, key);
    }
    case Expr::Kind::slice: {
        const Value obj = eval(*e.items[0]);
        Value parts[3];
        // items[0] is the object and items[1] to items[3] are the bounds; an omitted one is a null
        // pointer and is passed on as none.
        for (int i = 0; i < 3; ++i) parts[i] = e.items[i + 1] ? eval(*e.items[i + 1]) : Value::none();
        line_ = e.line;
        construct_ = "slice";
        return slice(*this, obj, parts[0], parts[1], parts[2]);
    }
    case Expr::Kind::call: {
        const Value fn = eval(*e.a);
        CallArgs args;
        for (const ExprPtr& a : e.args.positional) args.positional.push_back(eval(*a));
        for (const auto& [n, a] : e.args.named) args.named.emplace_back(n, eval(*a));
        return call(fn, args, e.line, "call");
    }
    case Expr::Kind::filter: return apply_filter_node(e, eval(*e.a));
    case Expr::Kind::test: {
        const Value v = eval(*e.a);
        CallArgs args;
        for (const ExprPtr& a : e.args.positional) args.positional.push_back(eval(*a));
        for (const auto& [n, a] : e.args.named) args.named.emplace_back(n, eval(*a));
        line_ = e.line;
        construct_ = "test " + e.name;
        const bool result = apply_test(*this, e.name, v, args);
        return Value::of(e.negated ? !result : result);
    }
    case Expr::Kind::unary: {
        const Value v = eval(*e.a);
        line_ = e.line;
        construct_ = "operator " + e.name;
        // Decided before the type checks, so not accepts a value of any type, undefined included.
        if (e.name == "not") return Value::of(!v.truthy());
        if (v.kind == Value::Kind::integer || v.kind == Value::Kind::boolean) {
            if (e.name == "+") return Value::of(v.integer);
            // The positive counterpart of INT64_MIN does not fit in 64 bits.
            if (v.integer == INT64_MIN) fail("integer overflow");
            return Value::of(-v.integer);
        }
        if (v.kind == Value::Kind::number) return Value::of(e.name == "-" ? -v.number : v.number);
        if (v.is_undefined()) fail("'" + (v.name.empty() ? std::string("value") : v.name) + "' is undefined");
        fail("bad operand type for unary " + e.name + ": '" + type_name(v) + "'");
    }
    case Expr::Kind::binary: return eval_binary(e);
    case Expr::Kind::compare: {
        Value left = eval(*e.items[0]);
        // Chained comparisons reuse the right operand as the next left one, so each is evaluated
        // once. 1 < 5 < 3 passes the first test and fails the second; the first false result ends
        // the chain and leaves later operands unevaluated.
        for (std::size_t i = 0; i < e.ops.size(); ++i) {
            Value right = eval(*e.items[i + 1]);
            line_ = e.line;
            construct_ = "operator " + e.ops[i];
            if (!compare(e.ops[i], left, right)) return Value::of(false);
            left = std::move(right);
        }
        return Value::of(true);
    }
    case Expr::Kind::condition: {
        if (eval(*e.a).truthy()) return eval(*e.b);
        // Only the chosen branch is evaluated. Without an else part, a false condition gives an
        // undefined value and no error.
        return e.c ? eval(*e.c) : Value::undefined();
    }
    case Expr::Kind::list:
    case Expr::Kind::tuple: {
        std::vector<Value> items;
        items.reserve(e.items.size());
        for (const ExprPtr& item : e.items) items.push_back(eval(*item));
        return Value::of_list(std::move(items), e.kind == Expr::Kind::tuple);
    }
    case Expr::Kind::dict: {
        auto d = std::make_shared<Dict>();
        for (std::size_t i = 0; i + 1 < e.items.size(); i += 2) {
            Value key = eval(*e.items[i]);
            // Keys must not be changeable, so lists and dicts are refused while tuples, which
            // share the list kind, are let through.
            if (key.kind == Value::Kind::list && !key.list->tuple) fail("unhashable type: 'list'");
            if (key.kind == Value::Kind::dict) fail("unhashable type: 'dict'");
            d->set(std::move(key), eval(*e.items[i + 1]));
        }
        return Value::of_dict(std::move(d));
    }
    }
    return Value::undefined();
}

} // namespace zelko::jinja

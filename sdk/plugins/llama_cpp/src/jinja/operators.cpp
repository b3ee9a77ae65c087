// Python's operators as Jinja2 applies them: arithmetic with int64 overflow checks, ~ concatenation,
// comparisons and membership.
#include <cmath>

#include "jinja/builtins.h"
#include "jinja/renderer.h"

namespace zelko::jinja {

// Evaluates operators on values. compare takes two finished values and answers the six comparisons
// and in / not in with a bool: equality goes to equal, ordering is reduced to a sign of -1, 0 or
// 1. eval_binary evaluates its own operands: it settles and, or and ~ first, rejects undefined
// operands, then tries the int64, double, text and list cases; a pair that no branch takes falls
// through to the type error at the end. Sizes are checked before a longer text or list is built.
bool Renderer::compare(const std::string& op, const Value& a, const Value& b) {
    if (op == "==") return equal(a, b);
    if (op == "!=") return !equal(a, b);
    if (op == "in" || op == "not in") {
        bool found = false;
        if (b.is_string()) {
            if (!a.is_string()) fail("'in <string>' requires a string as left operand, not " + type_name(a));
            found = b.str().find(a.str()) != std::string::npos;
        } else if (b.kind == Value::Kind::dict) {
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
        // Integers are compared as int64 because a double is exact only up to 2^53:
        // 9007199254740993 and 9007199254740992 would come out equal.
        if (a.kind != Value::Kind::number && b.kind != Value::Kind::number)
            order = a.integer < b.integer ? -1 : (a.integer > b.integer ? 1 : 0);
        else
            order = x < y ? -1 : (x > y ? 1 : 0);
        // With a NaN both tests above are false and order stays 0, which would make <= and >=
        // true; an ordering against NaN has to be false.
        if (std::isnan(x) || std::isnan(y)) return false;
    } else if (a.is_string() && b.is_string()) {
        const int c = a.str().compare(b.str());
        order = c < 0 ? -1 : (c > 0 ? 1 : 0);
    } else if (a.kind == Value::Kind::list && b.kind == Value::Kind::list) {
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

// C++ division truncates toward zero; the quotient is lowered by one when there is a remainder and
// the signs differ: -7 / 2 gives -3, floored to -4. The caller must have ruled out b == 0 and
// INT64_MIN / -1.
std::int64_t floor_div(std::int64_t a, std::int64_t b) {
    std::int64_t q = a / b;
    if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
    return q;
}

Value repeat(Renderer& r, const Value& seq, std::int64_t times) {
    if (times < 0) times = 0;
    if (seq.is_string()) {
        const std::size_t size = seq.str().size();
        // Dividing the limit avoids a product that could wrap: with a limit of 1000 and 3 bytes,
        // 333 repeats pass and 334 do not. Negative counts are already 0, so the cast cannot make
        // them huge.
        if (size != 0 && static_cast<std::uint64_t>(times) > r.limits().output_bytes / size) r.check_size(SIZE_MAX);
        Text out;
        for (std::int64_t i = 0; i < times; ++i) out.append(*seq.text);
        return Value::of(std::move(out));
    }
    const std::size_t size = seq.list->items.size();
    // For a list the same limit counts items, not bytes.
    if (size != 0 && static_cast<std::uint64_t>(times) > r.limits().output_bytes / size) r.check_size(SIZE_MAX);
    std::vector<Value> items;
    for (std::int64_t i = 0; i < times; ++i)
        items.insert(items.end(), seq.list->items.begin(), seq.list->items.end());
    return Value::of_list(std::move(items), seq.list->tuple);
}

} // namespace

Value Renderer::eval_binary(const Expr& e) {
    const std::string& op = e.name;
    // and / or hand back an operand, not a bool, and leave the right side unevaluated when the
    // left one decides.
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
    // Set after both operands are evaluated, since a nested operator stores its own line and
    // construct in the same fields.
    line_ = e.line;
    construct_ = "operator " + op;
    // Stands before the undefined check, so ~ passes undefined operands to to_text instead of
    // rejecting them.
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
            return Value::of(a.as_double() / b.as_double());
        }
    } else if (op == "//" || op == "%") {
        if (ints) {
            if (b.integer == 0) fail(op == "//" ? "integer division or modulo by zero" : "integer modulo by zero");
            // The quotient 2^63 does not fit in int64 and the division itself would be undefined,
            // so % is refused here as well.
            if (a.integer == INT64_MIN && b.integer == -1) fail("integer overflow");
            if (op == "//") return Value::of(floor_div(a.integer, b.integer));
            // Takes the divisor's sign: -7 % 2 is -7 - (-4 * 2) = 1.
            return Value::of(a.integer - floor_div(a.integer, b.integer) * b.integer);
        }
        if (nums) {
            const double x = a.as_double(), y = b.as_double();
            if (y == 0) fail("float division by zero");
            if (op == "//") return Value::of(std::floor(x / y));
            double m = std::fmod(x, y);
            // fmod follows the dividend's sign: -7.5 % 2 gives -1.5, and adding 2 makes it 0.5, in
            // line with the integer case.
            if (m != 0 && ((m < 0) != (y < 0))) m += y;
            return Value::of(m);
        }
        if (op == "%" && a.is_string()) {
            fail(TemplateError::Kind::unsupported, "string formatting with '%' is not supported", e.line,
                 "operator %");
        }
    } else if (op == "**") {
        if (ints && b.integer >= 0) {
            std::int64_t result = 1, base = a.integer, exp = b.integer;
            while (exp > 0) {
                if (exp & 1) checked(*this, __builtin_mul_overflow(result, base, &result));
                exp >>= 1;
                // Squares only while bits remain. For 2 ** 62 the last step multiplies 2^30 by
                // 2^32; squaring 2^32 once more would report an overflow the result does not have.
                if (exp > 0) checked(*this, __builtin_mul_overflow(base, base, &base));
            }
            return Value::of(result);
        }
        // An integer base with a negative exponent comes here too: 2 ** -1 is 0.5.
        if (nums) return Value::of(std::pow(a.as_double(), b.as_double()));
    }
    fail("unsupported operand type(s) for " + op + ": '" + type_name(a) + "' and '" + type_name(b) + "'");
}

} // namespace zelko::jinja

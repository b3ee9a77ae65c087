// Jinja2's tests (x is defined, x is mapping, x is divisibleby 3 ...).
#include <cctype>
#include <cmath>

#include "jinja/builtins.h"

namespace zelko::jinja {

// Runs v through a chain of names; the tested value is v itself, so args starts at the first
// argument in the brackets. Most kind mismatches answer false, while the arithmetic tests stop the
// render.
bool apply_test(Renderer& r, const std::string& name, const Value& v, CallArgs& args) {
    using K = Value::Kind;
    if (name == "defined") return !v.is_undefined();
    if (name == "undefined") return v.is_undefined();
    if (name == "none") return v.kind == K::none;
    if (name == "boolean") return v.kind == K::boolean;
    if (name == "true") return v.kind == K::boolean && v.boolean;
    if (name == "false") return v.kind == K::boolean && !v.boolean;
    if (name == "integer") return v.kind == K::integer;
    if (name == "float") return v.kind == K::number;
    // A boolean counts as a number here, though "integer" above turns it down: true is number
    // holds, true is integer does not.
    if (name == "number") return v.is_number();
    if (name == "string") return v.is_string();
    if (name == "mapping") return v.kind == K::dict;
    // An undefined value passes as iterable, like Jinja2's Undefined, which loops zero times.
    if (name == "iterable") return v.kind == K::list || v.kind == K::dict || v.is_string() || v.is_undefined();
    if (name == "sequence") return v.kind == K::list || v.kind == K::dict || v.is_string();
    if (name == "callable") return v.kind == K::callable;
    if (name == "lower" || name == "upper") {
        if (!v.is_string()) return false;
        // Both flags matter, as in Python's islower(): "abc1" is lower, "aBc" is not, and "123" is
        // neither lower nor upper because it has no letter.
        bool cased = false, ok = true;
        for (const char c : v.str()) {
            // The cctype functions are undefined for negative values, which a plain char holds for
            // UTF-8 bytes where char is signed.
            const auto u = static_cast<unsigned char>(c);
            cased = cased || std::isalpha(u);
            ok = ok && (name == "lower" ? !std::isupper(u) : !std::islower(u));
        }
        return ok && cased;
    }
    // Floats are settled here because the integer tests below refuse them. A fraction is neither:
    // 2.5 leaves 0.5.
    if ((name == "odd" || name == "even") && v.kind == K::number) {
        double m = std::fmod(v.number, 2.0);
        // fmod keeps the sign of its first operand, so -3.0 gives -1.0, which becomes 1.0 and
        // counts as odd.
        if (m < 0) m += 2.0;
        return name == "odd" ? m == 1.0 : m == 0.0;
    }
    if (name == "odd" || name == "even" || name == "divisibleby") {
        if (v.kind != K::integer && v.kind != K::boolean) r.fail("test '" + name + "' expects an integer");
        // Compared with 0 and not with 1, since -3 % 2 is -1 in C++.
        if (name == "odd") return (v.integer % 2) != 0;
        if (name == "even") return (v.integer % 2) == 0;
        const Value& n = required(r, args, 0, "num", "divisibleby");
        // A zero divisor would make the modulo below undefined, so this must stay ahead of it. A
        // boolean true passes as 1.
        if (!n.is_number() || n.kind == K::number || n.integer == 0) r.fail("divisibleby needs a non-zero integer");
        // The smallest int64 % -1 overflows, and -1 divides every integer anyway.
        if (n.integer == -1) return true;
        return v.integer % n.integer == 0;
    }
    if (name == "eq" || name == "equalto" || name == "==" ) return equal(v, required(r, args, 0, "other", "eq"));
    if (name == "ne" || name == "!=") return !equal(v, required(r, args, 0, "other", "ne"));
    // Identity, not equality: two lists with equal items built apart differ, while two Values
    // sharing one List are the same.
    if (name == "sameas") {
        const Value& other = required(r, args, 0, "other", "sameas");
        if (v.kind != other.kind) return false;
        if (v.kind == K::none || v.kind == K::boolean) return v.boolean == other.boolean;
        if (v.kind == K::list) return v.list == other.list;
        if (v.kind == K::dict || v.kind == K::ns) return v.dict == other.dict;
        return false;
    }
    if (name == "in") {
        const Value& container = required(r, args, 0, "seq", "in");
        // The kind of v is checked first because str() reads through the text pointer, which other
        // kinds leave null. A non-string is simply not in a string.
        if (container.is_string()) return v.is_string() && container.str().find(v.str()) != std::string::npos;
        // As in Python, membership in a dict looks at its keys and not its values.
        if (container.kind == K::dict) return container.dict->find(v) != nullptr;
        for (const Value& item : iterate(r, container))
            if (equal(item, v)) return true;
        return false;
    }
    if (name == "lt" || name == "lessthan" || name == "<" || name == "gt" || name == "greaterthan" || name == ">" ||
        name == "le" || name == "<=" || name == "ge" || name == ">=") {
        const Value& other = required(r, args, 0, "other", name.c_str());
        if (name == "lt" || name == "lessthan" || name == "<") return less(r, v, other);
        // less is the single ordering behind all four comparisons: a > b is b < a, a <= b is not b
        // < a, and a >= b is not a < b.
        if (name == "gt" || name == "greaterthan" || name == ">") return less(r, other, v);
        if (name == "le" || name == "<=") return !less(r, other, v);
        return !less(r, v, other);
    }
    // Value has no kind for escaped markup, so no string can pass.
    if (name == "escaped") return false;
    throw TemplateError(TemplateError::Kind::unsupported, "no test named '" + name + "'", r.line(), "test " + name);
}

} // namespace zelko::jinja

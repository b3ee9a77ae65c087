// Attribute and item access, iteration, the global functions and the methods of values. Filters and
// tests are in filters.cpp.
#include "jinja/builtins.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <ctime>

#include "jinja/strings.h"

namespace zelko::jinja {

namespace {

// Builds the built-in behaviour a template sees on values: attribute and item lookup, slicing,
// iteration, and the callables behind string, dict and list methods and the global functions. A
// lookup does not run a method; it returns a callable that holds its own copy of the receiver and
// name, and the work happens when that callable is invoked with its CallArgs. Lookups report a
// miss as an undefined Value, which get_attribute and get_item use to move on to the next place to
// look. Errors go through Renderer::fail, and the code after such a call relies on it not
// returning. The one piece of shared state is the clock that strftime_now reads.
Value make_callable(std::string name, std::function<Value(Renderer&, CallArgs&)> fn) {
    auto c = std::make_shared<Callable>();
    c->name = std::move(name);
    c->fn = std::move(fn);
    Value v;
    v.kind = Value::Kind::callable;
    v.call = std::move(c);
    return v;
}

// A missing argument and an explicit none both become nullopt, so a template can write none to ask
// for the default behaviour. Other non-string kinds fail, with what naming the argument in the
// message.
std::optional<std::string> optional_string(Renderer& r, const Value* v, const char* what) {
    if (v == nullptr || v->kind == Value::Kind::none) return std::nullopt;
    if (!v->is_string()) r.fail(std::string(what) + " must be a string, not " + type_name(*v));
    return v->str();
}

// Missing and none give the fallback. A boolean passes as well and is read through its integer
// field, while a floating-point number is refused rather than truncated.
std::int64_t int_arg(Renderer& r, const Value* v, std::int64_t fallback, const char* what) {
    if (v == nullptr || v->kind == Value::Kind::none) return fallback;
    if (v->kind != Value::Kind::integer && v->kind != Value::Kind::boolean)
        r.fail(std::string(what) + " must be an integer, not " + type_name(*v));
    return v->integer;
}

// Takes the pieces by value so their buffers can be moved into the list; callers hand over a
// vector they no longer need.
Value texts_to_list(std::vector<Text> parts) {
    std::vector<Value> items;
    items.reserve(parts.size());
    for (Text& p : parts) items.push_back(Value::of(std::move(p)));
    return Value::of_list(std::move(items));
}

// A tuple is tried candidate by candidate and the first match ends the search, so an empty tuple
// gives false. A plain list is not expanded: it becomes the single candidate and fails the string
// check.
bool starts_or_ends(Renderer& r, const Value& self, const Value* arg, bool start) {
    if (arg == nullptr) r.fail(std::string(start ? "startswith" : "endswith") + " takes one argument");
    std::vector<Value> candidates;
    if (arg->kind == Value::Kind::list && arg->list->tuple) {
        candidates = arg->list->items;
    } else {
        candidates.push_back(*arg);
    }
    const std::string& s = self.str();
    for (const Value& c : candidates) {
        if (!c.is_string()) r.fail("startswith/endswith takes a string or a tuple of strings");
        const std::string& p = c.str();
        // Has to come before the comparison: for endswith, s.size() - p.size() would wrap around
        // on a candidate longer than the string.
        if (p.size() > s.size()) continue;
        if (start ? s.compare(0, p.size(), p) == 0 : s.compare(s.size() - p.size(), p.size(), p) == 0) return true;
    }
    return false;
}

// Returns undefined for an unknown name, which lets get_attribute carry on to item lookup. The
// callable captures self by value, so it stays usable after the expression that produced the
// string is gone.
Value string_method(Renderer& r, const Value& self, const std::string& name) {
    static const char* const kNames[] = {"upper", "lower", "strip", "lstrip", "rstrip", "split", "rsplit",
                                         "startswith", "endswith", "replace", "title", "capitalize", "find",
                                         "rfind", "count", "join", "isdigit", "isalpha", "isalnum", "isspace",
                                         "islower", "isupper", "splitlines", "index"};
    // The list and the branches in the lambda must be kept in step. A name listed here without a
    // branch of its own would fall through to the character loop at the end and merely report
    // whether the string is non-empty.
    if (std::find_if(std::begin(kNames), std::end(kNames), [&](const char* n) { return name == n; }) == std::end(kNames))
        return Value::undefined(name);
    (void)r;
    return make_callable(name, [self, name](Renderer& r, CallArgs& args) -> Value {
        const Text& t = *self.text;
        const std::string& s = t.s;
        if (name == "upper") return Value::of(upper(t));
        if (name == "lower") return Value::of(lower(t));
        if (name == "title") return Value::of(python_title(t));
        if (name == "capitalize") return Value::of(capitalize(t));
        if (name == "strip" || name == "lstrip" || name == "rstrip") {
            const auto chars = optional_string(r, args.get(0, "chars"), "strip argument");
            // The two flags choose the left and right side: strip sets both, lstrip clears the
            // right one and rstrip clears the left one.
            return Value::of(strip(t, chars, name != "rstrip", name != "lstrip"));
        }
        if (name == "split" || name == "rsplit") {
            const auto sep = optional_string(r, args.get(0, "sep"), "separator");
            if (sep && sep->empty()) r.fail("empty separator");
            const std::int64_t maxsplit = int_arg(r, args.get(1, "maxsplit"), -1, "maxsplit");
            // With a separator, a limited rsplit is done by splitting everywhere and gluing the
            // surplus pieces at the front back together. For "a,b,c" with "," and maxsplit 1 there
            // are 3 pieces, keep is 2, end becomes 2 + 1 = 3, and the result is "a,b" and "c".
            if (name == "rsplit" && maxsplit >= 0) {
                std::vector<Text> all = split(t, sep, -1);
                if (static_cast<std::int64_t>(all.size()) > maxsplit + 1 && sep) {
                    const std::size_t keep = all.size() - static_cast<std::size_t>(maxsplit);
                    std::size_t end = 0;
                    // The separator is counted between the kept pieces but not after the last one,
                    // so end is the byte position where the head stops. The head is then cut from
                    // the original text instead of being reassembled.
                    for (std::size_t k = 0; k < keep; ++k) end += all[k].s.size() + (k + 1 < keep ? sep->size() : 0);
                    std::vector<Text> out{t.slice(0, end)};
                    out.insert(out.end(), all.begin() + static_cast<std::ptrdiff_t>(keep), all.end());
                    return texts_to_list(std::move(out));
                }
                return texts_to_list(std::move(all));
            }
            // Reached by split with or without a limit, and by rsplit when no limit was given.
            return texts_to_list(split(t, sep, maxsplit));
        }
        // Breaks at "\n", "\r" and "\r\n", the last counting as one break. "a\r\nb" pushes "a" at
        // index 1, skips the "\n" and starts the next line at 3.
        if (name == "splitlines") {
            std::vector<Text> lines;
            std::size_t begin = 0;
            for (std::size_t i = 0; i < s.size(); ++i) {
                if (s[i] == '\n' || s[i] == '\r') {
                    lines.push_back(t.slice(begin, i));
                    if (s[i] == '\r' && i + 1 < s.size() && s[i + 1] == '\n') ++i;
                    begin = i + 1;
                }
            }
            // Text after the last break is a line only if there is some, so "a\n" gives one line
            // and an empty string gives an empty list.
            if (begin < s.size()) lines.push_back(t.slice(begin, s.size()));
            return texts_to_list(std::move(lines));
        }
        if (name == "startswith" || name == "endswith")
            return Value::of(starts_or_ends(r, self, args.get(0, "prefix"), name == "startswith"));
        // Both arguments must already be strings; the filter of the same name converts its
        // arguments instead. The replacement is handed over as a Text rather than a bare
        // std::string, and the result is held to the renderer's size limit.
        if (name == "replace") {
            const Value* old = args.get(0, "old");
            const Value* with = args.get(1, "new");
            if (old == nullptr || with == nullptr || !old->is_string() || !with->is_string())
                r.fail("replace takes two strings");
            const std::int64_t count = int_arg(r, args.get(2, "count"), -1, "count");
            Text out = replace(t, old->str(), *with->text, count);
            r.check_size(out.s.size());
            return Value::of(std::move(out));
        }
        if (name == "find" || name == "rfind" || name == "index" || name == "count") {
            const Value* sub = args.get(0, "sub");
            if (sub == nullptr || !sub->is_string()) r.fail(name + " takes a string");
            const std::string& p = sub->str();
            if (name == "count") {
                // An empty needle matches before each character and at the end, so "abc" gives 4.
                // It needs its own case because the loop below advances by p.size() and would not
                // move on.
                if (p.empty()) return Value::of(static_cast<std::int64_t>(utf8_length(s) + 1));
                std::int64_t n = 0;
                // Resumes after the whole match, so overlapping matches are not counted: "aaa"
                // holds "aa" once.
                for (std::size_t i = s.find(p); i != std::string::npos; i = s.find(p, i + p.size())) ++n;
                return Value::of(n);
            }
            const std::size_t at = name == "rfind" ? s.rfind(p) : s.find(p);
            if (at == std::string::npos) {
                if (name == "index") r.fail("substring not found");
                return Value::of(std::int64_t{-1});
            }
            // The search works on bytes but templates count characters, so the position is the
            // number of characters before the match. In "éa" the "a" sits at byte 2 and the result
            // is 1.
            return Value::of(static_cast<std::int64_t>(utf8_length(std::string_view(s).substr(0, at))));
        }
        // The receiver is the separator and goes before each item except the first. Items are not
        // converted, so a number in the list is an error here, unlike in the join filter. Checking
        // the size inside the loop stops a long join before it has been built in full.
        if (name == "join") {
            const Value* items = args.get(0, "iterable");
            if (items == nullptr) r.fail("join takes one argument");
            Text out;
            bool first = true;
            for (const Value& item : iterate(r, *items)) {
                if (!item.is_string()) r.fail("sequence item: expected str instance, " + type_name(item) + " found");
                if (!first) out.append(t);
                first = false;
                out.append(*item.text);
                r.check_size(out.s.size());
            }
            return Value::of(std::move(out));
        }
        // The character predicates share one pass over the bytes, and starting from !s.empty()
        // makes them false for an empty string. The cast to unsigned char is required because the
        // std::is... functions are undefined for negative values.
        bool all = !s.empty();
        bool any_cased = false;
        for (const char c : s) {
            const auto u = static_cast<unsigned char>(c);
            if (name == "isdigit") all = all && std::isdigit(u);
            if (name == "isalpha") all = all && std::isalpha(u);
            if (name == "isalnum") all = all && std::isalnum(u);
            if (name == "isspace") all = all && space_at(s, 0) != 0 && (std::isspace(u) || u >= 0x80);
            if (name == "islower") {
                all = all && !std::isupper(u);
                any_cased = any_cased || std::islower(u);
            }
            if (name == "isupper") {
                all = all && !std::islower(u);
                any_cased = any_cased || std::isupper(u);
            }
        }
        // A string without any cased letter is neither lower nor upper: "ab1" is lower, but "12"
        // is not, although it contains no capital.
        if (name == "islower" || name == "isupper") all = all && any_cased;
        return Value::of(all);
    });
}

// items, keys and values return lists built when the callable runs, in the order the dict stores
// its entries. items wraps each pair in a tuple, which the second argument of of_list selects.
// Other names are undefined, so get_attribute then tries them as keys.
Value dict_method(const Value& self, const std::string& name) {
    if (name == "items" || name == "keys" || name == "values") {
        return make_callable(name, [self, name](Renderer&, CallArgs&) {
            std::vector<Value> items;
            for (const auto& [k, v] : self.dict->items) {
                if (name == "items") items.push_back(Value::of_list({k, v}, true));
                if (name == "keys") items.push_back(k);
                if (name == "values") items.push_back(v);
            }
            return Value::of_list(std::move(items));
        });
    }
    if (name == "get") {
        return make_callable(name, [self](Renderer& r, CallArgs& args) {
            const Value* key = args.get(0, "key");
            if (key == nullptr) r.fail("get expected at least 1 argument");
            // A key that is present wins whatever its value, so a stored none is returned and not
            // replaced by the default.
            if (const Value* v = self.dict->find(*key)) return *v;
            const Value* fallback = args.get(1, "default");
            return fallback != nullptr ? *fallback : Value::none();
        });
    }
    return Value::undefined(name);
}

// Serves tuples too, as they share the list kind. Both methods compare with equal(); index stops
// at the first match while count goes through the whole list.
Value list_method(const Value& self, const std::string& name) {
    if (name == "index" || name == "count") {
        return make_callable(name, [self, name](Renderer& r, CallArgs& args) {
            const Value* x = args.get(0, "value");
            if (x == nullptr) r.fail(name + " takes one argument");
            std::int64_t n = 0;
            for (std::size_t i = 0; i < self.list->items.size(); ++i) {
                if (!equal(self.list->items[i], *x)) continue;
                if (name == "index") return Value::of(static_cast<std::int64_t>(i));
                ++n;
            }
            // For index this point is reached only when no item matched, as a match returns from
            // inside the loop.
            if (name == "index") r.fail("value is not in list");
            return Value::of(n);
        });
    }
    return Value::undefined(name);
}

// get_attribute asks this before it looks at methods or keys, so on lists and dicts these names
// come out undefined. An entry stored under such a key is still reachable as d["pop"], since
// get_item looks at items first.
bool is_mutating(const std::string& name) {
    static const char* const kNames[] = {"append", "extend", "insert", "pop", "popitem", "remove", "clear",
                                         "update", "setdefault", "sort", "reverse"};
    return std::find_if(std::begin(kNames), std::end(kNames), [&](const char* n) { return name == n; }) !=
           std::end(kNames);
}

// Python's index rules: negative counts from the end; out of range is None.
std::optional<std::size_t> index_of(const Value& key, std::size_t size) {
    if (key.kind != Value::Kind::integer && key.kind != Value::Kind::boolean) return std::nullopt;
    std::int64_t i = key.integer;
    // With size 3, key -1 becomes 2, while -4 becomes -1 and is rejected by the range check below.
    if (i < 0) i += static_cast<std::int64_t>(size);
    if (i < 0 || i >= static_cast<std::int64_t>(size)) return std::nullopt;
    return static_cast<std::size_t>(i);
}

// The name stored in the undefined value makes the message point at what the template wrote; a
// value without one is reported as 'value'.
[[noreturn]] void undefined_used(Renderer& r, const Value& obj) {
    r.fail("'" + (obj.name.empty() ? std::string("value") : obj.name) + "' is undefined");
}

// Looks at stored entries alone, without methods, and does not fail: a missing key, an index out
// of range or an unsuitable kind all come back as undefined. A namespace is read through the same
// dict storage as a dict. The undefined result carries a string key as its name for later error
// messages.
Value item_only(const Value& obj, const Value& key) {
    switch (obj.kind) {
    case Value::Kind::dict:
    case Value::Kind::ns:
        if (const Value* v = obj.dict->find(key)) return *v;
        break;
    case Value::Kind::list:
        if (auto i = index_of(key, obj.list->items.size())) return obj.list->items[*i];
        break;
    case Value::Kind::string: {
        if (key.kind != Value::Kind::integer && key.kind != Value::Kind::boolean) break;
        // The offsets hold one entry more than there are characters, the last being the end of the
        // text. Hence size() - 1 is the character count, and character i spans offsets[i] to
        // offsets[i + 1].
        const std::vector<std::size_t> offsets = utf8_offsets(obj.str());
        if (auto i = index_of(key, offsets.size() - 1)) return Value::of(obj.text->slice(offsets[*i], offsets[*i + 1]));
        break;
    }
    default: break;
    }
    return Value::undefined(key.is_string() ? key.str() : std::string());
}

} // namespace

// Reading from an undefined value is an error, whereas a missing attribute of a defined one is
// just undefined. Methods win over stored entries, so d.items is the method even if the dict has a
// key "items". Names with a leading underscore are refused before any lookup, for keys as well.
Value get_attribute(Renderer& r, const Value& obj, const std::string& name) {
    if (obj.is_undefined()) undefined_used(r, obj);
    if (!name.empty() && name[0] == '_') return Value::undefined(name);
    if (is_mutating(name) && (obj.kind == Value::Kind::list || obj.kind == Value::Kind::dict))
        return Value::undefined(name);
    // Kinds without methods, such as a namespace, leave v untouched; they reach the item lookup
    // below only because a fresh Value counts as undefined.
    Value v;
    if (obj.is_string()) v = string_method(r, obj, name);
    if (obj.kind == Value::Kind::dict) v = dict_method(obj, name);
    if (obj.kind == Value::Kind::list) v = list_method(obj, name);
    if (!v.is_undefined()) return v;
    v = item_only(obj, Value::literal(name));
    v.name = name;
    return v;
}

// The mirror image of get_attribute: d["items"] gives the stored entry when there is one and the
// method otherwise. Only string keys get this second try, since a number cannot name an attribute.
Value get_item(Renderer& r, const Value& obj, const Value& key) {
    if (obj.is_undefined()) undefined_used(r, obj);
    Value v = item_only(obj, key);
    if (v.is_undefined() && key.is_string()) return get_attribute(r, obj, key.str());
    return v;
}

// Follows Python's slicing for strings, lists and tuples. Bounds may be none or integers; an
// undefined bound fails instead of being taken as omitted.
Value slice(Renderer& r, const Value& obj, const Value& start, const Value& stop, const Value& step_value) {
    if (obj.is_undefined()) undefined_used(r, obj);
    if (obj.kind != Value::Kind::list && !obj.is_string()) r.fail("'" + type_name(obj) + "' object is not subscriptable");
    auto bound = [&](const Value& v) -> std::optional<std::int64_t> {
        if (v.kind == Value::Kind::none) return std::nullopt;
        if (v.kind != Value::Kind::integer && v.kind != Value::Kind::boolean)
            r.fail("slice indices must be integers or None");
        return v.integer;
    };
    const std::int64_t step = bound(step_value).value_or(1);
    if (step == 0) r.fail("slice step cannot be zero");
    std::vector<std::size_t> offsets;
    std::int64_t size;
    if (obj.is_string()) {
        // String bounds count characters, so the size comes from the character offsets and not
        // from the byte length.
        offsets = utf8_offsets(obj.str());
        size = static_cast<std::int64_t>(offsets.size()) - 1;
    } else {
        size = static_cast<std::int64_t>(obj.list->items.size());
    }
    // PySlice_AdjustIndices
    auto adjust = [&](std::optional<std::int64_t> v, bool is_start) -> std::int64_t {
        // Omitted bounds depend on the direction. Going backwards, the stop of -1 means the place
        // before the first item, which a template cannot write itself, since its own -1 is moved
        // to size - 1 below. For size 5 and step -1 this walks 4, 3, 2, 1, 0.
        if (!v) return step < 0 ? (is_start ? size - 1 : -1) : (is_start ? 0 : size);
        std::int64_t i = *v;
        if (i < 0) {
            // With size 5, -1 becomes 4. A bound such as -9 is still negative afterwards and is
            // clamped to 0, or to -1 when walking backwards.
            i += size;
            if (i < 0) i = step < 0 ? -1 : 0;
        } else if (i >= size) {
            i = step < 0 ? size - 1 : size;
        }
        return i;
    };
    const std::int64_t b = adjust(bound(start), true);
    const std::int64_t e = adjust(bound(stop), false);
    std::vector<std::int64_t> picked;
    if (step > 0) {
        for (std::int64_t i = b; i < e; i += step) picked.push_back(i);
    } else {
        for (std::int64_t i = b; i > e; i += step) picked.push_back(i);
    }
    if (obj.is_string()) {
        // A step of 1 picks neighbouring characters, so one cut does it. The empty check must come
        // first because front() and back() need an element. "héllo"[1:3] has offsets 0, 1, 3, 4,
        // 5, 6, picks 1 and 2, and cuts bytes 1 to 4, giving "él".
        if (step == 1) {
            if (picked.empty()) return Value::literal("");
            return Value::of(obj.text->slice(offsets[static_cast<std::size_t>(picked.front())],
                                             offsets[static_cast<std::size_t>(picked.back()) + 1]));
        }
        Text out;
        for (const std::int64_t i : picked)
            out.append(obj.text->slice(offsets[static_cast<std::size_t>(i)], offsets[static_cast<std::size_t>(i) + 1]));
        return Value::of(std::move(out));
    }
    std::vector<Value> items;
    for (const std::int64_t i : picked) items.push_back(obj.list->items[static_cast<std::size_t>(i)]);
    // Slicing keeps the type: a tuple gives a tuple and a list gives a list.
    return Value::of_list(std::move(items), obj.list->tuple);
}

// Returns a vector of its own, so callers may move from it or reorder it without touching the
// source list. An undefined value yields no items instead of failing; none, numbers, callables and
// namespaces are errors.
std::vector<Value> iterate(Renderer& r, const Value& v) {
    switch (v.kind) {
    case Value::Kind::undefined: return {};
    case Value::Kind::list: return v.list->items;
    case Value::Kind::dict: {
        std::vector<Value> keys;
        for (const auto& [k, item] : v.dict->items) keys.push_back(k);
        return keys;
    }
    case Value::Kind::string: {
        std::vector<Value> chars;
        const std::vector<std::size_t> offsets = utf8_offsets(v.str());
        for (std::size_t k = 0; k + 1 < offsets.size(); ++k)
            chars.push_back(Value::of(v.text->slice(offsets[k], offsets[k + 1])));
        return chars;
    }
    default: r.fail("'" + type_name(v) + "' object is not iterable");
    }
}

namespace {
std::time_t system_now() { return std::time(nullptr); }
// Atomic so that storing and loading the pointer is well defined between threads. system_now
// exists because std::time takes a parameter and so does not match Clock.
std::atomic<Clock> g_clock{&system_now};
} // namespace

// Passing null puts the system clock back, which also keeps the stored pointer callable for
// strftime_now.
void set_clock(Clock clock) { g_clock.store(clock != nullptr ? clock : &system_now); }

// Makes a new callable at each lookup and returns undefined for names it does not know, leaving it
// to the caller how to treat them.
Value global_function(const std::string& name) {
    if (name == "range") {
        return make_callable(name, [](Renderer& r, CallArgs& args) {
            std::int64_t start = 0, stop = 0, step = 1;
            // A single argument is the stop, as in Python; with two or three the first is the
            // start. Only positional arguments are looked at.
            if (args.positional.size() == 1) {
                stop = int_arg(r, &args.positional[0], 0, "range argument");
            } else if (args.positional.size() == 2 || args.positional.size() == 3) {
                start = int_arg(r, &args.positional[0], 0, "range argument");
                stop = int_arg(r, &args.positional[1], 0, "range argument");
                if (args.positional.size() == 3) step = int_arg(r, &args.positional[2], 1, "range argument");
            } else {
                r.fail("range expects 1 to 3 integer arguments");
            }
            if (step == 0) r.fail("range() arg 3 must not be zero");
            // Worked out in long double because stop - start can overflow 64-bit integers at
            // extreme bounds. range(0, 10, 3) gives ceil(10 / 3) = 4 items: 0, 3, 6, 9. A range
            // that runs the wrong way gives a negative count, passes the limit and produces an
            // empty list.
            const long double count = step > 0 ? std::ceil(static_cast<long double>(stop - static_cast<long double>(start)) / step)
                                               : std::ceil(static_cast<long double>(start - static_cast<long double>(stop)) / -step);
            // The limit Jinja2's sandbox puts on range().
            if (count > 100000) r.fail("Range too big. The sandbox blocks ranges larger than MAX_RANGE (100000).");
            std::vector<Value> items;
            for (std::int64_t i = start; step > 0 ? i < stop : i > stop; i += step) items.push_back(Value::of(i));
            return Value::of_list(std::move(items));
        });
    }
    if (name == "namespace" || name == "dict") {
        const bool ns = name == "namespace";
        // Both functions copy entries into a new Dict, so the mapping passed in is not changed.
        // Keyword arguments are set after the positional mappings.
        return make_callable(name, [ns](Renderer& r, CallArgs& args) {
            auto d = std::make_shared<Dict>();
            for (const Value& p : args.positional) {
                if (p.kind != Value::Kind::dict) r.fail("namespace() and dict() take a mapping or keyword arguments");
                for (const auto& [k, v] : p.dict->items) d->set(k, v);
            }
            for (const auto& [k, v] : args.named) d->set(Value::literal(k), v);
            Value v = Value::of_dict(std::move(d));
            // A namespace is a dict with another kind. It shares the storage that item_only reads
            // but gets none of the dict methods, so ns.items refers to an attribute of that name.
            if (ns) v.kind = Value::Kind::ns;
            return v;
        });
    }
    // Throws directly instead of using fail so that the error has the kind raised, which separates
    // a template's deliberate refusal from a rendering fault. The message may be of any type and
    // is empty when omitted.
    if (name == "raise_exception") {
        return make_callable(name, [](Renderer& r, CallArgs& args) -> Value {
            const Value* message = args.get(0, "message");
            throw TemplateError(TemplateError::Kind::raised, message != nullptr ? to_text(*message).s : std::string(),
                                r.line(), "raise_exception");
        });
    }
    if (name == "strftime_now") {
        return make_callable(name, [](Renderer& r, CallArgs& args) {
            const Value* format = args.get(0, "format");
            if (format == nullptr || !format->is_string()) r.fail("strftime_now takes a format string");
            const std::time_t now = g_clock.load()();
            // Zero-initialised, so strftime has defined fields to read even if the conversion to
            // local time fails and writes nothing.
            std::tm local{};
#ifdef _WIN32
            // The Windows C runtime keeps localtime's result per thread.
            if (const std::tm* t = std::localtime(&now)) local = *t;
#else
            localtime_r(&now, &local);
#endif
            char buf[256];
            // strftime returns 0 when the result does not fit the buffer, and formats of 128 bytes
            // or more are not attempted. Both cases give an empty string, since n is the length
            // copied from buf.
            const std::size_t n = format->str().size() < 128 ? std::strftime(buf, sizeof buf, format->str().c_str(), &local) : 0;
            return Value::literal(std::string(buf, n));
        });
    }
    return Value::undefined(name);
}

} // namespace zelko::jinja

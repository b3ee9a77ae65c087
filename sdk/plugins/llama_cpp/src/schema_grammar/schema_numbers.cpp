// Numeric bounds for the JSON Schema converter: bounds held as exact decimals, and digit-level grammars for
// the numbers between them.
//
// Numbers under a bound are written without exponent and with at most 15 significant digits (integers: at
// most 16 digits). Two such decimals always parse to two different doubles in the same order, and a bound
// is taken as the shortest decimal of its double, so comparing the digits against the bound gives the same
// answer as comparing the parsed values, which is what a validator does: "0.99999999999999999999" would be
// below 1 as text but is 1.0 once parsed, and is never written.
#include <algorithm>
#include <cctype>

#include "schema_grammar/schema_internal.h"

namespace zelko::llama_plugin::schema_detail {
namespace {

constexpr std::size_t kIntegerDigits = 16;
constexpr std::size_t kSignificantDigits = 15;

// Unsigned digit strings without leading zeros, compared by value.
int compare_whole(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
    const int c = a.compare(b);
    return (c > 0) - (c < 0);
}

// Fraction digits compared as 0.a against 0.b.
int compare_fraction(std::string_view a, std::string_view b) {
    for (std::size_t i = 0; i < std::max(a.size(), b.size()); ++i) {
        const char x = i < a.size() ? a[i] : '0';
        const char y = i < b.size() ? b[i] : '0';
        if (x != y) return x < y ? -1 : 1;
    }
    return 0;
}

int compare_magnitude(const Decimal& a, const Decimal& b) {
    const int whole = compare_whole(a.whole, b.whole);
    return whole != 0 ? whole : compare_fraction(a.fraction, b.fraction);
}

std::string incremented(std::string digits) {
    for (std::size_t i = digits.size(); i-- > 0;) {
        if (digits[i] != '9') {
            ++digits[i];
            return digits;
        }
        digits[i] = '0';
    }
    return "1" + digits;
}

// `digits` must be above zero.
std::string decremented(std::string digits) {
    for (std::size_t i = digits.size(); i-- > 0;) {
        if (digits[i] != '0') {
            --digits[i];
            break;
        }
        digits[i] = '9';
    }
    if (digits.size() > 1 && digits[0] == '0') digits.erase(0, 1);
    return digits;
}

// ---- GBNF pieces ---------------------------------------------------------------------------------

std::string digit(int d) { return fmt::format("\"{}\"", d); }

std::string digits_from(int low, int high) {
    if (low == high) return digit(low);
    return low == 0 && high == 9 ? "[0-9]" : fmt::format("[{}-{}]", low, high);
}

std::string any_digits(std::uint64_t low, std::uint64_t high) { return repeated("[0-9]", low, high); }

// Items in sequence; empty items (the empty text) drop out.
std::string sequence(std::initializer_list<std::string> items) {
    std::string out;
    for (const auto& item : items) {
        if (item.empty()) continue;
        if (!out.empty()) out += ' ';
        out += item;
    }
    return out;
}

std::string choice(const std::vector<std::string>& alternatives) {
    return alternatives.size() == 1 ? alternatives[0] : "(" + join(alternatives, " | ") + ")";
}

// Strings of as many digits as `s` whose value is at least (`at_least`) or at most that of `s`.
std::string same_length_bound(std::string_view s, bool at_least) {
    if (s.empty()) return "";
    if (s.find_first_not_of(at_least ? '0' : '9') == std::string_view::npos) return any_digits(s.size(), s.size());
    const int first = s[0] - '0';
    std::vector<std::string> alternatives = {sequence({digit(first), same_length_bound(s.substr(1), at_least)})};
    if (at_least && first < 9) alternatives.push_back(sequence({digits_from(first + 1, 9), any_digits(s.size() - 1, s.size() - 1)}));
    if (!at_least && first > 0) alternatives.push_back(sequence({digits_from(0, first - 1), any_digits(s.size() - 1, s.size() - 1)}));
    return choice(alternatives);
}

// Strings of the common length of `low` and `high` (low <= high) with values from `low` to `high`.
std::string same_length_range(std::string_view low, std::string_view high) {
    std::size_t common = 0;
    while (common < low.size() && low[common] == high[common]) ++common;
    const std::string prefix = common == 0 ? "" : gbnf_literal(low.substr(0, common));
    if (common == low.size()) return prefix;
    const int a = low[common] - '0', b = high[common] - '0';
    const std::size_t rest = low.size() - common - 1;
    // First digits after which any digits follow: those strictly between, and a or b when their own
    // bound on the rest is no bound (a000, b999).
    const bool low_open = low.find_first_not_of('0', common + 1) == std::string_view::npos;
    const bool high_open = high.find_first_not_of('9', common + 1) == std::string_view::npos;
    const int free_low = low_open ? a : a + 1, free_high = high_open ? b : b - 1;
    std::vector<std::string> alternatives;
    if (!low_open) alternatives.push_back(sequence({digit(a), same_length_bound(low.substr(common + 1), true)}));
    if (free_low <= free_high) alternatives.push_back(sequence({digits_from(free_low, free_high), any_digits(rest, rest)}));
    if (!high_open) alternatives.push_back(sequence({digit(b), same_length_bound(high.substr(common + 1), false)}));
    return sequence({prefix, choice(alternatives)});
}

struct FractionBound {
    std::string_view digits;  // no trailing zeros
    bool inclusive;
};

// Fraction digit strings F of at most `budget` digits with 0.F within the bounds: whether the empty one
// (value 0) is, and an expression for those of one digit or more (nullopt when there are none).
struct FractionDigits {
    bool empty = false;
    std::optional<std::string> more;
};

FractionDigits fraction_digits(std::optional<FractionBound> low, std::optional<FractionBound> high, std::size_t budget) {
    if (low && low->digits.empty() && low->inclusive) low.reset();  // 0.F >= 0 always holds
    FractionDigits out;
    out.empty = !low && (!high || !high->digits.empty() || high->inclusive);
    if (budget == 0) return out;
    if (!low && high && high->digits.empty()) {  // 0.F <= 0: only zeros
        if (high->inclusive) out.more = repeated("\"0\"", 1, budget);
        return out;
    }
    std::vector<std::string> alternatives;
    const auto first = [](const FractionBound& b) { return b.digits.empty() ? 0 : b.digits[0] - '0'; };
    const auto rest = [](const FractionBound& b) { return FractionBound{b.digits.substr(b.digits.empty() ? 0 : 1), b.inclusive}; };
    int free_from = -1;  // a run of first digits that leave the rest unconstrained
    const auto close_run = [&](int end) {
        if (free_from < 0) return;
        alternatives.push_back(free_from == 0 && end == 9 ? any_digits(1, budget)
                                                          : sequence({digits_from(free_from, end), any_digits(0, budget - 1)}));
        free_from = -1;
    };
    for (int d = 0; d <= 9; ++d) {
        if ((low && d < first(*low)) || (high && d > first(*high))) {
            close_run(d - 1);
            continue;
        }
        const bool on_low = low && d == first(*low), on_high = high && d == first(*high);
        if (!on_low && !on_high) {
            if (free_from < 0) free_from = d;
            continue;
        }
        close_run(d - 1);
        const FractionDigits tail = fraction_digits(on_low ? std::optional(rest(*low)) : std::nullopt,
                                                    on_high ? std::optional(rest(*high)) : std::nullopt, budget - 1);
        if (tail.more) alternatives.push_back(sequence({digit(d), tail.empty ? "(" + *tail.more + ")?" : *tail.more}));
        else if (tail.empty) alternatives.push_back(digit(d));
    }
    close_run(9);
    if (!alternatives.empty()) out.more = choice(alternatives);
    return out;
}

// The JSON text after the integer part: nothing, or "." and fraction digits.
std::optional<std::string> fraction_text(const FractionDigits& f) {
    if (!f.more) return f.empty ? std::optional<std::string>("") : std::nullopt;
    const std::string text = "\".\" " + *f.more;
    return f.empty ? "(" + text + ")?" : text;
}

struct Magnitude {
    std::string whole;
    std::string fraction;
    bool inclusive;
};

// Non-negative numbers, written without sign, from `low` to `high` (none: as far as digits go).
std::optional<std::string> magnitudes(const Magnitude& low, std::optional<Magnitude> high, bool integers) {
    const std::size_t max_digits = integers ? kIntegerDigits : kSignificantDigits;
    const auto budget = [&](const std::string& whole) -> std::size_t {
        if (integers) return 0;
        return whole == "0" ? kSignificantDigits : kSignificantDigits - whole.size();
    };
    if (low.whole.size() > max_digits) return std::nullopt;
    if (high && high->whole.size() > max_digits) high.reset();  // above every number written
    std::vector<std::string> alternatives;
    const bool same_whole = high && high->whole == low.whole;
    const auto with_whole = [&](const std::string& whole, const FractionDigits& fraction) {
        if (const auto text = fraction_text(fraction)) alternatives.push_back(sequence({gbnf_literal(whole), *text}));
    };
    with_whole(low.whole, fraction_digits(FractionBound{low.fraction, low.inclusive},
                                          same_whole ? std::optional(FractionBound{high->fraction, high->inclusive}) : std::nullopt,
                                          budget(low.whole)));
    if (same_whole) return alternatives.empty() ? std::nullopt : std::optional(choice(alternatives));
    // Integer parts strictly between the bounds take any fraction.
    const std::string from = incremented(low.whole);
    const std::string to = high ? decremented(high->whole) : std::string(max_digits, '9');
    if (compare_whole(from, to) <= 0) {
        const bool to_all_nines = to.find_first_not_of('9') == std::string::npos;
        std::size_t length = from.size();
        for (; length <= to.size(); ++length) {
            const std::string a = length == from.size() ? from : "1" + std::string(length - 1, '0');
            const std::string b = length == to.size() ? to : std::string(length, '9');
            // Integers of every remaining length up to the longest: one alternative.
            if (integers && to_all_nines && length > 1 && a == "1" + std::string(length - 1, '0')) break;
            const std::size_t digits = budget(a);
            alternatives.push_back(sequence({same_length_range(a, b), digits == 0 ? "" : "(\".\" " + any_digits(1, digits) + ")?"}));
        }
        if (length <= to.size()) alternatives.push_back(sequence({"[1-9]", any_digits(length - 1, to.size() - 1)}));
    }
    if (high) with_whole(high->whole, fraction_digits(std::nullopt, FractionBound{high->fraction, high->inclusive}, budget(high->whole)));
    return alternatives.empty() ? std::nullopt : std::optional(choice(alternatives));
}

}  // namespace

Decimal to_decimal(const Json& number) {
    // Integers print exactly; doubles print as the shortest text that reads back as the same double.
    const std::string text = number.dump();
    Decimal out;
    std::size_t i = 0;
    if (i < text.size() && text[i] == '-') {
        out.negative = true;
        ++i;
    }
    std::string digits;
    long point = -1;
    for (; i < text.size() && (std::isdigit(static_cast<unsigned char>(text[i])) || text[i] == '.'); ++i) {
        if (text[i] == '.') point = static_cast<long>(digits.size());
        else digits += text[i];
    }
    if (point < 0) point = static_cast<long>(digits.size());
    if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) point += std::stol(text.substr(i + 1));
    // Place the point; exponents of a double stay within a few hundred digits.
    if (point < 0) {
        digits.insert(0, static_cast<std::size_t>(-point), '0');
        point = 0;
    }
    if (static_cast<std::size_t>(point) > digits.size()) digits.append(static_cast<std::size_t>(point) - digits.size(), '0');
    out.whole = digits.substr(0, static_cast<std::size_t>(point));
    out.fraction = digits.substr(static_cast<std::size_t>(point));
    out.whole.erase(0, std::min(out.whole.find_first_not_of('0'), out.whole.size()));
    if (out.whole.empty()) out.whole = "0";
    out.fraction.erase(std::min(out.fraction.find_last_not_of('0') + 1, out.fraction.size()));
    if (out.whole == "0" && out.fraction.empty()) out.negative = false;
    return out;
}

int compare(const Decimal& a, const Decimal& b) {
    if (a.negative != b.negative) return a.negative ? -1 : 1;
    const int m = compare_magnitude(a, b);
    return a.negative ? -m : m;
}

void NumberRange::tighten_lower(const Bound& bound) {
    const int c = lower ? compare(bound.value, lower->value) : 1;
    if (c > 0 || (c == 0 && !bound.inclusive)) lower = bound;
}

void NumberRange::tighten_upper(const Bound& bound) {
    const int c = upper ? compare(bound.value, upper->value) : -1;
    if (c < 0 || (c == 0 && !bound.inclusive)) upper = bound;
}

bool NumberRange::contains(const Decimal& value) const {
    if (lower) {
        const int c = compare(value, lower->value);
        if (c < 0 || (c == 0 && !lower->inclusive)) return false;
    }
    if (upper) {
        const int c = compare(value, upper->value);
        if (c > 0 || (c == 0 && !upper->inclusive)) return false;
    }
    return true;
}

bool NumberRange::meets(const NumberRange& other) const {
    const auto below = [](const std::optional<Bound>& low, const std::optional<Bound>& high) {
        if (!low || !high) return false;
        const int c = compare(high->value, low->value);
        return c < 0 || (c == 0 && !(low->inclusive && high->inclusive));
    };
    return !below(lower, other.upper) && !below(other.lower, upper) && !below(lower, upper) &&
           !below(other.lower, other.upper);
}

std::optional<std::string> range_gbnf(const NumberRange& range, bool integers) {
    if (range.lower && range.upper) {
        const int c = compare(range.lower->value, range.upper->value);
        if (c > 0 || (c == 0 && !(range.lower->inclusive && range.upper->inclusive))) return std::nullopt;
    }
    const auto magnitude = [](const Bound& b) { return Magnitude{b.value.whole, b.value.fraction, b.inclusive}; };
    std::vector<std::string> alternatives;
    if (!range.upper || !range.upper->value.negative) {
        const Magnitude low = range.lower && !range.lower->value.negative ? magnitude(*range.lower) : Magnitude{"0", "", true};
        const auto high = range.upper ? std::optional(magnitude(*range.upper)) : std::nullopt;
        if (auto text = magnitudes(low, high, integers)) alternatives.push_back(std::move(*text));
    }
    // Below zero, by magnitude; never "-0".
    if (!range.lower || range.lower->value.negative) {
        const Magnitude low = range.upper && range.upper->value.negative ? magnitude(*range.upper) : Magnitude{"0", "", false};
        const auto high = range.lower ? std::optional(magnitude(*range.lower)) : std::nullopt;
        if (auto text = magnitudes(low, high, integers)) alternatives.push_back("\"-\" " + *text);
    }
    if (alternatives.empty()) return std::nullopt;
    return choice(alternatives);
}

std::string range_limits(bool integers) {
    return integers ? fmt::format("at most {} digits", kIntegerDigits)
                    : fmt::format("at most {} significant digits and no exponent", kSignificantDigits);
}

// ---- multipleOf ------------------------------------------------------------------------------------
//
// A divisor d = p * 10^e (p without trailing zeros). A number x is a multiple of d when x * 10^-e is an
// integer divisible by p, which an automaton reading the digits of x with the remainder modulo p as its
// state decides: whole digits first, then (e < 0) up to -e fraction digits, as if zeros followed.

namespace {

constexpr std::uint64_t kMaxDivisorWork = 20000;  // states times digit classes

struct Divisor {
    std::uint64_t p = 1;
    int e = 0;
};

std::optional<Divisor> to_divisor(const Decimal& d) {
    std::string digits = d.whole == "0" ? d.fraction : d.whole + d.fraction;
    int e = -static_cast<int>(d.fraction.size());
    digits.erase(0, std::min(digits.find_first_not_of('0'), digits.size()));
    while (!digits.empty() && digits.back() == '0') {
        digits.pop_back();
        ++e;
    }
    if (digits.empty() || digits.size() > 15) return std::nullopt;
    return Divisor{std::stoull(digits), e};
}

std::uint64_t remainder_of(std::string_view digits, std::uint64_t p, std::uint64_t start = 0) {
    std::uint64_t r = start;
    for (const char c : digits) r = (r * 10 + static_cast<std::uint64_t>(c - '0')) % p;
    return r;
}

std::uint64_t power_of_ten(int n, std::uint64_t p) {
    std::uint64_t r = 1 % p;
    for (int i = 0; i < n; ++i) r = r * 10 % p;
    return r;
}

}  // namespace

bool is_multiple(const Decimal& value, const Decimal& divisor) {
    const auto d = to_divisor(divisor);
    if (!d) return false;
    // value * 10^-e must be an integer: no fraction digit beyond -e.
    const long shift = -d->e;
    if (static_cast<long>(value.fraction.size()) > std::max(shift, 0L)) return false;
    std::string digits = value.whole + value.fraction;
    if (shift >= 0) {
        digits.append(static_cast<std::size_t>(shift) - value.fraction.size(), '0');
    } else {
        const auto zeros = static_cast<std::size_t>(-shift);
        if (value.whole == "0") return true;
        if (digits.size() < zeros || digits.find_first_not_of('0', digits.size() - zeros) != std::string::npos) return false;
        digits.resize(digits.size() - zeros);
    }
    return remainder_of(digits, d->p) == 0;
}

std::optional<std::string> multiple_gbnf(const Decimal& divisor, bool integers, bool non_negative,
                                         const std::function<std::string(std::string)>& add_rule, std::string& error) {
    const auto d = to_divisor(divisor);
    if (!d) {
        error = "divisor with more than 15 significant digits";
        return std::nullopt;
    }
    const std::size_t limit = integers ? kIntegerDigits : kSignificantDigits;
    const std::size_t fraction = integers || d->e >= 0 ? 0 : static_cast<std::size_t>(-d->e);
    const std::size_t zeros = d->e > 0 ? static_cast<std::size_t>(d->e) : 0;
    if (fraction >= limit || zeros >= limit ||
        d->p * (limit + fraction) * std::min<std::uint64_t>(d->p, 10) > kMaxDivisorWork) {
        error = fmt::format("divisor needs more than {} digit states", kMaxDivisorWork);
        return std::nullopt;
    }
    const std::uint64_t p = d->p;
    const int scale = d->e < 0 ? -d->e : 0;  // fraction digits the divisor has
    // Digit classes leading from remainder r to each next remainder.
    const auto steps = [p](std::uint64_t r) {
        std::vector<std::pair<std::uint64_t, std::string>> out;
        for (int digit = 0; digit <= 9; ++digit) {
            const std::uint64_t next = (r * 10 + static_cast<std::uint64_t>(digit)) % p;
            auto it = std::find_if(out.begin(), out.end(), [next](const auto& s) { return s.first == next; });
            if (it == out.end()) it = out.emplace(out.end(), next, "");
            it->second += static_cast<char>('0' + digit);
        }
        return out;
    };
    const auto digit_class = [](const std::string& digits) {
        return digits.size() == 10 ? std::string("[0-9]") : digits.size() == 1 ? "\"" + digits + "\"" : "[" + digits + "]";
    };
    const auto rule = [&](std::vector<std::string> alternatives) -> std::optional<std::string> {
        if (alternatives.empty()) return std::nullopt;
        std::sort(alternatives.begin(), alternatives.end());  // the empty one first
        if (alternatives.size() == 1 && alternatives[0].empty()) return std::string();
        return add_rule(join(alternatives, " | "));
    };
    const auto then = [](const std::string& a, const std::string& b) { return b.empty() ? a : a + " " + b; };
    // After the whole part, with remainder r: the fraction digits (k read so far) that complete a multiple.
    std::vector<std::vector<std::optional<std::string>>> after(fraction + 1, std::vector<std::optional<std::string>>(p));
    for (std::size_t k = fraction + 1; k-- > 0;) {
        for (std::uint64_t r = 0; r < p; ++r) {
            std::vector<std::string> alternatives;
            if (r * power_of_ten(scale - static_cast<int>(k), p) % p == 0) alternatives.push_back("");
            if (k < fraction) {
                for (const auto& [next, digits] : steps(r)) {
                    if (after[k + 1][next]) alternatives.push_back(then(digit_class(digits), *after[k + 1][next]));
                }
            }
            if (k == 0) {
                // The point needs a digit after it.
                std::vector<std::string> digits_after;
                for (auto& a : alternatives) {
                    if (!a.empty()) digits_after.push_back(std::move(a));
                }
                const bool whole_only = r * power_of_ten(scale, p) % p == 0;
                alternatives.clear();
                if (whole_only) alternatives.push_back("");
                if (const auto more = rule(std::move(digits_after))) alternatives.push_back(then("\".\"", *more));
            }
            after[k][r] = rule(std::move(alternatives));
        }
    }
    const std::string trailing = zeros == 0 ? "" : "\"" + std::string(zeros, '0') + "\"";
    const auto tail = [&](std::uint64_t r) -> std::optional<std::string> {
        if (zeros > 0) return r == 0 ? std::optional(trailing) : std::nullopt;
        return after[0][r];
    };
    // Whole digits: n read so far (the first one not zero), remainder r.
    const std::size_t whole_limit = limit - fraction - zeros;
    std::vector<std::optional<std::string>> next(p), current(p);
    for (std::size_t n = whole_limit + 1; n-- > 1;) {
        for (std::uint64_t r = 0; r < p; ++r) {
            std::vector<std::string> alternatives;
            if (const auto t = tail(r)) alternatives.push_back(*t);
            if (n < whole_limit) {
                for (const auto& [to, digits] : steps(r)) {
                    if (next[to]) alternatives.push_back(then(digit_class(digits), *next[to]));
                }
            }
            current[r] = rule(std::move(alternatives));
        }
        std::swap(next, current);
    }
    std::vector<std::string> starts;
    if (const auto zero = after[0][0]) starts.push_back(then("\"0\"", *zero));
    for (const auto& [to, digits] : steps(0)) {
        std::string first = digits;
        first.erase(std::remove(first.begin(), first.end(), '0'), first.end());
        if (!first.empty() && next[to]) starts.push_back(then(digit_class(first), *next[to]));
    }
    const std::string magnitude = starts.size() == 1 ? starts[0] : "(" + join(starts, " | ") + ")";
    return non_negative ? magnitude : "\"-\"? " + magnitude;
}

}  // namespace zelko::llama_plugin::schema_detail

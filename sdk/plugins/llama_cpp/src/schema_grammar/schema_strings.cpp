// GBNF text for the JSON Schema converter and the characters of JSON strings: code point sets and the
// expressions for them, and the names of additional object members, which must differ from the declared ones.
#include <algorithm>
#include <map>

#include "schema_grammar/schema_internal.h"

namespace zelko::llama_plugin::schema_detail {
namespace {

constexpr char32_t kMaxCodePoint = 0x10FFFF;

// All but ASCII letters and digits are written as escapes, so '-', ']', '^' and '\' cannot act as
// class syntax. The escapes have a fixed width, so a hex digit behind one is not taken into it.
std::string class_char(char32_t cp) {
    if ((cp >= '0' && cp <= '9') || (cp >= 'a' && cp <= 'z') || (cp >= 'A' && cp <= 'Z')) {
        return std::string(1, static_cast<char>(cp));
    }
    if (cp <= 0xFF) return fmt::format("\\x{:02X}", static_cast<unsigned>(cp));
    if (cp <= 0xFFFF) return fmt::format("\\u{:04X}", static_cast<unsigned>(cp));
    return fmt::format("\\U{:08X}", static_cast<unsigned>(cp));
}

// Walks both sets side by side, which needs them sorted and free of overlaps; the result is so
// too.
CodePoints intersect(const CodePoints& a, const CodePoints& b) {
    CodePoints out;
    std::size_t i = 0, j = 0;
    while (i < a.size() && j < b.size()) {
        const char32_t lo = std::max(a[i].first, b[j].first);
        const char32_t hi = std::min(a[i].second, b[j].second);
        if (lo <= hi) out.emplace_back(lo, hi);
        // The range that ends first cannot meet anything further, while the other may still
        // overlap the next one.
        if (a[i].second < b[j].second) ++i;
        else ++j;
    }
    return out;
}

// Characters a JSON string may carry unescaped: U+0020 and above except '"', '\', DEL and surrogates.
const CodePoints& raw_string_chars() {
    static const CodePoints set = {{0x20, 0x21}, {0x23, 0x5B}, {0x5D, 0x7E}, {0x80, 0xD7FF}, {0xE000, kMaxCodePoint}};
    return set;
}

bool contains(const CodePoints& set, char32_t cp) {
    return std::any_of(set.begin(), set.end(), [cp](const auto& r) { return r.first <= cp && cp <= r.second; });
}

// Two neighbours are written without a dash: a to b gives [ab], a to c gives [a-c].
std::string gbnf_class(const CodePoints& set) {
    std::string out = "[";
    for (const auto& [lo, hi] : set) {
        out += class_char(lo);
        if (hi != lo) {
            if (hi != lo + 1) out += '-';
            out += class_char(hi);
        }
    }
    out += ']';
    return out;
}

}  // namespace

// Quotes text for the grammar and does not add JSON's own escapes, so text that needs those has to
// contain them already. Bytes from 0x80 up pass unchanged, which keeps UTF-8 characters whole.
std::string gbnf_literal(std::string_view text) {
    std::string out = "\"";
    for (const char ch : text) {
        // Plain char may be signed; without the cast, UTF-8 bytes would be negative and count as
        // control characters.
        const auto b = static_cast<unsigned char>(ch);
        if (ch == '"' || ch == '\\') {
            out += '\\';
            out += ch;
        } else if (b < 0x20 || b == 0x7F) {
            out += fmt::format("\\x{:02X}", static_cast<unsigned>(b));
        } else {
            out += ch;
        }
    }
    out += '"';
    return out;
}

std::string join(const std::vector<std::string>& items, std::string_view separator) {
    std::string out;
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (i > 0) out += separator;
        out += items[i];
    }
    return out;
}

// Picks the shortest spelling: 2 to 5 gives a suffix {2,5}, 2 with no upper bound gives {2,}, 0 to
// 1 gives ?. The bounds are not checked here, so low must not exceed high.
std::string repeated(const std::string& atom, std::uint64_t low, std::optional<std::uint64_t> high) {
    // Zero occurrences give no text at all, and PatternEmitter::sequence() then leaves the part
    // out.
    if (high && *high == 0) return "";
    if (high && low == 1 && *high == 1) return atom;
    if (high && low == 0 && *high == 1) return atom + "?";
    if (!high) return low == 0 ? atom + "*" : low == 1 ? atom + "+" : fmt::format("{}{{{},}}", atom, low);
    if (low == *high) return fmt::format("{}{{{}}}", atom, low);
    return fmt::format("{}{{{},{}}}", atom, low, *high);
}


// Does not validate: the lead byte alone sets the length. The bytes C3 A9 give (0x03 << 6) | 0x29
// = 0xE9. If offsets is given, the start of each character is appended to it.
std::vector<char32_t> decode_utf8(std::string_view text, std::vector<std::size_t>* offsets) {
    std::vector<char32_t> out;
    for (std::size_t i = 0; i < text.size();) {
        const auto b = static_cast<unsigned char>(text[i]);
        const int extra = b < 0x80 ? 0 : b < 0xE0 ? 1 : b < 0xF0 ? 2 : 3;
        char32_t cp = extra == 0 ? b : extra == 1 ? (b & 0x1F) : extra == 2 ? (b & 0x0F) : (b & 0x07);
        // The bound on i + k keeps a cut-off last character from being read past the end.
        for (int k = 1; k <= extra && i + k < text.size(); ++k) {
            cp = (cp << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
        }
        out.push_back(cp);
        if (offsets) offsets->push_back(i);
        i += extra + 1;
    }
    // One extra entry for the end of the text, so a position behind the last character has an
    // offset as well.
    if (offsets) offsets->push_back(text.size());
    return out;
}

// Sorts the ranges and joins those that overlap or touch: a to c and d to f become a to f.
CodePoints normalized(CodePoints set) {
    std::sort(set.begin(), set.end());
    CodePoints out;
    for (const auto& r : set) {
        if (!out.empty() && r.first <= out.back().second + 1) {
            // max is needed because a range may lie wholly inside the one before it.
            out.back().second = std::max(out.back().second, r.second);
        } else {
            out.push_back(r);
        }
    }
    return out;
}

// Works over all code points from 0 to 0x10FFFF, surrogates included; json_char_expr() drops those
// later. The digits give 0x00 to 0x2F and 0x3A to 0x10FFFF.
CodePoints complement(const CodePoints& set) {
    const CodePoints in = normalized(set);
    CodePoints out;
    char32_t next = 0;
    for (const auto& r : in) {
        // next is the first code point not yet covered. The test skips empty gaps and keeps
        // r.first - 1 from wrapping around when a range starts at 0.
        if (r.first > next) out.emplace_back(next, r.first - 1);
        next = r.second + 1;
    }
    if (next <= kMaxCodePoint) out.emplace_back(next, kMaxCodePoint);
    return out;
}

bool is_raw(char32_t cp) { return contains(raw_string_chars(), cp); }

std::string json_char_expr(const CodePoints& set) {
    std::vector<std::string> alts;
    const CodePoints raw = intersect(set, raw_string_chars());
    if (raw.size() == 1 && raw[0].first == raw[0].second) {
        std::string text;
        append_utf8(text, raw[0].first);
        alts.push_back(gbnf_literal(text));
    } else if (!raw.empty()) {
        alts.push_back(gbnf_class(raw));
    }
    // Characters that must be escaped: the short forms where JSON has one, else \u00XX.
    static constexpr std::pair<char32_t, char> kShort[] = {
        {'"', '"'}, {'\\', '\\'}, {0x08, 'b'}, {0x0C, 'f'}, {0x0A, 'n'}, {0x0D, 'r'}, {0x09, 't'}};
    CodePoints letters;
    for (const auto& [cp, letter] : kShort) {
        // Collects the letter that follows the backslash and not the character itself: a newline
        // adds 'n'.
        if (contains(set, cp)) letters.emplace_back(static_cast<char32_t>(letter), static_cast<char32_t>(letter));
    }
    if (!letters.empty()) {
        letters = normalized(std::move(letters));
        const bool one = letters.size() == 1 && letters[0].first == letters[0].second;
        alts.push_back("\"\\\\\" " + (one ? gbnf_literal(std::string(1, static_cast<char>(letters[0].first)))
                                          : gbnf_class(letters)));
    }
    for (const unsigned high : {0x00u, 0x10u, 0x70u}) {
        CodePoints nibbles;
        for (unsigned low = 0; low < 16; ++low) {
            const char32_t cp = high + low;
            if (cp > 0x1F && cp != 0x7F) continue;
            const bool has_short = std::any_of(std::begin(kShort), std::end(kShort),
                                               [cp](const auto& s) { return s.first == cp; });
            if (has_short || !contains(set, cp)) continue;
            const char digit = "0123456789abcdef"[low];
            nibbles.emplace_back(static_cast<char32_t>(digit), static_cast<char32_t>(digit));
            // Hex digits above 9 are accepted in both cases.
            if (low >= 10) {
                const char upper = static_cast<char>(digit - 'a' + 'A');
                nibbles.emplace_back(static_cast<char32_t>(upper), static_cast<char32_t>(upper));
            }
        }
        if (nibbles.empty()) continue;
        alts.push_back(fmt::format("\"\\\\u00{}\" {}", high >> 4, gbnf_class(normalized(std::move(nibbles)))));
    }
    if (alts.size() <= 1) return alts.empty() ? "" : alts[0];
    return "(" + join(alts, " | ") + ")";
}

// Returns an expression for a quoted name that equals none of the declared ones, its opening quote
// included. tail takes over once a name has left the trie, so it has to match the rest and the
// closing quote. With "ab" declared, "a" may close and "abc" may go on, but nothing closes right
// after "ab".
std::string names_except(const std::vector<std::string>& declared, const std::string& tail,
                         const std::function<std::string(std::string)>& add_rule) {
    // A trie of the declared names; each node becomes a rule that either follows a declared name, leaves
    // it by another character, or closes where no declared name ends.
    struct Node {
        // Indexes instead of pointers, because the vector may move its nodes as it grows. For the
        // same reason trie[node] is looked up again after push_back().
        std::map<char32_t, std::size_t> children;
        bool terminal = false;
    };
    std::vector<Node> trie(1);
    for (const auto& name : declared) {
        const std::vector<char32_t> cps = decode_utf8(name);
        // A name that needs escapes can never be written the way these names are.
        if (!std::all_of(cps.begin(), cps.end(), is_raw)) continue;
        std::size_t node = 0;
        for (const char32_t cp : cps) {
            auto found = trie[node].children.find(cp);
            if (found == trie[node].children.end()) {
                trie.push_back({});
                found = trie[node].children.emplace(cp, trie.size() - 1).first;
            }
            node = found->second;
        }
        // A name declared twice only sets the flag again. An empty name marks the root, which
        // rules out the empty name.
        trie[node].terminal = true;
    }
    // Children are made after their parents, so walking backwards names every child first.
    std::vector<std::string> names(trie.size());
    for (std::size_t i = trie.size(); i-- > 0;) {
        std::vector<std::string> alts;
        CodePoints taken;
        for (const auto& [cp, next] : trie[i].children) {
            alts.push_back(gbnf_class(single(cp)) + " " + names[next]);
            taken.emplace_back(cp, cp);
        }
        // Any raw character that continues no declared name leaves the trie for good.
        alts.push_back(gbnf_class(intersect(raw_string_chars(), complement(taken))) + " " + tail);
        if (!trie[i].terminal) alts.push_back("\"\\\"\"");
        names[i] = add_rule(join(alts, " | "));
    }
    // The root comes last in the backward walk, so its rule can refer to all the others.
    return "(\"\\\"\" " + names[0] + ")";
}

// Shortest and longest length for a format, with UINT64_MAX for no upper limit. The bounds for
// date-time are those of date and time plus one separator: 10 + 1 + 9 = 20 and 10 + 1 + 24 = 35. A
// name not listed gets the bounds of uuid, so callers have to pass a known format.
std::pair<std::uint64_t, std::uint64_t> format_lengths(std::string_view format) {
    if (format == "date") return {10, 10};
    if (format == "time") return {9, 24};
    if (format == "date-time") return {20, 35};
    if (format == "ipv4") return {7, 15};
    if (format == "hostname") return {1, 251};
    if (format == "duration") return {3, UINT64_MAX};
    if (format == "ipv6") return {2, 45};
    if (format == "email") return {3, 251};
    if (format == "uri") return {2, UINT64_MAX};
    if (format == "uri-reference") return {0, UINT64_MAX};
    return {36, 36};  // uuid
}

}  // namespace zelko::llama_plugin::schema_detail

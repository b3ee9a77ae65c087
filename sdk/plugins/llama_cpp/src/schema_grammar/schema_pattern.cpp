// `pattern` for the JSON Schema converter: the supported subset of ECMA-262 regular expressions, parsed
// into a tree and written as GBNF over the characters of a JSON string.
#include <algorithm>
#include <limits>

#include "schema_grammar/schema_internal.h"

namespace zelko::llama_plugin::schema_detail {
namespace {

// Ranges in a CodePoints set are inclusive at both ends.
const CodePoints& digit_chars() {
    static const CodePoints set = {{'0', '9'}};
    return set;
}
// ASCII only, as \w is in ECMAScript without the Unicode and ignore-case flags, so accented
// letters fall into \W.
const CodePoints& word_chars() {
    static const CodePoints set = normalized({{'0', '9'}, {'A', 'Z'}, {'_', '_'}, {'a', 'z'}});
    return set;
}
const CodePoints& space_chars() {
    static const CodePoints set = normalized({{0x09, 0x0D}, {0x20, 0x20}, {0xA0, 0xA0}, {0x1680, 0x1680},
                                              {0x2000, 0x200A}, {0x2028, 0x2029}, {0x202F, 0x202F},
                                              {0x205F, 0x205F}, {0x3000, 0x3000}, {0xFEFF, 0xFEFF}});
    return set;
}
// '.' matches everything but line terminators.
const CodePoints& dot_chars() {
    static const CodePoints set = complement({{0x0A, 0x0A}, {0x0D, 0x0D}, {0x2028, 0x2029}});
    return set;
}

using Item = RegexItem;
using Sequence = RegexSequence;
using Branch = RegexBranch;
constexpr unsigned kUnbounded = kRegexUnbounded;

// Recursive descent over the decoded text with one cursor, pos_. Each parse_ method starts at the
// cursor and leaves it behind what it consumed; if one returns false, fail() has already stored a
// message in error_. parse() does not rewind the cursor, so an object serves a single call.
class PatternParser {
public:
    // Decoding cannot fail: the text came out of a JSON parser, which checks UTF-8.
    explicit PatternParser(std::string_view pattern) { text_ = decode_utf8(pattern, &offsets_); }

    // Splits the pattern at the top-level '|'. Anchors belong to their branch and not to the whole
    // pattern: "^a|b$" gives a branch "a" anchored only at the start and a branch "b" anchored
    // only at the end. An empty pattern or a trailing '|' gives a branch with an empty sequence.
    std::optional<std::vector<Branch>> parse(std::string& error) {
        std::vector<Branch> branches;
        for (;;) {
            Branch branch;
            if (peek('^')) {
                branch.anchored_start = true;
                ++pos_;
            }
            if (!parse_sequence(branch.sequence, 1)) break;
            if (peek('$')) {
                ++pos_;
                branch.anchored_end = true;
                if (!at_end() && !peek('|')) fail("'$' is supported only at the end");
            }
            branches.push_back(std::move(branch));
            // Past this test the cursor can only be at '|' or ')': parse_sequence() stops nowhere
            // else, and what follows a '$' has been checked.
            if (!error_.empty() || at_end()) break;
            if (peek(')')) {
                fail("unmatched ')'");
                break;
            }
            ++pos_;  // '|'
        }
        if (!error_.empty()) {
            error = error_;
            return std::nullopt;
        }
        return branches;
    }

private:
    bool at_end() const { return pos_ >= text_.size(); }
    bool peek(char32_t c) const { return !at_end() && text_[pos_] == c; }

    // Keeps only the first message. The result is always false, so that callers can fail and
    // return in one statement.
    bool fail(std::string_view what) {
        if (error_.empty()) {
            // offsets_ has one entry more than text_, so a failure at the end of the pattern finds
            // an offset too. It counts bytes: behind a leading two-byte character pos_ is 1 and
            // the reported offset is 2.
            error_ = fmt::format("unsupported regular expression construct: {} at offset {}", what,
                                 offsets_[std::min(pos_, text_.size())]);
        }
        return false;
    }

    // Stops before '|', ')', a final '$' or the end.
    bool parse_sequence(Sequence& out, int depth) {
        while (!at_end() && !peek('|') && !peek(')')) {
            // The caller judges the '$': parse() takes it as an anchor, parse_alternatives()
            // rejects it.
            if (peek('$')) return true;
            Item item;
            if (!parse_atom(item, depth) || !parse_quantifier(item)) return false;
            out.push_back(std::move(item));
        }
        return true;
    }

    // Parses the inside of a group and stops before its ')'. Empty alternatives are valid: "(a|)"
    // gives two sequences, the second one empty.
    bool parse_alternatives(std::vector<Sequence>& out, int depth) {
        for (;;) {
            Sequence sequence;
            if (!parse_sequence(sequence, depth)) return false;
            if (peek('$')) return fail("'$' is supported only at the end");
            out.push_back(std::move(sequence));
            if (!peek('|')) return true;
            ++pos_;
        }
    }

    // The caller has ruled out the end of the text, '|', ')' and '$', so text_[pos_] can be read
    // and those need no case. A stray ']' or '}' reaches the default and stands for itself.
    bool parse_atom(Item& item, int depth) {
        const char32_t c = text_[pos_];
        switch (c) {
            // parse() has consumed a '^' that opens a branch, so this one comes later or sits in a
            // group, as in "a^b" or "(^a)".
            case '^':
                return fail("'^' is supported only at the start");
            case '*':
            case '+':
            case '?':
            case '{':
                return fail("nothing to repeat");
            case '.':
                ++pos_;
                item.chars = dot_chars();
                return true;
            case '[':
                return parse_class(item.chars);
            case '(': {
                // Bounds the recursion here and in the functions that walk the tree later. depth
                // is 1 outside groups, so groups nest at most kMaxDepth - 1 deep.
                if (depth >= kMaxDepth) return fail(fmt::format("nesting depth limit ({})", kMaxDepth));
                ++pos_;
                if (peek('?')) {
                    ++pos_;
                    if (peek(':')) {
                        // A named group and the lookbehinds "(?<=" and "(?<!" start alike, so the
                        // character after '<' decides. Lookbehinds fail below together with "(?="
                        // and "(?!".
                        ++pos_;
                    } else if (peek('<') && pos_ + 1 < text_.size() && text_[pos_ + 1] != '=' &&
                               text_[pos_ + 1] != '!') {
                        while (!at_end() && !peek('>')) ++pos_;  // a named group is an ordinary group
                        if (at_end()) return fail("unterminated group name");
                        ++pos_;
                    } else {
                        return fail("lookaround '(?'");
                    }
                }
                // Capturing, named and non-capturing groups give the same tree. Nothing depends on
                // the difference, because parse_escape() rejects backreferences.
                item.is_group = true;
                if (!parse_alternatives(item.alternatives, depth + 1)) return false;
                // parse_alternatives() succeeds only at ')' or at the end of the text, so this
                // catches a group left open.
                if (!peek(')')) return fail("missing ')'");
                ++pos_;
                return true;
            }
            case '\\':
                return parse_escape(item.chars, false);
            default:
                ++pos_;
                item.chars = single(c);
                return true;
        }
    }

    // Returns nullopt if there is no digit. The value is capped at kUnbounded in every step, so a
    // long run of digits cannot wrap around to a small count.
    std::optional<unsigned> read_number() {
        const std::size_t start = pos_;
        std::uint64_t value = 0;
        while (!at_end() && text_[pos_] >= '0' && text_[pos_] <= '9') {
            value = std::min<std::uint64_t>(value * 10 + (text_[pos_] - '0'), kUnbounded);
            ++pos_;
        }
        if (pos_ == start) return std::nullopt;
        return static_cast<unsigned>(value);
    }

    // Leaves the item unchanged if no quantifier follows. Otherwise "{3}" sets the bounds 3 and 3,
    // "{3,}" sets 3 and kUnbounded, and "{3,5}" sets 3 and 5.
    bool parse_quantifier(Item& item) {
        if (at_end()) return true;
        switch (text_[pos_]) {
            case '*':
                item.min = 0;
                item.max = kUnbounded;
                break;
            case '+':
                item.min = 1;
                item.max = kUnbounded;
                break;
            case '?':
                item.min = 0;
                item.max = 1;
                break;
            case '{': {
                ++pos_;
                const auto low = read_number();
                // The lower bound is required, so "{,5}" is refused just like "{x}".
                if (!low) return fail("'{' that is not a quantifier (escape it as '\\{')");
                item.min = *low;
                item.max = *low;
                if (peek(',')) {
                    ++pos_;
                    const auto high = read_number();
                    item.max = high ? *high : kUnbounded;
                }
                if (!peek('}')) return fail("'{' that is not a quantifier (escape it as '\\{')");
                if (item.max < item.min) return fail("quantifier bounds out of order");
                break;
            }
            default:
                return true;
        }
        ++pos_;
        if (peek('?')) ++pos_;  // a lazy quantifier matches the same strings
        // Catches stacked quantifiers such as "a+*" and "a{2}{3}". The lazy '?' has to be skipped
        // first, or "a+?" would be refused as well.
        if (!at_end() && (peek('*') || peek('+') || peek('?') || peek('{'))) return fail("nothing to repeat");
        if (item.min > kMaxRepetition) {
            return fail(fmt::format("repetition limit ({}) exceeded by a minimum of {}", kMaxRepetition, item.min));
        }
        // Counts beyond any realistic string length mean "no upper bound".
        if (item.max != kUnbounded && item.max > 0x7FFFFFFFu) item.max = kUnbounded;
        // This check has to follow the step above: "{1,3000000000}" has become "{1,}" by now and
        // passes, while a maximum over the limit but not over 0x7FFFFFFF is refused.
        if (item.max != kUnbounded && item.max > kMaxRepetition) {
            return fail(fmt::format("repetition limit ({}) exceeded by a maximum of {}", kMaxRepetition, item.max));
        }
        return true;
    }

    // Reads exactly the given number of digits, in either case. On failure the cursor stays where
    // reading stopped, so a caller that wants to go on has to restore it.
    bool read_hex(int digits, char32_t& out) {
        out = 0;
        for (int k = 0; k < digits; ++k) {
            if (at_end()) return false;
            const char32_t h = text_[pos_];
            int v;
            if (h >= '0' && h <= '9') v = h - '0';
            else if (h >= 'a' && h <= 'f') v = h - 'a' + 10;
            else if (h >= 'A' && h <= 'F') v = h - 'A' + 10;
            else return false;
            out = out * 16 + v;
            ++pos_;
        }
        return true;
    }

    // After '\'; inside a class "\b" is a backspace.
    bool parse_escape(CodePoints& out, bool in_class) {
        ++pos_;
        if (at_end()) return fail("'\\' at the end");
        const char32_t c = text_[pos_++];
        switch (c) {
            case 'd': out = digit_chars(); return true;
            case 'D': out = complement(digit_chars()); return true;
            case 'w': out = word_chars(); return true;
            case 'W': out = complement(word_chars()); return true;
            case 's': out = space_chars(); return true;
            case 'S': out = complement(space_chars()); return true;
            case 't': out = single(0x09); return true;
            case 'n': out = single(0x0A); return true;
            case 'v': out = single(0x0B); return true;
            case 'f': out = single(0x0C); return true;
            case 'r': out = single(0x0D); return true;
            case '0':
                // "\0" is NUL only if no digit follows; "\01" would be an octal escape.
                if (!at_end() && text_[pos_] >= '0' && text_[pos_] <= '9') return fail("octal escape");
                out = single(0);
                return true;
            case 'b':
                if (!in_class) return fail("word boundary '\\b'");
                out = single(0x08);
                return true;
            case 'x': {
                char32_t cp;
                if (!read_hex(2, cp)) return fail("'\\x' without two hex digits");
                out = single(cp);
                return true;
            }
            case 'u': {
                char32_t cp;
                if (!read_hex(4, cp)) return fail("'\\u' without four hex digits");
                if (cp >= 0xD800 && cp <= 0xDBFF && pos_ + 1 < text_.size() && text_[pos_] == '\\' &&
                    text_[pos_ + 1] == 'u') {
                    const std::size_t save = pos_;
                    pos_ += 2;
                    char32_t low;
                    if (read_hex(4, low) && low >= 0xDC00 && low <= 0xDFFF) {
                        out = single(0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00));
                        return true;
                    }
                    // No low half followed, so the cursor goes back and the next test rejects the
                    // high half as a lone surrogate.
                    pos_ = save;
                }
                if (cp >= 0xD800 && cp <= 0xDFFF) return fail("lone surrogate escape");
                out = single(cp);
                return true;
            }
            default:
                break;
        }
        if ((c >= '1' && c <= '9')) return fail("backreference");
        // Letters without a case above, such as \B, \p or \k, are refused. Reading them as plain
        // letters would silently change what the pattern accepts.
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) {
            std::string name = "escape '\\";
            append_utf8(name, c);
            return fail(name + "'");
        }
        out = single(c);  // an escaped punctuation mark stands for itself
        return true;
    }

    // Gathers characters, ranges and class escapes in one set, starting with the cursor on '['.
    bool parse_class(CodePoints& out) {
        ++pos_;
        bool negated = false;
        if (peek('^')) {
            negated = true;
            ++pos_;
        }
        // "[]" could match nothing and is refused. "[^]" passes: the loop does not run, and the
        // complement of the empty set is every code point.
        if (peek(']') && !negated) return fail("empty character class '[]'");
        CodePoints set;
        while (!peek(']')) {
            if (at_end()) return fail("missing ']'");
            CodePoints first;
            if (peek('\\')) {
                if (!parse_escape(first, true)) return false;
            } else {
                first = single(text_[pos_++]);
            }
            // A '-' right before ']' does not make a range: for "[a-]" the first round adds 'a'
            // and the second adds '-'.
            if (peek('-') && pos_ + 1 < text_.size() && text_[pos_ + 1] != ']') {
                ++pos_;
                CodePoints last;
                if (peek('\\')) {
                    if (!parse_escape(last, true)) return false;
                } else {
                    last = single(text_[pos_++]);
                }
                // A range bound has to be one code point. "\n" and "\x41" qualify, "\d" does not.
                if (first.size() != 1 || first[0].first != first[0].second || last.size() != 1 ||
                    last[0].first != last[0].second) {
                    return fail("class escape used as a range bound");
                }
                if (last[0].first < first[0].first) return fail("character range out of order");
                set.emplace_back(first[0].first, last[0].first);
            } else {
                set.insert(set.end(), first.begin(), first.end());
            }
        }
        ++pos_;
        // Merging also reduces "[aa]" to one range of one character, which
        // PatternEmitter::sequence() can then put into a literal.
        out = negated ? complement(normalized(std::move(set))) : normalized(std::move(set));
        return true;
    }

    // Code points instead of bytes, so that '.', a class or a quantifier applies to a whole
    // character.
    std::vector<char32_t> text_;
    std::vector<std::size_t> offsets_;  // byte offset of each code point, for messages
    std::size_t pos_ = 0;
    std::string error_;
};

// Declared ahead because the two overloads call each other.
bool nullable(const Sequence& sequence);

// Tells whether the item can match the empty string. A character item that has to occur consumes a
// character, so with a minimum above 0 only groups qualify, and one nullable alternative is
// enough.
bool nullable(const Item& item) {
    if (item.min == 0) return true;
    if (!item.is_group) return false;
    return std::any_of(item.alternatives.begin(), item.alternatives.end(),
                       [](const Sequence& s) { return nullable(s); });
}

// all_of is true for an empty range, so an empty sequence is nullable, and with it the group
// "(a|)".
bool nullable(const Sequence& sequence) {
    return std::all_of(sequence.begin(), sequence.end(), [](const Item& i) { return nullable(i); });
}

class PatternEmitter {
public:
    explicit PatternEmitter(const std::function<std::string(std::string)>& add_rule) : add_rule_(add_rule) {}

    // Gathers neighbouring plain characters into one literal: "ab[0-9]c" becomes "ab" [0-9] "c".
    // If there is nothing to match, out is empty, and the callers write the empty literal where
    // GBNF needs one.
    bool sequence(const Sequence& items, std::string& out, std::string& error) {
        std::vector<std::string> parts;
        std::string literal;
        const auto flush = [&] {
            if (!literal.empty()) parts.push_back(gbnf_literal(literal));
            literal.clear();
        };
        for (const Item& item : items) {
            // Only a raw character that occurs exactly once can join the literal. A quote or a
            // newline is escaped in JSON text and has to go through item().
            const bool plain_char = !item.is_group && item.min == 1 && item.max == 1 && item.chars.size() == 1 &&
                                    item.chars[0].first == item.chars[0].second && is_raw(item.chars[0].first);
            if (plain_char) {
                append_utf8(literal, item.chars[0].first);
                continue;
            }
            flush();
            std::string atom;
            // this-> is needed because the loop variable hides the method of the same name.
            if (!this->item(item, atom, error)) return false;
            if (!atom.empty()) parts.push_back(std::move(atom));
        }
        flush();
        out = join(parts, " ");
        return true;
    }

private:
    // The result carries no parentheses. '|' binds loosest in GBNF, so item() either wraps the
    // text or makes it the body of a rule.
    bool alternatives(const std::vector<Sequence>& alts, std::string& out, std::string& error) {
        std::string joined;
        for (std::size_t i = 0; i < alts.size(); ++i) {
            std::string s;
            if (!sequence(alts[i], s, error)) return false;
            if (i > 0) joined += " | ";
            joined += s.empty() ? "\"\"" : s;
        }
        out = std::move(joined);
        return true;
    }

    bool item(const Item& item, std::string& out, std::string& error) {
        std::string atom;
        if (item.is_group) {
            std::string body;
            if (!alternatives(item.alternatives, body, error)) return false;
            if (item.min == 1 && item.max == 1) {
                out = "(" + body + ")";
                return true;
            }
            const bool empty_inside = std::any_of(item.alternatives.begin(), item.alternatives.end(),
                                                  [](const Sequence& s) { return nullable(s); });
            // Refuses "(a*)+" and "(a?){2}" but lets "(a*)?" pass, since that group occurs at most
            // once.
            if (item.max > 1 && empty_inside) {
                // Repeating something that can be empty makes the matcher track every way to split the
                // text, which grows without bound.
                error = "unsupported regular expression construct: a repeated group that can match the empty "
                        "string";
                return false;
            }
            // llama.cpp refuses repetitions of groups that hold repetitions themselves; a rule is fine.
            atom = add_rule_(std::move(body));
        } else {
            atom = json_char_expr(item.chars);
            // Reached by a class such as "[^\s\S]", whose complement is empty.
            if (atom.empty()) {
                error = "unsupported regular expression construct: a character class that matches nothing";
                return false;
            }
        }
        // kUnbounded is a marker and not a count, so it is translated to the nullopt that
        // repeated() takes for an open upper bound.
        out = repeated(atom, item.min, item.max == kUnbounded ? std::nullopt : std::optional<std::uint64_t>(item.max));
        return true;
    }

    // Held by reference, so the function given to the constructor has to outlive the emitter.
    const std::function<std::string(std::string)>& add_rule_;
};

}  // namespace

std::optional<std::vector<RegexBranch>> parse_pattern(std::string_view pattern, std::string& error) {
    return PatternParser(pattern).parse(error);
}

// Writes an expression for the text between the quotes of a JSON string and adds no quotes itself.
// A JSON Schema pattern may match anywhere in the string, so a side without an anchor is padded
// with any_char*. Returns false with error set if the pattern is not supported.
bool pattern_to_gbnf(std::string_view pattern, const std::string& any_char,
                     const std::function<std::string(std::string)>& add_rule, std::string& expr,
                     std::string& error) {
    PatternParser parser(pattern);
    const auto branches = parser.parse(error);
    if (!branches) return false;
    const std::string anything = any_char + "*";
    PatternEmitter emitter(add_rule);
    std::vector<std::string> alts;
    for (const Branch& branch : *branches) {
        // An unanchored branch that can match the empty string matches inside every string.
        if (nullable(branch.sequence) && !(branch.anchored_start && branch.anchored_end)) {
            // "a*", "^a*" and "a*$" get here, "^a*$" does not. One such branch accepts every
            // string, so it replaces the whole alternation.
            expr = anything;
            return true;
        }
        std::string body;
        if (!emitter.sequence(branch.sequence, body, error)) return false;
        std::string alt;
        // "abc" becomes any_char* "abc" any_char*; "^abc" loses the part in front, and "^abc$" is
        // the bare literal.
        if (!branch.anchored_start) alt = anything;
        if (!body.empty()) alt += (alt.empty() ? "" : " ") + body;
        if (!branch.anchored_end) alt += (alt.empty() ? "" : " ") + anything;
        // alt is empty for "^$", which accepts the empty string alone.
        alts.push_back(alt.empty() ? "\"\"" : alt);
    }
    // The parentheses keep the '|' from splitting a longer sequence that expr is put into.
    expr = alts.size() == 1 ? alts[0] : "(" + join(alts, " | ") + ")";
    return true;
}

}  // namespace zelko::llama_plugin::schema_detail

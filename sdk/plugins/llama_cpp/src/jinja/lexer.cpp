// Tokens the way Jinja2's lexer makes them with trim_blocks and lstrip_blocks: newlines normalised to
// "\n", one trailing newline of the template dropped, tag ends not recognised inside open brackets.
#include "jinja/lexer.h"

#include <cctype>

#include "common/utf8_append.h"
#include "jinja/template.h"

namespace zelko::jinja {

namespace {

// Turns template source into a flat token list closed by an end token. A one-shot Lexer copies the
// source with its line breaks normalised, then alternates between finding the next opening
// delimiter, trimming and emitting the text before it, and handing over to the comment, raw or tag
// scanner. Those scanners share one read position and return whether the whitespace they consumed
// ended in a newline, which decides how the next text is trimmed. Line numbers come from a cursor
// that only moves forward. Malformed input is reported by throwing TemplateError.
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

[[noreturn]] void syntax(const std::string& message, int line, const std::string& construct) {
    throw TemplateError(TemplateError::Kind::syntax, message, line, construct);
}

// Python's str.splitlines() joined with "\n": every line break becomes "\n", the last one is dropped.
std::string normalize_newlines(std::string_view source) {
    // Works on raw UTF-8 bytes, so the Unicode breaks U+0085, U+2028 and U+2029 are matched as
    // their two- or three-byte sequences.
    std::string out;
    out.reserve(source.size());
    for (std::size_t i = 0; i < source.size(); ++i) {
        const char c = source[i];
        const auto u = static_cast<unsigned char>(c);
        if (c == '\r') {
            // "\r\n" must count as one break, otherwise line numbers would run ahead.
            if (i + 1 < source.size() && source[i + 1] == '\n') ++i;
            out += '\n';
        } else if (c == '\n' || c == '\v' || c == '\f' || (u >= 0x1c && u <= 0x1e)) {
            out += '\n';
        } else if (u == 0xC2 && i + 1 < source.size() && static_cast<unsigned char>(source[i + 1]) == 0x85) {
            out += '\n';
            ++i;
        } else if (u == 0xE2 && i + 2 < source.size() && static_cast<unsigned char>(source[i + 1]) == 0x80 &&
                   (static_cast<unsigned char>(source[i + 2]) == 0xA8 ||
                    static_cast<unsigned char>(source[i + 2]) == 0xA9)) {
            out += '\n';
            i += 2;
        } else {
            out += c;
        }
    }
    // Only one newline goes: "a\n\n" becomes "a\n".
    if (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
}


// Python's unicode-escape decoding of a string literal's body; unknown escapes keep their backslash.
std::string decode_string(std::string_view body) {
    std::string out;
    for (std::size_t i = 0; i < body.size(); ++i) {
        // A lone backslash at the very end has nothing to escape and is copied as it is.
        if (body[i] != '\\' || i + 1 >= body.size()) {
            out += body[i];
            continue;
        }
        const char e = body[++i];
        // Reads exactly the given number of hex digits after the escape letter at i, and advances
        // i only on success. For \x41, cp goes 4, then 4 * 16 + 1 = 65, which is "A".
        auto hex = [&](std::size_t digits) -> bool {
            unsigned long cp = 0;
            for (std::size_t k = 1; k <= digits; ++k) {
                if (i + k >= body.size() || !std::isxdigit(static_cast<unsigned char>(body[i + k]))) return false;
                const char h = static_cast<char>(std::tolower(static_cast<unsigned char>(body[i + k])));
                cp = cp * 16 + static_cast<unsigned long>(h <= '9' ? h - '0' : h - 'a' + 10);
            }
            // Eight digits can exceed the last Unicode code point, so \U00110000 is rejected here.
            if (cp > 0x10FFFF) return false;
            ::zelko::llama_plugin::append_utf8(out, static_cast<char32_t>(cp));
            i += digits;
            return true;
        };
        switch (e) {
        case 'n': out += '\n'; break;
        case 't': out += '\t'; break;
        case 'r': out += '\r'; break;
        case '\\': out += '\\'; break;
        case '\'': out += '\''; break;
        case '"': out += '"'; break;
        case 'a': out += '\a'; break;
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'v': out += '\v'; break;
        // A backslash before a newline joins the two lines: neither character reaches the output.
        case '\n': break;
        case 'x':
            if (!hex(2)) syntax("invalid \\x escape in a string literal", 0, "string");
            break;
        case 'u':
            if (!hex(4)) syntax("invalid \\u escape in a string literal", 0, "string");
            break;
        case 'U':
            if (!hex(8)) syntax("invalid \\U escape in a string literal", 0, "string");
            break;
        default:
            if (e >= '0' && e <= '7') {
                unsigned long cp = static_cast<unsigned long>(e - '0');
                // Takes at most two more octal digits, so \101 gives 1, 8, 65 and a fourth digit
                // would be plain text.
                for (int k = 0; k < 2 && i + 1 < body.size() && body[i + 1] >= '0' && body[i + 1] <= '7'; ++k)
                    cp = cp * 8 + static_cast<unsigned long>(body[++i] - '0');
                ::zelko::llama_plugin::append_utf8(out, static_cast<char32_t>(cp));
            } else {
                out += '\\';
                out += e;
            }
        }
    }
    return out;
}

// Single use: run() moves the tokens out and leaves the read position at the end. Every offset
// refers to the normalised copy in src_, not to the caller's source.
class Lexer {
  public:
    explicit Lexer(std::string_view source) : src_(normalize_newlines(source)) {}

    std::vector<Token> run() {
        // True when the coming text begins at the start of a line, as it does at the top of the
        // template.
        bool line_starting = true;
        while (pos_ < src_.size()) {
            const std::size_t open = find_open(pos_);
            std::string text = src_.substr(pos_, open - pos_);
            if (open == src_.size()) {
                emit_text(std::move(text), pos_);
                pos_ = open;
                break;
            }
            // Within bounds because find_open only reports an opening that has both of its
            // characters.
            const char kind = src_[open + 1];
            const char sign = open + 2 < src_.size() ? src_[open + 2] : '\0';
            if (sign == '-') {
                std::size_t keep = text.size();
                while (keep > 0 && is_space(text[keep - 1])) --keep;
                text.resize(keep);
            } else if (sign != '+' && kind != '{') {
                // l_pos is where the last line of the text starts. For "a\n  " it is 2, the rest
                // is blank, and the text shrinks to "a\n". Without a newline in the text, l_pos is
                // 0 and the indentation may go only if the text itself began a line. Expression
                // tags and a "+" sign skip this step.
                const std::size_t l_pos = text.rfind('\n') == std::string::npos ? 0 : text.rfind('\n') + 1;
                if ((l_pos > 0 || line_starting) && l_pos < text.size()) {
                    bool blank = true;
                    for (std::size_t k = l_pos; k < text.size(); ++k) blank = blank && is_space(text[k]);
                    if (blank) text.resize(l_pos);
                }
            }
            // Must run before pos_ moves, because the token's line is that of the text's first
            // character.
            emit_text(std::move(text), pos_);
            pos_ = open + 2 + ((sign == '-' || sign == '+') ? 1 : 0);
            if (kind == '#') {
                line_starting = comment(open);
            } else if (kind == '{') {
                line_starting = tag(open, Token::Type::variable_begin);
            } else {
                // raw_block goes first and leaves pos_ alone when it returns false, so tag() can
                // then read the same block from its start.
                line_starting = raw_block(open) ? raw_end_newline_ : tag(open, Token::Type::block_begin);
            }
        }
        tokens_.push_back({Token::Type::end, "", line_at(src_.size())});
        return std::move(tokens_);
    }

  private:
    std::size_t find_open(std::size_t from) const {
        for (std::size_t i = from; i + 1 < src_.size(); ++i) {
            if (src_[i] == '{' && (src_[i + 1] == '{' || src_[i + 1] == '%' || src_[i + 1] == '#')) return i;
        }
        return src_.size();
    }

    // Resumes counting where the last call stopped, so the whole template is scanned once. An
    // offset behind the cursor gets the line already reached.
    int line_at(std::size_t offset) {
        for (; line_pos_ < offset && line_pos_ < src_.size(); ++line_pos_)
            if (src_[line_pos_] == '\n') ++line_;
        return line_;
    }

    void emit_text(std::string text, std::size_t at) {
        if (!text.empty()) tokens_.push_back({Token::Type::text, std::move(text), line_at(at)});
    }

    // After a tag end: "-" eats all whitespace, a block end without "+" eats one newline. Returns whether
    // what it consumed ended with a newline (lstrip_blocks then applies at the next tag).
    bool after_end(bool strip, bool trim) {
        // Reflects only the last character consumed: eating "\n  " yields false, eating "  \n"
        // yields true.
        bool newline = false;
        if (strip) {
            while (pos_ < src_.size() && is_space(src_[pos_])) newline = src_[pos_++] == '\n';
        } else if (trim && pos_ < src_.size() && src_[pos_] == '\n') {
            ++pos_;
            newline = true;
        }
        return newline;
    }

    bool comment(std::size_t open) {
        const std::size_t close = src_.find("#}", pos_);
        if (close == std::string::npos) syntax("unterminated comment", line_at(open), "comment");
        // The test against pos_ stops the opening sign from counting twice: in "{#-#}" the "-" is
        // already behind pos_ and strips only to the left.
        const bool strip = close > pos_ && src_[close - 1] == '-' && close - 1 >= pos_;
        const bool keep = close > pos_ && src_[close - 1] == '+';
        pos_ = close + 2;
        return after_end(strip, !keep);
    }

    // {% raw %}...{% endraw %}: the text between is output as it stands.
    bool raw_block(std::size_t open) {
        // A local cursor, so pos_ stays untouched until the tag is known to be a raw tag.
        std::size_t p = pos_;
        while (p < src_.size() && is_space(src_[p])) ++p;
        if (src_.compare(p, 3, "raw") != 0) return false;
        p += 3;
        // Requires a word boundary, so a name such as "rawdata" is left to tag().
        if (p < src_.size() && (std::isalnum(static_cast<unsigned char>(src_[p])) || src_[p] == '_')) return false;
        while (p < src_.size() && is_space(src_[p])) ++p;
        bool strip = false;
        if (src_.compare(p, 3, "-%}") == 0) {
            strip = true;
            p += 3;
        } else if (src_.compare(p, 2, "%}") == 0) {
            p += 2;
        } else {
            syntax("malformed raw tag", line_at(open), "raw");
        }
        pos_ = p;
        // No trimming is asked for here, so a newline right after a plain raw tag stays in the
        // output.
        after_end(strip, false);
        // Tries each "{%" in turn; one that does not form a complete endraw tag stays part of the
        // raw text and the search moves on one character.
        for (std::size_t q = pos_; (q = src_.find("{%", q)) != std::string::npos; ++q) {
            std::size_t r = q + 2;
            const char sign = r < src_.size() ? src_[r] : '\0';
            if (sign == '-' || sign == '+') ++r;
            while (r < src_.size() && is_space(src_[r])) ++r;
            if (src_.compare(r, 6, "endraw") != 0) continue;
            r += 6;
            while (r < src_.size() && is_space(src_[r])) ++r;
            std::string text = src_.substr(pos_, q - pos_);
            if (sign == '-') {
                while (!text.empty() && is_space(text.back())) text.pop_back();
            } else if (sign != '+') {
                const std::size_t l_pos = text.rfind('\n') == std::string::npos ? 0 : text.rfind('\n') + 1;
                bool blank = l_pos < text.size();
                for (std::size_t k = l_pos; k < text.size(); ++k) blank = blank && is_space(text[k]);
                // Indentation before endraw is dropped only when the raw text itself contains a
                // newline.
                if (blank && l_pos > 0) text.resize(l_pos);
            }
            bool end_strip = false, end_keep = false;
            if (src_.compare(r, 3, "-%}") == 0) {
                end_strip = true;
                r += 3;
            } else if (src_.compare(r, 3, "+%}") == 0) {
                end_keep = true;
                r += 3;
            } else if (src_.compare(r, 2, "%}") == 0) {
                r += 2;
            } else {
                continue;
            }
            emit_text(std::move(text), pos_);
            pos_ = r;
            // Kept in a field because the return value already says whether this was a raw block.
            raw_end_newline_ = after_end(end_strip, !end_keep);
            return true;
        }
        syntax("missing endraw", line_at(open), "raw");
    }

    // Expects pos_ just past the opening and its sign; emits the begin token, the inner tokens and
    // the end token.
    bool tag(std::size_t open, Token::Type begin) {
        const bool block = begin == Token::Type::block_begin;
        tokens_.push_back({begin, "", line_at(open)});
        const char close = block ? '%' : '}';
        // Counts open brackets. In "{{ {'a': {'b': 1}} }}" the first "}}" is met at depth 2 and
        // becomes two operators; the last one, at depth 0, ends the tag.
        int depth = 0;
        for (;;) {
            while (pos_ < src_.size() && is_space(src_[pos_])) ++pos_;
            if (pos_ >= src_.size()) syntax(block ? "unterminated block tag" : "unterminated expression",
                                           line_at(open), block ? "block" : "expression");
            if (depth == 0) {
                // The order of these tests matters: the first compare proves that pos_ + 1 exists,
                // so pos_ + 2 is at most the size and compare cannot throw.
                const bool minus = src_[pos_] == '-' && src_.compare(pos_ + 1, 1, std::string(1, close)) == 0 &&
                                   src_.compare(pos_ + 2, 1, "}") == 0;
                // Only block tags know this ending; in an expression the "+" is lexed as an
                // operator.
                const bool plus = block && src_[pos_] == '+' && src_.compare(pos_ + 1, 2, "%}") == 0;
                const bool plain = src_[pos_] == close && src_.compare(pos_ + 1, 1, "}") == 0;
                if (minus || plus || plain) {
                    tokens_.push_back({block ? Token::Type::block_end : Token::Type::variable_end, "",
                                       line_at(pos_)});
                    pos_ += plain ? 2 : 3;
                    // An expression end never eats a following newline unless it has the "-".
                    return after_end(minus, block && !plus);
                }
            }
            const int line = line_at(pos_);
            const char c = src_[pos_];
            if (std::isalpha(static_cast<unsigned char>(c)) || c == '_') {
                std::size_t e = pos_;
                while (e < src_.size() && (std::isalnum(static_cast<unsigned char>(src_[e])) || src_[e] == '_')) ++e;
                tokens_.push_back({Token::Type::name, src_.substr(pos_, e - pos_), line});
                pos_ = e;
            } else if (std::isdigit(static_cast<unsigned char>(c))) {
                number(line);
            } else if (c == '\'' || c == '"') {
                std::size_t e = pos_ + 1;
                while (e < src_.size() && src_[e] != c) e += src_[e] == '\\' ? 2 : 1;
                // Skipping a backslash pair can carry e one past the size, hence ">=".
                if (e >= src_.size()) syntax("unterminated string", line, "string");
                std::string decoded;
                try {
                    decoded = decode_string(std::string_view(src_).substr(pos_ + 1, e - pos_ - 1));
                } catch (const TemplateError& error) {
                    syntax(error.message(), line, "string");
                }
                tokens_.push_back({Token::Type::string, std::move(decoded), line});
                pos_ = e + 1;
            } else {
                // The first match wins, so the two-character operators must stay ahead of their
                // one-character prefixes, or "//" would become two "/" tokens.
                static const char* const kOps[] = {"//", "**", "==", "!=", "<=", ">=", "+", "-", "/", "*", "%",
                                                   "~",  "[",  "]",  "(",  ")",  "{",  "}", ",", ".", ":", "|",
                                                   "=",  "<",  ">",  ";"};
                std::string op;
                for (const char* candidate : kOps) {
                    if (src_.compare(pos_, std::char_traits<char>::length(candidate), candidate) == 0) {
                        op = candidate;
                        break;
                    }
                }
                if (op.empty()) syntax(std::string("unexpected character '") + c + "'", line, "expression");
                if (op == "(" || op == "[" || op == "{") ++depth;
                // The guard keeps a stray closing bracket from making depth negative, which would
                // hide the tag end. Bracket kinds are not matched against each other.
                if ((op == ")" || op == "]" || op == "}") && depth > 0) --depth;
                tokens_.push_back({Token::Type::op, op, line});
                pos_ += op.size();
            }
        }
    }

    void number(int line) {
        // Returns the offset after a run of digits. An underscore counts only between two digits:
        // "1_000" is one run, while "1_" stops after the 1.
        auto digits = [&](std::size_t p) {
            const std::size_t start = p;
            while (p < src_.size() && (std::isdigit(static_cast<unsigned char>(src_[p])) ||
                                       (src_[p] == '_' && p > start && p + 1 < src_.size() &&
                                        std::isdigit(static_cast<unsigned char>(src_[p + 1])))))
                ++p;
            return p;
        };
        std::size_t e = digits(pos_);
        bool is_float = false;
        // A dot needs a digit after it to join the number; otherwise it is left to be lexed as an
        // operator.
        if (e + 1 < src_.size() && src_[e] == '.' && std::isdigit(static_cast<unsigned char>(src_[e + 1]))) {
            e = digits(e + 1);
            is_float = true;
        }
        if (e < src_.size() && (src_[e] == 'e' || src_[e] == 'E')) {
            // Looks ahead with x and commits to e only once a digit follows, so "2em" gives the
            // integer 2 and then the name "em".
            std::size_t x = e + 1;
            if (x < src_.size() && (src_[x] == '+' || src_[x] == '-')) ++x;
            if (x < src_.size() && std::isdigit(static_cast<unsigned char>(src_[x]))) {
                e = digits(x);
                is_float = true;
            }
        }
        std::string text;
        // Underscores are dropped and the value stays text: "1_000" is stored as "1000".
        for (std::size_t k = pos_; k < e; ++k)
            if (src_[k] != '_') text += src_[k];
        tokens_.push_back({is_float ? Token::Type::number : Token::Type::integer, text, line});
        pos_ = e;
    }

    std::string src_;
    std::size_t pos_ = 0;
    // line_pos_ and line_ belong together: line_ is 1 plus the newlines before line_pos_. Only
    // line_at may change them.
    std::size_t line_pos_ = 0;
    int line_ = 1;
    // Meaningful only right after raw_block has returned true.
    bool raw_end_newline_ = false;
    std::vector<Token> tokens_;
};

} // namespace

std::vector<Token> lex(std::string_view source) { return Lexer(source).run(); }

} // namespace zelko::jinja

// String operations of Python's str, on bytes of UTF-8 text; spans of caller data follow the bytes.
#include "jinja/strings.h"

#include <cctype>

namespace zelko::jinja {

namespace {

// Gives the byte length of the non-ASCII whitespace character encoded at i, or 0 if there is none.
// The helper b reads as 0 past the end, so a sequence cut off by the end of the string matches
// nothing. The bytes E3 80 80, for instance, give 3.
std::size_t multibyte_space(std::string_view s, std::size_t i) {
    const auto b = [&](std::size_t k) { return i + k < s.size() ? static_cast<unsigned char>(s[i + k]) : 0u; };
    if (b(0) == 0xC2 && (b(1) == 0x85 || b(1) == 0xA0)) return 2;
    if (b(0) == 0xE1 && b(1) == 0x9A && b(2) == 0x80) return 3;
    if (b(0) == 0xE2 && b(1) == 0x80 && ((b(2) >= 0x80 && b(2) <= 0x8A) || b(2) == 0xA8 || b(2) == 0xA9 || b(2) == 0xAF))
        return 3;
    if (b(0) == 0xE2 && b(1) == 0x81 && b(2) == 0x9F) return 3;
    if (b(0) == 0xE3 && b(1) == 0x80 && b(2) == 0x80) return 3;
    return 0;
}

// Bytes of 0x80 and above are left alone, so multibyte characters stay intact. The length never
// changes, so whatever positions the copied Text carries still fit its bytes.
Text map_ascii(const Text& t, int (*fn)(int)) {
    Text out = t;
    for (char& c : out.s)
        if (static_cast<unsigned char>(c) < 0x80) c = static_cast<char>(fn(static_cast<unsigned char>(c)));
    return out;
}

bool ascii_alpha(char c) { return std::isalpha(static_cast<unsigned char>(c)) != 0; }

} // namespace

// Returns a width rather than a bool so that callers can step by it. The end of the string also
// gives 0, which is what stops their loops.
std::size_t space_at(std::string_view s, std::size_t i) {
    if (i >= s.size()) return 0;
    const auto c = static_cast<unsigned char>(s[i]);
    if (c == ' ' || (c >= 0x09 && c <= 0x0d) || (c >= 0x1c && c <= 0x1f)) return 1;
    if (c < 0x80) return 0;
    return multibyte_space(s, i);
}

// Mirror of space_at for scanning backwards. A candidate counts only if its width equals the
// distance stepped back, so the space found ends exactly at i.
std::size_t space_before(std::string_view s, std::size_t i) {
    if (i == 0) return 0;
    if (space_at(s, i - 1) == 1) return 1;
    for (std::size_t len = 2; len <= 3 && len <= i; ++len)
        if (multibyte_space(s, i - len) == len) return len;
    return 0;
}

Text strip(const Text& t, const std::optional<std::string>& chars, bool left, bool right) {
    const std::string& s = t.s;
    std::size_t b = 0, e = s.size();
    if (!chars) {
        if (left) {
            while (std::size_t n = space_at(s, b)) b += n;
        }
        if (right) {
            // The left pass may already have consumed everything: for two spaces b is 2, and this
            // guard keeps e from dropping below it, which leaves an empty slice.
            while (e > b) {
                const std::size_t n = space_before(s, e);
                if (n == 0) break;
                e -= n;
            }
        }
    } else {
        // Characters to strip, compared as code points.
        std::vector<std::string> set;
        const std::vector<std::size_t> offsets = utf8_offsets(*chars);
        for (std::size_t k = 0; k + 1 < offsets.size(); ++k)
            set.push_back(chars->substr(offsets[k], offsets[k + 1] - offsets[k]));
        // Near the end of s, compare sees only the bytes that remain, so a longer character simply
        // fails to match.
        auto match_at = [&](std::size_t i) -> std::size_t {
            for (const std::string& c : set)
                if (s.compare(i, c.size(), c) == 0) return c.size();
            return 0;
        };
        auto match_before = [&](std::size_t i) -> std::size_t {
            // The size check comes first because i - c.size() is unsigned and would wrap around.
            for (const std::string& c : set)
                if (c.size() <= i && s.compare(i - c.size(), c.size(), c) == 0) return c.size();
            return 0;
        };
        if (left) {
            while (b < e) {
                const std::size_t n = match_at(b);
                if (n == 0) break;
                b += n;
            }
        }
        if (right) {
            while (e > b) {
                const std::size_t n = match_before(e);
                if (n == 0) break;
                e -= n;
            }
        }
    }
    return t.slice(b, e);
}

// Without sep, runs of whitespace separate the parts and no part is empty, so blank text gives an
// empty list. With sep, each occurrence splits: "a,,b" gives "a", "" and "b", and empty text gives
// one empty part. A negative maxsplit means no limit. A given sep has to be non-empty, since the
// scan advances by its size.
std::vector<Text> split(const Text& t, const std::optional<std::string>& sep, std::int64_t maxsplit) {
    const std::string& s = t.s;
    std::vector<Text> parts;
    if (!sep) {
        std::size_t i = 0;
        for (;;) {
            while (std::size_t n = space_at(s, i)) i += n;
            if (i >= s.size()) break;
            if (maxsplit >= 0 && static_cast<std::int64_t>(parts.size()) == maxsplit) {
                std::size_t e = s.size();
                while (std::size_t n = space_before(s, e)) e -= n;
                parts.push_back(t.slice(i, e));
                break;
            }
            std::size_t j = i;
            while (j < s.size() && space_at(s, j) == 0) ++j;
            parts.push_back(t.slice(i, j));
            i = j;
        }
        return parts;
    }
    std::size_t i = 0;
    for (;;) {
        // Once maxsplit parts exist, the search is skipped and the rest becomes the last part:
        // "a,b,c" with maxsplit 1 gives "a" and "b,c".
        const std::size_t j = (maxsplit >= 0 && static_cast<std::int64_t>(parts.size()) == maxsplit)
                                  ? std::string::npos
                                  : s.find(*sep, i);
        if (j == std::string::npos) {
            parts.push_back(t.slice(i, s.size()));
            return parts;
        }
        parts.push_back(t.slice(i, j));
        i = j + sep->size();
    }
}

Text replace(const Text& t, const std::string& old, const Text& with, std::int64_t count) {
    const std::string& s = t.s;
    Text out;
    std::int64_t done = 0;
    // An empty pattern matches before each character and at the end, so "ab" with "-" becomes
    // "-a-b-", or "-a-b" when count is 2. It needs its own path because the search below would
    // find it at i forever.
    if (old.empty()) {
        const std::vector<std::size_t> offsets = utf8_offsets(s);
        for (std::size_t k = 0; k + 1 < offsets.size(); ++k) {
            if (count < 0 || done < count) {
                out.append(with);
                ++done;
            }
            out.append(t.slice(offsets[k], offsets[k + 1]));
        }
        if (count < 0 || done < count) out.append(with);
        return out;
    }
    std::size_t i = 0;
    for (;;) {
        const std::size_t j = (count >= 0 && done >= count) ? std::string::npos : s.find(old, i);
        if (j == std::string::npos) break;
        out.append(t.slice(i, j));
        out.append(with);
        ++done;
        // Resumes behind the match in the source, so inserted text is never searched again:
        // replacing "aa" by "b" in "aaa" gives "ba".
        i = j + old.size();
    }
    out.append(t.slice(i, s.size()));
    return out;
}

Text upper(const Text& t) { return map_ascii(t, [](int c) { return std::toupper(c); }); }
Text lower(const Text& t) { return map_ascii(t, [](int c) { return std::tolower(c); }); }

Text capitalize(const Text& t) {
    Text out = lower(t);
    // Must follow the lowering, which would otherwise undo the capital.
    if (!out.s.empty()) out.s[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(out.s[0])));
    return out;
}

// A letter is capitalized whenever the character before it is not a letter, so "they're 3rd"
// becomes "They'Re 3Rd".
Text python_title(const Text& t) {
    Text out = t;
    bool previous_cased = false;
    for (char& c : out.s) {
        if (ascii_alpha(c)) {
            c = static_cast<char>(previous_cased ? std::tolower(static_cast<unsigned char>(c))
                                                 : std::toupper(static_cast<unsigned char>(c)));
            previous_cased = true;
        } else {
            // Non-ASCII bytes keep the flag as it was, so an accented letter inside a word does
            // not start a new one: "caféS" becomes "Cafés".
            previous_cased = static_cast<unsigned char>(c) >= 0x80 && previous_cased;
        }
    }
    return out;
}

// Unlike python_title, only whitespace and the listed punctuation start a word. Apostrophes and
// digits do not, so "they're 3rd" becomes "They're 3rd", while "foo-bar" becomes "Foo-Bar".
Text jinja_title(const Text& t) {
    Text out = t;
    bool word_start = true;
    for (std::size_t i = 0; i < out.s.size(); ++i) {
        char& c = out.s[i];
        const bool boundary = c == '-' || c == '(' || c == '{' || c == '[' || c == '<' || space_at(out.s, i) == 1;
        if (boundary) {
            word_start = true;
            continue;
        }
        if (static_cast<unsigned char>(c) < 0x80)
            c = static_cast<char>(word_start ? std::toupper(static_cast<unsigned char>(c))
                                             : std::tolower(static_cast<unsigned char>(c)));
        // A non-ASCII first character uses up the word start although it is not changed itself, so
        // "éA" becomes "éa".
        if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) word_start = false;
    }
    return out;
}

} // namespace zelko::jinja

/*
 * Cuts a rendered prompt into pieces that are either plain text or one control token, then joins
 * their tokens into one list. tokenize_rendered starts with one piece for the whole text, and each
 * entry from control_tokens splits the text pieces still left, so an earlier match is closed to
 * later ones. Matches that touch caller data stay text. The remaining text goes through
 * tokenize_text with special parsing off.
 */
#include "chat/rendered_tokens.h"

#include <algorithm>
#include <cctype>
#include <limits>
#include <string>
#include <string_view>

namespace zelko::llama_plugin {

namespace {

struct Special {
    std::string text;
    llama_token id;
    bool lstrip, rstrip; // whitespace beside it is dropped, as llama.cpp's tokenizer drops it
};

// The cast is needed because std::isspace is undefined for negative values, which bytes of UTF-8
// text can be where char is signed.
bool is_space(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }

// The tokens llama.cpp only produces from text when parse_special is set.
std::vector<Special> control_tokens(const llama_vocab* vocab) {
    std::vector<Special> specials;
    const std::int32_t n = llama_vocab_n_tokens(vocab);
    for (llama_token id = 0; id < n; ++id) {
        const llama_token_attr attr = llama_vocab_get_attr(vocab, id);
        if ((attr & (LLAMA_TOKEN_ATTR_CONTROL | LLAMA_TOKEN_ATTR_UNKNOWN)) == 0) continue;
        const char* text = llama_vocab_get_text(vocab, id);
        // An empty text would match at every position, so such tokens are left out.
        if (text == nullptr || *text == '\0') continue;
        specials.push_back({text, id, (attr & LLAMA_TOKEN_ATTR_LSTRIP) != 0, (attr & LLAMA_TOKEN_ATTR_RSTRIP) != 0});
    }
    // Longest first lets "<a><b>" win over "<a>" where both match. The stable sort keeps equal
    // lengths in id order.
    std::stable_sort(specials.begin(), specials.end(),
                     [](const Special& a, const Special& b) { return a.text.size() > b.text.size(); });
    return specials;
}

// Both ranges exclude their end: a span [5, 9) touches [8, 12) but not [9, 12).
bool touches_data(const std::vector<jinja::Span>& spans, std::size_t begin, std::size_t end) {
    for (const auto& [b, e] : spans)
        if (b < end && begin < e) return true;
    return false;
}

// A piece of the prompt: text [begin, end), or one control token.
struct Piece {
    std::size_t begin, end;
    llama_token token; // LLAMA_TOKEN_NULL for text
};

bool tokenize_text(const llama_vocab* vocab, std::string_view text, bool add_special, std::vector<llama_token>& out) {
    // Half the 32-bit range leaves room for the 8 extra slots added to the buffer size below.
    if (text.size() > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max() / 2)) return false;
    std::vector<llama_token> buffer(text.size() + 8);
    std::int32_t n = llama_tokenize(vocab, text.data(), static_cast<std::int32_t>(text.size()), buffer.data(),
                                    static_cast<std::int32_t>(buffer.size()), add_special, false);
    // A negative count is minus the number of tokens needed, so the second call gets a buffer of
    // that size.
    if (n < 0) {
        buffer.resize(static_cast<std::size_t>(-n));
        n = llama_tokenize(vocab, text.data(), static_cast<std::int32_t>(text.size()), buffer.data(),
                           static_cast<std::int32_t>(buffer.size()), add_special, false);
    }
    if (n < 0) return false;
    out.insert(out.end(), buffer.begin(), buffer.begin() + n);
    return true;
}

} // namespace

std::vector<llama_token> tokenize_rendered(const llama_vocab* vocab, const jinja::Rendered& rendered, bool add_special) {
    const std::string& text = rendered.text;
    std::vector<Piece> pieces{{0, text.size(), LLAMA_TOKEN_NULL}};
    for (const Special& special : control_tokens(vocab)) {
        std::vector<Piece> next;
        for (const Piece& piece : pieces) {
            if (piece.token != LLAMA_TOKEN_NULL) {
                next.push_back(piece);
                continue;
            }
            std::size_t from = piece.begin;
            for (std::size_t at = text.find(special.text, from);
                 at != std::string::npos && at + special.text.size() <= piece.end;
                 at = text.find(special.text, at + 1)) {
                const std::size_t stop = at + special.text.size();
                // The search resumes at `at + 1`, so it can find matches overlapping the last one.
                // For "aa" in "aaa" the match at 0 sets `from` to 2, and the one at 1 is skipped.
                if (at < from || touches_data(rendered.data_spans, at, stop)) continue;
                std::size_t left_end = at;
                // Stripping stops at `from`, so it never reaches back into a token already taken.
                if (special.lstrip)
                    while (left_end > from && is_space(text[left_end - 1])) --left_end;
                if (left_end > from) next.push_back({from, left_end, LLAMA_TOKEN_NULL});
                next.push_back({at, stop, special.id});
                from = stop;
                if (special.rstrip)
                    while (from < piece.end && is_space(text[from])) ++from;
            }
            if (from < piece.end) next.push_back({from, piece.end, LLAMA_TOKEN_NULL});
        }
        pieces = std::move(next);
    }

    std::vector<llama_token> tokens;
    // BOS and EOS are added here, once for the whole prompt; passing add_special to each piece
    // could put them in the middle.
    if (add_special && llama_vocab_get_add_bos(vocab) && llama_vocab_bos(vocab) != LLAMA_TOKEN_NULL)
        tokens.push_back(llama_vocab_bos(vocab));
    for (const Piece& piece : pieces) {
        if (piece.token != LLAMA_TOKEN_NULL) {
            tokens.push_back(piece.token);
        } else if (!tokenize_text(vocab, std::string_view(text).substr(piece.begin, piece.end - piece.begin), false,
                                  tokens)) {
            // One failed piece discards everything, so the caller never gets a prompt with a gap.
            return {};
        }
    }
    if (add_special && llama_vocab_get_add_eos(vocab) && llama_vocab_eos(vocab) != LLAMA_TOKEN_NULL)
        tokens.push_back(llama_vocab_eos(vocab));
    return tokens;
}

} // namespace zelko::llama_plugin

/*
 * Builds the prefix forest in passes that depend on each other: spell out the tokens, index their
 * texts, find parents, then lay the children out in one flat array. The cache builds a tree under
 * its lock and hands out shared ownership, so a tree still in use outlives clear(). The scan of
 * grammar text for named tokens shares no state with either.
 */
#include "common/token_tree.h"

#include <string>
#include <unordered_map>

namespace zelko::llama_plugin {

TokenTree::TokenTree(const llama_vocab* vocab) {
    const std::int32_t n = llama_vocab_n_tokens(vocab);
    const auto count = static_cast<std::size_t>(n);
    std::string text;                       // every piece, one after the other
    // A token's text is the range from offset[id] to offset[id + 1] in `text`; pieces "a", "" and
    // "bc" give offsets 0, 1, 1, 3.
    std::vector<std::size_t> offset(count + 1, 0);
    std::vector<char> buffer(256);
    for (llama_token id = 0; id < n; ++id) {
        int length = llama_token_to_piece(vocab, id, buffer.data(), static_cast<std::int32_t>(buffer.size()), 0, true);
        if (length < 0) {
            buffer.resize(static_cast<std::size_t>(-length));
            length = llama_token_to_piece(vocab, id, buffer.data(), static_cast<std::int32_t>(buffer.size()), 0, true);
        }
        if (length > 0) text.append(buffer.data(), static_cast<std::size_t>(length));
        offset[static_cast<std::size_t>(id) + 1] = text.size();
    }
    const auto piece = [&](llama_token id) {
        const auto i = static_cast<std::size_t>(id);
        return std::string_view(text).substr(offset[i], offset[i + 1] - offset[i]);
    };
    // Tokens that can be parents: text that is not empty and judged by text. Among tokens of equal text
    // the grammar's verdict is the same, so the first stands for all.
    const auto by_text = [&](llama_token id) {
        const std::string_view p = piece(id);
        return !p.empty() && p[0] != '\0' && !llama_vocab_is_eog(vocab, id);
    };
    // The keys are views into `text`, which must not change from here on. emplace keeps the first
    // entry, so the lowest id stands for equal texts and later duplicates get no children.
    std::unordered_map<std::string_view, llama_token> first_with;
    first_with.reserve(count);
    for (llama_token id = 0; id < n; ++id) {
        if (by_text(id)) first_with.emplace(piece(id), id);
    }
    parent_.assign(count, -1);
    std::vector<std::uint32_t> children_count(count, 0);
    for (llama_token id = 0; id < n; ++id) {
        if (!by_text(id)) continue;
        const std::string_view p = piece(id);
        // Starting one byte short keeps a token from becoming its own parent, and the first hit is
        // the longest: with "a" and "ab" present, "abc" goes under "ab".
        for (std::size_t length = p.size() - 1; length > 0; --length) {
            const auto found = first_with.find(p.substr(0, length));
            if (found != first_with.end()) {
                parent_[static_cast<std::size_t>(id)] = found->second;
                ++children_count[static_cast<std::size_t>(found->second)];
                break;
            }
        }
    }
    first_child_.assign(count + 1, 0);
    // Running sum of the child counts: 2, 0, 1 give offsets 0, 2, 2, 3.
    for (std::size_t i = 0; i < count; ++i) first_child_[i + 1] = first_child_[i] + children_count[i];
    children_.resize(first_child_[count]);
    // Write cursors, one per parent, copied so that first_child_ keeps the range starts.
    std::vector<std::uint32_t> next(first_child_.begin(), first_child_.end() - 1);
    for (llama_token id = 0; id < n; ++id) {
        const llama_token p = parent_[static_cast<std::size_t>(id)];
        if (p < 0) roots_.push_back(id);
        else children_[next[static_cast<std::size_t>(p)]++] = id;
    }
}

std::shared_ptr<const TokenTree> TokenTreeCache::get(const llama_vocab* vocab) {
    std::lock_guard<std::mutex> lock(mutex_);
    // The key is the vocabulary's address, which a later model could reuse; clear() prevents such
    // a false match.
    if (!tree_ || vocab_ != vocab) {
        tree_ = std::make_shared<const TokenTree>(vocab);
        vocab_ = vocab;
    }
    return tree_;
}

void TokenTreeCache::clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    tree_.reset();
    vocab_ = nullptr;
}

bool names_tokens(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size()) {
        const char c = text[i];
        if (c == '#') {
            while (i < text.size() && text[i] != '\n' && text[i] != '\r') ++i;
        } else if (c == '"' || c == '[') {
            // A backslash skips two characters, so an escaped closer does not end the literal or
            // class. An unterminated one runs to the end of the text, and the outer loop stops
            // there.
            const char closer = c == '"' ? '"' : ']';
            ++i;
            while (i < text.size() && text[i] != closer) i += text[i] == '\\' ? 2 : 1;
            ++i;
        } else if (c == '<') {
            return true;
        } else {
            ++i;
        }
    }
    return false;
}

}  // namespace zelko::llama_plugin

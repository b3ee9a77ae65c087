// The vocabulary as a forest of prefixes, so that a grammar check can skip whole families of tokens. A
// token's parent is a token whose text is the longest proper prefix of its own text that is a token (the
// text llama.cpp's grammar stage matches: the piece with special tokens spelled out). The grammar consumes
// a token's text character by character and refuses it when no way through the grammar takes all of it,
// so when it refuses a parent it refuses every descendant: walking the forest from its roots and checking
// only the children of allowed tokens gives the full mask after checking a few hundred tokens where the
// grammar admits few (a forced literal, digits), instead of the whole vocabulary.
//
// Not for grammars that name tokens (<[id]>, <name>): those match a token by id, not by text.
// End-of-generation tokens (judged by whether the grammar may end) are roots without children.
//
// Thread-safety: a built tree is immutable; TokenTreeCache may be used from any thread.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string_view>
#include <vector>

#include <llama.h>

namespace zelko::llama_plugin {

class TokenTree {
public:
    explicit TokenTree(const llama_vocab* vocab);

    const std::vector<llama_token>& roots() const { return roots_; }
    // The children of `token`, as [begin, end) into children_of().
    const llama_token* children_begin(llama_token token) const {
        return children_.data() + first_child_[static_cast<std::size_t>(token)];
    }
    const llama_token* children_end(llama_token token) const {
        return children_.data() + first_child_[static_cast<std::size_t>(token) + 1];
    }
    llama_token parent(llama_token token) const { return parent_[static_cast<std::size_t>(token)]; }
    std::size_t size() const { return parent_.size(); }

private:
    std::vector<llama_token> parent_;         // -1 for a root
    std::vector<llama_token> roots_;
    std::vector<std::uint32_t> first_child_;  // n + 1 offsets into children_
    std::vector<llama_token> children_;
};

// One tree per loaded model, made on the first constrained call that can use it.
class TokenTreeCache {
public:
    std::shared_ptr<const TokenTree> get(const llama_vocab* vocab);
    // Forgets the tree (the model is being replaced).
    void clear();

private:
    std::mutex mutex_;
    const llama_vocab* vocab_ = nullptr;
    std::shared_ptr<const TokenTree> tree_;
};

// Whether GBNF `text` names tokens (<[id]>, <name>, !<...>) anywhere outside literals, classes and comments.
bool names_tokens(std::string_view text);

}  // namespace zelko::llama_plugin

/*
 * Keeps a chat call's grammar and special-piece setting in thread-local variables; each
 * ScopedChatGeneration saves the previous values and puts them back, so scopes may nest but must
 * end in reverse order on the same thread.
 */
#include "common/chat_generation.h"

namespace zelko::llama_plugin {
namespace {

thread_local const LazyGrammar* current_grammar = nullptr;
thread_local bool current_special = false;

}  // namespace

ScopedChatGeneration::ScopedChatGeneration(const LazyGrammar* grammar, bool special_pieces) noexcept
    : previous_grammar_(current_grammar), previous_special_(current_special) {
    current_grammar = grammar;
    current_special = special_pieces;
}

ScopedChatGeneration::~ScopedChatGeneration() {
    current_grammar = previous_grammar_;
    current_special = previous_special_;
}

const LazyGrammar* chat_lazy_grammar() noexcept { return current_grammar; }
bool chat_special_pieces() noexcept { return current_special; }

}  // namespace zelko::llama_plugin

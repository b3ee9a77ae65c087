// What a chat call changes in the generation it runs on its own thread: a lazy grammar for the sampler chain
// (tool calls that the model may or may not write) and token pieces with the text of special tokens (the
// markers of tool calls and reasoning are often special tokens). The generation loop itself stays the one
// of plain generate calls; the chat call sets these for the time its generation runs.
#pragma once

#include <string>
#include <vector>

namespace zelko::llama_plugin {

// A grammar that applies from the first match of one of its patterns on (the grammar reads the text from
// the first match group).
struct LazyGrammar {
    std::string gbnf;
    std::vector<std::string> trigger_patterns;
};

// Sets both for the current thread until destroyed (then restores what was set before). `grammar` may be
// null; it must outlive this object. A sampler chain whose settings name a grammar of their own keeps it.
class ScopedChatGeneration {
public:
    ScopedChatGeneration(const LazyGrammar* grammar, bool special_pieces) noexcept;
    ~ScopedChatGeneration();
    ScopedChatGeneration(const ScopedChatGeneration&) = delete;
    ScopedChatGeneration& operator=(const ScopedChatGeneration&) = delete;

private:
    const LazyGrammar* previous_grammar_;
    bool previous_special_;
};

// The current thread's settings: null / false outside a chat call's generation.
const LazyGrammar* chat_lazy_grammar() noexcept;
bool chat_special_pieces() noexcept;

}  // namespace zelko::llama_plugin

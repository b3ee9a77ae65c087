// Streaming between a plug-in and the caller's token callback. A plug-in's piece may end inside a UTF-8
// character; the joiner holds such a tail back so the caller only ever receives whole characters (except
// for one final flush of a tail that never completed).
#pragma once

#include <string>

#include "zelko/internal/backend.h"

namespace zelko {

// One per generate call, used only on the thread that runs the plug-in's generate.
class StreamJoiner {
public:
    StreamJoiner(zelko_TokenCallback callback, void* user_data) noexcept : callback_(callback), user_data_(user_data) {}

    // Accepts one piece from the plug-in and forwards what is complete; true asks the plug-in to go on.
    // An empty piece (a heartbeat) is forwarded as it is.
    bool consume(const char* piece);
    // Removes and returns the longest leading part of the held text that does not end inside a UTF-8
    // sequence.
    std::string take_complete_prefix();
    // After a successful generation: delivers what is still held, unless the caller asked to stop.
    void finish();
    // The callback handed to the plug-in; its user_data is the joiner's address.
    static zelko_TokenCallback trampoline() noexcept;

private:
    zelko_TokenCallback callback_;
    void* user_data_;
    std::string pending_;
    bool stopped_ = false;
};

namespace bridge {

// prompt_tokens_per_second, decode_tokens_per_second and decode_us_per_count from the plug-in's counts and
// timings; a zero or negative divisor gives 0.
void store_throughput(zelko_LlmGenerateOutput& output) noexcept;

// Calls backend.generate with the caller's records; with a callback, the plug-in gets a copy of the input
// whose callback is the joiner's. Returns the back-end's status unchanged.
template <typename Backend, typename Input, typename Output>
int run_generation(Backend& backend, const Input* input, Output* output) {
    int status;
    if (input->on_token == nullptr) {
        status = backend.generate(input, output);
    } else {
        StreamJoiner joiner(input->on_token, input->user_data);
        Input joined = *input;
        joined.on_token = StreamJoiner::trampoline();
        joined.user_data = &joiner;
        status = backend.generate(&joined, output);
        if (status == ZELKO_SUCCESS) joiner.finish();
    }
    store_throughput(*output);
    return status;
}

}  // namespace bridge

}  // namespace zelko

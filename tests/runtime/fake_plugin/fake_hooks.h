// The meeting point between the runtime tests and the fake plug-in libraries. The test executable owns
// one `Hooks` object and exports `fake_plugin_hooks`; every copy of the fake plug-in looks that symbol up
// in the process and reads its behaviour from it and reports what it saw to it. Because the record lives
// in the executable, it survives the unloading of the plug-in libraries that wrote to it.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "zelko/zelko.h"

namespace fake {

// One thing a plug-in library did: "open", "package_destroy", "llm_new", "llm_destroy", ..., or a
// contract breach starting with "violation:".
struct Event {
    std::string library;  // the plug-in file, as the loader named it
    std::string id;       // the id the plug-in reports
    std::string what;
};

// One table function call as the plug-in received it.
struct Call {
    std::string library;
    std::string op;  // "llm.generate", "embedding.rerank", "package.get_device_list", ...
    const void* self = nullptr;
    const void* input = nullptr;
    const void* output = nullptr;
    // The generate input as received (both families share these fields).
    const char* prompt = nullptr;
    const void* config = nullptr;
    zelko_TokenCallback on_token = nullptr;
    void* user_data = nullptr;
    const int32_t* tokens = nullptr;
    int32_t token_count = 0;
};

struct Hooks {
    std::mutex mutex;

    // ---- Behaviour, set by a test before it calls the runtime.
    int create_status = ZELKO_SUCCESS;  // result of every create(input)
    int op_status = ZELKO_SUCCESS;      // result of every other model operation
    int device_status = ZELKO_SUCCESS;  // result of the package's get_device_list
    // Pieces that generate hands to on_token, in order; nullopt delivers a null piece.
    std::vector<std::optional<std::string>> pieces;
    bool keep_going_after_stop = false;  // ignore a false answer of on_token
    bool null_user_data = false;         // call on_token with a null user_data
    // Timing and count fields that generate writes, also on failure. The three derived figures are
    // written too, so that a test sees whether the runtime replaced them.
    zelko_LlmGenerateOutput figures{};

    // ---- What the plug-ins saw.
    std::vector<Call> calls;
    std::vector<bool> answers;  // every on_token result, in order
    std::vector<Event> events;

    void reset() {
        std::lock_guard<std::mutex> lock(mutex);
        create_status = ZELKO_SUCCESS;
        op_status = ZELKO_SUCCESS;
        device_status = ZELKO_SUCCESS;
        pieces.clear();
        keep_going_after_stop = false;
        null_user_data = false;
        figures = zelko_LlmGenerateOutput{};
        calls.clear();
        answers.clear();
        events.clear();
    }
};

}  // namespace fake

extern "C" fake::Hooks* fake_plugin_hooks();

// Callers that come back in: calls made from inside a handle's own streaming callback are refused with
// BUSY, a destroy racing a call on another thread waits for it instead of freeing the object under it,
// and a log sink that calls the interface is never entered with a lock held nor recursively.
#include <atomic>
#include <functional>
#include <future>
#include <mutex>
#include <thread>

#include "harness.h"

namespace {

using namespace zt;

// Runs `action` once, from inside the first streamed piece, and remembers its status and last error.
struct Reentry {
    std::function<int()> action;
    int status = 1;
    std::string text;

    static bool on_token(const char*, void* user_data) {
        auto* self = static_cast<Reentry*>(user_data);
        if (self->status == 1) {
            self->status = self->action();
            self->text = last_error();
        }
        return true;
    }
};

class HandleUse : public RuntimeTest {
protected:
    void SetUp() override {
        RuntimeTest::SetUp();
        root_.add_folder_plugin("fake", "fake");
        start(root_);
        llm_ = open_llm("fake");
        other_ = open_llm("fake");
        ASSERT_TRUE(llm_ && other_);
        hooks().pieces = {"a", "b"};
    }

    int generate_with(zelko_LLM* handle, zelko_TokenCallback on_token, void* user_data) {
        zelko_LlmGenerateInput in{};
        in.prompt = "prompt";
        in.on_token = on_token;
        in.user_data = user_data;
        zelko_LlmGenerateOutput out{};
        const int status = zelko_llm_generate(handle, &in, &out);
        zelko_free(out.text);
        return status;
    }

    PluginRoot root_;
    zelko_LLM* llm_ = nullptr;
    zelko_LLM* other_ = nullptr;
};

TEST_F(HandleUse, CallsOnTheirOwnHandleFromItsCallbackAreBusy) {
    static const zelko_KvCacheSaveInput save_in{"state.bin"};
    static const zelko_KvCacheLoadInput load_in{"state.bin"};
    struct Row {
        const char* what;
        std::function<int(zelko_LLM*)> action;
        int status;
        const char* text;  // last error, empty when the call succeeds
    };
    const char* own = "called from inside a callback of a call that is still running on this same handle";
    const Row rows[] = {
        {"generate", [this](zelko_LLM* h) { return generate_with(h, nullptr, nullptr); }, ZELKO_ERROR_BUSY, own},
        {"reset", [](zelko_LLM* h) { return zelko_llm_reset(h); }, ZELKO_ERROR_BUSY, own},
        {"save", [](zelko_LLM* h) { zelko_KvCacheSaveOutput o; return zelko_llm_save_kv_cache(h, &save_in, &o); },
         ZELKO_ERROR_BUSY, own},
        {"load", [](zelko_LLM* h) { zelko_KvCacheLoadOutput o; return zelko_llm_load_kv_cache(h, &load_in, &o); },
         ZELKO_ERROR_BUSY, own},
        {"stats", [](zelko_LLM* h) { zelko_LlmRuntimeStats s; return zelko_llm_get_runtime_stats(h, &s); },
         ZELKO_ERROR_BUSY, own},
        {"destroy", [](zelko_LLM* h) { return zelko_llm_destroy(h); }, ZELKO_ERROR_BUSY, own},
        {"deinit", [](zelko_LLM*) { return zelko_deinit(); }, ZELKO_ERROR_BUSY,
         "runtime.deinit: called from inside a callback of a model call"},
        // Other handles stay usable from the callback, destroy included: nothing runs on them.
        {"reset another handle", [this](zelko_LLM*) { return zelko_llm_reset(other_); }, ZELKO_SUCCESS, ""},
        {"generate on another handle", [this](zelko_LLM*) { return generate_with(other_, nullptr, nullptr); },
         ZELKO_SUCCESS, ""},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        Reentry reentry;
        reentry.action = [&] { return row.action(llm_); };
        EXPECT_EQ(generate_with(llm_, &Reentry::on_token, &reentry), ZELKO_SUCCESS);
        EXPECT_EQ(reentry.status, row.status);
        EXPECT_NE(reentry.text.find(row.text), std::string::npos) << reentry.text;
        // The refused call changed nothing: the handle still works.
        EXPECT_EQ(zelko_llm_reset(llm_), ZELKO_SUCCESS) << last_error();
    }
    EXPECT_EQ(event_count("llm_destroy"), 0);

    // Destroying another, idle handle from the callback goes through.
    Reentry reentry;
    reentry.action = [this] { return zelko_llm_destroy(other_); };
    EXPECT_EQ(generate_with(llm_, &Reentry::on_token, &reentry), ZELKO_SUCCESS);
    EXPECT_EQ(reentry.status, ZELKO_SUCCESS) << reentry.text;
    EXPECT_EQ(event_count("llm_destroy"), 1);
}

// A callback that holds its generate call open until the test lets it go.
struct Gate {
    std::promise<void> entered;
    std::shared_future<void> release;
    std::atomic<bool> once{false};

    static bool on_token(const char*, void* user_data) {
        auto* self = static_cast<Gate*>(user_data);
        if (!self->once.exchange(true)) {
            self->entered.set_value();
            self->release.wait();
        }
        return true;
    }
};

TEST_F(HandleUse, DestroyWaitsForACallOnAnotherThread) {
    std::promise<void> open;
    Gate gate;
    gate.release = open.get_future().share();
    std::future<int> generating = std::async(std::launch::async, [&] {
        return generate_with(llm_, &Gate::on_token, &gate);
    });
    gate.entered.get_future().wait();

    std::atomic<bool> destroyed{false};
    std::future<int> destroying = std::async(std::launch::async, [&] {
        const int status = zelko_llm_destroy(llm_);
        destroyed = true;
        return status;
    });
    // Once the destroy has begun, new calls see a destroyed handle; the object itself is still there.
    while (zelko_llm_reset(llm_) == ZELKO_SUCCESS) std::this_thread::yield();
    EXPECT_EQ(zelko_llm_reset(llm_), ZELKO_ERROR_INVALID_INPUT);
    EXPECT_FALSE(destroyed.load());
    EXPECT_EQ(event_count("llm_destroy"), 0);

    open.set_value();
    EXPECT_EQ(generating.get(), ZELKO_SUCCESS);
    EXPECT_EQ(destroying.get(), ZELKO_SUCCESS);
    EXPECT_EQ(event_count("llm_destroy"), 1);
    EXPECT_EQ(zelko_llm_destroy(llm_), ZELKO_ERROR_INVALID_INPUT);
}

// Two callbacks that each wait for the other's handle would never return: the second is refused.
TEST_F(HandleUse, DestroyFromACallbackOfHandleInUseElsewhereIsBusy) {
    std::promise<void> open;
    Gate gate;
    gate.release = open.get_future().share();
    std::future<int> generating = std::async(std::launch::async, [&] {
        return generate_with(other_, &Gate::on_token, &gate);
    });
    gate.entered.get_future().wait();

    Reentry reentry;
    reentry.action = [this] { return zelko_llm_destroy(other_); };
    EXPECT_EQ(generate_with(llm_, &Reentry::on_token, &reentry), ZELKO_SUCCESS);
    EXPECT_EQ(reentry.status, ZELKO_ERROR_BUSY);
    EXPECT_NE(reentry.text.find("another thread is inside a call on this handle"), std::string::npos)
        << reentry.text;

    open.set_value();
    EXPECT_EQ(generating.get(), ZELKO_SUCCESS);
    EXPECT_EQ(zelko_llm_destroy(other_), ZELKO_SUCCESS);
}

// A sink that calls into the interface on every line, as an application forwarding log lines might.
struct ReentrantSink {
    static inline std::mutex mutex;
    static inline std::vector<std::string> lines;
    static inline thread_local int depth = 0;
    static inline std::atomic<int> deepest{0};
    static inline std::atomic<bool> try_deinit{false};
    static inline int deinit_status = 1;
    static inline std::string deinit_text;

    static void sink(zelko_LogLevel, const char* line) {
        ++depth;
        if (depth > deepest) deepest = depth;
        {
            std::lock_guard<std::mutex> lock(mutex);
            lines.emplace_back(line);
        }
        zelko_GetPluginListOutput list{};
        if (zelko_get_plugin_list(&list) == ZELKO_SUCCESS) zelko_free(list.plugin_ids);
        zelko_get_plugin_version("fake");
        uint32_t modalities = 0;
        zelko_get_plugin_modalities("fake", &modalities);
        if (try_deinit.exchange(false)) {
            deinit_status = zelko_deinit();
            deinit_text = last_error();
        }
        --depth;
    }

    static bool saw(const std::string& part) {
        std::lock_guard<std::mutex> lock(mutex);
        for (const auto& line : lines)
            if (line.find(part) != std::string::npos) return true;
        return false;
    }
};

class ReentrantLogSink : public RuntimeTest {
protected:
    void SetUp() override {
        RuntimeTest::SetUp();
        root_.add_folder_plugin("fake", "fake");
        ReentrantSink::lines.clear();
        ReentrantSink::deepest = 0;
        zelko_set_log(&ReentrantSink::sink);
    }
    void TearDown() override {
        RuntimeTest::TearDown();
        capture_log();
    }
    PluginRoot root_;
};

// Discovery, plug-in queries, handles and shutdown all log while holding the runtime's locks; every line
// still arrives, after the lock is gone, and lines the sink itself causes are dropped.
TEST_F(ReentrantLogSink, CallsBackIntoTheInterfaceAndTerminates) {
    start(root_);
    EXPECT_TRUE(ReentrantSink::saw("scanning ")) << "lines logged under the directory lock still arrive";
    EXPECT_TRUE(ReentrantSink::saw("plugin scan complete"));
    EXPECT_NE(zelko_get_plugin_version("fake"), nullptr);
    zelko_GetDeviceListInput devices_in{"fake"};
    zelko_GetDeviceListOutput devices{};
    if (zelko_get_device_list(&devices_in, &devices) == ZELKO_SUCCESS) {
        zelko_free(devices.device_names);
        zelko_free(devices.device_descriptions);
    }
    zelko_LLM* llm = open_llm("fake");
    ASSERT_NE(llm, nullptr);
    hooks().pieces = {"a"};
    zelko_LlmGenerateInput in{};
    in.prompt = "p";
    zelko_LlmGenerateOutput out{};
    EXPECT_EQ(zelko_llm_generate(llm, &in, &out), ZELKO_SUCCESS);
    zelko_free(out.text);

    // Stopping the runtime from the sink is refused; stopping it normally works.
    ReentrantSink::try_deinit = true;
    zelko_GetPluginListOutput list{};
    EXPECT_EQ(zelko_get_plugin_list(&list), ZELKO_SUCCESS);
    zelko_free(list.plugin_ids);
    EXPECT_EQ(ReentrantSink::deinit_status, ZELKO_ERROR_BUSY);
    EXPECT_EQ(ReentrantSink::deinit_text, "runtime.deinit: called from inside the log sink");

    EXPECT_EQ(zelko_llm_destroy(llm), ZELKO_SUCCESS);
    llms_.clear();
    EXPECT_EQ(zelko_deinit(), ZELKO_SUCCESS);
    EXPECT_TRUE(ReentrantSink::saw("unloading 1 plugins"));
    EXPECT_EQ(ReentrantSink::deepest.load(), 1) << "the sink was entered from inside itself";
}

}  // namespace

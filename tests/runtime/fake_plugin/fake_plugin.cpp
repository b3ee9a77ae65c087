// A fake plug-in for the runtime tests. This one source is compiled into many libraries; each -D switch
// below breaks or bends one part of the plug-in contract, so that the runtime meets every kind of plug-in
// it has to refuse or tolerate through real shared libraries:
//
//   FAKE_ID="x"             fixed id; without it the id comes from the file's own path: the folder name
//                           for ".../<dir>/zelko_plugin.so", the <name> of "zelko_plugin_<name>.so", else
//                           the file name without extension
//   FAKE_ABI=n              zelko_plugin_abi_version() returns n
//   FAKE_NO_ABI             no zelko_plugin_abi_version export
//   FAKE_NO_ID              no zelko_plugin_id export
//   FAKE_EMPTY_ID           zelko_plugin_id() returns ""
//   FAKE_NULL_ID            zelko_plugin_id() returns NULL
//   FAKE_NO_OPEN            no zelko_plugin_open export
//   FAKE_OPEN_NULL          zelko_plugin_open() returns NULL
//   FAKE_PACKAGE_SIZE=n     struct_size of the package table (the table is always fully filled)
//   FAKE_LLM_SIZE=n, FAKE_VLM_SIZE=n, FAKE_EMBEDDING_SIZE=n   likewise for the model tables
//   FAKE_NO_VLM, FAKE_NO_EMBEDDING   the package table has no create_vlm / create_embedding
//   FAKE_HOLLOW             every optional function pointer is null (create functions stay)
//   FAKE_VERSION_NULL       version() returns NULL
//   FAKE_THROW=1|2|3        every model operation but create and destroy throws std::bad_alloc, a
//                           std::runtime_error("fake plugin failure"), or an int; create throws the same
//                           when the model path is "throw"
//
// Behaviour and records go through the Hooks object of the test executable (fake_hooks.h). Tables that
// the runtime refuses (too short) or cannot destroy (no destroy function) are kept in an arena and freed
// when the library is unloaded, so a correct runtime leaves no leak behind.
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>

#include "fake_hooks.h"
#include "test_platform.h"
#include "zelko/plugin_abi.h"

#ifndef FAKE_ABI
// Implements the whole plug-in interface with canned answers, recording the calls and lifetime
// breaches it sees. The exported open function hands out a package table, whose create functions
// hand out model tables; each table sits in a block owned by an arena, and its self pointer leads
// back to that block. Model functions first check that self is live and record the call, then
// throw or answer as the build switches and the shared hooks tell them. Packages and their
// instances share a small state object, so using or destroying them in the wrong order is noted as
// a violation event.
#define FAKE_ABI ZELKO_PLUGIN_ABI_VERSION
#endif
#ifndef FAKE_PACKAGE_SIZE
#define FAKE_PACKAGE_SIZE sizeof(zelko_PluginTable)
#endif
#ifndef FAKE_LLM_SIZE
#define FAKE_LLM_SIZE sizeof(zelko_LlmTable)
#endif
#ifndef FAKE_VLM_SIZE
#define FAKE_VLM_SIZE sizeof(zelko_VlmTable)
#endif
#ifndef FAKE_EMBEDDING_SIZE
#define FAKE_EMBEDDING_SIZE sizeof(zelko_EmbeddingTable)
#endif

// C linkage keeps the entry point names unmangled, so that a loader can look them up by their
// plain names.
#define FAKE_EXPORT extern "C" ZT_EXPORT

// Each variant leaves some of the functions below unreferenced.
#pragma GCC diagnostic ignored "-Wunused-function"

namespace {

// Finds the test executable's record once per loaded copy and keeps the pointer. The static is
// initialised under the language's own lock, so first use from several threads is fine.
fake::Hooks& hooks() {
    static fake::Hooks* const shared = [] {
        using Fn = fake::Hooks* (*)();
        auto fn = reinterpret_cast<Fn>(zt::sys::program_symbol("fake_plugin_hooks"));
        return fn ? fn() : nullptr;
    }();
    if (shared != nullptr) return *shared;
    // Used when the program does not export the symbol or returns null. The library then works
    // with default behaviour and a record of its own that no test sees.
    static fake::Hooks local;
    return local;
}

// The plug-in's own file, resolved, so that tests can compare it with the copies they made.
const std::string& own_library() {
    static const std::string path = [] {
        // The address of a function with internal linkage lies in this very library, so the lookup
        // names this copy and not another one built from the same source.
        const std::filesystem::path file = zt::sys::module_file(reinterpret_cast<const void*>(&hooks));
        if (file.empty()) return std::string();
        std::error_code ec;
        const auto resolved = std::filesystem::canonical(file, ec);
        // If the path cannot be resolved, the unresolved one is still reported instead of an empty
        // string.
        return zt::sys::utf8(ec ? file : resolved);
    }();
    return path;
}

// The result points into a literal or a static string, so it stays valid for as long as the
// library is loaded.
const char* own_id() {
#if defined(FAKE_ID)
    return FAKE_ID;
#else
    static const std::string id = [] {
        const std::filesystem::path path = zt::sys::from_utf8(own_library());
        const std::string name = zt::sys::utf8(path.filename());
        // A path such as .../throw_std/zelko_plugin.so takes its id from the folder: "throw_std".
        // The file name is compared in the platform's own form.
        if (name == zt::sys::library_name("zelko_plugin")) return zt::sys::utf8(path.parent_path().filename());
        constexpr std::string_view prefix = "zelko_plugin_";
        std::string stem = zt::sys::utf8(path.stem());
        // Strips the prefix only at the start: zelko_plugin_abc.so gives "abc", while other.so
        // keeps "other".
        if (stem.rfind(prefix, 0) == 0) stem.erase(0, prefix.size());
        return stem;
    }();
    return id.c_str();
#endif
}

// Adds one event under the hooks mutex. That mutex is not recursive, so note() must not be called
// while it is held.
void note(std::string what) {
    auto& h = hooks();
    std::lock_guard<std::mutex> lock(h.mutex);
    // Both helpers work without taking the hooks mutex, which is why they can be evaluated under
    // the lock.
    h.events.push_back({own_library(), own_id(), std::move(what)});
}

// Keeps the raw pointers, not what they point to, so a test can compare identities but should not
// follow them once the caller's structures are gone.
void record(const char* op, const void* self, const void* input, const void* output) {
    auto& h = hooks();
    std::lock_guard<std::mutex> lock(h.mutex);
    fake::Call call;
    call.library = own_library();
    call.op = op;
    call.self = self;
    call.input = input;
    call.output = output;
    h.calls.push_back(call);
}

#if defined(FAKE_THROW)
// Marked noreturn because each variant ends in a throw, so callers need no return value after it.
[[noreturn]] void fail_loudly() {
#if FAKE_THROW == 1
    throw std::bad_alloc();
#elif FAKE_THROW == 2
    throw std::runtime_error("fake plugin failure");
#else
    // An int has no what() and is not a std::exception, so only a catch-all handler can stop it.
    throw 42;
#endif
}
#define FAKE_MAY_THROW() fail_loudly()
#else
// Expands to an expression that does nothing, so the same statement with its semicolon compiles in
// both builds.
#define FAKE_MAY_THROW() ((void)0)
#endif

// ---- Table blocks and their arena ------------------------------------------------------------------

struct Block {
    // Common base of everything the arena owns. The virtual destructor lets it delete a block
    // through Block* and still release the derived part, including the shared state.
    virtual ~Block() = default;
};

// Held by shared_ptr from the package and from each of its instances. An instance can therefore
// still ask whether its package is alive after the package block has been deleted.
struct PackageState {
    // Atomic, as are the other fields here, because instances of one package may be created and
    // destroyed on different threads.
    std::atomic<int> live_instances{0};
    std::atomic<bool> alive{true};
};

struct PackageBlock : Block {
    // Zero-initialised, so a function the build leaves out is a null pointer in the table, and not
    // a stray value.
    zelko_PluginTable table{};
    std::shared_ptr<PackageState> state;
};

struct LlmBlock : Block {
    zelko_LlmTable table{};
    std::shared_ptr<PackageState> package;
};

struct VlmBlock : Block {
    zelko_VlmTable table{};
    std::shared_ptr<PackageState> package;
};

struct EmbeddingBlock : Block {
    zelko_EmbeddingTable table{};
    std::shared_ptr<PackageState> package;
};

// Owns the blocks by address and is the authority on which self pointers are live. Its mutex is
// separate from the hooks mutex, and no method here takes the other one.
class Arena {
public:
    template <class B>
    B* keep(std::unique_ptr<B> block) {
        std::lock_guard<std::mutex> lock(mutex_);
        B* raw = block.get();
        // The raw pointer is read before the move, because the unique_ptr gives up its block when
        // the map entry is made.
        blocks_.emplace(static_cast<Block*>(raw), std::move(block));
        return raw;
    }
    // Compares addresses only and does not dereference self, so it can be asked about a table that
    // has already been freed.
    bool holds(const void* self) {
        std::lock_guard<std::mutex> lock(mutex_);
        return blocks_.count(static_cast<Block*>(const_cast<void*>(self))) != 0;
    }
    void release(Block* block) {
        // Declared outside the locked scope, so the block's destructor runs after the mutex has
        // been released.
        std::unique_ptr<Block> doomed;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            auto it = blocks_.find(block);
            // An unknown address is ignored, so a second release deletes nothing.
            if (it == blocks_.end()) return;
            doomed = std::move(it->second);
            blocks_.erase(it);
        }
    }

private:
    std::mutex mutex_;
    std::map<Block*, std::unique_ptr<Block>> blocks_;
};

Arena& arena() {
    static Arena instance;
    return instance;
}

// Converts to Block* before the pointer becomes void*. The way back goes through Block* as well,
// and the two casts must agree for the result to be valid.
template <class B>
void* self_of(B* block) {
    return static_cast<Block*>(block);
}

// The block behind `self`, or null (and a recorded violation) when the runtime passes a table that is
// not live: destroyed already, or never handed out.
template <class B>
B* live(void* self, std::string_view op) {
    if (self == nullptr || !arena().holds(self)) {
        note("violation: " + std::string(op) + " called on a table that is not live");
        return nullptr;
    }
    // The arena check proves that the address is live, not that it is a B. The kind has to come
    // from the table wiring, where each function names its own block type.
    return static_cast<B*>(static_cast<Block*>(self));
}

// Common start of the model functions: checks self, notes use after the package is gone, then
// records the call. A dead self gives null and no Call entry, whereas a dead package is noted and
// the call still goes on.
template <class B>
B* enter(void* self, const char* op, const void* input, const void* output) {
    B* block = live<B>(self, op);
    if (block == nullptr) return nullptr;
    if (!block->package->alive) note(std::string("violation: ") + op + " after its package was destroyed");
    record(op, self, input, output);
    return block;
}

template <class B>
void destroy_instance(void* self, const char* what) {
    // A null self is accepted quietly, unlike in live(), which would record a violation.
    if (self == nullptr) return;
    B* block = live<B>(self, what);
    if (block == nullptr) return;
    if (!block->package->alive) note(std::string("violation: ") + what + " after its package was destroyed");
    // The counter goes down and the event is noted before the release, because the block and its
    // link to the package are gone afterwards.
    --block->package->live_instances;
    note(what);
    arena().release(block);
}

// ---- Generation, shared by both families -------------------------------------------------------------

int stream(zelko_TokenCallback on_token, void* user_data, zelko_LlmGenerateOutput* output) {
    // Delivers the configured pieces, copies the figures and then decides the status, so a failing
    // generate has already streamed its pieces. With "con" and "current" and a callback that
    // refuses the first, the text is "con" and the reason "user"; with keep_going_after_stop it is
    // "concurrent", still with "user".
    auto& h = hooks();
    std::string text;
    bool stopped = false;
    for (const auto& piece : h.pieces) {
        // Without a callback the text is still assembled, but no answer is recorded and the run
        // cannot be stopped.
        if (on_token == nullptr) {
            if (piece) text += *piece;
            continue;
        }
        // Called with the mutex free, since a callback that looks at the hooks itself would
        // otherwise block for good. A null piece is passed on as a null pointer.
        const bool answer = on_token(piece ? piece->c_str() : nullptr, h.null_user_data ? nullptr : user_data);
        {
            std::lock_guard<std::mutex> lock(h.mutex);
            h.answers.push_back(answer);
        }
        // Added after the callback but before its answer is looked at, so the piece that was
        // refused is part of the returned text.
        if (piece) text += *piece;
        if (!answer) {
            stopped = true;
            if (!h.keep_going_after_stop) break;
        }
    }
    // Copied before the status is examined, which is what makes the figures arrive on failure too.
    // The text and the stop reason are written only on success.
    const zelko_LlmGenerateOutput& f = h.figures;
    output->time_to_first_token_us = f.time_to_first_token_us;
    output->prompt_time_us = f.prompt_time_us;
    output->decode_time_us = f.decode_time_us;
    output->prompt_tokens = f.prompt_tokens;
    output->generated_tokens = f.generated_tokens;
    output->reserved_count = f.reserved_count;
    output->prompt_tokens_per_second = f.prompt_tokens_per_second;
    output->decode_tokens_per_second = f.decode_tokens_per_second;
    output->decode_us_per_count = f.decode_us_per_count;
    if (h.op_status != ZELKO_SUCCESS) return h.op_status;
    // A malloc copy that the receiver must free. The stop reason below is a literal inside the
    // library and must not be freed.
    output->text = strdup(text.c_str());
    output->stop_reason = stopped ? "user" : "length";
    return ZELKO_SUCCESS;
}

// Stands in for record() where the generate input has to be kept field by field; using both would
// list the call twice.
template <class Input>
void record_generate(const char* op, void* self, const Input* input, const void* output) {
    auto& h = hooks();
    std::lock_guard<std::mutex> lock(h.mutex);
    fake::Call call;
    call.library = own_library();
    call.op = op;
    call.self = self;
    call.input = input;
    call.output = output;
    // With a null input the copied fields keep their null and zero defaults, so the entry still
    // shows that the call arrived.
    if (input != nullptr) {
        call.prompt = input->prompt;
        call.config = input->config;
        call.on_token = input->on_token;
        call.user_data = input->user_data;
        // Decided at compile time, so the VLM instantiation does not mention the token members at
        // all.
        if constexpr (std::is_same_v<Input, zelko_LlmGenerateInput>) {
            call.tokens = input->tokens;
            call.token_count = input->token_count;
        }
    }
    h.calls.push_back(call);
}

// ---- LLM table -----------------------------------------------------------------------------------

int llm_create(void* self, const zelko_LlmCreateInput* input) {
    if (enter<LlmBlock>(self, "llm.create", input, nullptr) == nullptr) return ZELKO_ERROR_UNKNOWN;
#if defined(FAKE_THROW)
    // Limited to one path, so a throwing plug-in can still open models under other names and have
    // its remaining functions tested.
    if (input != nullptr && input->model_path != nullptr && std::strcmp(input->model_path, "throw") == 0)
        fail_loudly();
#endif
    // The block stays in the arena even when this is a failure, so the caller is the one who has
    // to destroy it.
    return hooks().create_status;
}

#if !defined(FAKE_HOLLOW)
// The shape shared by the functions of all three families: a table that is not live gives
// ZELKO_ERROR_UNKNOWN and does not throw, a live one is recorded first, and the exception comes
// only then.
int llm_reset(void* self) {
    if (enter<LlmBlock>(self, "llm.reset", nullptr, nullptr) == nullptr) return ZELKO_ERROR_UNKNOWN;
    FAKE_MAY_THROW();
    return hooks().op_status;
}

int llm_save(void* self, const zelko_KvCacheSaveInput* input, zelko_KvCacheSaveOutput* output) {
    if (enter<LlmBlock>(self, "llm.save_kv_cache", input, output) == nullptr) return ZELKO_ERROR_UNKNOWN;
    // Comes before the output is touched, so after an exception the structure holds only what the
    // caller put there.
    FAKE_MAY_THROW();
    return hooks().op_status;
}

int llm_load(void* self, const zelko_KvCacheLoadInput* input, zelko_KvCacheLoadOutput* output) {
    if (enter<LlmBlock>(self, "llm.load_kv_cache", input, output) == nullptr) return ZELKO_ERROR_UNKNOWN;
    FAKE_MAY_THROW();
    return hooks().op_status;
}

int llm_template(void* self, const zelko_LlmApplyChatTemplateInput* input,
                 zelko_LlmApplyChatTemplateOutput* output) {
    if (enter<LlmBlock>(self, "llm.apply_chat_template", input, output) == nullptr) return ZELKO_ERROR_UNKNOWN;
    FAKE_MAY_THROW();
    if (hooks().op_status != ZELKO_SUCCESS) return hooks().op_status;
    // A heap copy for the caller to free. On a failing status the function returns earlier and
    // leaves the output as it was.
    if (output != nullptr) output->prompt = strdup("templated prompt");
    return ZELKO_SUCCESS;
}

int llm_generate(void* self, const zelko_LlmGenerateInput* input, zelko_LlmGenerateOutput* output) {
    // Checks the block and its package by hand instead of through enter(), because enter() would
    // add a plain record beside the detailed one below.
    LlmBlock* block = live<LlmBlock>(self, "llm.generate");
    if (block == nullptr) return ZELKO_ERROR_UNKNOWN;
    if (!block->package->alive) note("violation: llm.generate after its package was destroyed");
    record_generate("llm.generate", self, input, output);
    FAKE_MAY_THROW();
    // Null arguments are refused after recording, so a test can still see that the call came in
    // with them.
    if (input == nullptr || output == nullptr) return ZELKO_ERROR_INVALID_INPUT;
    return stream(input->on_token, input->user_data, output);
}

int llm_model_info(void* self, zelko_LlmModelInfo* output) {
    if (enter<LlmBlock>(self, "llm.get_model_info", nullptr, output) == nullptr) return ZELKO_ERROR_UNKNOWN;
    FAKE_MAY_THROW();
    // Written even when op_status is a failure, so a caller must go by the status and not by
    // whether the fields are filled.
    if (output != nullptr) *output = zelko_LlmModelInfo{32, 1, 1, 0};
    return hooks().op_status;
}

int llm_stats(void* self, zelko_LlmRuntimeStats* output) {
    if (enter<LlmBlock>(self, "llm.get_runtime_stats", nullptr, output) == nullptr) return ZELKO_ERROR_UNKNOWN;
    FAKE_MAY_THROW();
    if (output != nullptr) *output = zelko_LlmRuntimeStats{1000, 2000, -1, 777, "fake device"};
    return hooks().op_status;
}
#endif

void llm_destroy(void* self) { destroy_instance<LlmBlock>(self, "llm_destroy"); }

// ---- VLM table -----------------------------------------------------------------------------------

int vlm_create(void* self, const zelko_VlmCreateInput* input) {
    if (enter<VlmBlock>(self, "vlm.create", input, nullptr) == nullptr) return ZELKO_ERROR_UNKNOWN;
#if defined(FAKE_THROW)
    if (input != nullptr && input->model_path != nullptr && std::strcmp(input->model_path, "throw") == 0)
        fail_loudly();
#endif
    return hooks().create_status;
}

#if !defined(FAKE_HOLLOW)
int vlm_reset(void* self) {
    if (enter<VlmBlock>(self, "vlm.reset", nullptr, nullptr) == nullptr) return ZELKO_ERROR_UNKNOWN;
    FAKE_MAY_THROW();
    return hooks().op_status;
}

int vlm_template(void* self, const zelko_VlmApplyChatTemplateInput* input,
                 zelko_VlmApplyChatTemplateOutput* output) {
    if (enter<VlmBlock>(self, "vlm.apply_chat_template", input, output) == nullptr) return ZELKO_ERROR_UNKNOWN;
    FAKE_MAY_THROW();
    if (hooks().op_status != ZELKO_SUCCESS) return hooks().op_status;
    if (output != nullptr) output->prompt = strdup("templated vlm prompt");
    return ZELKO_SUCCESS;
}

int vlm_generate(void* self, const zelko_VlmGenerateInput* input, zelko_VlmGenerateOutput* output) {
    VlmBlock* block = live<VlmBlock>(self, "vlm.generate");
    if (block == nullptr) return ZELKO_ERROR_UNKNOWN;
    if (!block->package->alive) note("violation: vlm.generate after its package was destroyed");
    record_generate("vlm.generate", self, input, output);
    FAKE_MAY_THROW();
    if (input == nullptr || output == nullptr) return ZELKO_ERROR_INVALID_INPUT;
    // Shares stream() with the LLM family, so the VLM output must remain convertible to
    // zelko_LlmGenerateOutput.
    return stream(input->on_token, input->user_data, output);
}

int vlm_capabilities(void* self, zelko_VlmCapabilities* output) {
    if (enter<VlmBlock>(self, "vlm.get_capabilities", nullptr, output) == nullptr) return ZELKO_ERROR_UNKNOWN;
    FAKE_MAY_THROW();
    // Both flags are true, so a test can tell this answer from one the runtime makes up when the
    // function is absent.
    if (output != nullptr) *output = zelko_VlmCapabilities{true, true};
    return hooks().op_status;
}

int vlm_stats(void* self, zelko_VlmRuntimeStats* output) {
    if (enter<VlmBlock>(self, "vlm.get_runtime_stats", nullptr, output) == nullptr) return ZELKO_ERROR_UNKNOWN;
    FAKE_MAY_THROW();
    if (output != nullptr) *output = zelko_VlmRuntimeStats{1000, 2000, -1, 777, "fake device"};
    return hooks().op_status;
}
#endif

void vlm_destroy(void* self) { destroy_instance<VlmBlock>(self, "vlm_destroy"); }

// ---- Embedding table -----------------------------------------------------------------------------

int embedding_create(void* self, const zelko_EmbeddingCreateInput* input) {
    if (enter<EmbeddingBlock>(self, "embedding.create", input, nullptr) == nullptr) return ZELKO_ERROR_UNKNOWN;
#if defined(FAKE_THROW)
    if (input != nullptr && input->model_path != nullptr && std::strcmp(input->model_path, "throw") == 0)
        fail_loudly();
#endif
    return hooks().create_status;
}

#if !defined(FAKE_HOLLOW)
int embedding_encode(void* self, const zelko_EmbeddingEncodeInput* input, zelko_EmbeddingEncodeOutput* output) {
    if (enter<EmbeddingBlock>(self, "embedding.encode", input, output) == nullptr) return ZELKO_ERROR_UNKNOWN;
    FAKE_MAY_THROW();
    if (hooks().op_status != ZELKO_SUCCESS) return hooks().op_status;
    if (input == nullptr || output == nullptr) return ZELKO_ERROR_INVALID_INPUT;
    constexpr int32_t dim = 4;
    // Batch sizes from 1 to 1023 are taken as they are; zero, negative and larger values fall back
    // to a single row, which keeps the allocation small.
    const int32_t rows = input->batch_size > 0 && input->batch_size < 1024 ? input->batch_size : 1;
    // Zero-filled heap memory for the caller to free: a batch of 3 gives 3 * 4 = 12 floats.
    // Widening to size_t comes before the multiplication.
    output->vectors = static_cast<float*>(std::calloc(static_cast<size_t>(rows) * dim, sizeof(float)));
    output->rows = rows;
    output->dim = dim;
    return ZELKO_SUCCESS;
}

int embedding_stats(void* self, zelko_EmbeddingRuntimeStats* output) {
    if (enter<EmbeddingBlock>(self, "embedding.get_runtime_stats", nullptr, output) == nullptr)
        return ZELKO_ERROR_UNKNOWN;
    FAKE_MAY_THROW();
    if (output != nullptr) *output = zelko_EmbeddingRuntimeStats{1000, -1, 777, "fake device"};
    return hooks().op_status;
}

int embedding_rerank(void* self, const zelko_EmbeddingRerankInput* input, zelko_EmbeddingRerankOutput* output) {
    if (enter<EmbeddingBlock>(self, "embedding.rerank", input, output) == nullptr) return ZELKO_ERROR_UNKNOWN;
    FAKE_MAY_THROW();
    if (hooks().op_status != ZELKO_SUCCESS) return hooks().op_status;
    if (input == nullptr || output == nullptr) return ZELKO_ERROR_INVALID_INPUT;
    // One zero score per document, in heap memory that passes to the caller.
    output->scores = static_cast<float*>(std::calloc(static_cast<size_t>(input->document_count), sizeof(float)));
    output->count = input->document_count;
    return ZELKO_SUCCESS;
}
#endif

void embedding_destroy(void* self) { destroy_instance<EmbeddingBlock>(self, "embedding_destroy"); }

// ---- Package table -------------------------------------------------------------------------------

#if !defined(FAKE_HOLLOW)
const char* package_version(void* self) {
    record("package.version", self, nullptr, nullptr);
#if defined(FAKE_VERSION_NULL)
    return nullptr;
#else
    return "fake-1.2.3";
#endif
}

// Matched by index with the descriptions below; both arrays must keep the same length, and
// device_count has to follow it.
const char* kDeviceNames[] = {"FakeCPU", "FakeGPU0"};
const char* kDeviceDescriptions[] = {"Fake CPU", "Fake GPU number zero"};

int package_devices(void* self, const zelko_GetDeviceListInput* input, zelko_GetDeviceListOutput* output) {
    record("package.get_device_list", self, input, output);
    if (output == nullptr) return ZELKO_ERROR_INVALID_INPUT;
    if (hooks().device_status != ZELKO_SUCCESS) return hooks().device_status;
    // Each call allocates new arrays, but the strings they point to are literals in this library.
    // Only the arrays may be freed, and the names are gone once the library is unloaded.
    output->device_names = static_cast<const char**>(std::malloc(sizeof kDeviceNames));
    output->device_descriptions = static_cast<const char**>(std::malloc(sizeof kDeviceDescriptions));
    std::memcpy(output->device_names, kDeviceNames, sizeof kDeviceNames);
    std::memcpy(output->device_descriptions, kDeviceDescriptions, sizeof kDeviceDescriptions);
    output->device_count = 2;
    return ZELKO_SUCCESS;
}

// FakeGPU0 has 2048 MiB of which 1900 MiB are free; FakeCPU 8 GiB, 6 GiB free.
int package_memory(void* self, const zelko_GetDeviceMemoryInput* input, zelko_GetDeviceMemoryOutput* output) {
    record("package.get_device_memory", self, input, output);
    // 64 bits wide because 8192 * kMiB is 8589934592, which does not fit into 32 bits.
    constexpr std::uint64_t kMiB = 1024 * 1024;
    if (std::strcmp(input->device_name, "FakeGPU0") == 0) {
        output->total_bytes = 2048 * kMiB;
        output->free_bytes = 1900 * kMiB;
    } else if (std::strcmp(input->device_name, "FakeCPU") == 0) {
        output->total_bytes = 8192 * kMiB;
        output->free_bytes = 6144 * kMiB;
    } else {
        // An unknown device name leaves the output untouched.
        return ZELKO_ERROR_INVALID_INPUT;
    }
    return ZELKO_SUCCESS;
}
#endif

// A table shorter than the runtime's minimum is refused and can never be destroyed by the runtime, so
// it does not count as a live instance of its package.
template <class B>
B* new_instance(void* self, const char* op, const char* event, bool refused_size) {
    // The self of a package function leads to a PackageBlock. A destroyed package is caught here,
    // and the caller gets null instead of a table.
    auto* package = live<PackageBlock>(self, op);
    if (package == nullptr) return nullptr;
    record(op, self, nullptr, nullptr);
    auto block = std::make_unique<B>();
    // Sharing the state, rather than pointing at the package block, keeps the alive flag readable
    // after the package has been released.
    block->package = package->state;
#if !defined(FAKE_HOLLOW)
    // Hollow instances are left out of the count because their tables have no destroy function.
    // Counting them would make each package_destroy report a violation that the runtime cannot
    // avoid.
    if (!refused_size) ++package->state->live_instances;
#else
    (void)refused_size;
#endif
    note(event);
    return arena().keep(std::move(block));
}

zelko_LlmTable* package_create_llm(void* self) {
    auto* b = new_instance<LlmBlock>(self, "package.create_llm", "llm_new",
                                    FAKE_LLM_SIZE < ZELKO_LLM_TABLE_MIN_SIZE);
    if (b == nullptr) return nullptr;
    zelko_LlmTable& t = b->table;
    // Only the reported size changes with the build switch. The assignments below fill the
    // complete structure, so a pointer beyond that size is set and a runtime that ignored the size
    // would be caught calling it.
    t.struct_size = FAKE_LLM_SIZE;
    t.self = self_of(b);
    t.create = llm_create;
#if !defined(FAKE_HOLLOW)
    t.reset = llm_reset;
    t.save_kv_cache = llm_save;
    t.load_kv_cache = llm_load;
    t.apply_chat_template = llm_template;
    t.generate = llm_generate;
    t.get_model_info = llm_model_info;
    t.get_runtime_stats = llm_stats;
    t.destroy = llm_destroy;
#else
    (void)llm_destroy;
#endif
    // Points into the arena's block, so the table lives until its destroy function releases it or
    // the library goes away.
    return &t;
}

zelko_VlmTable* package_create_vlm(void* self) {
    auto* b = new_instance<VlmBlock>(self, "package.create_vlm", "vlm_new",
                                    FAKE_VLM_SIZE < ZELKO_VLM_TABLE_MIN_SIZE);
    if (b == nullptr) return nullptr;
    zelko_VlmTable& t = b->table;
    t.struct_size = FAKE_VLM_SIZE;
    t.self = self_of(b);
    t.create = vlm_create;
#if !defined(FAKE_HOLLOW)
    t.reset = vlm_reset;
    t.apply_chat_template = vlm_template;
    t.generate = vlm_generate;
    t.get_capabilities = vlm_capabilities;
    t.destroy = vlm_destroy;
    // A build whose FAKE_VLM_SIZE ends before this field still sets it. A runtime that tested only
    // for null would call it, and the call would show up in the record.
    t.get_runtime_stats = vlm_stats;
#else
    (void)vlm_destroy;
#endif
    return &t;
}

zelko_EmbeddingTable* package_create_embedding(void* self) {
    auto* b = new_instance<EmbeddingBlock>(self, "package.create_embedding", "embedding_new",
                                          FAKE_EMBEDDING_SIZE < ZELKO_EMBEDDING_TABLE_MIN_SIZE);
    if (b == nullptr) return nullptr;
    zelko_EmbeddingTable& t = b->table;
    t.struct_size = FAKE_EMBEDDING_SIZE;
    t.self = self_of(b);
    t.create = embedding_create;
#if !defined(FAKE_HOLLOW)
    t.encode = embedding_encode;
    t.get_runtime_stats = embedding_stats;
    t.destroy = embedding_destroy;
    t.rerank = embedding_rerank;
#else
    (void)embedding_destroy;
#endif
    return &t;
}

// Notes instances that are still live, then marks the package dead and frees it all the same.
// Later calls on those instances are caught through the shared flag.
void package_destroy(void* self) {
    if (self == nullptr) return;
    auto* block = live<PackageBlock>(self, "package.destroy");
    if (block == nullptr) return;
    const int live_instances = block->state->live_instances;
    if (live_instances > 0)
        note("violation: package destroyed while " + std::to_string(live_instances) + " instance(s) live");
    // Must precede the release, since the block holding this reference to the state is deleted
    // there.
    block->state->alive = false;
    note("package_destroy");
    arena().release(block);
}

}  // namespace

// ---- Entry points ----------------------------------------------------------------------------------

#if !defined(FAKE_NO_ABI)
FAKE_EXPORT uint32_t zelko_plugin_abi_version(void) { return FAKE_ABI; }
#endif

#if !defined(FAKE_NO_ID)
FAKE_EXPORT const char* zelko_plugin_id(void) {
#if defined(FAKE_EMPTY_ID)
    return "";
#elif defined(FAKE_NULL_ID)
    return nullptr;
#else
    return own_id();
#endif
}
#endif

#if !defined(FAKE_NO_OPEN)
// Each call builds a separate package with its own state, so opening twice gives two independent
// lifetimes. The event is noted first, which lets a test see the attempt even in the build that
// returns null.
FAKE_EXPORT zelko_PluginTable* zelko_plugin_open(void) {
    note("open");
#if defined(FAKE_OPEN_NULL)
    return nullptr;
#else
    auto block = std::make_unique<PackageBlock>();
    block->state = std::make_shared<PackageState>();
    zelko_PluginTable& t = block->table;
    t.struct_size = FAKE_PACKAGE_SIZE;
    // Taken from the unique_ptr before it moves into the arena; the move changes the owner, not
    // the address.
    t.self = self_of(block.get());
#if !defined(FAKE_HOLLOW)
    t.version = package_version;
    t.get_device_list = package_devices;
    t.get_device_memory = package_memory;
#endif
    t.create_llm = package_create_llm;
#if !defined(FAKE_NO_VLM)
    t.create_vlm = package_create_vlm;
#endif
#if !defined(FAKE_NO_EMBEDDING)
    t.create_embedding = package_create_embedding;
#endif
    // Set in the hollow build too, so a package can be closed whichever optional functions are
    // missing.
    t.destroy = package_destroy;
    // Written whatever struct_size says: a runtime that reads beyond struct_size would see 7.
    t.modalities = ZELKO_MODALITY_LLM | ZELKO_MODALITY_VLM | ZELKO_MODALITY_EMBEDDING;
    // The arena keeps ownership and the caller gets a plain pointer, to be given back through
    // destroy and not freed directly.
    return &arena().keep(std::move(block))->table;
#endif
}
#endif

/*
 * Gives the runtime tests a scripted fake plug-in, throwaway plug-in folders, a captured log and a
 * fixture that ties them together. One Hooks object in the test program is the shared record:
 * tests write the script into it, and calls_of() and its neighbours read the recorded calls and
 * events under its mutex. A test fills a PluginRoot, start() points the environment at it and
 * starts the runtime, and the open functions remember their handles. TearDown() destroys those
 * handles, stops the runtime and only then looks for contract violations, so what happens during
 * shutdown counts too.
 */
#include "harness.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>

#include "test_platform.h"

#ifndef ZT_FAKE_PLUGIN_DIR
#error "ZT_FAKE_PLUGIN_DIR must name the folder of the built fake plug-ins"
#endif
#ifndef ZT_ROOTS_DIR
#error "ZT_ROOTS_DIR must name a folder under the build tree for plug-in roots"
#endif

// The C linkage gives the exported function a plain name that a library loaded into this process
// can look up. The static is built on first use, and each caller of this function gets the same
// object.
extern "C" ZT_EXPORT fake::Hooks* fake_plugin_hooks() {
    static fake::Hooks instance;
    return &instance;
}

namespace zt {

fs::path fake_library(const std::string& variant) { return fs::path(ZT_FAKE_PLUGIN_DIR) / sys::library_name(variant); }

fake::Hooks& hooks() { return *fake_plugin_hooks(); }

namespace {

// The fake plug-in names itself by its resolved path.
std::string resolved(const fs::path& path) {
    // An empty path stays empty, which calls_of() and event_count() take as no filter by library.
    if (path.empty()) return {};
    std::error_code ec;
    const auto canonical = fs::canonical(path, ec);
    return sys::utf8(ec ? path : canonical);
}

}  // namespace

std::vector<fake::Call> calls_of(const std::string& op, const fs::path& library) {
    const std::string wanted = resolved(library);
    auto& h = hooks();
    std::lock_guard<std::mutex> lock(h.mutex);
    std::vector<fake::Call> out;
    for (const auto& call : h.calls)
        if (call.op == op && (wanted.empty() || call.library == wanted)) out.push_back(call);
    return out;
}

int event_count(const std::string& what, const fs::path& library) {
    const std::string wanted = resolved(library);
    auto& h = hooks();
    std::lock_guard<std::mutex> lock(h.mutex);
    int n = 0;
    for (const auto& e : h.events)
        if (e.what == what && (wanted.empty() || e.library == wanted)) ++n;
    return n;
}

void forget_calls() {
    auto& h = hooks();
    std::lock_guard<std::mutex> lock(h.mutex);
    // Events stay, so a violation seen before this point still fails the test in TearDown().
    h.calls.clear();
    h.answers.clear();
}

std::vector<std::string> violations() {
    auto& h = hooks();
    std::lock_guard<std::mutex> lock(h.mutex);
    std::vector<std::string> out;
    for (const auto& e : h.events)
        if (e.what.rfind("violation:", 0) == 0) out.push_back(e.id + " (" + e.library + "): " + e.what);
    return out;
}

// ---- Plug-in roots -----------------------------------------------------------------------------------

namespace {

std::string test_label() {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string label = info ? std::string(info->test_suite_name()) + "." + info->name() : "outside-test";
    // Parameterized names contain slashes, which would add folder levels:
    // Families/Streaming.JoinerCases/Llm becomes Families_Streaming.JoinerCases_Llm.
    for (char& c : label)
        if (c == '/') c = '_';
    return label;
}

// Builds a name and creates nothing, which missing_folder() relies on. The counter separates names
// within the process, the process id those of runs at the same time.
fs::path unique_folder(const std::string& tag) {
    static std::atomic<int> counter{0};
    return fs::path(ZT_ROOTS_DIR) /
           (test_label() + "-" + tag + "-" + std::to_string(sys::process_id()) + "-" + std::to_string(counter++));
}

}  // namespace

PluginRoot::PluginRoot() : path_(unique_folder("root")) {
    // A folder left by an earlier run whose process had the same id is not ours to remove (it may hold a
    // path longer than Wine's removal handles): take the next name instead.
    while (fs::exists(path_)) path_ = unique_folder("root");
    fs::create_directories(path_);
}

PluginRoot::~PluginRoot() {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    std::error_code ignored;
    // A failed test keeps its folder. The error_code overload matters in a destructor, where an
    // exception from remove_all would end the program.
    if (info == nullptr || !info->result()->Failed()) fs::remove_all(path_, ignored);
}

fs::path PluginRoot::add_folder_plugin(const std::string& variant, const std::string& dir) const {
    fs::create_directories(path_ / dir);
    // The file name is the same for each variant, so the folder name tells plug-ins apart; a
    // second call with the same dir replaces the library.
    const fs::path target = path_ / dir / sys::library_name("zelko_plugin");
    fs::copy_file(fake_library(variant), target, fs::copy_options::overwrite_existing);
    return target;
}

fs::path PluginRoot::add_file_plugin(const std::string& variant, const std::string& file_name) const {
    const fs::path target = path_ / file_name;
    fs::copy_file(fake_library(variant), target, fs::copy_options::overwrite_existing);
    return target;
}

fs::path PluginRoot::add_text_file(const fs::path& relative, const std::string& content) const {
    const fs::path target = path_ / relative;
    fs::create_directories(target.parent_path());
    // The temporary stream is destroyed at the end of this statement, so the content is flushed
    // and the file closed before the path is returned.
    std::ofstream(target) << content;
    return target;
}

fs::path PluginRoot::add_folder(const fs::path& relative) const {
    fs::create_directories(path_ / relative);
    return path_ / relative;
}

// Changes the environment of the whole process and does not restore it, so the variable can
// outlive this object.
void PluginRoot::use() const { sys::set_env("ZELKO_PLUGIN_PATH", path_); }

fs::path missing_folder() { return unique_folder("missing"); }

bool library_loaded(const fs::path& path) { return sys::library_loaded(path); }

StaticPlugin::StaticPlugin(const fs::path& library) : path_(library) {
    std::string error;
    library_ = sys::open_library(library, &error);
    // A constructor cannot return a status, so a failed load is recorded as a test failure and
    // leaves library_ and both function pointers null.
    if (library_ == nullptr) {
        ADD_FAILURE() << "cannot load " << library << ": " << error;
        return;
    }
    id_fn_ = reinterpret_cast<zelko_PluginIdFn>(sys::library_symbol(library_, "zelko_plugin_id"));
    open_fn_ = reinterpret_cast<zelko_PluginOpenFn>(sys::library_symbol(library_, "zelko_plugin_open"));
}

StaticPlugin::~StaticPlugin() {
    // Closing can unmap the code behind id_fn_ and open_fn_, so the runtime must have dropped them
    // first.
    if (library_ != nullptr) sys::close_library(library_);
}

// ---- Log capture -------------------------------------------------------------------------------------

namespace {

std::mutex g_log_mutex;
std::vector<LogLine> g_log;

void capture_sink(zelko_LogLevel level, const char* line) {
    LogLine parsed = parse_log_line(level, line ? line : "");
    std::lock_guard<std::mutex> lock(g_log_mutex);
    g_log.push_back(std::move(parsed));
}

}  // namespace

LogLine parse_log_line(zelko_LogLevel level, const std::string& text) {
    LogLine out;
    out.level = level;
    out.text = text;
    const auto close = text.find("] ");
    if (text.empty() || text[0] != '[' || close == std::string::npos) {
        out.message = text;
        return out;
    }
    const std::string head = text.substr(1, close - 1);
    out.message = text.substr(close + 2);
    const auto last = head.rfind(':');
    const auto middle = last == std::string::npos ? std::string::npos : head.rfind(':', last - 1);
    if (middle == std::string::npos) return out;
    out.file = head.substr(0, middle);
    out.line_number = std::atoi(head.substr(middle + 1, last - middle - 1).c_str());
    out.function = head.substr(last + 1);
    return out;
}

void set_log_threshold(int value) {
    // The bytes are copied because converting an out-of-range int to an enum can be undefined; the
    // copy is right only if both have the same size.
    static_assert(sizeof(zelko_log_level) == sizeof(int));
    std::memcpy(&zelko_log_level, &value, sizeof value);
}

void capture_log() {
    zelko_set_log(capture_sink);
    zelko_log_level = ZELKO_LOG_TRACE;
}

void clear_log() {
    std::lock_guard<std::mutex> lock(g_log_mutex);
    g_log.clear();
}

std::vector<LogLine> log_lines() {
    std::lock_guard<std::mutex> lock(g_log_mutex);
    return g_log;
}

std::vector<LogLine> logged(const std::string& message) {
    std::vector<LogLine> out;
    for (auto& line : log_lines())
        if (line.message == message) out.push_back(line);
    return out;
}

std::vector<LogLine> logged(zelko_LogLevel level, const std::string& message) {
    std::vector<LogLine> out;
    for (auto& line : log_lines())
        if (line.level == level && line.message == message) out.push_back(line);
    return out;
}

std::string dump_log() {
    std::ostringstream out;
    for (const auto& line : log_lines()) out << "  [level " << line.level << "] " << line.text << "\n";
    return out.str();
}

// ---- Records and handles -----------------------------------------------------------------------------

bool cleared(const zelko_LlmGenerateOutput& o) {
    // Compares field by field, since padding bytes left by scribble() would defeat a comparison of
    // raw memory.
    return o.text == nullptr && o.time_to_first_token_us == 0 && o.prompt_time_us == 0 && o.decode_time_us == 0 &&
           o.prompt_tokens == 0 && o.generated_tokens == 0 && o.reserved_count == 0 &&
           o.prompt_tokens_per_second == 0.0 && o.decode_tokens_per_second == 0.0 && o.decode_us_per_count == 0.0 &&
           o.stop_reason == nullptr;
}

bool cleared(const zelko_GetDeviceListOutput& o) {
    return o.device_names == nullptr && o.device_descriptions == nullptr && o.device_count == 0;
}

bool cleared(const zelko_EmbeddingEncodeOutput& o) { return o.vectors == nullptr && o.rows == 0 && o.dim == 0; }

std::string pointer_text(const void* p) {
    if (p == nullptr) return "nullptr";
    std::ostringstream out;
    out << "0x" << std::hex << reinterpret_cast<uintptr_t>(p);
    return out.str();
}

std::string plant_last_error() {
    // Uses a call that is expected to fail, so that a later check can tell whether another call
    // replaced the text.
    EXPECT_EQ(zelko_llm_reset(nullptr), ZELKO_ERROR_NOT_INITIALIZED);
    return last_error();
}

std::string last_error() {
    const char* text = zelko_last_error_message();
    return text ? text : "<null>";
}

zelko_LlmCreateInput llm_input(const char* plugin_id, const char* model_path) {
    // Value initialization nulls the pointer fields not set here. The record holds the given
    // pointers, so the strings must outlive its use.
    zelko_LlmCreateInput in{};
    in.model_path = model_path;
    in.plugin_id = plugin_id;
    return in;
}

zelko_EmbeddingCreateInput embedding_input(const char* plugin_id, const char* model_path) {
    zelko_EmbeddingCreateInput in{};
    in.model_path = model_path;
    in.plugin_id = plugin_id;
    return in;
}

// ---- Fixture -----------------------------------------------------------------------------------------

void RuntimeTest::SetUp() {
    capture_log();
    clear_log();
    hooks().reset();
}

void RuntimeTest::TearDown() {
    for (auto* h : llms_) zelko_llm_destroy(h);
    for (auto* h : vlms_) zelko_vlm_destroy(h);
    for (auto* h : embeddings_) zelko_embedding_destroy(h);
    if (zelko_deinit() == ZELKO_ERROR_NOT_INITIALIZED) {
        // Plug-ins registered while the runtime was stopped stay in the directory; a start and a stop
        // on an empty folder drop them before their libraries are released with the fixture.
        PluginRoot empty;
        empty.use();
        if (zelko_init() == ZELKO_SUCCESS) zelko_deinit();
    }
    // Read after the stop, so breaches during destroy and shutdown are included. Adding them as
    // failures first makes the log dump below cover them too.
    const auto breaches = violations();
    for (const auto& v : breaches) ADD_FAILURE() << "plug-in contract breach seen by the fake plug-in: " << v;
    if (HasFailure()) std::cerr << "log of the failed test:\n" << dump_log();
}

void RuntimeTest::start(const PluginRoot& root) {
    root.use();
    // A fatal assertion leaves this function only; the calling test runs on unless it checks for
    // itself, as Streaming::SetUp() does through its handles.
    ASSERT_EQ(zelko_init(), ZELKO_SUCCESS) << last_error() << "\n" << dump_log();
}

zelko_LLM* RuntimeTest::open_llm(const char* plugin_id, const char* model_path) {
    zelko_LlmCreateInput in = llm_input(plugin_id, model_path);
    zelko_LLM* handle = nullptr;
    EXPECT_EQ(zelko_llm_create(&in, &handle), ZELKO_SUCCESS) << last_error();
    if (handle) llms_.push_back(handle);
    return handle;
}

zelko_VLM* RuntimeTest::open_vlm(const char* plugin_id, const char* model_path) {
    zelko_VlmCreateInput in = llm_input(plugin_id, model_path);
    in.mmproj_path = "mmproj.gguf";
    zelko_VLM* handle = nullptr;
    EXPECT_EQ(zelko_vlm_create(&in, &handle), ZELKO_SUCCESS) << last_error();
    if (handle) vlms_.push_back(handle);
    return handle;
}

StaticPlugin& RuntimeTest::load_static(const fs::path& library) {
    statics_.push_back(std::make_unique<StaticPlugin>(library));
    // The vector may move its elements when it grows, but the StaticPlugin itself sits behind a
    // unique_ptr, so the reference stays valid.
    return *statics_.back();
}

zelko_Embedding* RuntimeTest::open_embedding(const char* plugin_id, const char* model_path) {
    zelko_EmbeddingCreateInput in = embedding_input(plugin_id, model_path);
    zelko_Embedding* handle = nullptr;
    EXPECT_EQ(zelko_embedding_create(&in, &handle), ZELKO_SUCCESS) << last_error();
    if (handle) embeddings_.push_back(handle);
    return handle;
}

}  // namespace zt

// Starting and stopping the runtime, statically registered plug-ins, the plug-in queries, and model
// handles that outlive the plug-in slot they were created from.

#include <cstdlib>
#include <regex>

#include "harness.h"

namespace {

using namespace zt;

// Copies the ids into owned strings before the free, because the pointer array and its texts share
// one block. The call is valid while the runtime is stopped, so tests use it before zelko_init and
// after zelko_deinit as well.
std::vector<std::string> plugin_ids() {
    zelko_GetPluginListOutput out;
    scribble(out);
    // EXPECT rather than ASSERT: GoogleTest's fatal macros return without a value, which a
    // function returning a vector cannot do.
    EXPECT_EQ(zelko_get_plugin_list(&out), ZELKO_SUCCESS) << last_error();
    std::vector<std::string> ids;
    for (uint32_t i = 0; i < out.plugin_count; ++i) ids.emplace_back(out.plugin_ids[i]);
    // An empty list is a count of 0 with a null array, so the free below receives a null pointer
    // in that case.
    if (out.plugin_count == 0) {
        EXPECT_EQ(out.plugin_ids, nullptr);
    }
    zelko_free(out.plugin_ids);
    return ids;
}

using Ids = std::vector<std::string>;

// ---- Lifecycle -----------------------------------------------------------------------------------------

class Lifecycle : public RuntimeTest {};

// Walks one full start and stop with nothing to load, then a second stop that must be refused. The
// log counts depend on clear_log() between the phases.
TEST_F(Lifecycle, StartAndStopOnAnEmptyFolder) {
    PluginRoot root;
    start(root);
    const auto started = logged(ZELKO_LOG_DEBUG, "starting zelko runtime");
    // Fatal, because started[0] is read next and indexing an empty vector would be undefined.
    ASSERT_EQ(started.size(), 1u) << dump_log();
    EXPECT_TRUE(std::regex_match(started[0].text,
                                 std::regex(R"(\[src/[^:\]]+:[1-9][0-9]*:zelko_init\] starting zelko runtime)")))
        << started[0].text;
    EXPECT_EQ(logged(ZELKO_LOG_TRACE, "scanning " + root.path().string() + " for plugins").size(), 1u) << dump_log();
    EXPECT_EQ(logged(ZELKO_LOG_TRACE, "plugin scan complete: 0 loaded, 0 rejected").size(), 1u) << dump_log();
    EXPECT_EQ(plugin_ids(), Ids{});
    EXPECT_EQ(last_error(), "");

    clear_log();
    EXPECT_EQ(zelko_deinit(), ZELKO_SUCCESS);
    EXPECT_EQ(logged(ZELKO_LOG_DEBUG, "stopping zelko runtime").size(), 1u) << dump_log();
    EXPECT_EQ(logged(ZELKO_LOG_TRACE, "unloading 0 plugins").size(), 1u) << dump_log();

    // The planted error makes the final check meaningful: the refused call must replace it with
    // its own text.
    clear_log();
    plant_last_error();
    EXPECT_EQ(zelko_deinit(), ZELKO_ERROR_NOT_INITIALIZED);
    // The refused stop still writes this line, so it appears for each call and does not prove that
    // a stop took place.
    EXPECT_EQ(logged(ZELKO_LOG_DEBUG, "stopping zelko runtime").size(), 1u) << dump_log();
    EXPECT_EQ(last_error(), "runtime.deinit: the runtime is not initialized");
}

// "beta" is put on disk only after the start. If the refused second init scanned again, the list
// would hold "alpha" and "beta" instead of "alpha" alone. Unlike a refused stop, a refused start
// does not log its opening line.
TEST_F(Lifecycle, SecondInitIsRefusedWithoutRescanning) {
    PluginRoot root;
    root.add_folder_plugin("fake", "alpha");
    start(root);
    root.add_folder_plugin("fake", "beta");
    clear_log();
    plant_last_error();
    EXPECT_EQ(zelko_init(), ZELKO_ERROR_ALREADY_INITIALIZED);
    EXPECT_EQ(last_error(), "runtime.init: the runtime is already initialized");
    EXPECT_TRUE(logged(ZELKO_LOG_DEBUG, "starting zelko runtime").empty()) << dump_log();
    EXPECT_TRUE(logged(ZELKO_LOG_TRACE, "scanning " + root.path().string() + " for plugins").empty());
    EXPECT_EQ(plugin_ids(), Ids{"alpha"});
}

// Open handles of every model kind count towards the refusal. Three are opened, so the first stop
// reports 3; destroying the VLM and the embedding leaves the LLM, and the second stop reports 1.
TEST_F(Lifecycle, DeinitIsRefusedWhileHandlesAreOpen) {
    PluginRoot root;
    const auto library = root.add_folder_plugin("fake", "fake");
    start(root);
    zelko_LLM* llm = open_llm("fake");
    zelko_VLM* vlm = open_vlm("fake");
    zelko_Embedding* embedding = open_embedding("fake");
    ASSERT_TRUE(llm && vlm && embedding);

    // Planting comes before the call so that the busy message checked below can only have been set
    // by this deinit.
    plant_last_error();
    clear_log();
    EXPECT_EQ(zelko_deinit(), ZELKO_ERROR_BUSY);
    EXPECT_EQ(logged(ZELKO_LOG_ERROR, "cannot deinit while 3 model handle(s) remain open").size(), 1u) << dump_log();
    EXPECT_EQ(last_error(), "runtime.deinit: model handles remain open (destroy them first)");
    EXPECT_EQ(zelko_init(), ZELKO_ERROR_ALREADY_INITIALIZED) << "a refused deinit leaves the runtime started";

    EXPECT_EQ(zelko_vlm_destroy(vlm), ZELKO_SUCCESS);
    EXPECT_EQ(zelko_embedding_destroy(embedding), ZELKO_SUCCESS);
    // Drops the earlier refusal from the log, so the single match below belongs to the second
    // attempt.
    clear_log();
    EXPECT_EQ(zelko_deinit(), ZELKO_ERROR_BUSY);
    EXPECT_EQ(logged(ZELKO_LOG_ERROR, "cannot deinit while 1 model handle(s) remain open").size(), 1u) << dump_log();

    // The plug-in keeps serving the handle after the refusal.
    zelko_LlmGenerateInput in{};
    in.prompt = "x";
    zelko_LlmGenerateOutput out{};
    EXPECT_EQ(zelko_llm_generate(llm, &in, &out), ZELKO_SUCCESS);
    zelko_free(out.text);

    // Destroying the last handle does not take the package down with it. The destroy count is
    // still 0 here and becomes 1 only after the deinit that follows.
    EXPECT_EQ(zelko_llm_destroy(llm), ZELKO_SUCCESS);
    EXPECT_EQ(event_count("package_destroy", library), 0);
    EXPECT_EQ(zelko_deinit(), ZELKO_SUCCESS);
    EXPECT_EQ(event_count("open", library), 1);
    EXPECT_EQ(event_count("package_destroy", library), 1);
    EXPECT_FALSE(library_loaded(library)) << "deinit must unload the plug-in library";
}

// Each row registers a plug-in statically, then starts on a root that cannot be scanned. The
// failure must empty the list, leave the runtime stopped and not prevent a later start.
TEST_F(Lifecycle, FailedInitEmptiesTheDirectory) {
    struct Row {
        const char* what;
        // Receives the row's scratch folder so that the regular-file case can create its file
        // there; the missing-folder case ignores it.
        std::function<fs::path(const PluginRoot&)> make_root;
    };
    const Row rows[] = {
        {"missing folder", [](const PluginRoot&) { return missing_folder(); }},
        {"regular file", [](const PluginRoot& scratch) { return scratch.add_text_file("not-a-folder", "x"); }},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        PluginRoot scratch;
        const fs::path bad_root = row.make_root(scratch);
        const auto copy = scratch.add_file_plugin("fake", lib("registered"));
        auto& plugin = load_static(copy);
        ASSERT_EQ(plugin.register_now(), ZELKO_SUCCESS) << last_error();
        // Confirms the plug-in is listed before the failed start; otherwise the empty list checked
        // afterwards would prove nothing.
        ASSERT_EQ(plugin_ids(), Ids{"registered"});

        sys::set_env("ZELKO_PLUGIN_PATH", bad_root);
        EXPECT_EQ(zelko_init(), ZELKO_ERROR_UNKNOWN);
        const std::string error = last_error();
        // rfind with position 0 can match only at the start, so this is a prefix test. The next
        // check wants more than the 14 characters of "runtime.init: ", which requires a reason
        // without fixing its wording.
        EXPECT_EQ(error.rfind("runtime.init: ", 0), 0u) << error;
        EXPECT_GT(error.size(), std::string("runtime.init: ").size()) << error;
        EXPECT_EQ(plugin_ids(), Ids{}) << "a failed start drops statically registered plug-ins too";
        EXPECT_EQ(zelko_deinit(), ZELKO_ERROR_NOT_INITIALIZED) << "a failed start leaves the runtime stopped";

        // The next start works.
        PluginRoot good;
        good.add_folder_plugin("fake", "alpha");
        start(good);
        EXPECT_EQ(plugin_ids(), Ids{"alpha"});
        // Needed before the next row: with the runtime still started, its zelko_init would return
        // ZELKO_ERROR_ALREADY_INITIALIZED instead of the expected failure.
        EXPECT_EQ(zelko_deinit(), ZELKO_SUCCESS);
    }
}

// Puts one plug-in under the scanned root and registers another from a folder outside it. After a
// stop and a second start on the same root only "alpha" comes back, since a static registration
// lasts no longer than the next deinit.
TEST_F(Lifecycle, DeinitDropsEverythingAndInitRediscoversOnlyTheDisk) {
    PluginRoot root;
    const auto disk = root.add_folder_plugin("fake", "alpha");
    PluginRoot elsewhere;
    auto& linked = load_static(elsewhere.add_file_plugin("fake", lib("linked")));
    ASSERT_EQ(linked.register_now(), ZELKO_SUCCESS);
    start(root);
    EXPECT_EQ(plugin_ids(), (Ids{"alpha", "linked"}));
    // These queries are made for their side effect: packages open on first use, so without them
    // there would be no package to destroy and the two destroy counts below would stay 0.
    uint32_t modalities = 0;
    EXPECT_EQ(zelko_get_plugin_modalities("alpha", &modalities), ZELKO_SUCCESS);
    EXPECT_EQ(zelko_get_plugin_modalities("linked", &modalities), ZELKO_SUCCESS);

    clear_log();
    EXPECT_EQ(zelko_deinit(), ZELKO_SUCCESS);
    EXPECT_EQ(logged(ZELKO_LOG_TRACE, "unloading 2 plugins").size(), 1u) << dump_log();
    EXPECT_EQ(plugin_ids(), Ids{});
    EXPECT_EQ(event_count("package_destroy", disk), 1);
    EXPECT_EQ(event_count("package_destroy", linked.path()), 1);
    // Only the disk library is checked for unloading. The test loaded the linked one itself
    // through load_static, so the runtime is not its sole user.
    EXPECT_FALSE(library_loaded(disk));

    start(root);
    EXPECT_EQ(plugin_ids(), Ids{"alpha"});
}

// With no ZELKO_PLUGIN_PATH (or an empty one) the runtime scans its own folder and publishes it.
TEST_F(Lifecycle, DefaultRootIsTheRuntimeLibraryFolder) {
    // Finds the runtime's file through the address of one of its own functions, so no install path
    // is assumed. Both this path and the published one go through canonical, which keeps symbolic
    // links or relative parts from causing a false mismatch.
    const fs::path runtime_file = sys::module_file(reinterpret_cast<const void*>(&zelko_init));
    ASSERT_FALSE(runtime_file.empty());
    const fs::path runtime_folder = fs::canonical(runtime_file).parent_path();
    // The cast gives both elements the type const char*; a bare nullptr beside a string literal
    // would leave the loop's list without a single deducible type.
    for (const char* value : {static_cast<const char*>(nullptr), ""}) {
        SCOPED_TRACE(value ? "empty value" : "unset");
        // The variable has to be set anew in each pass, because the runtime writes its chosen
        // folder into it. Without this the second pass would start with the path published by the
        // first.
        if (value) sys::set_env("ZELKO_PLUGIN_PATH", value);
        else sys::unset_env("ZELKO_PLUGIN_PATH");
        clear_log();
        ASSERT_EQ(zelko_init(), ZELKO_SUCCESS) << last_error();
        bool present = false;
        const fs::path published = sys::get_env("ZELKO_PLUGIN_PATH", &present);
        ASSERT_TRUE(present);
        EXPECT_EQ(fs::canonical(published), runtime_folder);
        // Matched by prefix because the folder follows in the same message and differs between
        // builds.
        bool logged_root = false;
        for (const auto& line : log_lines())
            if (line.level == ZELKO_LOG_TRACE &&
                line.message.rfind("plugin root from shared library location: ", 0) == 0)
                logged_root = true;
        EXPECT_TRUE(logged_root) << dump_log();
        // Stops the runtime so that the next pass can start it again.
        EXPECT_EQ(zelko_deinit(), ZELKO_SUCCESS);
    }
}

// ---- Static registration ----------------------------------------------------------------------------

const char* null_id() { return nullptr; }
const char* empty_id() { return ""; }
// A usable id, so that the row using it fails for its null open function and for no other reason.
const char* local_id() { return "local"; }
// Fills the open slot with a non-null function. The rows that pass it must be refused for their
// identity function, before any table is needed.
zelko_PluginTable* no_table() { return nullptr; }

// The tests start the runtime themselves, if they start it at all, which lets them register
// plug-ins before zelko_init.
class StaticRegistration : public RuntimeTest {};

// Covers two stages of refusal. A null function pointer is invalid input and is reported without
// calling anything; a null or empty string returned by the identity function gives
// ZELKO_ERROR_UNKNOWN and a different message prefix.
TEST_F(StaticRegistration, RefusesMissingFunctionsAndEmptyIds) {
    struct Row {
        zelko_PluginIdFn id_fn;
        zelko_PluginOpenFn open_fn;
        int status;
        const char* error;
    };
    const Row rows[] = {
        {nullptr, no_table, ZELKO_ERROR_INVALID_INPUT, "register_plugin: identity/open function is NULL"},
        {local_id, nullptr, ZELKO_ERROR_INVALID_INPUT, "register_plugin: identity/open function is NULL"},
        {nullptr, nullptr, ZELKO_ERROR_INVALID_INPUT, "register_plugin: identity/open function is NULL"},
        {null_id, no_table, ZELKO_ERROR_UNKNOWN, "runtime.register_plugin: zelko_plugin_id() returned an empty id"},
        {empty_id, no_table, ZELKO_ERROR_UNKNOWN, "runtime.register_plugin: zelko_plugin_id() returned an empty id"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.error);
        clear_log();
        EXPECT_EQ(zelko_register_plugin(row.id_fn, row.open_fn), row.status);
        EXPECT_EQ(last_error(), row.error);
        // One line for every attempt, including those refused for null functions, so the message
        // marks a call and not a registration.
        EXPECT_EQ(logged(ZELKO_LOG_DEBUG, "registering statically linked plugin").size(), 1u) << dump_log();
    }
    EXPECT_EQ(plugin_ids(), Ids{});
}

// Registers one plug-in before the start and one after it, around a third found on disk. None of
// the three opens its package until open_llm asks for "late", and only that package is used from
// then on.
TEST_F(StaticRegistration, WorksBeforeAndAfterInitAndOpensOnFirstUse) {
    PluginRoot elsewhere;
    auto& early = load_static(elsewhere.add_file_plugin("fake", lib("early")));
    auto& late = load_static(elsewhere.add_file_plugin("fake", lib("late")));

    EXPECT_EQ(early.register_now(), ZELKO_SUCCESS) << last_error();
    EXPECT_EQ(logged(ZELKO_LOG_TRACE, "adopting statically linked plugin 'early'").size(), 1u) << dump_log();
    EXPECT_EQ(plugin_ids(), Ids{"early"}) << "listed before zelko_init";

    PluginRoot root;
    root.add_folder_plugin("fake", "disk");
    start(root);
    // The merged list is sorted by id rather than by registration order: "early" was registered
    // first but comes after "disk".
    EXPECT_EQ(plugin_ids(), (Ids{"disk", "early"}));
    EXPECT_EQ(late.register_now(), ZELKO_SUCCESS) << last_error();
    EXPECT_EQ(plugin_ids(), (Ids{"disk", "early", "late"}));
    EXPECT_EQ(event_count("open"), 0) << "registration and discovery open no package";

    zelko_LLM* llm = open_llm("late");
    ASSERT_NE(llm, nullptr);
    EXPECT_EQ(event_count("open", late.path()), 1);
    zelko_LlmGenerateInput in{};
    in.prompt = "x";
    zelko_LlmGenerateOutput out{};
    EXPECT_EQ(zelko_llm_generate(llm, &in, &out), ZELKO_SUCCESS);
    zelko_free(out.text);
    // Counting by library path shows that the call reached this copy; the other plug-ins are built
    // from the same fake.
    EXPECT_EQ(calls_of("llm.generate", late.path()).size(), 1u);
    EXPECT_EQ(zelko_llm_destroy(llm), ZELKO_SUCCESS);
    EXPECT_EQ(zelko_deinit(), ZELKO_SUCCESS);
    EXPECT_EQ(event_count("package_destroy", late.path()), 1);
    EXPECT_EQ(plugin_ids(), Ids{});
}

// Both files report the id "same" despite their different names, so the second registration takes
// over the slot and the list keeps one entry. The query then opens the second library, and the
// first is dropped without ever having been opened.
TEST_F(StaticRegistration, SameIdReplacesTheEarlierPlugin) {
    PluginRoot elsewhere;
    auto& first = load_static(elsewhere.add_file_plugin("fake_same", lib("first")));
    auto& second = load_static(elsewhere.add_file_plugin("fake_same", lib("second")));
    ASSERT_EQ(first.register_now(), ZELKO_SUCCESS);
    ASSERT_EQ(second.register_now(), ZELKO_SUCCESS);
    EXPECT_EQ(plugin_ids(), Ids{"same"});
    uint32_t modalities = 0;
    EXPECT_EQ(zelko_get_plugin_modalities("same", &modalities), ZELKO_SUCCESS);
    EXPECT_EQ(event_count("open", second.path()), 1);
    EXPECT_EQ(event_count("open", first.path()), 0);
}

// ---- Plug-in queries ----------------------------------------------------------------------------------

class PluginQueries : public RuntimeTest {
protected:
    // The base set-up runs first, and the folders must exist before start() scans them. Clearing
    // the log last leaves each test to count only the lines it caused.
    void SetUp() override {
        RuntimeTest::SetUp();
        root_.add_folder_plugin("fake", "fake");
        root_.add_folder_plugin("fake_hollow", "hollow");
        root_.add_folder_plugin("fake_nullversion", "nullversion");
        root_.add_folder_plugin("fake_openfail", "openfail");
        root_.add_folder_plugin("fake_pkg63", "pkg63");
        root_.add_folder_plugin("fake_pkg64", "pkg64");
        root_.add_folder_plugin("fake_pkg72", "pkg72");
        root_.add_folder_plugin("fake_abi3", "abi3");
        start(root_);
        clear_log();
    }
    // Kept as a member because tests rebuild library paths from it to match recorded events to a
    // plug-in.
    PluginRoot root_;
};

// Checks the order of the ids and the memory layout of the result. By byte value 'Z' (0x5A) sorts
// before 'a' (0x61), "a" before the longer "a_b", and "a_b" before "ab" because '_' (0x5F) is
// below 'b' (0x62).
TEST_F(PluginQueries, ListIsSortedInByteOrderInOneBlock) {
    PluginRoot root;
    // Folder names that differ in more than case: Windows file systems fold case.
    for (const char* dir : {"b", "a", "Z", "a_b", "ab"}) root.add_folder_plugin("fake", dir);
    // The fixture has already started the runtime on root_, and a second init would be refused, so
    // it is stopped before the new root is scanned.
    zelko_deinit();
    start(root);
    zelko_GetPluginListOutput out;
    scribble(out);
    ASSERT_EQ(zelko_get_plugin_list(&out), ZELKO_SUCCESS);
    ASSERT_EQ(out.plugin_count, 5u);
    const Ids expected = {"Z", "a", "a_b", "ab", "b"};
    // The first text begins right behind the last pointer. With the five expected ids the texts
    // then lie at offsets 0, 2, 4, 8 and 11 from here, each step being the id's length plus its
    // terminator.
    const char* expected_text = reinterpret_cast<const char*>(out.plugin_ids + out.plugin_count);
    for (uint32_t i = 0; i < out.plugin_count; ++i) {
        // This compares contents, since one side is a std::string. The next check compares two
        // char pointers, which GoogleTest does by address, and so pins the position.
        EXPECT_EQ(out.plugin_ids[i], expected[i]);
        EXPECT_EQ(out.plugin_ids[i], expected_text) << "texts follow the pointer array, packed";
        expected_text += expected[i].size() + 1;
    }
    // One free releases the pointers and the texts; freeing a single id would pass an address
    // inside the block.
    zelko_free(out.plugin_ids);

    clear_log();
    EXPECT_EQ(zelko_get_plugin_list(nullptr), ZELKO_ERROR_INVALID_INPUT);
    // The trace line is written even when the output pointer is null and the call is refused.
    EXPECT_EQ(logged(ZELKO_LOG_TRACE, "listing plugins").size(), 1u);
}

// A plug-in that opens but gives no version reports "unknown"; a null result is kept for ids whose
// package cannot be reached. The log message names the id, while the last error carries only the
// reason.
TEST_F(PluginQueries, Version) {
    struct Row {
        const char* id;
        const char* version;   // null: no version
        const char* error_log;
        const char* error;     // the last error of a failure
    };
    const Row rows[] = {
        {"fake", "fake-1.2.3", nullptr, nullptr},
        {"hollow", "unknown", nullptr, nullptr},
        {"nullversion", "unknown", nullptr, nullptr},
        {"nope", nullptr, "cannot read version of 'nope': plugin not registered",
         "runtime.plugin_version: plugin not registered"},
        {"abi3", nullptr, "cannot read version of 'abi3': plugin failed to load",
         "runtime.plugin_version: plugin failed to load"},
        {"openfail", nullptr, "cannot read version of 'openfail': zelko_plugin_open() returned null",
         "runtime.plugin_version: zelko_plugin_open() returned null"},
        {"pkg63", nullptr, "cannot read version of 'pkg63': plugin table is smaller than the runtime's contract",
         "runtime.plugin_version: plugin table is smaller than the runtime's contract"},
        {nullptr, nullptr, "plugin_id is null", "runtime.plugin_version: plugin_id is NULL"},
    };
    // Planted once, before the loop. Successful rows must leave this text untouched, so they have
    // to stay ahead of the failing rows, which overwrite it.
    const std::string planted = plant_last_error();
    for (const auto& row : rows) {
        SCOPED_TRACE(row.id ? row.id : "(null)");
        clear_log();
        const char* version = zelko_get_plugin_version(row.id);
        if (row.version) {
            EXPECT_STREQ(version, row.version);
        } else {
            EXPECT_EQ(version, nullptr);
        }
        if (row.error_log) {
            EXPECT_EQ(logged(ZELKO_LOG_ERROR, row.error_log).size(), 1u) << dump_log();
        }
        EXPECT_EQ(last_error(), row.error ? row.error : planted);
    }
}

// Separates the failures by status: an unregistered id, a plug-in rejected at load and a package
// that cannot be opened give three different codes. The output is 0 for each of them.
TEST_F(PluginQueries, Modalities) {
    struct Row {
        const char* id;
        int status;
        uint32_t modalities;
        const char* error;
    };
    // The table size decides what may be read. 64 bytes is accepted, but the modalities field
    // starts at byte 64, so it counts as absent and reads as 0 whatever is stored there. 63 bytes
    // is one short of the minimum and the whole table is refused.
    const Row rows[] = {
        {"fake", ZELKO_SUCCESS, 7, ""},
        {"pkg64", ZELKO_SUCCESS, 0, ""},  // the table's bytes 64..67 hold 7, beyond its struct_size
        {"pkg63", ZELKO_ERROR_UNKNOWN, 0, "runtime.plugin_modalities: plugin table is smaller than the runtime's contract"},
        {"openfail", ZELKO_ERROR_UNKNOWN, 0, "runtime.plugin_modalities: zelko_plugin_open() returned null"},
        {"abi3", ZELKO_ERROR_PLUGIN_LOAD, 0, "runtime.plugin_modalities: the plugin exists but failed to load (see log)"},
        {"nope", ZELKO_ERROR_INVALID_PLUGIN, 0, "runtime.plugin_modalities: no plugin with this id is registered"},
        {nullptr, ZELKO_ERROR_INVALID_INPUT, 0, "plugin_modalities: plugin_id is NULL"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.id ? row.id : "(null)");
        // A non-zero pattern tells "written as 0" apart from "left alone", so the failing rows
        // prove that the call clears the output.
        uint32_t modalities = 0xA5A5A5A5u;
        EXPECT_EQ(zelko_get_plugin_modalities(row.id, &modalities), row.status);
        EXPECT_EQ(modalities, row.modalities);
        EXPECT_EQ(last_error(), row.error);
    }
    plant_last_error();
    // Kept outside the table because each row passes a valid output pointer.
    EXPECT_EQ(zelko_get_plugin_modalities("fake", nullptr), ZELKO_ERROR_INVALID_INPUT);
    EXPECT_EQ(last_error(), "runtime.plugin_modalities: modalities is NULL");
}

// A package that cannot be opened is opened again on every use; one that opened stays open.
TEST_F(PluginQueries, FailedOpensAreRetriedAndSuccessfulOnesKept) {
    // Three rounds of the same queries give one open for "fake" and three each for the two that
    // fail. Statuses are ignored here; the recorded open events are the result.
    uint32_t modalities = 0;
    for (int i = 0; i < 3; ++i) {
        zelko_get_plugin_modalities("fake", &modalities);
        zelko_get_plugin_modalities("openfail", &modalities);
        zelko_get_plugin_modalities("pkg63", &modalities);
    }
    // The path must match the file that add_folder_plugin creates, which is named after
    // "zelko_plugin" inside the plug-in's folder.
    EXPECT_EQ(event_count("open", root_.path() / "fake" / lib("zelko_plugin")), 1);
    EXPECT_EQ(event_count("open", root_.path() / "openfail" / lib("zelko_plugin")), 3);
    EXPECT_EQ(event_count("open", root_.path() / "pkg63" / lib("zelko_plugin")), 3);
}

// Follows a device query to the plug-in and back, then the cases that the runtime answers itself.
// The output record is cleared whenever no list is delivered, including the success of a plug-in
// that lacks the function.
TEST_F(PluginQueries, DeviceList) {
    zelko_GetDeviceListInput in{"fake"};
    zelko_GetDeviceListOutput out;
    scribble(out);
    ASSERT_EQ(zelko_get_device_list(&in, &out), ZELKO_SUCCESS) << last_error();
    ASSERT_EQ(out.device_count, 2u);
    EXPECT_STREQ(out.device_names[1], "FakeGPU0");
    EXPECT_STREQ(out.device_descriptions[1], "Fake GPU number zero");
    // Names and descriptions are separate blocks, so the caller frees both, and only after the
    // last read of either.
    zelko_free(out.device_names);
    zelko_free(out.device_descriptions);
    auto calls = calls_of("package.get_device_list");
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].input, &in) << "the plug-in gets the caller's record";
    EXPECT_EQ(calls[0].output, &out);
    EXPECT_EQ(logged(ZELKO_LOG_TRACE, "listing devices").size(), 1u);

    // A plug-in without the function lists nothing; a plug-in's own status passes through.
    in.plugin_id = "hollow";
    scribble(out);
    EXPECT_EQ(zelko_get_device_list(&in, &out), ZELKO_SUCCESS);
    EXPECT_TRUE(cleared(out));
    in.plugin_id = "fake";
    // Stays in force for the rest of the test. The rows below are unaffected because each is
    // refused before the plug-in's function is called.
    hooks().device_status = ZELKO_ERROR_UNKNOWN_DEVICE;
    scribble(out);
    EXPECT_EQ(zelko_get_device_list(&in, &out), ZELKO_ERROR_UNKNOWN_DEVICE);
    EXPECT_TRUE(cleared(out));
    // A status passed through from the plug-in comes without any message added by the runtime.
    EXPECT_EQ(last_error(), "");

    struct Row {
        const char* what;
        const zelko_GetDeviceListInput* input;
        int status;
        const char* error;
    };
    const zelko_GetDeviceListInput null_id{nullptr}, unknown{"nope"}, rejected{"abi3"}, unopenable{"openfail"};
    const Row rows[] = {
        {"null input", nullptr, ZELKO_ERROR_INVALID_INPUT, "runtime.device_list: input or its plugin_id is NULL"},
        {"null plugin id", &null_id, ZELKO_ERROR_INVALID_INPUT, "runtime.device_list: input or its plugin_id is NULL"},
        {"unknown id", &unknown, ZELKO_ERROR_INVALID_PLUGIN, "runtime.device_list: no plugin with this id is registered"},
        {"rejected plug-in", &rejected, ZELKO_ERROR_PLUGIN_LOAD,
         "runtime.device_list: the plugin exists but failed to load (see log)"},
        {"package cannot open", &unopenable, ZELKO_ERROR_UNKNOWN, "runtime.device_list: zelko_plugin_open() returned null"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        // Repeated for each row, so a matching text must come from that row's call and not from
        // the one before, which may expect the same message.
        plant_last_error();
        scribble(out);
        EXPECT_EQ(zelko_get_device_list(row.input, &out), row.status);
        EXPECT_TRUE(cleared(out));
        EXPECT_EQ(last_error(), row.error);
    }
    // The input is valid and the hook still asks for ZELKO_ERROR_UNKNOWN_DEVICE, so this status
    // shows that a null output is refused on its own account.
    EXPECT_EQ(zelko_get_device_list(&in, nullptr), ZELKO_ERROR_INVALID_INPUT);
}

// Checks one successful query, then each reason for having no answer: bad input, a device the
// plug-in does not know, a table without the function, and a plug-in that cannot be reached.
TEST_F(PluginQueries, DeviceMemory) {
    constexpr std::uint64_t kMiB = 1024 * 1024;
    const zelko_GetDeviceMemoryOutput zero{};
    zelko_GetDeviceMemoryOutput out;
    scribble(out);
    const zelko_GetDeviceMemoryInput gpu{"fake", "FakeGPU0"};
    ASSERT_EQ(zelko_get_device_memory(&gpu, &out), ZELKO_SUCCESS) << last_error();
    // 2048 MiB is 2,147,483,648 bytes, one more than a signed 32-bit integer can hold; the 64-bit
    // kMiB keeps the product exact.
    EXPECT_EQ(out.total_bytes, 2048 * kMiB);
    EXPECT_EQ(out.free_bytes, 1900 * kMiB);
    EXPECT_EQ(out.reserved[0], 0u) << "the runtime clears the record before the plug-in fills it";
    EXPECT_EQ(out.reserved[1], 0u);
    EXPECT_EQ(last_error(), "");
    auto calls = calls_of("package.get_device_memory");
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].input, &gpu);
    EXPECT_EQ(calls[0].output, &out);

    struct Row {
        const char* what;
        const zelko_GetDeviceMemoryInput* input;
        int status;
        const char* error;
    };
    // "hollow", "pkg72" and "pkg64" reach the same answer by different routes: a slot left null, a
    // slot outside the declared 72 bytes, and a table of the minimum size. The slot may be read
    // only after struct_size has been found to cover it.
    const zelko_GetDeviceMemoryInput null_id{nullptr, "FakeCPU"}, null_name{"fake", nullptr},
        unknown_name{"fake", "FakeGPU7"}, hollow{"hollow", "FakeCPU"}, before_slot{"pkg72", "FakeCPU"},
        oldest{"pkg64", "FakeCPU"}, unknown_id{"nope", "FakeCPU"}, unopenable{"openfail", "FakeCPU"};
    const Row rows[] = {
        {"null input", nullptr, ZELKO_ERROR_INVALID_INPUT,
         "runtime.device_memory: input, its plugin_id or its device_name is NULL"},
        {"null plugin id", &null_id, ZELKO_ERROR_INVALID_INPUT,
         "runtime.device_memory: input, its plugin_id or its device_name is NULL"},
        {"null device name", &null_name, ZELKO_ERROR_INVALID_INPUT,
         "runtime.device_memory: input, its plugin_id or its device_name is NULL"},
        {"device the plug-in does not have", &unknown_name, ZELKO_ERROR_INVALID_INPUT,
         "runtime.device_memory: plugin 'fake' has no device named 'FakeGPU7'"},
        {"slot left null", &hollow, ZELKO_ERROR_PARAM_NOT_SUPPORTED,
         "runtime.device_memory: plugin 'hollow' does not report device memory"},
        {"table of 72 bytes: the slot is filled but beyond struct_size", &before_slot,
         ZELKO_ERROR_PARAM_NOT_SUPPORTED, "runtime.device_memory: plugin 'pkg72' does not report device memory"},
        {"table of the minimum size", &oldest, ZELKO_ERROR_PARAM_NOT_SUPPORTED,
         "runtime.device_memory: plugin 'pkg64' does not report device memory"},
        {"unknown id", &unknown_id, ZELKO_ERROR_INVALID_PLUGIN,
         "runtime.device_memory: no plugin with this id is registered"},
        {"package cannot open", &unopenable, ZELKO_ERROR_UNKNOWN,
         "runtime.device_memory: zelko_plugin_open() returned null"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        plant_last_error();
        scribble(out);
        EXPECT_EQ(zelko_get_device_memory(row.input, &out), row.status);
        // Comparing the whole record includes the reserved fields, which a check of the two byte
        // counts would miss.
        EXPECT_EQ(std::memcmp(&out, &zero, sizeof out), 0) << "cleared whatever the status";
        EXPECT_EQ(last_error(), row.error);
    }
    // One call is the successful query above and the other is the row for "FakeGPU7", where the
    // plug-in itself has to say that the device is unknown. The null device name is refused
    // earlier and adds no call.
    EXPECT_EQ(calls_of("package.get_device_memory").size(), 2u) << "only the fake plug-in's slot was called";
    EXPECT_EQ(zelko_get_device_memory(&gpu, nullptr), ZELKO_ERROR_INVALID_INPUT);
}

// ---- Handles that outlive their plug-in slot -----------------------------------------------------------

// A handle keeps working after the slot it came from was replaced or dropped: by a static registration of
// the same plug-in (the file itself, or a copy), by a later discovery candidate, or by a failed start.
// Afterwards every package is destroyed exactly once, after its instances, and the libraries unload.
enum class Replacement { StaticSameFile, StaticCopy, LaterDiscovery, FailedInit };

// The parameter selects how the slot is lost; the checks on the old handle are the same for each
// case.
class OldHandles : public RuntimeTest, public testing::WithParamInterface<Replacement> {};

// Opens a handle, replaces or drops its slot, and then uses and destroys the handle. The order
// matters: the slot must change while the handle is open, and the handle must be gone before the
// final deinit, which would otherwise return ZELKO_ERROR_BUSY.
TEST_P(OldHandles, KeepWorkingAfterTheirSlotIsReplaced) {
    PluginRoot root, elsewhere;
    fs::path old_library, new_library;
    zelko_LLM* old_handle = nullptr;
    // The fake joins these pieces into its reply, which gives the "old handle" expected below.
    hooks().pieces = {"old ", "handle"};

    switch (GetParam()) {
        case Replacement::StaticSameFile:
        case Replacement::StaticCopy: {
            old_library = root.add_folder_plugin("fake", "subject");
            start(root);
            old_handle = open_llm("subject");
            // For the same-file case both paths are equal, so the runtime and the test share one
            // library; the copy has a path of its own and its events can be told apart.
            new_library = GetParam() == Replacement::StaticSameFile
                              ? old_library
                              : elsewhere.add_folder_plugin("fake", "subject");
            auto& plugin = load_static(new_library);
            // Replacement depends on equal ids. With a different id the registration would add a
            // second plug-in and leave the old slot in place.
            ASSERT_STREQ(plugin.id_fn()(), "subject");
            ASSERT_EQ(plugin.register_now(), ZELKO_SUCCESS) << last_error();
            break;
        }
        // The reverse of the static cases: the registration and the handle come first, without a
        // started runtime, and the scan then finds the same id on disk.
        case Replacement::LaterDiscovery: {
            old_library = elsewhere.add_folder_plugin("fake", "subject");
            ASSERT_EQ(load_static(old_library).register_now(), ZELKO_SUCCESS);
            old_handle = open_llm("subject");
            new_library = root.add_folder_plugin("fake", "subject");
            start(root);
            break;
        }
        // No replacement exists here, so new_library stays empty and the loop over the libraries
        // below skips it.
        case Replacement::FailedInit: {
            old_library = elsewhere.add_folder_plugin("fake", "subject");
            ASSERT_EQ(load_static(old_library).register_now(), ZELKO_SUCCESS);
            old_handle = open_llm("subject");
            sys::set_env("ZELKO_PLUGIN_PATH", missing_folder());
            ASSERT_EQ(zelko_init(), ZELKO_ERROR_UNKNOWN);
            break;
        }
    }
    // Checked once for every case, before the handle is passed to the runtime.
    ASSERT_NE(old_handle, nullptr);

    zelko_LlmGenerateInput in{};
    in.prompt = "p";
    zelko_LlmGenerateOutput out{};
    EXPECT_EQ(zelko_llm_generate(old_handle, &in, &out), ZELKO_SUCCESS) << last_error();
    EXPECT_STREQ(out.text, "old handle");
    zelko_free(out.text);
    // The call must arrive at the library the handle came from, even where a replacement now owns
    // the id.
    EXPECT_EQ(calls_of("llm.generate", old_library).size(), 1u);
    EXPECT_EQ(zelko_llm_destroy(old_handle), ZELKO_SUCCESS) << last_error();
    EXPECT_EQ(event_count("llm_destroy", old_library), 1);

    // This case needs a start of its own, because the failed init left the runtime stopped and the
    // deinit below would return ZELKO_ERROR_NOT_INITIALIZED.
    if (GetParam() == Replacement::FailedInit) {
        EXPECT_EQ(plugin_ids(), Ids{});
        // Whatever the failed start kept alive for the handle goes with the next stop at the latest.
        start(root);
    } else {
        EXPECT_EQ(plugin_ids(), Ids{"subject"});
        // Opening a handle through the new slot makes the replacement open its package, so the
        // open and destroy counts below cover it too.
        zelko_LLM* fresh = open_llm("subject");
        EXPECT_NE(fresh, nullptr);
        EXPECT_EQ(zelko_llm_destroy(fresh), ZELKO_SUCCESS);
    }
    EXPECT_EQ(zelko_deinit(), ZELKO_SUCCESS);

    // Opens are compared with destroys instead of with a fixed 1, because in the same-file case
    // the events of both registrations are recorded under one path.
    for (const auto& library : {old_library, new_library}) {
        if (library.empty()) continue;
        SCOPED_TRACE(library.string());
        EXPECT_EQ(event_count("open", library), event_count("package_destroy", library))
            << "every package opened is destroyed once";
    }
    EXPECT_TRUE(violations().empty()) << testing::PrintToString(violations());
    // Libraries that only the runtime loaded are gone.
    if (GetParam() == Replacement::StaticCopy) {
        // Here the runtime alone loaded the old library, since load_static was given the copy. In
        // the later-discovery case the roles are swapped, so the new library is the one checked.
        // The other two cases have no library that only the runtime loaded.
        EXPECT_FALSE(library_loaded(old_library));
    }
    if (GetParam() == Replacement::LaterDiscovery) {
        EXPECT_FALSE(library_loaded(new_library));
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, OldHandles,
                         testing::Values(Replacement::StaticSameFile, Replacement::StaticCopy,
                                         Replacement::LaterDiscovery, Replacement::FailedInit),
                         [](const auto& info) {
                             // Turns the parameter into the test name suffix; without it the cases
                             // would be numbered 0 to 3. GoogleTest requires these names to be
                             // unique and to consist of letters, digits and underscores.
                             switch (info.param) {
                                 case Replacement::StaticSameFile: return std::string("StaticSameFile");
                                 case Replacement::StaticCopy: return std::string("StaticCopy");
                                 case Replacement::LaterDiscovery: return std::string("LaterDiscovery");
                                 case Replacement::FailedInit: return std::string("FailedInit");
                             }
                             // Gives the lambda a return value on the path after the switch, which
                             // the four enumerators do not reach.
                             return std::string();
                         });

}  // namespace

// Plug-in discovery: which files of the plug-in folder are candidates, how refused candidates are
// reported, duplicates, and folder entries that cannot be inspected.
#include <algorithm>
#include <cctype>

#include "harness.h"

namespace {

using namespace zt;

// Copies the ids into strings that own their text, so the result stays valid after the list is
// freed. The pointer range ends at plugin_ids + plugin_count, so a count of 0 gives an empty
// vector. The check has to be an EXPECT: an ASSERT returns without a value and would not compile
// in a function that returns one.
std::vector<std::string> plugin_ids() {
    zelko_GetPluginListOutput out{};
    EXPECT_EQ(zelko_get_plugin_list(&out), ZELKO_SUCCESS) << last_error();
    std::vector<std::string> ids(out.plugin_ids, out.plugin_ids + out.plugin_count);
    // One call releases the list. It must come after the copy, since the vector is built by
    // reading through out.plugin_ids.
    zelko_free(out.plugin_ids);
    return ids;
}

using Ids = std::vector<std::string>;

// The library suffix in capitals: "x.SO" / "x.DLL".
std::string upper_suffix(const std::string& stem) {
    std::string name = lib(stem);
    // Starting at stem.size() leaves the stem's own letters alone, which relies on lib() putting
    // the suffix behind the stem. With stem "x" and name "x.so", indexes 1 to 3 are visited: the
    // dot stays as it is and the result is "x.SO".
    for (size_t i = stem.size(); i < name.size(); ++i) name[i] = static_cast<char>(std::toupper(name[i]));
    return name;
}

// Returns the whole text of the matching trace messages, prefix included, in the order of
// log_lines(). rfind with position 0 can match at the very start only, so it works as a
// starts-with test.
std::vector<std::string> trace_messages_starting(const std::string& prefix) {
    std::vector<std::string> out;
    for (const auto& line : log_lines())
        if (line.level == ZELKO_LOG_TRACE && line.message.rfind(prefix, 0) == 0) out.push_back(line.message);
    return out;
}

class Discovery : public RuntimeTest {};

// Only <root>/<dir>/zelko_plugin.so and <root>/zelko_plugin_<name>.so (.dll on Windows) are loaded;
// everything else is passed over without a word.
TEST_F(Discovery, OnlyPluginFoldersAndPrefixedRootFilesAreCandidates) {
    PluginRoot root;
    // The two returned paths are kept because the trace lines name a candidate by its path, and
    // the expected lines below are built from them.
    const auto alpha = root.add_folder_plugin("fake", "alpha");
    const auto charlie = root.add_file_plugin("fake", lib("zelko_plugin_charlie"));
    root.add_folder("empty");
    root.add_folder("other");
    // A loadable library in a plug-in folder, but under another file name: the folder alone does
    // not make a candidate.
    fs::copy_file(fake_library("fake"), root.path() / "other" / lib("other"));
    // From here each root file breaks one part of the name pattern: suffix in capitals, no
    // "_<name>" part, text before the prefix, a capital Z, ".1" after the suffix, a wrong
    // extension. They are made from the same library as alpha and charlie, so only the name can
    // keep them out.
    root.add_file_plugin("fake", upper_suffix("zelko_plugin_delta"));
    root.add_file_plugin("fake", lib("zelko_plugin"));
    root.add_file_plugin("fake", lib("libzelko_plugin_echo"));
    root.add_file_plugin("fake", lib("Zelko_plugin_foxtrot"));
    root.add_file_plugin("fake", lib("zelko_plugin_golf") + ".1");
    root.add_file_plugin("fake", "zelko_plugin_hotel.txt");
    root.add_text_file("notes.txt", "not a plug-in");
    root.add_folder(lib("zelko_plugin_india"));  // a folder without zelko_plugin.so inside

    start(root);
    EXPECT_EQ(plugin_ids(), (Ids{"alpha", "charlie"}));
    auto candidates = trace_messages_starting("loading plugin candidate ");
    // Sorting makes the comparison independent of the order in which the folder was scanned. Both
    // lines share the text up to the root folder, then "alpha" sorts before
    // "zelko_plugin_charlie". The ids above are compared unsorted, so their order is part of what
    // is tested.
    std::sort(candidates.begin(), candidates.end());
    EXPECT_EQ(candidates, (Ids{"loading plugin candidate " + alpha.string(),
                               "loading plugin candidate " + charlie.string()}));
    EXPECT_EQ(logged(ZELKO_LOG_TRACE, "plugin 'alpha' passed load checks").size(), 1u);
    // Entries that are passed over do not count as rejected: with all the odd names above, the
    // second number is still 0.
    EXPECT_EQ(logged(ZELKO_LOG_TRACE, "plugin scan complete: 2 loaded, 0 rejected").size(), 1u) << dump_log();
    for (const auto& line : log_lines()) EXPECT_NE(line.level, ZELKO_LOG_ERROR) << line.text;
}

// Each refused candidate is logged with its reason and remembered by its entry name; the scan goes on,
// the runtime starts, and the refused library is unloaded.
TEST_F(Discovery, RefusedCandidatesAreReportedAndRemembered) {
    // The folder name of a row does triple duty: it is the folder created under the root, part of
    // the path in the log line, and later the id used to ask for the refused plug-in.
    struct Row {
        const char* variant;  // null: a text file posing as a library
        const char* folder;
        const char* reason;   // null: the loader's own text
    };
    const Row rows[] = {
        {"fake_abi3", "abi3", "plugin ABI 3 does not match runtime ABI 4"},
        {"fake_noabi", "noabi", "plugin lacks zelko_plugin_abi_version()"},
        {"fake_noid", "noid", "plugin lacks zelko_plugin_id()"},
        {"fake_emptyid", "emptyid", "zelko_plugin_id() returned an empty id"},
        {"fake_nullid", "nullid", "zelko_plugin_id() returned an empty id"},
        {"fake_noopen", "noopen", "plugin lacks zelko_plugin_open()"},
        {nullptr, "garbage", nullptr},
    };
    PluginRoot root;
    root.add_folder_plugin("fake", "alpha");
    for (const auto& row : rows) {
        // The text file gets the exact name of a plug-in library, so it passes the name check and
        // is refused only when it is loaded.
        if (row.variant) root.add_folder_plugin(row.variant, row.folder);
        else root.add_text_file(fs::path(row.folder) / lib("zelko_plugin"), "this is not a shared library\n");
    }
    // A refused candidate directly in the root. With the seven rows it makes the 8 rejected in the
    // summary line, and alpha is the 1 loaded.
    const auto bad_file = root.add_file_plugin("fake_abi3", lib("zelko_plugin_bad"));
    start(root);

    EXPECT_EQ(plugin_ids(), Ids{"alpha"});
    EXPECT_EQ(logged(ZELKO_LOG_TRACE, "plugin scan complete: 1 loaded, 8 rejected").size(), 1u) << dump_log();
    EXPECT_EQ(logged(ZELKO_LOG_ERROR, "plugin " + bad_file.string() + " rejected: plugin ABI 3 does not match runtime ABI 4")
                  .size(),
              1u);

    for (const auto& row : rows) {
        SCOPED_TRACE(row.folder);
        const fs::path candidate = root.path() / row.folder / lib("zelko_plugin");
        const std::string prefix = "plugin " + candidate.string() + " rejected: ";
        if (row.reason) {
            EXPECT_EQ(logged(ZELKO_LOG_ERROR, prefix + row.reason).size(), 1u) << dump_log();
        } else {
            // The text after the prefix comes from the system's loader, so it is only required to
            // be there. Exactly one error line may start with this candidate's prefix.
            int found = 0;
            for (const auto& line : log_lines())
                if (line.level == ZELKO_LOG_ERROR && line.message.rfind(prefix, 0) == 0 &&
                    line.message.size() > prefix.size())
                    ++found;
            EXPECT_EQ(found, 1) << dump_log();
        }
        EXPECT_FALSE(library_loaded(candidate)) << "a refused library is released";

        // Starting from 7 makes the later check for 0 meaningful: the failing call has to write
        // the output itself.
        uint32_t modalities = 7;
        EXPECT_EQ(zelko_get_plugin_modalities(row.folder, &modalities), ZELKO_ERROR_PLUGIN_LOAD);
        EXPECT_EQ(modalities, 0u);
        EXPECT_EQ(last_error(), "runtime.plugin_modalities: the plugin exists but failed to load (see log)");
    }

    // Requests by id: a folder name matches its refused candidate, a root file only by its whole name.
    const std::string bad_file_name = lib("zelko_plugin_bad");
    struct Request {
        const char* id;
        int status;
    };
    // The root file answers only to its full name with the suffix; neither "bad" nor
    // "zelko_plugin_bad" finds it. "other" stands for an id that has no entry in this root at all.
    const Request requests[] = {
        {"abi3", ZELKO_ERROR_PLUGIN_LOAD},
        {bad_file_name.c_str(), ZELKO_ERROR_PLUGIN_LOAD},
        {"bad", ZELKO_ERROR_INVALID_PLUGIN},
        {"zelko_plugin_bad", ZELKO_ERROR_INVALID_PLUGIN},
        {"other", ZELKO_ERROR_INVALID_PLUGIN},
    };
    for (const auto& request : requests) {
        SCOPED_TRACE(request.id);
        // Several requests log the same text, so without clearing, the second refused candidate
        // would find two matching lines instead of one.
        clear_log();
        zelko_LlmCreateInput in = llm_input(request.id);
        // A non-null marker that is not dereferenced here; the failed create must replace it with
        // null.
        zelko_LLM* handle = reinterpret_cast<zelko_LLM*>(0x1);
        EXPECT_EQ(zelko_llm_create(&in, &handle), request.status);
        EXPECT_EQ(handle, nullptr);
        if (request.status == ZELKO_ERROR_PLUGIN_LOAD) {
            EXPECT_EQ(last_error(), "llm.create: the plugin exists but failed to load (see log)");
            EXPECT_EQ(logged(ZELKO_LOG_ERROR, "llm.create: plugin failed to load").size(), 1u) << dump_log();
        } else {
            EXPECT_EQ(last_error(), "llm.create: no plugin with this id is registered");
            EXPECT_EQ(logged(ZELKO_LOG_ERROR, "llm.create: plugin not found").size(), 1u) << dump_log();
        }
    }
    // The other two families ask for different refused plug-ins, so the remembered refusals are
    // seen to serve all three create functions, each with its own prefix in the error text.
    zelko_VlmCreateInput vlm = llm_input("noid");
    zelko_VLM* vlm_handle = nullptr;
    EXPECT_EQ(zelko_vlm_create(&vlm, &vlm_handle), ZELKO_ERROR_PLUGIN_LOAD);
    EXPECT_EQ(last_error(), "vlm.create: the plugin exists but failed to load (see log)");
    zelko_EmbeddingCreateInput embedding = embedding_input("garbage");
    zelko_Embedding* embedding_handle = nullptr;
    EXPECT_EQ(zelko_embedding_create(&embedding, &embedding_handle), ZELKO_ERROR_PLUGIN_LOAD);
    EXPECT_EQ(last_error(), "embedding.create: the plugin exists but failed to load (see log)");

    // The remembered refusals go with the stop.
    EXPECT_EQ(zelko_deinit(), ZELKO_SUCCESS);
    uint32_t modalities = 0;
    // The same question gave ZELKO_ERROR_PLUGIN_LOAD while the runtime was up; now the id is
    // simply unknown.
    EXPECT_EQ(zelko_get_plugin_modalities("abi3", &modalities), ZELKO_ERROR_INVALID_PLUGIN);
}

// Two candidates with one id leave one plug-in: the one loaded later.
TEST_F(Discovery, DuplicateIdsKeepTheLaterCandidate) {
    PluginRoot root;
    // Both copies report the id "same", whatever their folder or file name, which is how two
    // candidates come to share one id.
    const auto in_folder = root.add_folder_plugin("fake_same", "one");
    const auto in_root = root.add_file_plugin("fake_same", lib("zelko_plugin_two"));
    start(root);
    EXPECT_EQ(plugin_ids(), Ids{"same"});
    // A replaced plug-in counts neither as loaded nor as rejected: two candidates end in "1
    // loaded, 0 rejected".
    EXPECT_EQ(logged(ZELKO_LOG_TRACE, "plugin scan complete: 1 loaded, 0 rejected").size(), 1u) << dump_log();

    const auto order = trace_messages_starting("loading plugin candidate ");
    ASSERT_EQ(order.size(), 2u);
    // The test does not assume a scan order. It reads from the first trace line which candidate
    // was tried first and names the two paths accordingly; the size check above makes order[0]
    // valid.
    const bool folder_first = order[0] == "loading plugin candidate " + in_folder.string();
    const fs::path later = folder_first ? in_root : in_folder;
    const fs::path earlier = folder_first ? in_folder : in_root;

    uint32_t modalities = 0;
    EXPECT_EQ(zelko_get_plugin_modalities("same", &modalities), ZELKO_SUCCESS);
    // After the query by id, the later library has been opened once and the earlier one not at
    // all, so the id leads to the survivor alone.
    EXPECT_EQ(event_count("open", later), 1);
    EXPECT_EQ(event_count("open", earlier), 0);
    EXPECT_FALSE(library_loaded(earlier)) << "the replaced candidate's library is released";
}

}  // namespace

// Plug-in folder entries that only a POSIX system has: links into nowhere, link loops, and a folder
// whose permission bits hide it.
#include <sys/wait.h>
#include <unistd.h>

#include "harness.h"

namespace {

using namespace zt;

using Ids = std::vector<std::string>;

std::vector<std::string> plugin_ids() {
    zelko_GetPluginListOutput out{};
    EXPECT_EQ(zelko_get_plugin_list(&out), ZELKO_SUCCESS) << last_error();
    std::vector<std::string> ids(out.plugin_ids, out.plugin_ids + out.plugin_count);
    zelko_free(out.plugin_ids);
    return ids;
}

class DiscoveryPosix : public RuntimeTest {};

// Entries whose type cannot be read (links into nowhere, link loops) are passed over and do not fail
// the start. Running as root, permission bits do not hide anything, so this covers the links only; the
// unreadable folder is covered by UnreadableFolderIsSkippedByAnUnprivilegedProcess.
TEST_F(DiscoveryPosix, EntriesThatCannotBeInspectedAreSkipped) {
    PluginRoot root;
    root.add_folder_plugin("fake", "alpha");
    fs::create_symlink(root.path() / "nowhere", root.path() / "dangling");
    fs::create_symlink("missing.so", root.path() / "zelko_plugin_dangling.so");
    fs::create_symlink("loop", root.path() / "loop");
    fs::create_symlink("zelko_plugin_loop.so", root.path() / "zelko_plugin_loop.so");
    root.add_folder("looped");
    fs::create_symlink("zelko_plugin.so", root.path() / "looped" / "zelko_plugin.so");

    start(root);
    EXPECT_EQ(plugin_ids(), Ids{"alpha"});
}

TEST_F(DiscoveryPosix, UnreadableFolderIsSkippedByAnUnprivilegedProcess) {
    PluginRoot root;
    root.add_folder_plugin("fake", "alpha");
    root.add_folder_plugin("fake", "locked");
    fs::permissions(root.path() / "locked", fs::perms::none);
    root.use();

    int expected_exit = 0;
    if (geteuid() != 0) {
        // Already unprivileged: the folder really is unreadable here.
        ASSERT_EQ(zelko_init(), ZELKO_SUCCESS) << last_error();
        EXPECT_EQ(plugin_ids(), Ids{"alpha"});
        fs::permissions(root.path() / "locked", fs::perms::owner_all);
        return;
    }
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Nothing of the test framework runs here: the child reports through its exit status only.
        if (setgid(65534) != 0 || setuid(65534) != 0) _exit(77);
        if (access(root.path().c_str(), R_OK | X_OK) != 0) _exit(78);
        if (access((root.path() / "locked" / "zelko_plugin.so").c_str(), F_OK) == 0) _exit(79);
        if (zelko_init() != ZELKO_SUCCESS) _exit(1);
        zelko_GetPluginListOutput out{};
        if (zelko_get_plugin_list(&out) != ZELKO_SUCCESS) _exit(2);
        const bool only_alpha = out.plugin_count == 1 && std::string(out.plugin_ids[0]) == "alpha";
        zelko_free(out.plugin_ids);
        if (!only_alpha) _exit(3);
        _exit(zelko_deinit() == ZELKO_SUCCESS ? 0 : 4);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    fs::permissions(root.path() / "locked", fs::perms::owner_all);
    ASSERT_TRUE(WIFEXITED(status)) << "the unprivileged child died: status " << status;
    switch (WEXITSTATUS(status)) {
        case 77: GTEST_SKIP() << "cannot drop privileges to uid 65534";
        case 78: GTEST_SKIP() << "the build tree is not readable by uid 65534: " << root.path();
        case 79: GTEST_SKIP() << "uid 65534 can still look into the locked folder";
        default: break;
    }
    EXPECT_EQ(WEXITSTATUS(status), expected_exit)
        << "1: zelko_init failed, 2: listing failed, 3: wrong plug-ins listed, 4: zelko_deinit failed";
}

}  // namespace

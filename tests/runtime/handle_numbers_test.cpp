// Handle values as a fresh process mints them: slot number + 1 in the low half, the slot's generation in
// the high half, freed slots reused last-freed-first. This binary holds this one test, so nothing was
// minted before it.
#include "harness.h"

namespace {

using namespace zt;

uint32_t slot_part(const void* handle) { return static_cast<uint32_t>(handle_value(handle)); }
uint32_t generation(const void* handle) { return static_cast<uint32_t>(handle_value(handle) >> 32); }

class HandleNumbers : public RuntimeTest {};

TEST_F(HandleNumbers, SlotsAndGenerations) {
    PluginRoot root;
    root.add_folder_plugin("fake", "fake");
    start(root);

    zelko_LLM* first = open_llm("fake");
    ASSERT_EQ(handle_value(first), 0x0000000100000001ull);
    ASSERT_EQ(zelko_llm_destroy(first), ZELKO_SUCCESS);

    zelko_LLM* second = open_llm("fake");
    EXPECT_EQ(slot_part(second), 1u);
    EXPECT_EQ(generation(second), 2u);
    EXPECT_EQ(zelko_llm_reset(first), ZELKO_ERROR_INVALID_INPUT) << "the first handle no longer resolves";
    EXPECT_EQ(zelko_llm_reset(second), ZELKO_SUCCESS);

    // One slot table for all kinds.
    zelko_VLM* vlm = open_vlm("fake");
    zelko_Embedding* embedding = open_embedding("fake");
    EXPECT_EQ(handle_value(vlm), 0x0000000100000002ull);
    EXPECT_EQ(handle_value(embedding), 0x0000000100000003ull);

    // Free slot 0, then slot 1: the next mints take slot 1 first, then slot 0.
    ASSERT_EQ(zelko_llm_destroy(second), ZELKO_SUCCESS);
    ASSERT_EQ(zelko_vlm_destroy(vlm), ZELKO_SUCCESS);
    zelko_Embedding* reuse_1 = open_embedding("fake");
    zelko_LLM* reuse_0 = open_llm("fake");
    EXPECT_EQ(slot_part(reuse_1), 2u);
    EXPECT_EQ(generation(reuse_1), 2u);
    EXPECT_EQ(slot_part(reuse_0), 1u);
    EXPECT_EQ(generation(reuse_0), 3u);

    // With no free slot left the table grows: a new slot, generation 1.
    zelko_VLM* fresh = open_vlm("fake");
    EXPECT_EQ(handle_value(fresh), 0x0000000100000004ull);

    // The retired values of every slot stay dead.
    EXPECT_EQ(zelko_vlm_reset(vlm), ZELKO_ERROR_INVALID_INPUT);
    EXPECT_EQ(zelko_llm_reset(second), ZELKO_ERROR_INVALID_INPUT);
    EXPECT_EQ(zelko_embedding_destroy(reuse_1), ZELKO_SUCCESS);
    EXPECT_EQ(zelko_embedding_destroy(embedding), ZELKO_SUCCESS);
    EXPECT_EQ(zelko_llm_destroy(reuse_0), ZELKO_SUCCESS);
    EXPECT_EQ(zelko_vlm_destroy(fresh), ZELKO_SUCCESS);
    EXPECT_EQ(zelko_deinit(), ZELKO_SUCCESS);
}

}  // namespace

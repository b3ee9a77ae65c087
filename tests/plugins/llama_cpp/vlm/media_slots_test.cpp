// The matching of a prompt's media slots to image and audio files, on its own: every form of the prompt
// convention, including the mixed image-and-audio prompts that need a projector of both kinds end to end.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "vlm/vlm.h"
#include "zelko/vlm.h"

namespace zelko::llama_plugin {
namespace {

// Strings and not literals, so that the table can join them with +. The marker is handed to
// match_media_slots as an argument; the tags are taken from the public header.
const std::string M = "<__media__>";
const std::string I = ZELKO_MEDIA_TAG_IMAGE;
const std::string A = ZELKO_MEDIA_TAG_AUDIO;
constexpr MediaKind kI = MediaKind::Image;
constexpr MediaKind kA = MediaKind::Audio;

// One prompt with its file counts and the outcome. Rows that expect a refusal leave text and slots
// empty, and the loop does not read them.
struct Case {
    const char* label;
    std::string prompt;
    int images;
    int audio;
    int status;
    std::string text;               // prompt after matching (on success)
    std::vector<MediaKind> slots;   // on success
};

TEST(VlmMediaSlots, PromptConvention) {
    const Case cases[] = {
        {"no media", "hello", 0, 0, ZELKO_SUCCESS, "hello", {}},
        {"no marker, two images and one audio", "describe", 2, 1, ZELKO_SUCCESS, M + M + M + "describe",
         {kI, kI, kA}},
        {"bare markers take images first", "a" + M + "b" + M + "c" + M, 1, 2, ZELKO_SUCCESS,
         "a" + M + "b" + M + "c" + M, {kI, kA, kA}},
        {"typed audio then image", "a" + M + A + "b" + M + I, 1, 1, ZELKO_SUCCESS, "a" + M + "b" + M, {kA, kI}},
        {"typed interleaved", M + I + M + A + M + I, 2, 1, ZELKO_SUCCESS, M + M + M, {kI, kA, kI}},
        {"tag without marker stays text", "x" + I, 1, 0, ZELKO_SUCCESS, M + "x" + I, {kI}},
        {"tag before a marker stays text", I + M, 1, 0, ZELKO_SUCCESS, I + M, {kI}},
        {"tag after text after a marker stays text", M + " " + I, 1, 0, ZELKO_SUCCESS, M + " " + I, {kI}},
        {"only the first tag after a marker counts", M + I + I, 1, 0, ZELKO_SUCCESS, M + I, {kI}},
        {"a tag cut short is text", M + I.substr(0, 16), 1, 0, ZELKO_SUCCESS, M + I.substr(0, 16), {kI}},
        {"typed and bare mixed", M + I + M, 2, 0, ZELKO_ERROR_INVALID_INPUT, "", {}},
        {"bare and typed mixed", M + M + A, 1, 1, ZELKO_ERROR_INVALID_INPUT, "", {}},
        {"fewer markers than files", M, 2, 0, ZELKO_ERROR_INVALID_INPUT, "", {}},
        {"more markers than files", M + M, 0, 1, ZELKO_ERROR_INVALID_INPUT, "", {}},
        {"marker without files", M, 0, 0, ZELKO_ERROR_INVALID_INPUT, "", {}},
        {"typed kinds differ from the counts", M + A + M + A, 1, 1, ZELKO_ERROR_INVALID_INPUT, "", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // The matcher rewrites its first argument in place, so it gets a copy and the const row
        // stays intact.
        std::string text = c.prompt;
        std::vector<MediaKind> slots;
        ASSERT_EQ(match_media_slots(text, M, c.images, c.audio, slots), c.status);
        // After a refusal only the status is checked; what text and slots then hold is left open.
        if (c.status != ZELKO_SUCCESS) continue;
        EXPECT_EQ(text, c.text);
        EXPECT_EQ(slots, c.slots);
    }
}

}  // namespace
}  // namespace zelko::llama_plugin

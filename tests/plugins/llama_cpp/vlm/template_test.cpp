// Chat templates over typed content parts, through the C API with the real plug-in.
#include <string>
#include <vector>

#include "vlm_support.h"

namespace vlmtest {
namespace {

using Parts = std::vector<zelko_VlmContentPart>;

// Renders chat messages through zelko_vlm_apply_chat_template and compares the whole prompt, or
// the status and log line of a refusal. A test calls load to create the handle, builds messages
// over its Parts, and passes them to format, which makes the C call and turns the result into a
// Formatted. load can skip or fail, but that returns from load alone, so each test checks
// IsSkipped and HasFatalFailure right after it. Messages only point into their Parts, which must
// stay alive until format returns.
struct Formatted {
    int status;
    bool has_prompt;
    std::string prompt;
};

Formatted format(zelko_VLM* handle, const std::vector<zelko_VlmMessage>& messages, const char* tools = nullptr,
                 bool grounding = false) {
    zelko_VlmApplyChatTemplateInput input{};
    input.messages = messages.empty() ? nullptr : messages.data();
    input.message_count = static_cast<int32_t>(messages.size());
    input.tools = tools;
    input.grounding = grounding;
    // The output starts with a pointer that is neither null nor valid, so has_prompt can be false
    // only if the call itself cleared the field.
    zelko_VlmApplyChatTemplateOutput output{reinterpret_cast<char*>(0x1)};
    // Braced initialisers are evaluated from left to right, so the call has finished before
    // output.prompt is tested in the second one.
    Formatted result{zelko_vlm_apply_chat_template(handle, &input, &output), output.prompt != nullptr, ""};
    if (output.prompt != nullptr) result.prompt = output.prompt;
    // The prompt is the caller's to release. Its text was copied into the result on the line
    // before, so nothing in Formatted points at freed memory.
    zelko_free(output.prompt);
    return result;
}

// Stores pointers and copies nothing. A temporary Parts written inside the format call is fine,
// because it lives until the end of that full expression; storing such a message in a variable
// first would leave it dangling.
zelko_VlmMessage message(const char* role, const Parts& parts) {
    return zelko_VlmMessage{role, parts.empty() ? nullptr : parts.data(), static_cast<int64_t>(parts.size())};
}

// What a media part should turn into: the projector's marker followed directly by a tag naming the
// kind of medium.
const std::string kImageSlot = std::string(kMarker) + ZELKO_MEDIA_TAG_IMAGE;
const std::string kAudioSlot = std::string(kMarker) + ZELKO_MEDIA_TAG_AUDIO;

class VlmTemplate : public ::testing::Test {
protected:
    void load(const char* mmproj_name, const CreateOptions& options = {}) {
        const std::string model = fixture("llm-bpe.gguf");
        const std::string mmproj = fixture(mmproj_name);
        if (model.empty() || mmproj.empty()) GTEST_SKIP() << "llm-bpe.gguf or " << mmproj_name << " not found";
        ASSERT_EQ(vlm.create(model, mmproj, options), ZELKO_SUCCESS) << Logs::dump();
    }
    // GoogleTest builds a new fixture object for each test, so tests do not share a handle and
    // each one has to call load.
    Vlm vlm;
};

TEST_F(VlmTemplate, ImagePartsBecomeTaggedMarkersInTheModelsTemplate) {
    load("mmproj-vision.gguf");
    if (IsSkipped() || HasFatalFailure()) return;
    const Parts system{{"text", "be brief"}};
    // Both image spellings must give the same slot, the text attached to image_url must not show
    // up in the prompt, and a text part with a null text must add nothing.
    const Parts user{{"text", "Look: "}, {"image", nullptr}, {"text", " and "}, {"image_url", "ignored"},
                     {"text", nullptr}};
    const Parts no_parts{};
    // The null role is expected to render as user, and the message without parts as an empty
    // assistant turn. The last assistant header in the expected text is the one opened for the
    // reply.
    const Formatted out = format(vlm.get(), {message("system", system), message(nullptr, user),
                                             message("assistant", no_parts)});
    ASSERT_EQ(out.status, ZELKO_SUCCESS);
    EXPECT_EQ(out.prompt, "<|im_start|>system\nbe brief<|im_end|>\n"
                          "<|im_start|>user\nLook: " + kImageSlot + " and " + kImageSlot + "<|im_end|>\n"
                          "<|im_start|>assistant\n<|im_end|>\n"
                          "<|im_start|>assistant\n");
}

TEST_F(VlmTemplate, AudioPartsBecomeTaggedMarkers) {
    load("mmproj-audio.gguf");
    if (IsSkipped() || HasFatalFailure()) return;
    // Media on both sides of the text show that the slots stay where the parts were, and that
    // "audio" and "input_audio" are treated alike.
    const Parts user{{"audio", nullptr}, {"text", "transcribe"}, {"input_audio", nullptr}};
    const Formatted out = format(vlm.get(), {message("user", user)});
    ASSERT_EQ(out.status, ZELKO_SUCCESS);
    EXPECT_EQ(out.prompt, "<|im_start|>user\n" + kAudioSlot + "transcribe" + kAudioSlot +
                              "<|im_end|>\n<|im_start|>assistant\n");
}

TEST_F(VlmTemplate, ImageAndAudioPartsTogether) {
    load("mmproj-omni.gguf");
    if (IsSkipped() || HasFatalFailure()) return;
    // With both kinds in one message, the tags are what tells the slots apart; their order must be
    // that of the parts.
    const Parts user{{"text", "A"}, {"input_audio", nullptr}, {"text", "B"}, {"image", nullptr}};
    const Formatted out = format(vlm.get(), {message("user", user)});
    ASSERT_EQ(out.status, ZELKO_SUCCESS);
    EXPECT_EQ(out.prompt, "<|im_start|>user\nA" + kAudioSlot + "B" + kImageSlot + "<|im_end|>\n"
                          "<|im_start|>assistant\n");
}

TEST_F(VlmTemplate, NoMessagesGiveTheAssistantPrefixAlone) {
    load("mmproj-vision.gguf");
    if (IsSkipped() || HasFatalFailure()) return;
    // format passes a null pointer with a count of 0 for an empty list, and that has to be valid
    // input.
    const Formatted out = format(vlm.get(), {});
    ASSERT_EQ(out.status, ZELKO_SUCCESS);
    EXPECT_EQ(out.prompt, "<|im_start|>assistant\n");
}

TEST_F(VlmTemplate, RefusalsLeaveNoPrompt) {
    load("mmproj-vision.gguf");
    if (IsSkipped() || HasFatalFailure()) return;
    struct Case {
        const char* label;
        Parts parts;
        const char* tools;
        bool grounding;
        int status;
        // The log line expected exactly once, or null where only the status and the cleared prompt
        // are checked.
        const char* line;
    };
    // Type names are matched with their case, so "Image" is as unknown as "video", while an empty
    // or null type is invalid input. The last row sets both tools and grounding and expects the
    // grounding line, which fixes the order of those two checks.
    const Case cases[] = {
        {"audio part, vision projector", {{"audio", nullptr}}, nullptr, false, ZELKO_ERROR_NOT_SUPPORTED, nullptr},
        {"input_audio part, vision projector", {{"input_audio", nullptr}}, nullptr, false,
         ZELKO_ERROR_NOT_SUPPORTED, nullptr},
        {"type differing in case", {{"Image", nullptr}}, nullptr, false, ZELKO_ERROR_NOT_SUPPORTED,
         "llama_cpp VLM: unsupported content type 'Image'"},
        {"unknown type", {{"video", nullptr}}, nullptr, false, ZELKO_ERROR_NOT_SUPPORTED,
         "llama_cpp VLM: unsupported content type 'video'"},
        {"empty type", {{"", "x"}}, nullptr, false, ZELKO_ERROR_INVALID_INPUT, nullptr},
        {"null type", {{nullptr, "x"}}, nullptr, false, ZELKO_ERROR_INVALID_INPUT, nullptr},
        {"tools", {{"text", "x"}}, "[{}]", false, ZELKO_ERROR_PARAM_NOT_SUPPORTED,
         "llama_cpp VLM: tool templates are not exposed by libmtmd"},
        {"grounding before tools", {{"text", "x"}}, "[{}]", true, ZELKO_ERROR_PARAM_NOT_SUPPORTED,
         "llama_cpp VLM: grounding mode is not exposed by libmtmd"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // All the cases share one handle and one log, so earlier lines have to go before this
        // case's line can be counted.
        Logs::clear();
        const Formatted out = format(vlm.get(), {message("user", c.parts)}, c.tools, c.grounding);
        EXPECT_EQ(out.status, c.status);
        EXPECT_FALSE(out.has_prompt);
        if (c.line != nullptr) {
            EXPECT_EQ(Logs::count_exact(c.line), 1) << Logs::dump();
        }
    }
    // An empty tools text is no tools.
    EXPECT_EQ(format(vlm.get(), {message("user", {{"text", "x"}})}, "").status, ZELKO_SUCCESS);
}

TEST_F(VlmTemplate, ImagePartOnAnAudioProjectorIsRefused) {
    load("mmproj-audio.gguf");
    if (IsSkipped() || HasFatalFailure()) return;
    EXPECT_EQ(format(vlm.get(), {message("user", {{"image", nullptr}})}).status, ZELKO_ERROR_NOT_SUPPORTED);
    EXPECT_EQ(format(vlm.get(), {message("user", {{"image_url", nullptr}})}).status, ZELKO_ERROR_NOT_SUPPORTED);
}

TEST_F(VlmTemplate, CustomTemplateTextWinsOverTheFile) {
    const std::string path = scratch_dir() + "/gemma.jinja";
    // This file must have no effect here. If it were used, the prompt would contain its
    // start_of_turn text in place of the llama3 headers expected below.
    write_file(path, "{{ bos_token }}<start_of_turn>user\n{{ messages[0]['content'] }}<end_of_turn>\n");
    CreateOptions options;
    options.chat_template = "llama3";  // a built-in template name
    // The options keep only the pointer, so path has to stay alive until load has returned.
    options.chat_template_path = path.c_str();
    load("mmproj-vision.gguf", options);
    if (IsSkipped() || HasFatalFailure()) return;
    const Formatted out = format(vlm.get(), {message("user", {{"text", "hi"}, {"image", nullptr}})});
    ASSERT_EQ(out.status, ZELKO_SUCCESS);
    EXPECT_EQ(out.prompt, "<|start_header_id|>user<|end_header_id|>\n\nhi" + kImageSlot +
                              "<|eot_id|><|start_header_id|>assistant<|end_header_id|>\n\n");
}

TEST_F(VlmTemplate, TemplateFromFile) {
    const std::string path = scratch_dir() + "/gemma.jinja";
    // Prints the BOS text and the first message only, and adds no assistant header, so the
    // expected prompt can come from this file alone.
    write_file(path, "{{ bos_token }}<start_of_turn>user\n{{ messages[0]['content'] }}<end_of_turn>\n");
    CreateOptions options;
    options.chat_template_path = path.c_str();
    load("mmproj-vision.gguf", options);
    if (IsSkipped() || HasFatalFailure()) return;
    const Formatted out = format(vlm.get(), {message("user", {{"text", "hi"}})});
    ASSERT_EQ(out.status, ZELKO_SUCCESS);
    // The file runs as Jinja: the vocabulary's BOS text, and the template's last newline dropped.
    EXPECT_EQ(out.prompt, "<|endoftext|><start_of_turn>user\nhi<end_of_turn>");
}

TEST_F(VlmTemplate, UnknownTemplateIsNotSupported) {
    CreateOptions options;
    options.chat_template = "no template at all";
    // load asserts that creation succeeds, so a template text that cannot be recognised is
    // reported only when a prompt is formatted, not when the model is opened.
    load("mmproj-vision.gguf", options);
    if (IsSkipped() || HasFatalFailure()) return;
    const Formatted out = format(vlm.get(), {message("user", {{"text", "hi"}})});
    EXPECT_EQ(out.status, ZELKO_ERROR_NOT_SUPPORTED);
    EXPECT_FALSE(out.has_prompt);
}

} // namespace
} // namespace vlmtest

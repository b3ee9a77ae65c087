// Media slots and media files of a generation, through the C API with the real plug-in. Where the slot a
// file lands in matters, the result is compared with a greedy decoder written directly on libmtmd that is
// given the files in a known order.
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "vlm_support.h"

namespace vlmtest {
namespace {

// Strings, so that prompts can be put together with +; the tags are the ones callers of the C API
// use.
const std::string kM = kMarker;
const std::string kImageTag = ZELKO_MEDIA_TAG_IMAGE;
const std::string kAudioTag = ZELKO_MEDIA_TAG_AUDIO;

// A handle on llm-bpe.gguf with the named generated projector; skips when a file is missing.
class VlmMedia : public ::testing::Test {
protected:
    // Leaves only itself on a skip or a failed assertion, so tests call it through LOAD, which
    // then returns from the test body too.
    void load(const char* mmproj_name) {
        model = fixture("llm-bpe.gguf");
        mmproj = fixture(mmproj_name);
        png = fixture("image.png");
        jpg = fixture("image.jpg");
        wav = fixture("audio.wav");
        if (model.empty() || mmproj.empty() || png.empty() || jpg.empty() || wav.empty()) {
            GTEST_SKIP() << "llm-bpe.gguf, " << mmproj_name << " or the generated media not found: skipped";
        }
        ASSERT_EQ(vlm.create(model, mmproj), ZELKO_SUCCESS) << Logs::dump();
    }
    // The greedy text of `request` must equal the reference given `prompt` and `media` in that order.
    void expect_reference(const Request& request, const std::string& prompt, const std::vector<std::string>& media) {
        // Generates first and compares afterwards: a refused request stops here with the log,
        // instead of showing up as a confusing text difference.
        const Result got = generate(vlm.get(), request);
        ASSERT_EQ(got.status, ZELKO_SUCCESS) << Logs::dump();
        // Takes the token limit from the request, so both decoders stop at the same length.
        const ReferenceResult want = reference_greedy(model, mmproj, prompt, media, request.max_tokens);
        EXPECT_EQ(got.text, want.text);
        // The token counts catch what equal text could hide, such as a tag left in the prompt that
        // happens not to change the greedy choice.
        EXPECT_EQ(got.out.prompt_tokens, want.prompt_tokens);
        EXPECT_EQ(got.out.generated_tokens, want.generated);
    }
    std::string model, mmproj, png, jpg, wav;
    // The handle is a fixture member, so several requests in one test run on it one after the
    // other, as a caller would use it.
    Vlm vlm;
};

// GTEST_SKIP and ASSERT_EQ inside load() return from load() alone. This macro adds the return from
// the test, so it must be a statement of its own in the test body.
#define LOAD(name)                                  \
    load(name);                                     \
    if (IsSkipped() || HasFatalFailure()) return

TEST_F(VlmMedia, PromptWithoutMarkersGetsOneMarkerPerFileAtItsStart) {
    LOAD("mmproj-vision.gguf");
    // Run with both orders of the same two files: a back-end that sorted them or always took one
    // first would fail one of the two lines.
    expect_reference({.prompt = "describe both", .images = {png, jpg}}, kM + kM + "describe both", {png, jpg});
    expect_reference({.prompt = "describe both", .images = {jpg, png}}, kM + kM + "describe both", {jpg, png});
}

TEST_F(VlmMedia, BareMarkersTakeTheFilesInOrder) {
    LOAD("mmproj-vision.gguf");
    const std::string prompt = "first " + kM + " then " + kM + " done";
    // The JPEG comes first in the request and therefore belongs to the first marker; the prompt is
    // passed to the reference unchanged.
    expect_reference({.prompt = prompt, .images = {jpg, png}}, prompt, {jpg, png});
}

TEST_F(VlmMedia, TypedTagsAreRemovedBeforeTokenizing) {
    LOAD("mmproj-vision.gguf");
    const std::string bare = "first " + kM + " then " + kM + " done";
    const std::string typed = "first " + kM + kImageTag + " then " + kM + kImageTag + " done";
    // The handle gets the typed prompt and the reference the bare one. Their prompt token counts
    // can only agree if both tags are gone before the text is tokenized.
    expect_reference({.prompt = typed, .images = {png, jpg}}, bare, {png, jpg});
}

TEST_F(VlmMedia, TagWithoutMarkerStaysText) {
    LOAD("mmproj-vision.gguf");
    // No marker at all: one is put at the start, and the tag is ordinary text.
    expect_reference({.prompt = "describe " + kImageTag, .images = {png}}, kM + "describe " + kImageTag, {png});
    // A tag in front of a marker belongs to no marker either.
    const std::string prompt = kImageTag + kM + " describe";
    // Here both sides get the same prompt, tag included, so a tag that was wrongly removed would
    // make the token counts differ.
    expect_reference({.prompt = prompt, .images = {png}}, prompt, {png});
    const Result plain = generate(vlm.get(), {.prompt = "describe ", .images = {png}});
    const Result tagged = generate(vlm.get(), {.prompt = "describe " + kImageTag, .images = {png}});
    ASSERT_EQ(plain.status, ZELKO_SUCCESS);
    ASSERT_EQ(tagged.status, ZELKO_SUCCESS);
    // The two prompts differ only in the tag. As ordinary text it takes more than five tokens,
    // while a tag that was swallowed would add none.
    EXPECT_GT(tagged.out.prompt_tokens, plain.out.prompt_tokens + 5);
}

// With a projector that takes both kinds: untagged slots take all images first, tagged slots take the
// next file of their own kind. Unreadable files show which slot is loaded first.
TEST_F(VlmMedia, SlotsOfBothKinds) {
    LOAD("mmproj-omni.gguf");
    // This picture is optional: without it the generated JPEG serves as the second image and the
    // test still runs.
    const std::string mascot = shared_model("media/pitloom-mascot.png");
    const std::string second_image = mascot.empty() ? jpg : mascot;
    // No marker in the prompt and three files: three markers go in front, and the audio file takes
    // the last slot.
    expect_reference({.prompt = "what", .images = {png, second_image}, .audio = {wav}}, kM + kM + kM + "what",
                     {png, second_image, wav});
    // The tags reverse the usual order. The audio file belongs to the first slot, so the reference
    // is given the WAV before the PNG.
    expect_reference({.prompt = "A " + kM + kAudioTag + " B " + kM + kImageTag, .images = {png}, .audio = {wav}},
                     "A " + kM + " B " + kM, {wav, png});
    expect_reference({.prompt = "A " + kM + kImageTag + " B " + kM + kAudioTag, .images = {png}, .audio = {wav}},
                     "A " + kM + " B " + kM, {png, wav});

    // The same unreadable path is used for both kinds, so the status alone tells which slot was
    // loaded first.
    const std::string missing = scratch_dir() + "/missing";
    EXPECT_EQ(generate(vlm.get(), {.prompt = "A " + kM + kAudioTag + " B " + kM + kImageTag,
                                   .images = {missing}, .audio = {missing}}).status,
              ZELKO_ERROR_AUDIO_LOAD);
    // The same two slots without tags: the image now comes first, and the error changes from audio
    // to image.
    EXPECT_EQ(generate(vlm.get(), {.prompt = "A " + kM + " B " + kM, .images = {missing}, .audio = {missing}}).status,
              ZELKO_ERROR_IMAGE_LOAD);
    // The first image loads and the second does not. The failure is reported before the equally
    // unreadable audio file is reached.
    EXPECT_EQ(generate(vlm.get(), {.prompt = "x", .images = {png, missing}, .audio = {missing}}).status,
              ZELKO_ERROR_IMAGE_LOAD);
    // Each kind still checks its own files: an audio file in an image slot and the reverse.
    EXPECT_EQ(generate(vlm.get(), {.prompt = "x", .images = {wav}}).status, ZELKO_ERROR_UNSUPPORTED_IMAGE_FORMAT);
    EXPECT_EQ(generate(vlm.get(), {.prompt = "x", .audio = {png}}).status, ZELKO_ERROR_UNSUPPORTED_AUDIO_FORMAT);
}

// The `mlp` projector wraps an image in no text, so these prompts end with image embeddings; sampling
// still starts from the last of them.
TEST_F(VlmMedia, PromptEndingWithMediaStillSamples) {
    LOAD("mmproj-vision.gguf");
    // An empty prompt with one image becomes a lone marker, so there is no text of the caller's on
    // either side of the media.
    expect_reference({.prompt = "", .images = {png}}, kM, {png});
    // Once the trailing tag is removed the marker is the last thing in the prompt, so the prompt
    // ends with the image here as well.
    expect_reference({.prompt = "look at " + kM + kImageTag, .images = {jpg}}, "look at " + kM, {jpg});
}

// The slots are matched before any generation, so a refusal leaves the output zero and streams
// nothing, although the files themselves are good.
TEST_F(VlmMedia, MarkerRefusals) {
    LOAD("mmproj-vision.gguf");
    struct Case {
        const char* label;
        std::string prompt;
        int images;
        const char* line;  // the back-end's log line; null: none at all
    };
    // The first four rows fail on the markers alone and log why. In the last two the number of
    // slots fits the files but the kinds do not; these give the same status without a line from
    // the back-end.
    const Case cases[] = {
        {"typed and bare mixed", kM + kImageTag + " and " + kM, 2,
         "llama_cpp VLM: prompt mixes typed and untyped media markers"},
        {"one marker, two files", kM + " describe", 2,
         "llama_cpp VLM: prompt has 1 media markers but 2 files were supplied"},
        {"three markers, two files", kM + kM + kM, 2,
         "llama_cpp VLM: prompt has 3 media markers but 2 files were supplied"},
        {"marker without files", "look " + kM, 0,
         "llama_cpp VLM: prompt has 1 media markers but 0 files were supplied"},
        {"typed slot of the other kind", kM + kAudioTag, 1, nullptr},
        {"typed slots of the other kind", kM + kImageTag + kM + kAudioTag, 2, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // Both kinds of check below count lines, so what an earlier case logged has to go first.
        Logs::clear();
        Request request{.prompt = c.prompt};
        // Alternates the two pictures: two images are the PNG, then the JPEG. With a count of 0
        // the request carries no file.
        for (int i = 0; i < c.images; ++i) request.images.push_back(i % 2 ? jpg : png);
        const Result result = generate(vlm.get(), request);
        EXPECT_EQ(result.status, ZELKO_ERROR_INVALID_INPUT);
        EXPECT_TRUE(all_zero(result.out));
        EXPECT_TRUE(result.chunks.empty());
        if (c.line != nullptr) {
            EXPECT_EQ(Logs::count_exact(c.line), 1) << Logs::dump();
        } else {
            EXPECT_EQ(Logs::count_prefix("llama_cpp VLM:"), 0) << Logs::dump();
        }
    }
}

// Bad files never crash and never spoil the handle: the next call answers as a fresh one would.
TEST_F(VlmMedia, FileRefusalsOnTheVisionProjector) {
    LOAD("mmproj-vision.gguf");
    VLMTEST_REQUIRE(corrupt, fixture, "corrupt.png");
    VLMTEST_REQUIRE(junk, fixture, "not-media.bin");
    const Request good{.prompt = "describe", .images = {png}};
    // The answer of the untouched handle, kept to be compared with the answer after all the
    // refusals.
    const Result before = generate(vlm.get(), good);
    ASSERT_EQ(before.status, ZELKO_SUCCESS);
    // Nothing in this test writes that path, so opening it has to fail.
    const std::string missing = scratch_dir() + "/missing.png";
    struct Case {
        const char* label;
        std::vector<std::string> images, audio;
        int status;
    };
    // Three groups of status: a file that cannot be read, a file that is read but is no usable
    // image, and a kind the projector does not take. In the last group the files are good ones, so
    // only the projector can be the cause.
    const Case cases[] = {
        {"unreadable image", {missing}, {}, ZELKO_ERROR_IMAGE_LOAD},
        {"second image unreadable", {png, missing}, {}, ZELKO_ERROR_IMAGE_LOAD},
        {"audio file as image", {wav}, {}, ZELKO_ERROR_UNSUPPORTED_IMAGE_FORMAT},
        {"corrupt image", {corrupt}, {}, ZELKO_ERROR_UNSUPPORTED_IMAGE_FORMAT},
        {"not a media file", {junk}, {}, ZELKO_ERROR_UNSUPPORTED_IMAGE_FORMAT},
        {"audio on a vision projector", {}, {wav}, ZELKO_ERROR_NOT_SUPPORTED},
        {"image and audio on a vision projector", {png}, {wav}, ZELKO_ERROR_NOT_SUPPORTED},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        const Result result = generate(vlm.get(), {.prompt = "describe", .images = c.images, .audio = c.audio});
        EXPECT_EQ(result.status, c.status);
        EXPECT_TRUE(all_zero(result.out));
    }
    // The same request as before the loop. Equal text shows that none of the failed calls left
    // media or positions behind in the handle.
    const Result after = generate(vlm.get(), good);
    ASSERT_EQ(after.status, ZELKO_SUCCESS);
    EXPECT_EQ(after.text, before.text);
}

// The mirror image of the test above: audio is now the accepted kind and a good PNG is refused as
// not supported.
TEST_F(VlmMedia, FileRefusalsOnTheAudioProjector) {
    LOAD("mmproj-audio.gguf");
    VLMTEST_REQUIRE(corrupt, fixture, "corrupt.png");
    VLMTEST_REQUIRE(junk, fixture, "not-media.bin");
    const Request good{.prompt = "transcribe", .audio = {wav}};
    const Result before = generate(vlm.get(), good);
    ASSERT_EQ(before.status, ZELKO_SUCCESS);
    const std::string missing = scratch_dir() + "/missing.wav";
    struct Case {
        const char* label;
        std::vector<std::string> images, audio;
        int status;
    };
    // The PNG appears twice with different results: in the audio list it is an unsupported audio
    // format, in the image list a kind this projector does not take.
    const Case cases[] = {
        {"unreadable audio", {}, {missing}, ZELKO_ERROR_AUDIO_LOAD},
        {"image file as audio", {}, {png}, ZELKO_ERROR_UNSUPPORTED_AUDIO_FORMAT},
        {"corrupt file as audio", {}, {corrupt}, ZELKO_ERROR_UNSUPPORTED_AUDIO_FORMAT},
        {"not a media file", {}, {junk}, ZELKO_ERROR_UNSUPPORTED_AUDIO_FORMAT},
        {"image on an audio projector", {png}, {}, ZELKO_ERROR_NOT_SUPPORTED},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        const Result result = generate(vlm.get(), {.prompt = "transcribe", .images = c.images, .audio = c.audio});
        EXPECT_EQ(result.status, c.status);
        EXPECT_TRUE(all_zero(result.out));
    }
    // Repeats the first transcription after the refusals; the handle has to give the same text
    // again.
    const Result after = generate(vlm.get(), good);
    ASSERT_EQ(after.status, ZELKO_SUCCESS);
    EXPECT_EQ(after.text, before.text);
}

#ifndef _WIN32
// Stands first on PATH as every external decoder libmtmd might look for, and records each run.
class FakeDecoders {
public:
    // marker_ is built from dir_, which works because members are initialised in the order of
    // their declaration and dir_ is declared first.
    FakeDecoders() : dir_(scratch_dir() + "/fake-decoders"), marker_(dir_ + "/ran") {
        std::filesystem::create_directories(dir_);
        for (const char* name : {"ffprobe", "ffmpeg"}) {
            const std::string path = dir_ + "/" + name;
            // The script adds its own path to the marker file, reads its input to the end so that
            // a process writing to it is not cut off, and then fails.
            write_file(path, "#!/bin/sh\necho \"$0\" >> '" + marker_ + "'\ncat > /dev/null\nexit 1\n");
            // Execute permission is what makes the lookup on PATH accept the script; without it
            // the search would go on to a real decoder and the run would not be recorded.
            std::filesystem::permissions(path, std::filesystem::perms::owner_all);
        }
        // Copied into saved_ at once, because the pointer from getenv may no longer be valid after
        // the setenv below.
        const char* path = std::getenv("PATH");
        saved_ = path != nullptr ? path : "";
        // Put in front of the old value and not in its place, so other programs are still found.
        // The change applies to the whole process until the destructor runs.
        setenv("PATH", (dir_ + ":" + saved_).c_str(), 1);
    }
    ~FakeDecoders() { setenv("PATH", saved_.c_str(), 1); }
    // The marker file is not removed by this class, so once a decoder has run the answer stays
    // true.
    bool ran() const { return std::filesystem::exists(marker_); }

private:
    // Keep dir_ before marker_: the constructor uses the first to build the second.
    std::string dir_, marker_, saved_;
};

// Overwrites bytes without moving those behind them, so later offsets stay right. Input that is
// too short is first filled up with zero bytes, since replace throws when `at` lies beyond the
// end. The argument is a copy, so one source file can serve many cases.
std::string with_bytes(std::string bytes, size_t at, const std::string& patch) {
    if (bytes.size() < at + patch.size()) bytes.resize(at + patch.size());
    bytes.replace(at, patch.size(), patch);
    return bytes;
}

// Lowest byte first, whatever the byte order of the host. 4100 is 0x1004, which gives the bytes 04
// 10 00 00.
std::string le32(uint32_t v) {
    return std::string{char(v & 0xFF), char((v >> 8) & 0xFF), char((v >> 16) & 0xFF), char((v >> 24) & 0xFF)};
}

// Files that are no supported format, or one with declared sizes out of bounds, are refused from their
// bytes: no external program ever starts, whatever is first on PATH.
TEST_F(VlmMedia, UnknownAndCorruptMediaNeverStartAProgram) {
    // This projector takes both images and audio, so a refusal below must come from the file and
    // not from its kind.
    LOAD("mmproj-omni.gguf");
    VLMTEST_REQUIRE(corrupt, fixture, "corrupt.png");
    VLMTEST_REQUIRE(junk, fixture, "not-media.bin");
    const std::string png_bytes = zelko_test::read_file(png);
    const std::string wav_bytes = zelko_test::read_file(wav);
    // The patched offsets below rely on this layout: the format chunk's fields start at 20, the
    // length of the data chunk is at 40 and the samples begin at 44. A file laid out differently
    // would be patched in the wrong place, so the test stops here.
    ASSERT_EQ(wav_bytes.substr(12, 4), "fmt ") << "the generated WAV starts with its format chunk";
    ASSERT_EQ(wav_bytes.substr(36, 4), "data") << "and its data chunk follows a 16-byte format chunk";
    const std::string dir = scratch_dir();
    struct Case {
        const char* name;
        std::string bytes;
        // Chooses the list the file is put in, and with it the status that is expected.
        bool image;
    };
    const std::string junk_tail(4096, '\x5A');
    // Literals with zero bytes are given an explicit length, since otherwise the string would end
    // at the first zero. Some are split before "ftyp" because "f" is a hex digit and would be read
    // as part of the escape. The cuts at 46 and 50 bytes leave 2 and 6 bytes of samples after the
    // 44 bytes of headers.
    const Case cases[] = {
        {"webp", "RIFF" + le32(4100) + "WEBPVP8 " + junk_tail, true},
        {"mp4", std::string("\0\0\0\x18" "ftypmp42", 12) + junk_tail, true},
        {"matroska", "\x1A\x45\xDF\xA3" + junk_tail, true},
        {"tga without magic", std::string("\0\0\x02\0\0\0\0\0\0\0\0\0\x10\0\x10\0\x18\0", 18) + junk_tail, true},
        {"empty", "", true},
        {"png header only", png_bytes.substr(0, 8), true},
        {"png of 100000 columns", with_bytes(png_bytes, 16, std::string("\0\x01\x86\xA0", 4)), true},
        {"png with garbage after its header", png_bytes.substr(0, 33) + junk_tail, true},
        {"jpeg marker only", "\xFF\xD8\xFF" + junk_tail, true},
        {"webp as audio", "RIFF" + le32(4100) + "WEBPVP8 " + junk_tail, false},
        {"adpcm wav", with_bytes(wav_bytes, 20, std::string("\x02\0", 2)), false},
        {"wav at 1 Hz", with_bytes(wav_bytes, 24, le32(1)), false},
        {"wav with 1000 channels", with_bytes(wav_bytes, 22, std::string("\xE8\x03", 2)), false},
        {"ogg", "OggS" + junk_tail, false},
        {"m4a", std::string("\0\0\0\x20" "ftypM4A ", 12) + junk_tail, false},
        // The decoder allocates the length a header declares before reading a sample (tens of GB here).
        {"flac declaring 13 billion frames",
         std::string("\x66\x4C\x61\x43\x80\x00\x00\x22\x10\x00\x10\x00\x00\x00\x00\x00\x00\x00\x03\x00\x00"
                     "\x73\x00\xF0\x06\x40\xE8\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00", 43),
         false},
        {"wav whose data chunk declares 4 GiB", with_bytes(wav_bytes, 40, le32(0xFFFFFFF0u)), false},
        // libmtmd aborts on audio of less than two samples at its rate.
        {"wav cut after one sample", wav_bytes.substr(0, 46), false},
        {"three samples at 278 kHz", with_bytes(wav_bytes.substr(0, 50), 24, le32(278144)), false},
    };
    // Must exist before the first generate call, as it is the changed PATH that would expose a
    // started program. Its destructor restores PATH on every way out of the test.
    FakeDecoders decoders;
    std::vector<std::pair<std::string, bool>> files;
    for (const Case& c : cases) {
        // A number from the list size keeps the names distinct, and the common ".bin" ending gives
        // no hint of the format, so only the bytes can decide.
        const std::string path = dir + "/hostile-" + std::to_string(files.size()) + ".bin";
        write_file(path, c.bytes);
        files.emplace_back(path, c.image);
    }
    // These come after the table so that the first indexes still match `cases`, from which the
    // loop takes its labels. The junk file is tried as an image and as audio.
    files.emplace_back(corrupt, true);
    files.emplace_back(junk, true);
    files.emplace_back(junk, false);
    for (size_t i = 0; i < files.size(); ++i) {
        // Within the table the label is the case name; the files appended after it have none and
        // show their path.
        SCOPED_TRACE(i < std::size(cases) ? cases[i].name : files[i].first.c_str());
        const auto& [path, image] = files[i];
        Request request{.prompt = "describe"};
        (image ? request.images : request.audio).push_back(path);
        const Result result = generate(vlm.get(), request);
        EXPECT_EQ(result.status, image ? ZELKO_ERROR_UNSUPPORTED_IMAGE_FORMAT : ZELKO_ERROR_UNSUPPORTED_AUDIO_FORMAT);
        // Checked after each file and not once at the end, so the trace names the first file that
        // started a program.
        EXPECT_FALSE(decoders.ran()) << "an external decoder was started";
    }
    // Good files still pass.
    EXPECT_EQ(generate(vlm.get(), {.prompt = "describe", .images = {png}}).status, ZELKO_SUCCESS) << Logs::dump();
    EXPECT_EQ(generate(vlm.get(), {.prompt = "describe", .images = {jpg}}).status, ZELKO_SUCCESS) << Logs::dump();
    EXPECT_EQ(generate(vlm.get(), {.prompt = "transcribe", .audio = {wav}}).status, ZELKO_SUCCESS) << Logs::dump();
    // The good files of both kinds must be decoded without an external program too.
    EXPECT_FALSE(decoders.ran());
}
#endif

TEST_F(VlmMedia, AudioFillsSevenHundredFiftyTokens) {
    LOAD("mmproj-audio.gguf");
    // The wording is the same in both calls, so the difference in prompt tokens is what the audio
    // file adds.
    const Result text_only = generate(vlm.get(), {.prompt = "transcribe"});
    const Result with_audio = generate(vlm.get(), {.prompt = "transcribe", .audio = {wav}});
    ASSERT_EQ(text_only.status, ZELKO_SUCCESS);
    ASSERT_EQ(with_audio.status, ZELKO_SUCCESS);
    // 750 embeddings plus the text mtmd wraps them in.
    EXPECT_GT(with_audio.out.prompt_tokens, text_only.out.prompt_tokens + 750);
    // The bound above only shows that there is enough audio; this compares the exact count and the
    // text with the reference.
    expect_reference({.prompt = "transcribe", .audio = {wav}}, kM + "transcribe", {wav});
}

TEST_F(VlmMedia, RealMediaFiles) {
    LOAD("mmproj-vision.gguf");
    VLMTEST_REQUIRE(mascot, shared_model, "media/pitloom-mascot.png");
    VLMTEST_REQUIRE(photo, shared_model, "media/whisper-android-screenshot.jpg");
    VLMTEST_REQUIRE(speech, shared_model, "media/jfk.wav");
    // Two real pictures of different formats share one prompt, so their order counts as well as
    // their decoding.
    expect_reference({.prompt = "compare", .images = {mascot, photo}}, kM + kM + "compare", {mascot, photo});
    // A second handle on the same text model, opened while the fixture's vision handle is still
    // alive.
    Vlm audio;
    ASSERT_EQ(audio.create(model, fixture("mmproj-audio.gguf")), ZELKO_SUCCESS);
    const Result heard = generate(audio.get(), {.prompt = "transcribe", .audio = {speech}});
    EXPECT_EQ(heard.status, ZELKO_SUCCESS);
    // Only a lower bound is checked for the real recording: its embeddings plus at least one token
    // of text.
    EXPECT_GT(heard.out.prompt_tokens, 750);
}

// The real third-party projector (gemma3 type, 128 wide) on a generated text model of its width.
TEST(VlmRealProjector, Gemma3DescribesAnImage) {
    VLMTEST_REQUIRE(model, fixture, "llm-128.gguf");
    VLMTEST_REQUIRE(mmproj, shared_model, "mmproj-tinygemma3.gguf");
    VLMTEST_REQUIRE(mascot, shared_model, "media/pitloom-mascot.png");
    // This test has no fixture class, so it makes its own handle, which is released at the end of
    // the test.
    Vlm vlm;
    ASSERT_EQ(vlm.create(model, mmproj), ZELKO_SUCCESS) << Logs::dump();
    const Result got = generate(vlm.get(), {.prompt = "describe", .images = {mascot}});
    ASSERT_EQ(got.status, ZELKO_SUCCESS) << Logs::dump();
    // The request sets no token limit, so 16 has to equal the limit a Request has by default;
    // otherwise one text could be longer than the other.
    const ReferenceResult want = reference_greedy(model, mmproj, kM + "describe", {mascot}, 16);
    EXPECT_EQ(got.text, want.text);
    EXPECT_EQ(got.out.prompt_tokens, want.prompt_tokens);
}

// What the chat template writes is what generation reads.
TEST_F(VlmMedia, TemplateOutputFeedsGeneration) {
    LOAD("mmproj-vision.gguf");
    // Image parts carry no text; each one only marks the place where a media marker has to appear.
    // The 4 in the message is the number of these parts and has to change with them.
    const zelko_VlmContentPart parts[] = {{"text", "look "}, {"image", nullptr}, {"text", " and "}, {"image", nullptr}};
    const zelko_VlmMessage message{"user", parts, 4};
    const zelko_VlmApplyChatTemplateInput input{&message, 1, nullptr, false, false};
    zelko_VlmApplyChatTemplateOutput output{};
    ASSERT_EQ(zelko_vlm_apply_chat_template(vlm.get(), &input, &output), ZELKO_SUCCESS);
    // Copied before the next line, because the template's string belongs to the caller and is gone
    // after zelko_free.
    const std::string prompt = output.prompt;
    zelko_free(output.prompt);
    // The reference gets the expected template text written out by hand, so a marker in the wrong
    // place or a missing turn token would show as a difference. The two markers take the JPEG and
    // then the PNG.
    expect_reference({.prompt = prompt, .images = {jpg, png}},
                     "<|im_start|>user\nlook " + kM + " and " + kM + "<|im_end|>\n<|im_start|>assistant\n", {jpg, png});
}

} // namespace
} // namespace vlmtest

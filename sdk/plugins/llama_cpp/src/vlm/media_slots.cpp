// Media slots of a VLM prompt: which marker takes which image or audio file.
#include <string_view>

#include "vlm/vlm.h"
#include "zelko/internal/logging.h"
#include "zelko/vlm.h"

namespace zelko::llama_plugin {
namespace {

constexpr std::string_view kImageTag = ZELKO_MEDIA_TAG_IMAGE;
constexpr std::string_view kAudioTag = ZELKO_MEDIA_TAG_AUDIO;
// Equal lengths let match_media_slots cut one slice after a marker and compare it with either tag.
static_assert(kImageTag.size() == 17 && kAudioTag.size() == 17);

// Non-overlapping occurrences of `marker`, left to right.
std::int64_t count_markers(const std::string& text, const std::string& marker) {
    // An empty marker would be found again at the same place without the search ever advancing, so
    // the loop would not end.
    if (marker.empty()) return 0;
    std::int64_t count = 0;
    for (std::size_t at = text.find(marker); at != std::string::npos; at = text.find(marker, at + marker.size())) {
        ++count;
    }
    return count;
}

}  // namespace

// `text` is edited in place and may already have lost tags or gained markers when an error is
// returned, so callers should pass a copy they can discard.
int match_media_slots(std::string& text, const std::string& media_marker, std::int32_t image_count,
                      std::int32_t audio_count, std::vector<MediaKind>& slots) {
    slots.clear();
    const std::int64_t files = std::int64_t{image_count} + audio_count;
    std::int64_t markers = count_markers(text, media_marker);
    if (markers == 0 && files > 0) {
        std::string head;
        head.reserve(media_marker.size() * static_cast<std::size_t>(files));
        for (std::int64_t i = 0; i < files; ++i) head += media_marker;
        text.insert(0, head);
        markers = files;
    } else if (markers != files) {
        ZELKO_ERROR("llama_cpp VLM: prompt has {} media markers but {} files were supplied", markers, files);
        return ZELKO_ERROR_INVALID_INPUT;
    }

    std::int64_t typed = 0;
    // After a tag is erased, `at` points to the text that followed it, so a marker directly behind
    // the tag is still found and is not skipped.
    for (std::size_t at = text.find(media_marker); at != std::string::npos && !media_marker.empty();
         at = text.find(media_marker, at)) {
        at += media_marker.size();
        const std::string_view after = std::string_view(text).substr(at, kImageTag.size());
        if (after == kImageTag) {
            text.erase(at, kImageTag.size());
            slots.push_back(MediaKind::Image);
            ++typed;
        } else if (after == kAudioTag) {
            text.erase(at, kAudioTag.size());
            slots.push_back(MediaKind::Audio);
            ++typed;
        }
    }
    // One tagged marker out of two ends here, since the kind of the bare one would be a guess.
    if (typed > 0 && typed < markers) {
        ZELKO_ERROR("llama_cpp VLM: prompt mixes typed and untyped media markers");
        return ZELKO_ERROR_INVALID_INPUT;
    }
    if (typed == 0) {
        slots.assign(static_cast<std::size_t>(image_count), MediaKind::Image);
        slots.insert(slots.end(), static_cast<std::size_t>(audio_count), MediaKind::Audio);
    }
    std::int64_t images = 0;
    // Bare markers satisfy this by construction; it catches typed slots such as two image tags
    // supplied with one image and one audio file, where the total matches but the kinds do not.
    for (const MediaKind kind : slots) images += kind == MediaKind::Image ? 1 : 0;
    if (images != image_count || static_cast<std::int64_t>(slots.size()) - images != audio_count) {
        return ZELKO_ERROR_INVALID_INPUT;
    }
    return ZELKO_SUCCESS;
}

}  // namespace zelko::llama_plugin

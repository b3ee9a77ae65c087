/*
 * Decides from a file's header bytes which media format it holds and whether the sizes it declares
 * stay within the limits of the header constants; no pixel or sample is decoded. sniff_media tries
 * the signatures in turn through a view that knows its length, reads PNG, BMP and GIF sizes in
 * place and hands JPEG, WAV and FLAC to their own parsers. A refusal comes back as Unknown with a
 * reason in `why`; when nothing matched, `why` stays empty and the caller supplies the wording.
 * read_media_file stands apart: it loads the bytes that are then passed to sniff_media.
 */
#include "vlm/media_format.h"

#include <algorithm>
#include <cstring>
#include <fstream>
#include <string>
#include <string_view>

namespace zelko::llama_plugin {

namespace {

// A view that does not own its bytes, so the buffer must outlive it. has and starts check bounds;
// the integer readers do not, so a caller must first establish with has that the bytes exist.
class Bytes {
public:
    Bytes(const unsigned char* data, std::size_t size) : data_(data), size_(size) {}
    // Subtracting instead of adding at + n keeps a huge n from wrapping round. With size 10, at 8
    // and n 4, the test is 4 <= 2, which fails.
    bool has(std::size_t at, std::size_t n) const { return at <= size_ && n <= size_ - at; }
    bool starts(std::size_t at, std::string_view magic) const {
        return has(at, magic.size()) && std::memcmp(data_ + at, magic.data(), magic.size()) == 0;
    }
    // Returned as 32 bits unsigned so that the shifts in the wider readers never reach the sign
    // bit of an int. The bytes 00 00 01 00 give 65536 through le32 and 256 through be32.
    std::uint32_t u8(std::size_t at) const { return data_[at]; }
    std::uint32_t le16(std::size_t at) const { return u8(at) | (u8(at + 1) << 8); }
    std::uint32_t le32(std::size_t at) const { return le16(at) | (le16(at + 2) << 16); }
    std::uint32_t be16(std::size_t at) const { return (u8(at) << 8) | u8(at + 1); }
    std::uint32_t be32(std::size_t at) const { return (be16(at) << 16) | be16(at + 2); }
    std::size_t size() const { return size_; }

private:
    const unsigned char* data_;
    std::size_t size_;
};

bool image_size_ok(std::uint64_t width, std::uint64_t height, std::string& why) {
    // Both sides are tested before the product, which therefore stays at 2^28 or less. The area
    // limit is the tighter one for large squares: 16384x8192 is exactly 2^27 and passes,
    // 16384x16384 is refused.
    if (width == 0 || height == 0 || width > kMaxImageSide || height > kMaxImageSide ||
        width * height > kMaxImagePixels) {
        why = "image of " + std::to_string(width) + "x" + std::to_string(height) + " pixels is out of bounds";
        return false;
    }
    return true;
}

bool audio_shape_ok(std::uint32_t rate, std::uint32_t channels, std::string& why) {
    // Refusing zero channels here is what lets audio_length_ok divide by the count, so this check
    // has to run first.
    if (rate < kMinAudioRate || rate > kMaxAudioRate || channels == 0 || channels > kMaxAudioChannels) {
        why = "audio of " + std::to_string(rate) + " Hz and " + std::to_string(channels) +
              " channels is out of bounds";
        return false;
    }
    return true;
}

// The decoder sizes its output from the length the header declares, before reading any sample.
bool audio_length_ok(std::uint64_t frames, std::uint32_t channels, std::string& why) {
    // Dividing the limit avoids a product that could overflow. Stereo allows 134217728 / 2 =
    // 67108864 frames.
    if (frames > kMaxAudioSamples / channels) {
        why = "audio declaring " + std::to_string(frames) + " frames of " + std::to_string(channels) +
              " channels is too long";
        return false;
    }
    return true;
}

// The frame size from the first start-of-frame marker, walking the segments from the start.
MediaFormat jpeg(const Bytes& b, std::string& why) {
    // Skips the two-byte start-of-image marker that sniff_media has already matched.
    std::size_t at = 2;
    while (b.has(at, 4)) {
        if (b.u8(at) != 0xFF) break;
        const std::uint32_t marker = b.u8(at + 1);
        // A marker may be preceded by extra FF bytes; stepping one byte makes the second FF the
        // start of the next try.
        if (marker == 0xFF) {
            ++at;
            continue;
        }
        const std::uint32_t length = b.be16(at + 2);
        // C0 to CF are frame headers except for C4 (Huffman tables), C8 (reserved) and CC
        // (arithmetic coding conditioning), which carry no image size.
        const bool sof = marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC;
        if (sof) {
            if (!b.has(at + 4, 5)) break;
            // A precision byte at offset 4 comes before the height at 5 and the width at 7, so the
            // width is read from the later field.
            return image_size_ok(b.be16(at + 7), b.be16(at + 5), why) ? MediaFormat::Jpeg : MediaFormat::Unknown;
        }
        // The length counts its own two bytes, so anything below 2 is malformed. A length of 16
        // moves 18 bytes on, the two marker bytes included.
        if (length < 2) break;
        at += 2 + length;
    }
    why = "JPEG without a readable frame header";
    return MediaFormat::Unknown;
}

MediaFormat wav(const Bytes& b, std::string& why) {
    // The chunks start after the 12 bytes of RIFF, file size and WAVE. Each has a four-byte name,
    // a four-byte little-endian length and then its content.
    std::size_t at = 12;
    std::uint32_t channels = 0;
    std::uint32_t frame_bytes = 0;
    while (b.has(at, 8)) {
        const std::uint32_t length = b.le32(at + 4);
        if (b.starts(at, "fmt ")) {
            if (length < 16 || !b.has(at + 8, 16)) break;
            const std::uint32_t encoding = b.le16(at + 8);
            // PCM, IEEE float, or the extensible header that wraps them; compressed encodings are refused.
            if (encoding != 1 && encoding != 3 && encoding != 0xFFFE) {
                why = "WAV encoding " + std::to_string(encoding) + " is not supported";
                return MediaFormat::Unknown;
            }
            // Offsets count from the chunk's name: channels at 10, sample rate at 12, block align
            // at 20, all inside the 16 content bytes checked above.
            channels = b.le16(at + 10);
            if (!audio_shape_ok(b.le32(at + 12), channels, why)) return MediaFormat::Unknown;
            frame_bytes = b.le16(at + 20);  // block align
        } else if (b.starts(at, "data") && channels != 0) {
            // The data chunk's declared length, not the file's, sizes the decoder's output.
            const std::uint32_t bytes = std::max<std::uint32_t>(frame_bytes, 1);
            return audio_length_ok(length / bytes, channels, why) ? MediaFormat::Wav : MediaFormat::Unknown;
        }
        // Chunks are padded to an even length, and the pad byte is not part of the declared
        // length: a length of 5 moves 8 + 5 + 1 = 14 bytes.
        at += 8 + static_cast<std::size_t>(length) + (length & 1u);
    }
    if (channels != 0) return MediaFormat::Wav;  // no data chunk: nothing to decode, the decoder says so
    why = "WAV without a format chunk";
    return MediaFormat::Unknown;
}

MediaFormat flac(const Bytes& b, std::string& why) {
    // The first metadata block is STREAMINFO: 20 bits of sample rate, then 3 bits of channels minus one.
    if (!b.has(8, 18) || (b.u8(4) & 0x7F) != 0) {
        why = "FLAC without a stream header";
        return MediaFormat::Unknown;
    }
    // Bytes 0A C4 42 give 0xA000 | 0xC40 | 0x4 = 44100 Hz, and the next three bits of 42 are 001,
    // which means two channels.
    const std::uint32_t rate = (b.u8(18) << 12) | (b.u8(19) << 4) | (b.u8(20) >> 4);
    const std::uint32_t channels = ((b.u8(20) >> 1) & 0x7u) + 1u;
    // Then 5 bits of sample width and 36 bits of total frames (0: unknown, read until the end).
    const std::uint64_t frames = (static_cast<std::uint64_t>(b.u8(21) & 0x0Fu) << 32) | b.be32(22);
    return audio_shape_ok(rate, channels, why) && audio_length_ok(frames, channels, why) ? MediaFormat::Flac
                                                                                         : MediaFormat::Unknown;
}

// An MPEG audio frame header at `at` (layer III); the sample rates it can declare are all in bounds.
bool mp3_frame(const Bytes& b, std::size_t at) {
    // A frame starts with eleven set bits: the whole first byte and the top three bits of the
    // second.
    if (!b.has(at, 4) || b.u8(at) != 0xFF || (b.u8(at + 1) & 0xE0) != 0xE0) return false;
    const std::uint32_t version = (b.u8(at + 1) >> 3) & 3u;
    const std::uint32_t layer = (b.u8(at + 1) >> 1) & 3u;
    const std::uint32_t bitrate = b.u8(at + 2) >> 4;
    const std::uint32_t rate = (b.u8(at + 2) >> 2) & 3u;
    // Refuses the reserved version and sample rate, the free-format bitrate 0 and the invalid
    // bitrate 15; layer value 1 means layer III. FF FB 90 passes with version 3, layer 1, bitrate
    // index 9 and rate index 0.
    return version != 1 && layer == 1 && bitrate != 0 && bitrate != 15 && rate != 3;
}

}  // namespace

// Unknown belongs to neither this group nor the audio one, so a refused file fails both tests.
bool is_image_format(MediaFormat format) {
    return format == MediaFormat::Png || format == MediaFormat::Jpeg || format == MediaFormat::Bmp ||
           format == MediaFormat::Gif;
}

bool is_audio_format(MediaFormat format) {
    return format == MediaFormat::Wav || format == MediaFormat::Mp3 || format == MediaFormat::Flac;
}

MediaFormat sniff_media(const unsigned char* bytes, std::size_t size, std::string& why) {
    // Drops a reason left in the caller's string, so that an empty `why` on return means none was
    // found here.
    why.clear();
    const Bytes b(bytes, size);
    if (b.starts(0, "\x89PNG\r\n\x1a\n")) {
        // After the eight signature bytes come the chunk's length and its name at 12, then width
        // at 16 and height at 20, both big-endian.
        if (!b.has(16, 8) || !b.starts(12, "IHDR")) {
            why = "PNG without a header chunk";
            return MediaFormat::Unknown;
        }
        return image_size_ok(b.be32(16), b.be32(20), why) ? MediaFormat::Png : MediaFormat::Unknown;
    }
    if (b.starts(0, "\xFF\xD8\xFF")) return jpeg(b, why);
    // Width sits at 18 and height at 22, so bytes 14 to 25 must exist. A shorter file falls
    // through and ends as Unknown without a reason.
    if (b.starts(0, "BM") && b.has(14, 12)) {
        const auto width = static_cast<std::int32_t>(b.le32(18));
        const auto height = static_cast<std::int32_t>(b.le32(22));
        // A negative height means rows stored from top to bottom, so its magnitude counts. It is
        // widened before the negation because the lowest 32-bit value has no positive counterpart
        // in 32 bits.
        const std::int64_t rows = height < 0 ? -static_cast<std::int64_t>(height) : height;
        if (width < 0) {
            why = "BMP of negative width";
            return MediaFormat::Unknown;
        }
        return image_size_ok(static_cast<std::uint64_t>(width), static_cast<std::uint64_t>(rows), why)
                   ? MediaFormat::Bmp
                   : MediaFormat::Unknown;
    }
    if ((b.starts(0, "GIF87a") || b.starts(0, "GIF89a")) && b.has(6, 4)) {
        return image_size_ok(b.le16(6), b.le16(8), why) ? MediaFormat::Gif : MediaFormat::Unknown;
    }
    if (b.starts(0, "RIFF") && b.starts(8, "WAVE")) return wav(b, why);
    if (b.starts(0, "fLaC")) return flac(b, why);
    if (b.starts(0, "ID3") && b.has(6, 4)) {
        // The tag's size is four 7-bit bytes; the first frame follows it.
        const std::size_t tag = 10 + ((b.u8(6) & 0x7F) << 21 | (b.u8(7) & 0x7F) << 14 | (b.u8(8) & 0x7F) << 7 |
                                      (b.u8(9) & 0x7F));
        // Size bytes 00 00 02 01 mean 2 * 128 + 1 = 257, so the frame is expected at 10 + 257 =
        // 267. A tag that claims to reach past the end fails the bounds test in mp3_frame.
        if (mp3_frame(b, tag)) return MediaFormat::Mp3;
        why = "MP3 without a frame after its tag";
        return MediaFormat::Unknown;
    }
    // Tried last because a bare MP3 has no magic string, just the sync bits and a few field
    // values, which makes it the weakest of the signatures.
    if (mp3_frame(b, 0)) return MediaFormat::Mp3;
    return MediaFormat::Unknown;
}

// Fills `out` by a swap once the whole read has succeeded, so on failure the caller's string is
// unchanged. An empty file succeeds with an empty string, which sniff_media then answers with
// Unknown.
bool read_media_file(const char* path, std::string& out) {
    if (path == nullptr || *path == '\0') return false;
    std::ifstream file(path, std::ios::binary);
    if (!file) return false;
    file.seekg(0, std::ios::end);
    const std::streamoff size = file.tellg();
    // Tested before the allocation, so an oversized file costs no memory. A failed seek or tell
    // shows up as a negative size.
    if (size < 0 || static_cast<std::uint64_t>(size) > kMaxMediaFileBytes) return false;
    file.seekg(0, std::ios::beg);
    std::string content(static_cast<std::size_t>(size), '\0');
    if (size > 0 && !file.read(content.data(), size)) return false;
    out.swap(content);
    return true;
}

}  // namespace zelko::llama_plugin

// Recognising a media file from its bytes before any llama.cpp helper sees it. libmtmd's helper hands
// bytes it cannot place to an external decoder program found on PATH; here only formats its built-in
// decoders take are let through, with their declared sizes checked, so no file can start a program or
// make a decoder allocate without bound.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace zelko::llama_plugin {

// A media file is read whole, at most this many bytes.
inline constexpr std::uint64_t kMaxMediaFileBytes = 256ull << 20;
// Image sides (pixels) and area.
inline constexpr std::uint32_t kMaxImageSide = 16384;
inline constexpr std::uint64_t kMaxImagePixels = 1ull << 27;
// Audio: declared sample rate (Hz) and channel count.
inline constexpr std::uint32_t kMinAudioRate = 8000;
inline constexpr std::uint32_t kMaxAudioRate = 384000;
inline constexpr std::uint32_t kMaxAudioChannels = 8;
// Audio: the samples (frames x channels) a header may declare; the decoder allocates them up front.
inline constexpr std::uint64_t kMaxAudioSamples = 1ull << 27;

enum class MediaFormat { Unknown, Png, Jpeg, Bmp, Gif, Wav, Mp3, Flac };

bool is_image_format(MediaFormat format);
bool is_audio_format(MediaFormat format);

// The format of `bytes`, Unknown for anything else. `why` receives the reason a file of a known format is
// refused anyway (declared sizes out of bounds, an encoding the decoder does not take); then Unknown.
MediaFormat sniff_media(const unsigned char* bytes, std::size_t size, std::string& why);

// Reads a whole media file (at most kMaxMediaFileBytes). False when unreadable or larger.
bool read_media_file(const char* path, std::string& out);

}  // namespace zelko::llama_plugin

/*
 * Locates optional model files, makes per-process scratch folders, moves whole files to and from
 * strings in binary mode, and trims text that was cut inside a UTF-8 character.
 */
#include "test_files.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace zelko_test {

std::string model_file(const char* variable, const char* name) {
    const char* dir = std::getenv(variable);
    if (dir == nullptr || *dir == '\0') return "";
    const std::filesystem::path path = std::filesystem::path(dir) / name;
    std::error_code ec;
    // Passing the error code makes an unreadable path give "" instead of throwing.
    return std::filesystem::is_regular_file(path, ec) ? path.string() : "";
}

std::string scratch_dir(const char* tag) {
    const auto dir = std::filesystem::temp_directory_path() / (std::string(tag) + "-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
    return dir.string();
}

void write_file(const std::string& path, const std::string& content) {
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    file.write(content.data(), static_cast<std::streamsize>(content.size()));
    // A failed ASSERT returns from this helper alone; the calling test carries on.
    ASSERT_TRUE(file.good()) << "cannot write " << path;
}

std::string read_file(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    std::ostringstream text;
    text << file.rdbuf();
    return text.str();
}

std::string drop_incomplete_tail(std::string text) {
    if (text.empty()) return text;
    std::size_t lead = text.size() - 1;
    while (lead > 0 && (static_cast<unsigned char>(text[lead]) & 0xC0) == 0x80) --lead;
    const auto c = static_cast<unsigned char>(text[lead]);
    // The lead byte tells the sequence length. For "a\xE6\x97" the scan stops at index 1, three
    // bytes are wanted and two are there, so the text is cut to "a".
    const std::size_t want = (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 1;
    if (text.size() - lead < want) text.resize(lead);
    return text;
}

}  // namespace zelko_test

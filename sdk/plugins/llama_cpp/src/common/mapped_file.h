// A file mapped into memory, private to this process: its pages come from the page cache as they are
// read, so a state file of gigabytes costs no copy of itself, and a page written to is copied first (the
// file never changes).
#pragma once

#include <cstddef>
#include <cstdint>

namespace zelko::llama_plugin {

class MappedFile {
public:
    MappedFile() = default;
    ~MappedFile();
    MappedFile(MappedFile&& other) noexcept;
    MappedFile& operator=(MappedFile&& other) noexcept;
    MappedFile(const MappedFile&) = delete;
    MappedFile& operator=(const MappedFile&) = delete;

    // Maps the file at `path` (UTF-8); false for a missing, unreadable or empty file.
    bool open(const char* path);
    std::uint8_t* data() const { return data_; }
    std::size_t size() const { return size_; }

private:
    void close();
    std::uint8_t* data_ = nullptr;
    std::size_t size_ = 0;
};

}  // namespace zelko::llama_plugin

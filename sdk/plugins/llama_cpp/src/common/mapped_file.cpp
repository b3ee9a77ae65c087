/*
 * Maps a whole file through Win32 or POSIX calls, whichever the platform compiles. In both
 * branches data_ and size_ are set together once a view exists, and are null and 0 otherwise.
 * open() drops the previous mapping first, so a failed open leaves the object empty.
 */
#include "common/mapped_file.h"

#include <filesystem>
#include <utility>

#include "common/text_file.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace zelko::llama_plugin {

MappedFile::~MappedFile() { close(); }

// Leaves the source null and 0, so its destructor unmaps nothing.
MappedFile::MappedFile(MappedFile&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)), size_(std::exchange(other.size_, 0)) {}

MappedFile& MappedFile::operator=(MappedFile&& other) noexcept {
    // Without this test a self-move would unmap its own view.
    if (this != &other) {
        close();
        data_ = std::exchange(other.data_, nullptr);
        size_ = std::exchange(other.size_, 0);
    }
    return *this;
}

#ifdef _WIN32

bool MappedFile::open(const char* path) {
    close();
    const std::filesystem::path file_path = path_from_utf8(path);
    HANDLE file = ::CreateFileW(file_path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return false;
    LARGE_INTEGER length{};
    HANDLE mapping = nullptr;
    if (::GetFileSizeEx(file, &length) && length.QuadPart > 0) {
        mapping = ::CreateFileMappingW(file, nullptr, PAGE_WRITECOPY, 0, 0, nullptr);
    }
    ::CloseHandle(file);
    if (mapping == nullptr) return false;
    // The view keeps the mapping object alive, so both handles can be closed before it is used.
    void* view = ::MapViewOfFile(mapping, FILE_MAP_COPY, 0, 0, 0);
    ::CloseHandle(mapping);
    if (view == nullptr) return false;
    data_ = static_cast<std::uint8_t*>(view);
    size_ = static_cast<std::size_t>(length.QuadPart);
    return true;
}

void MappedFile::close() {
    if (data_ != nullptr) ::UnmapViewOfFile(data_);
    data_ = nullptr;
    size_ = 0;
}

#else

bool MappedFile::open(const char* path) {
    close();
    const int fd = ::open(path_from_utf8(path).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    struct stat status {};
    void* view = MAP_FAILED;
    // A directory also opens read-only, and mmap rejects a length of 0.
    if (::fstat(fd, &status) == 0 && S_ISREG(status.st_mode) && status.st_size > 0) {
        // MAP_PRIVATE permits PROT_WRITE on a read-only descriptor, and the mapping outlives the
        // descriptor.
        view = ::mmap(nullptr, static_cast<std::size_t>(status.st_size), PROT_READ | PROT_WRITE, MAP_PRIVATE, fd, 0);
    }
    ::close(fd);
    if (view == MAP_FAILED) return false;
    data_ = static_cast<std::uint8_t*>(view);
    size_ = static_cast<std::size_t>(status.st_size);
    return true;
}

void MappedFile::close() {
    // munmap needs the mapped length, so size_ is reset only afterwards.
    if (data_ != nullptr) ::munmap(data_, size_);
    data_ = nullptr;
    size_ = 0;
}

#endif

}  // namespace zelko::llama_plugin

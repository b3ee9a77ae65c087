// The calling thread's last-error text behind zelko_last_error_message. Each thread has its own; nothing
// here takes a lock.
#pragma once

#include <string>
#include <string_view>

namespace zelko {

// Replaces the calling thread's text, taking the string over.
void set_last_error(std::string message) noexcept;
// Copies `message` in; if the copy cannot be allocated the text is left empty.
void set_last_error_text(std::string_view message) noexcept;
// Empties the calling thread's text, keeping its storage for reuse.
void clear_last_error() noexcept;
// The calling thread's text; "" when empty, never null. Valid until this thread next stores or clears it.
const char* last_error_cstr() noexcept;

namespace bridge {

// Stores `message` as the calling thread's last error and returns `code` unchanged; every failure that
// explains itself is reported through here.
int fail(int code, std::string message) noexcept;

}  // namespace bridge

}  // namespace zelko

// Files for the test binaries: model files found through the folders the test runner names
// (ZELKO_FIXTURES_DIR, ZELKO_SHARED_MODELS), scratch folders, whole-file reads and writes, and the UTF-8
// tail rule that streamed text follows.
#pragma once

#include <string>

namespace zelko_test {

// `name` in the folder that the environment variable `variable` names, or "" when the variable is unset
// or empty or the file is not there; callers skip on "".
std::string model_file(const char* variable, const char* name);

// A folder "<tag>-<pid>" in the temporary folder, made when missing.
std::string scratch_dir(const char* tag);

// Writes `content` whole, failing the current test when it cannot.
void write_file(const std::string& path, const std::string& content);
// The whole file, or "" when it cannot be read.
std::string read_file(const std::string& path);

// Drops a trailing incomplete UTF-8 sequence, as the back-ends do before handing text out.
std::string drop_incomplete_tail(std::string text);

}  // namespace zelko_test

#include "stream_joiner.h"

#include <cstddef>

namespace zelko {

namespace {

constexpr bool is_continuation(unsigned char byte) noexcept { return (byte & 0xC0u) == 0x80u; }

constexpr std::size_t sequence_length(unsigned char lead) noexcept {
    if (lead < 0x80u) return 1;
    if (lead >= 0xC0u && lead <= 0xDFu) return 2;
    if (lead >= 0xE0u && lead <= 0xEFu) return 3;
    if (lead >= 0xF0u && lead <= 0xF7u) return 4;
    return 1;  // a stray continuation byte or an invalid lead passes as it is
}

// Runs inside the plug-in's generate, so nothing may escape: a failure stops the generation instead.
bool joiner_trampoline(const char* piece, void* user_data) noexcept {
    if (user_data == nullptr) return false;
    try {
        return static_cast<StreamJoiner*>(user_data)->consume(piece);
    } catch (...) {
        return false;
    }
}

}  // namespace

bool StreamJoiner::consume(const char* piece) {
    if (piece == nullptr) return false;
    // An empty piece is the plug-in's heartbeat while it evaluates a long prompt: the caller's answer
    // decides whether it goes on, so it passes through whatever is held.
    if (*piece == '\0' && callback_ != nullptr) {
        const bool go_on = callback_("", user_data_);
        stopped_ = !go_on;
        return go_on;
    }
    pending_ += piece;
    const std::string chunk = take_complete_prefix();
    if (!chunk.empty() && callback_ != nullptr) {
        const bool go_on = callback_(chunk.c_str(), user_data_);
        stopped_ = !go_on;
        return go_on;
    }
    return !stopped_;
}

std::string StreamJoiner::take_complete_prefix() {
    if (pending_.empty()) return {};
    std::size_t lead = pending_.size() - 1;
    while (lead > 0 && is_continuation(static_cast<unsigned char>(pending_[lead]))) --lead;
    // For "a" followed by E2 82, lead stops at E2 and tail is 2 of 3 bytes, so "a" is released and
    // two bytes stay. Once AC arrives, tail is 3 and everything goes.
    const std::size_t tail = pending_.size() - lead;
    if (tail >= sequence_length(static_cast<unsigned char>(pending_[lead]))) {
        std::string all;
        all.swap(pending_);
        return all;
    }
    std::string complete = pending_.substr(0, lead);
    pending_.erase(0, lead);
    return complete;
}

void StreamJoiner::finish() {
    if (pending_.empty() || callback_ == nullptr || stopped_) return;
    callback_(pending_.c_str(), user_data_);
    pending_.clear();
}

zelko_TokenCallback StreamJoiner::trampoline() noexcept { return &joiner_trampoline; }

namespace bridge {

void store_throughput(zelko_LlmGenerateOutput& output) noexcept {
    const auto prompt_tokens = static_cast<double>(output.prompt_tokens);
    const auto generated_tokens = static_cast<double>(output.generated_tokens);
    const auto prompt_time_us = static_cast<double>(output.prompt_time_us);
    const auto decode_time_us = static_cast<double>(output.decode_time_us);
    const auto reserved_count = static_cast<double>(output.reserved_count);
    // Times are in microseconds, hence 1e6: 50 tokens in 2,000,000 us give 25 per second. Working
    // in double keeps the product from overflowing an integer.
    output.prompt_tokens_per_second = output.prompt_time_us > 0 ? prompt_tokens * 1e6 / prompt_time_us : 0.0;
    output.decode_tokens_per_second = output.decode_time_us > 0 ? generated_tokens * 1e6 / decode_time_us : 0.0;
    output.decode_us_per_count = output.reserved_count > 0 ? decode_time_us / reserved_count : 0.0;
}

}  // namespace bridge

}  // namespace zelko

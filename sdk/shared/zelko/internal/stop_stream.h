// The stop-sequence buffer of a generating back-end: it holds the generated text, hands the callback
// every byte that can no longer turn into a stop string, and cuts a stop string off as soon as it
// completes, so the caller never sees any part of it.
//
// One object per generate call, on the generating thread; not thread-safe. Use:
//   append(piece); found = find_and_trim_stop(); ok = emit_safe(callback, user_data, found);
// and when generation ends for another reason, emit_safe(callback, user_data, true) once more.
// Nothing here allocates per piece once the buffers have grown, apart from the text's own growth.
#pragma once

#include <algorithm>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "zelko/llm.h"

namespace zelko {

struct StopStreamState {
    // Stop strings in the caller's order, set before the first append; empty strings never match.
    std::vector<std::string> stops;
    // Everything generated so far, after stop-string cuts.
    std::string text;
    // Leading bytes of `text` already handed to the callback; they never change again.
    std::size_t emitted = 0;

    // Leading bytes of `text` known to hold no stop string (searches resume just before this point).
    std::size_t scanned = 0;
    // Reused for the NUL-terminated copy handed to the callback.
    std::string piece_buffer;

    // Text grows only through here; cutting `text` shorter from outside is fine.
    void append(std::string_view piece) {
        // A cut made from outside moves the searched boundary back with it.
        if (scanned > text.size()) scanned = text.size();
        text.append(piece.data(), piece.size());
    }

    // True when a stop string occurs in `text`; `text` is then cut at the earliest occurrence. Only the
    // tail that could hold a new occurrence is searched: text before `scanned` held none, and cuts only
    // shorten the text, so the result equals a search of the whole text from byte 0.
    bool find_and_trim_stop() {
        if (stops.empty()) return false;
        const std::string_view all(text);
        const std::size_t clean = std::min(scanned, all.size());
        std::size_t best = std::string_view::npos;
        for (const std::string& stop : stops) {
            if (stop.empty() || stop.size() > all.size()) continue;
            // An occurrence not yet seen must end after `clean`.
            const std::size_t from = clean >= stop.size() ? clean - stop.size() + 1 : 0;
            const std::size_t at = all.find(stop, from);
            if (at < best) best = at;
        }
        if (best == std::string_view::npos) {
            scanned = all.size();
            return false;
        }
        text.resize(best);
        scanned = best;
        return true;
    }

    // Length of the longest tail of `text` that is a proper beginning of some stop string.
    std::size_t pending_stop_prefix() const {
        if (stops.empty()) return 0;
        const std::string_view all(text);
        std::size_t best = 0;
        for (const std::string& stop : stops) {
            if (stop.empty()) continue;
            for (std::size_t k = std::min(stop.size() - 1, all.size()); k > best; --k) {
                if (all.substr(all.size() - k) == std::string_view(stop).substr(0, k)) {
                    best = k;
                    break;
                }
            }
        }
        return best;
    }

    // Hands the bytes that are safe to show (all of them when `flush`) to `callback` and returns its
    // answer; true when nothing was handed over. Without a callback nothing is withheld.
    bool emit_safe(zelko_TokenCallback callback, void* user_data, bool flush) {
        if (callback == nullptr) {
            emitted = text.size();
            return true;
        }
        std::size_t end = text.size();
        if (!flush) end -= pending_stop_prefix();
        if (end <= emitted) return true;
        piece_buffer.assign(text, emitted, end - emitted);
        emitted = end;
        return callback(piece_buffer.c_str(), user_data);
    }

    // Drops a trailing UTF-8 sequence that lacks continuation bytes; stray continuation bytes stay.
    void discard_incomplete_utf8_tail() {
        if (text.empty()) return;
        std::size_t lead = text.size() - 1;
        while (lead > 0 && (static_cast<unsigned char>(text[lead]) & 0xC0u) == 0x80u) --lead;
        const auto byte = static_cast<unsigned char>(text[lead]);
        std::size_t announced = 1;
        if ((byte & 0xE0u) == 0xC0u) {
            announced = 2;
        } else if ((byte & 0xF0u) == 0xE0u) {
            announced = 3;
        } else if ((byte & 0xF8u) == 0xF0u) {
            announced = 4;
        }
        if (text.size() - lead < announced) text.resize(lead);
    }
};

}  // namespace zelko

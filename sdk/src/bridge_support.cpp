/*
 * Turns the outcome of a body into a status plus a last-error text. `shielded` clears the old
 * text, captures error lines while the body runs, and passes failures that still need a text to
 * `refuse`. That one catches its own exceptions because it also runs in the handlers, outside the
 * try block.
 */
#include "bridge_support.h"

#include <exception>
#include <new>
#include <string>

#include "log_dispatch.h"
#include "zelko/internal/logging.h"

namespace zelko::bridge {

// Composing the text may itself run out of memory; the code still goes back, with an empty last error.
int refuse(int code, const char* op, const char* detail) noexcept {
    try {
        std::string text(op);
        text += ": ";
        text += detail;
        return fail(code, std::move(text));
    } catch (...) {
        clear_last_error();
        return code;
    }
}

// Building the text may throw, so call this inside a shield. Any use other than the two busy cases
// gets the stale-handle answer.
int refuse_handle(const char* op, HandleUse use) {
    const char* why = "handle is stale, destroyed, or of the wrong model kind";
    int code = ZELKO_ERROR_INVALID_INPUT;
    if (use == HandleUse::SameThread) {
        why = "called from inside a callback of a call that is still running on this same handle";
        code = ZELKO_ERROR_BUSY;
    } else if (use == HandleUse::InUseElsewhere) {
        why = "another thread is inside a call on this handle, and waiting for it from inside a callback "
              "could deadlock";
        code = ZELKO_ERROR_BUSY;
    }
    return fail(code, std::string(op) + ": " + why);
}

int shielded(const char* op, int fallback, BodyRef body) noexcept {
    // Clearing first lets an empty text after the body mean that the body set none.
    clear_last_error();
    const ErrorLineCapture errors;
    try {
        const int status = body();
        // A back-end reports why in its log; its last ERROR line becomes the text it did not set itself.
        if (status != ZELKO_SUCCESS && *last_error_cstr() == '\0' && !errors.last().empty()) {
            // With op "llm.create" and a last line "bad file", the text becomes "llm.create: bad
            // file"; the status stays the same.
            return refuse(status, op, errors.last().c_str());
        }
        return status;
    } catch (const PluginNotFoundException&) {
        ZELKO_ERROR("{}: plugin not found", op);
        return refuse(ZELKO_ERROR_INVALID_PLUGIN, op, "no plugin with this id is registered");
    } catch (const PluginLoadException&) {
        ZELKO_ERROR("{}: plugin failed to load", op);
        return refuse(ZELKO_ERROR_PLUGIN_LOAD, op, "the plugin exists but failed to load (see log)");
    } catch (const std::bad_alloc&) {
        ZELKO_ERROR("{}: out of memory", op);
        return refuse(ZELKO_ERROR_OUT_OF_MEMORY, op, "out of memory");
    } catch (const std::exception& e) {
        // std::bad_alloc is a std::exception too, so its handler must stay ahead of this one.
        ZELKO_ERROR("{}: {}", op, e.what());
        return refuse(fallback, op, e.what());
    } catch (...) {
        ZELKO_ERROR("{}: non-standard exception", op);
        return refuse(fallback, op, "non-standard exception");
    }
}

}  // namespace zelko::bridge

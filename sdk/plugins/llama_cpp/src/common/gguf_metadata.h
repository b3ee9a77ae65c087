// Read access to a GGUF file's metadata, for the checks made before llama.cpp or libmtmd read the file.
#pragma once

#include <gguf.h>

#include <cstdint>
#include <optional>
#include <string>

namespace zelko::llama_plugin {

// Read access to the metadata of one file. Scalar keys only: a per-layer array is left to llama.cpp.
class Metadata {
public:
    // Borrows the context and never frees it, so the context must outlive this object.
    explicit Metadata(const gguf_context* context) : context_(context) {}

    // Accepts every integer width, so callers need not know which one the file uses. A missing key
    // and a value of another type both give nullopt.
    std::optional<std::int64_t> integer(const std::string& key) const {
        const std::int64_t id = gguf_find_key(context_, key.c_str());
        if (id < 0) return std::nullopt;
        // The type is checked first because each gguf getter must match the stored type.
        switch (gguf_get_kv_type(context_, id)) {
        case GGUF_TYPE_UINT8: return gguf_get_val_u8(context_, id);
        case GGUF_TYPE_INT8: return gguf_get_val_i8(context_, id);
        case GGUF_TYPE_UINT16: return gguf_get_val_u16(context_, id);
        case GGUF_TYPE_INT16: return gguf_get_val_i16(context_, id);
        case GGUF_TYPE_UINT32: return gguf_get_val_u32(context_, id);
        case GGUF_TYPE_INT32: return gguf_get_val_i32(context_, id);
        case GGUF_TYPE_UINT64: {
            const std::uint64_t value = gguf_get_val_u64(context_, id);
            // Larger values become INT64_MAX; a plain cast would make 2^63 negative and could slip
            // under a caller's upper bound.
            return value > static_cast<std::uint64_t>(INT64_MAX) ? INT64_MAX : static_cast<std::int64_t>(value);
        }
        case GGUF_TYPE_INT64: return gguf_get_val_i64(context_, id);
        default: return std::nullopt;
        }
    }

    // Takes a key index, not a name, and does no lookup, so the caller must have found the key
    // first. Integers give nullopt.
    std::optional<double> real(std::int64_t id) const {
        switch (gguf_get_kv_type(context_, id)) {
        case GGUF_TYPE_FLOAT32: return gguf_get_val_f32(context_, id);
        case GGUF_TYPE_FLOAT64: return gguf_get_val_f64(context_, id);
        default: return std::nullopt;
        }
    }

    std::optional<std::string> text(const std::string& key) const {
        const std::int64_t id = gguf_find_key(context_, key.c_str());
        if (id < 0 || gguf_get_kv_type(context_, id) != GGUF_TYPE_STRING) return std::nullopt;
        // Returns a copy, which stays valid after the context is freed.
        return std::string(gguf_get_val_str(context_, id));
    }

    bool flag(const std::string& key) const {
        const std::int64_t id = gguf_find_key(context_, key.c_str());
        // The order matters: the type is read only for a key that exists, and the value only if it
        // is a bool. Missing, other type and stored false all give false.
        return id >= 0 && gguf_get_kv_type(context_, id) == GGUF_TYPE_BOOL && gguf_get_val_bool(context_, id);
    }

    bool has_tensor(const std::string& name) const { return gguf_find_tensor(context_, name.c_str()) >= 0; }

    const gguf_context* get() const { return context_; }

private:
    const gguf_context* context_;
};

}  // namespace zelko::llama_plugin

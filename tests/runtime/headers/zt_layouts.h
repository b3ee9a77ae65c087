/* What the C11 and the C++17 views of the public headers report about themselves. */
#ifndef ZT_LAYOUTS_H
#define ZT_LAYOUTS_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

struct zt_layout {
    const char* name;
    size_t size;
    size_t align;
};

struct zt_symbol {
    const char* name;
    void (*function)(void);
};

extern const struct zt_layout zt_c11_layouts[];
extern const size_t zt_c11_layout_count;
extern const struct zt_layout zt_cxx17_layouts[];
extern const size_t zt_cxx17_layout_count;

/* The catalogue's functions and the two log variables, referenced from C. */
extern const struct zt_symbol zt_c11_functions[];
extern const size_t zt_c11_function_count;
const void* zt_c11_log_sink_address(void);
const void* zt_c11_log_level_address(void);

#ifdef __cplusplus
}
#endif
#endif

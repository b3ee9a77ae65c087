/* Compiled as strict C11 with -pedantic -Werror: the public headers must be plain C. */
#include "zelko/zelko.h"
#include "zelko/plugin_abi.h"

#include "zt_layouts.h"

#define ZT_RECORD(T) {#T, sizeof(T), _Alignof(T)},
const struct zt_layout zt_c11_layouts[] = {
#include "records.inc"
};
#undef ZT_RECORD
const size_t zt_c11_layout_count = sizeof zt_c11_layouts / sizeof zt_c11_layouts[0];

#define ZT_FUNCTION(name) {#name, (void (*)(void))name},
const struct zt_symbol zt_c11_functions[] = {
#include "functions.inc"
};
#undef ZT_FUNCTION
const size_t zt_c11_function_count = sizeof zt_c11_functions / sizeof zt_c11_functions[0];

const void* zt_c11_log_sink_address(void) { return (const void*)&zelko_log; }
const void* zt_c11_log_level_address(void) { return (const void*)&zelko_log_level; }

/* A plug-in written in C fills its tables with designated initialisers. */
static int zt_c11_create(void* self, const zelko_LlmCreateInput* input) {
    (void)self;
    return input != NULL ? ZELKO_SUCCESS : ZELKO_ERROR_INVALID_INPUT;
}

zelko_LlmTable zt_c11_table(void);
zelko_LlmTable zt_c11_table(void) {
    zelko_LlmTable table = {.struct_size = sizeof(zelko_LlmTable), .self = NULL, .create = zt_c11_create};
    return table;
}

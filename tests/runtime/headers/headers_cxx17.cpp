// Compiled as C++17 with -pedantic -Werror: applications on older C++ standards include the headers too.
#include "zelko/plugin_abi.h"
#include "zelko/zelko.h"
#include "zt_layouts.h"

#define ZT_RECORD(T) {#T, sizeof(T), alignof(T)},
extern "C" const zt_layout zt_cxx17_layouts[] = {
#include "records.inc"
};
#undef ZT_RECORD
extern "C" const size_t zt_cxx17_layout_count = sizeof zt_cxx17_layouts / sizeof zt_cxx17_layouts[0];

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "zelko/zelko.h"
#include "zt_layouts.h"

namespace {

// Both language views of every record agree; the headers' own static assertions pin the x86-64 numbers.
TEST(PublicHeaders, CAndCxxSeeTheSameLayouts) {
    ASSERT_EQ(zt_c11_layout_count, zt_cxx17_layout_count);
    for (size_t i = 0; i < zt_c11_layout_count; ++i) {
        SCOPED_TRACE(zt_c11_layouts[i].name);
        EXPECT_STREQ(zt_c11_layouts[i].name, zt_cxx17_layouts[i].name);
        EXPECT_EQ(zt_c11_layouts[i].size, zt_cxx17_layouts[i].size);
        EXPECT_EQ(zt_c11_layouts[i].align, zt_cxx17_layouts[i].align);
    }
}

// The C declarations link against the library under the catalogue's names.
TEST(PublicHeaders, CDeclarationsLinkToTheLibrary) {
    EXPECT_EQ(zt_c11_function_count, 38u);
    for (size_t i = 0; i < zt_c11_function_count; ++i)
        EXPECT_NE(zt_c11_functions[i].function, nullptr) << zt_c11_functions[i].name;
    EXPECT_EQ(zt_c11_log_sink_address(), static_cast<const void*>(&zelko_log));
    EXPECT_EQ(zt_c11_log_level_address(), static_cast<const void*>(&zelko_log_level));
}

}  // namespace

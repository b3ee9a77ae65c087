// The runtime library exports exactly the catalogue of the C interface and the two log variables; any
// other dynamic symbol would become part of the ABI by accident.
#include <elf.h>
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace {

// Reads the built runtime library as an ELF file and compares its defined dynamic symbols with two
// fixed name lists, one of functions and one of variables. The parser returns names with symbol
// types; the test then checks both directions, listed names that are absent or of the wrong type,
// and present names that are not listed.
struct Exported {
    std::string name;
    unsigned type;  // STT_FUNC, STT_OBJECT, ...
};

// Defined global and weak symbols of the ELF dynamic symbol table, as `nm -D --defined-only` lists them.
std::vector<Exported> dynamic_definitions(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    // The extra parentheses around the first argument keep this from being parsed as a function
    // declaration.
    const std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<Exported> out;
    // Also catches a file that could not be opened, since the read then gives no bytes. The empty
    // result makes the caller report the whole catalogue as missing.
    if (bytes.size() < sizeof(Elf64_Ehdr)) {
        ADD_FAILURE() << "cannot read " << path;
        return out;
    }
    Elf64_Ehdr header;
    // Copied out instead of cast in place, because a char buffer promises no alignment for ELF
    // structures.
    std::memcpy(&header, bytes.data(), sizeof header);
    if (std::memcmp(header.e_ident, ELFMAG, SELFMAG) != 0 || header.e_ident[EI_CLASS] != ELFCLASS64) {
        ADD_FAILURE() << path << " is not a 64-bit ELF file";
        return out;
    }
    // Entries are e_shentsize bytes apart: with 64-byte entries, index 3 is read at e_shoff + 192.
    auto section = [&](size_t index) {
        Elf64_Shdr s;
        std::memcpy(&s, bytes.data() + header.e_shoff + index * header.e_shentsize, sizeof s);
        return s;
    };
    for (size_t i = 0; i < header.e_shnum; ++i) {
        const Elf64_Shdr symbols = section(i);
        if (symbols.sh_type != SHT_DYNSYM) continue;
        // For a dynamic symbol table, sh_link is the section index of the string table that holds
        // its names.
        const Elf64_Shdr strings = section(symbols.sh_link);
        // Entry 0 is the reserved undefined symbol, so counting starts at 1.
        for (size_t k = 1; k < symbols.sh_size / sizeof(Elf64_Sym); ++k) {
            Elf64_Sym sym;
            std::memcpy(&sym, bytes.data() + symbols.sh_offset + k * sizeof(Elf64_Sym), sizeof sym);
            const unsigned bind = ELF64_ST_BIND(sym.st_info);
            // An undefined section index marks an import, which the library needs rather than
            // offers.
            if (sym.st_shndx == SHN_UNDEF || (bind != STB_GLOBAL && bind != STB_WEAK)) continue;
            // st_name is an offset into the string table, where the name ends with a NUL; it is
            // copied into the std::string.
            out.push_back({bytes.data() + strings.sh_offset + sym.st_name, ELF64_ST_TYPE(sym.st_info)});
        }
    }
    return out;
}

TEST(RuntimeExports, AreExactlyTheCatalogue) {
    const std::set<std::string> functions = {
        "zelko_init", "zelko_deinit", "zelko_version", "zelko_set_log", "zelko_free",
        "zelko_get_error_message", "zelko_last_error_message", "zelko_register_plugin",
        "zelko_get_plugin_list", "zelko_get_plugin_version", "zelko_get_plugin_modalities",
        "zelko_get_device_list", "zelko_get_device_memory", "zelko_resolve_device",
        "zelko_llm_create", "zelko_llm_destroy", "zelko_llm_reset", "zelko_llm_save_kv_cache",
        "zelko_llm_load_kv_cache", "zelko_llm_apply_chat_template", "zelko_llm_generate", "zelko_llm_chat",
        "zelko_llm_get_model_info", "zelko_llm_get_runtime_stats", "zelko_llm_render_chat", "zelko_llm_tokenize",
        "zelko_vlm_create", "zelko_vlm_destroy", "zelko_vlm_reset", "zelko_vlm_apply_chat_template",
        "zelko_vlm_get_capabilities", "zelko_vlm_generate", "zelko_vlm_get_runtime_stats",
        "zelko_embedding_create", "zelko_embedding_destroy", "zelko_embedding_encode",
        "zelko_embedding_get_runtime_stats", "zelko_embedding_rerank",
    };
    const std::set<std::string> variables = {"zelko_log", "zelko_log_level"};

    std::map<std::string, unsigned> exported;
    // Keyed by name, so a name listed twice counts once.
    for (const auto& symbol : dynamic_definitions(ZT_RUNTIME_LIBRARY)) exported[symbol.name] = symbol.type;

    // Collected first and reported together, so one run shows the full difference.
    std::vector<std::string> missing, unexpected;
    for (const auto& name : functions) {
        if (!exported.count(name)) {
            missing.push_back(name);
        } else {
            EXPECT_EQ(exported[name], unsigned(STT_FUNC)) << name << " is exported, but not as a function";
        }
    }
    for (const auto& name : variables) {
        if (!exported.count(name)) {
            missing.push_back(name);
        } else {
            // Checks the symbol type as well, since a function under the same name would break
            // code that links to it as data.
            EXPECT_EQ(exported[name], unsigned(STT_OBJECT)) << name << " is exported, but not as data";
        }
    }
    for (const auto& [name, type] : exported)
        if (!functions.count(name) && !variables.count(name)) unexpected.push_back(name);

    EXPECT_TRUE(missing.empty()) << "missing exports: " << testing::PrintToString(missing);
    EXPECT_TRUE(unexpected.empty()) << unexpected.size() << " exports beyond the catalogue: "
                                    << testing::PrintToString(unexpected);
}

}  // namespace

// zelko: the command-line program, built only on the public C interface.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "cli_common.h"
#include "commands.h"

namespace {

// One row of the command table. `run` gets only the arguments after the command's name, and what
// it returns becomes the process's exit code.
struct Subcommand {
    const char* name;
    int (*run)(const zelko::cli::Argv&);
    const char* summary;
};

// Help and dispatch both walk this table, so one new row makes a command both callable and listed,
// at its place in this order.
const Subcommand kSubcommands[] = {
    {"plugins", zelko::cli::run_plugins, "list the registered plug-ins"},
    {"devices", zelko::cli::run_devices, "list a plug-in's compute devices"},
    {"resolve", zelko::cli::run_resolve, "show what a device alias resolves to"},
    {"generate", zelko::cli::run_generate, "generate text from a prompt or a chat file"},
    {"chat", zelko::cli::run_chat, "talk with a model interactively"},
    {"vlm", zelko::cli::run_vlm, "generate text from a prompt with images and audio"},
    {"embed", zelko::cli::run_embed, "embed texts"},
    {"rerank", zelko::cli::run_rerank, "rank documents against a query"},
    {"bench", zelko::cli::run_bench, "measure prompt and decode speed"},
    {"serve", zelko::cli::run_serve, "serve models over an OpenAI-compatible HTTP interface"},
    {"template", zelko::cli::run_template, "print the prompt a chat template makes of a chat"},
};

// Names are padded to ten columns; a longer one would push its summary out of line.
void print_usage(std::FILE* out) {
    std::fprintf(out, "usage: zelko COMMAND [options]   (zelko COMMAND --help for its options)\n\ncommands:\n");
    for (const auto& command : kSubcommands) std::fprintf(out, "  %-10s %s\n", command.name, command.summary);
    std::fprintf(out,
                 "\nexit codes: 0 success, 1 a call failed, 2 bad command line, 3 file not found,\n"
                 "            4 model cannot be loaded, 5 plug-in missing or rejected, 130 interrupted\n");
}

}  // namespace

int main(int argc, char** argv) {
    // The argc test comes first because a bare call leaves no string in argv[1] for strcmp to
    // read. That call is a usage error on stderr, while a request for help succeeds on stdout.
    if (argc < 2 || std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0) {
        print_usage(argc < 2 ? stderr : stdout);
        return argc < 2 ? zelko::cli::kExitUsage : zelko::cli::kExitOk;
    }
    if (std::strcmp(argv[1], "--version") == 0) {
        std::printf("zelko %s\n", zelko_version());
        return 0;
    }
    // argc is at least 2 here, so the range is valid: `zelko chat -m x` gives {-m, x}, and a bare
    // `zelko chat` gives an empty list.
    const zelko::cli::Argv rest(argv + 2, argv + argc);
    for (const auto& command : kSubcommands)
        if (std::strcmp(argv[1], command.name) == 0) return command.run(rest);
    std::fprintf(stderr, "zelko: unknown command '%s'\n", argv[1]);
    print_usage(stderr);
    return zelko::cli::kExitUsage;
}

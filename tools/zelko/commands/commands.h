// The subcommands of the zelko program. Each takes its own arguments (after the subcommand name) and
// returns the process exit code.
#pragma once

#include <string>
#include <vector>

namespace zelko::cli {

using Argv = std::vector<std::string>;

int run_plugins(const Argv& argv);
int run_devices(const Argv& argv);
int run_resolve(const Argv& argv);
int run_generate(const Argv& argv);
int run_chat(const Argv& argv);
int run_vlm(const Argv& argv);
int run_embed(const Argv& argv);
int run_rerank(const Argv& argv);
int run_bench(const Argv& argv);
int run_serve(const Argv& argv);
int run_template(const Argv& argv);

}  // namespace zelko::cli

// The one entry of the program: `--run <tool> ...` runs a tool in this process,
// `--selftest` checks the installed program, anything else starts the studio.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>
#include <vector>

#include "common/cli.hpp"
#include "common/memory.hpp"
#include "common/pelmora_env.hpp"
#include "common/process.hpp"
#include "shell/launcher.hpp"
#include "shell/selftest.hpp"
#include "shell/tools.hpp"

namespace {

std::string _known_tools() {
    std::string out;
    for (auto& n : pelmora_env::tool_names()) out += (out.empty() ? "" : ", ") + n;
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    pelmora::keep_freed_blocks();
    if (const char* v = std::getenv(pelmora_env::UNBUFFERED_VAR); v && std::string(v) == "1") {
        std::setvbuf(stdout, nullptr, _IONBF, 0);
        std::cout << std::unitbuf;
    }
    shell::register_all_tools();

    if (argc >= 2 && std::strcmp(argv[1], "--run") == 0) {
        pelmora::proc::stop_children_on_signals();
        pelmora_env::setup_path();
        if (argc < 3) {
            std::cerr << "--run のあとに道具の名前がない（使える道具: " << _known_tools() << "）"
                      << std::endl;
            return 1;
        }
        const std::string tool = argv[2];
        if (!pelmora_env::has_tool(tool)) {
            std::cerr << "知らない道具: " << tool << "（使える道具: " << _known_tools() << "）"
                      << std::endl;
            return 1;
        }
        return pelmora_env::run_tool_inline(tool, std::vector<std::string>(argv + 3, argv + argc));
    }
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--selftest") == 0) {
            pelmora::proc::stop_children_on_signals();
            return selftest::run();
        }
    }
    // Whatever goes wrong in the studio is a message and status 1, never an abort.
    return pelmora::guarded([&] { return shell::run_app(argc, argv); });
}

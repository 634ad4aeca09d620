#include "shell/tools.hpp"

#include "lipsync/tool.hpp"
#include "shell/pelmora_env.hpp"

namespace shell {

void register_all_tools() {
    pelmora_env::register_tool("lipsync", lipsync::lipsync_main);
}

}  // namespace shell

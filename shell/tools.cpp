#include "shell/tools.hpp"

#include "anim/render.hpp"
#include "builder/codex.hpp"
#include "builder/make_char.hpp"
#include "lipsync/tool.hpp"
#include "common/pelmora_env.hpp"
#include "voice/make_voice.hpp"

namespace shell {

void register_all_tools() {
    pelmora_env::register_tool("codex_gen", codex_gen::codex_gen_main);
    pelmora_env::register_tool("lipsync", lipsync::lipsync_main);
    pelmora_env::register_tool("make_char", make_char::make_char_main);
    pelmora_env::register_tool("make_voice", make_voice::make_voice_main);
    pelmora_env::register_tool("rig", render::rig_main);
}

}  // namespace shell

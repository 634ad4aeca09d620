/*
 * Fills the table that links the tool names given on the command line to the functions that run
 * them.
 */
#include "shell/tools.hpp"

#include "anim/render.hpp"
#include "app/server.hpp"
#include "builder/codex.hpp"
#include "builder/make_char.hpp"
#include "builder/tune_fade.hpp"
#include "checks/expr_parts.hpp"
#include "checks/quality_gate.hpp"
#include "checks/still.hpp"
#include "common/pelmora_env.hpp"
#include "lipsync/tool.hpp"
#include "shell/chooser.hpp"
#include "voice/make_voice.hpp"
#include "voice/voicepeak.hpp"

namespace shell {

// main() calls this before it looks at the arguments, since --run and the self-test both look
// names up here. The spellings are relied on elsewhere: render_check() starts "rig" by name, and
// components() fails when a tool on its list, such as "still", is not registered.
void register_all_tools() {
    pelmora_env::register_tool("check_expr_parts", check_expr_parts::check_expr_parts_main);
    pelmora_env::register_tool("choose", shell::choose_main);
    pelmora_env::register_tool("codex_gen", codex_gen::codex_gen_main);
    pelmora_env::register_tool("lipsync", lipsync::lipsync_main);
    pelmora_env::register_tool("make_char", make_char::make_char_main);
    pelmora_env::register_tool("make_voice", make_voice::make_voice_main);
    pelmora_env::register_tool("quality_gate", quality_gate::quality_gate_main);
    pelmora_env::register_tool("rebuild_longhair", tune_fade::rebuild_longhair_main);
    pelmora_env::register_tool("rig", render::rig_main);
    pelmora_env::register_tool("server", studio::server_main);
    pelmora_env::register_tool("still", still::still_main);
    pelmora_env::register_tool("tune_fade", tune_fade::tune_fade_main);
    pelmora_env::register_tool("vp_export", make_voice::vp_export_main);
}

}  // namespace shell

#pragma once
// The tool table: every tool that `--run <tool>` can start.
namespace shell {
void register_all_tools();
}

#pragma once
// The file and folder chooser's own process: the system's open-file or choose-folder dialog,
// above other windows, without a main window; prints the chosen path, or an empty line when the
// user cancels.
namespace shell {

// choose <image|folder> <start folder> <prompt>
int choose_main(int argc, char** argv);

}  // namespace shell

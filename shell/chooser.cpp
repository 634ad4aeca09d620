/*
 * Shows one native dialog for a file or a folder and hands the choice back through standard output
 * and the exit code.
 */
#include "shell/chooser.hpp"

#include <FL/Fl.H>
#include <FL/Fl_Native_File_Chooser.H>

#include <iostream>
#include <string>

namespace shell {

int choose_main(int argc, char** argv) {
    if (argc < 4) {
        std::cerr << "使い方: choose image|folder 始めのフォルダ 題" << std::endl;
        return 2;
    }
    const std::string kind = argv[1];
    Fl_Native_File_Chooser dialog;
    dialog.type(kind == "folder" ? Fl_Native_File_Chooser::BROWSE_DIRECTORY
                                 : Fl_Native_File_Chooser::BROWSE_FILE);
    dialog.directory(argv[2]);
    dialog.title(argv[3]);
    const int r = dialog.show();
    // show() gives 0 for a choice, 1 for cancel and -1 for an error, so cancelling still exits
    // with 0.
    std::cout << (r == 0 && dialog.filename() ? dialog.filename() : "") << std::endl;
    return r < 0 ? 1 : 0;
}

}  // namespace shell

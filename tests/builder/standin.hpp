#pragma once
// Tests in this process that call the drawing bridge: the drawing-tool stand-in on PATH, a home
// of their own, and the stand-in drawing the character `chr` with its misalignments on.
#include <cstdlib>
#include <filesystem>
#include <string>

inline void use_standin(const std::filesystem::path& home, const std::string& chr) {
    std::filesystem::create_directories(home);
    ::setenv("HOME", home.c_str(), 1);
    ::setenv("PATH", (std::string(CODEX_BIN) + ":/usr/bin:/bin").c_str(), 1);
    ::setenv("CODEX_STANDIN_CHAR", chr.c_str(), 1);
    ::setenv("CODEX_STANDIN_MISALIGN", "1", 1);
}

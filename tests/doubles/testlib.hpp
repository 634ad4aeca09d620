#pragma once
// Helpers for tests: temporary folders and running the built program.
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "common/files.hpp"
#include "common/process.hpp"

namespace testlib {

namespace fs = std::filesystem;

// A temporary folder removed with everything in it at the end of its scope.
struct TempDir : pelmora::TempDir {
    TempDir() : pelmora::TempDir("pelmora_test_") {}
};

// Runs the built `pelmora` with args; standard error is merged into the output.
pelmora::proc::Result run_pelmora(const std::vector<std::string>& args,
                                  std::optional<pelmora::proc::Env> env = std::nullopt);
// fn(name) once on each instruction set the vector kernels were built for and this processor
// has (Highway's targets, its portable one included); afterwards the best is chosen again.
void for_each_simd_target(const std::function<void(const std::string&)>& fn);
// Writes a text file (parents created).
void write_text(const fs::path& path, const std::string& text);

}  // namespace testlib

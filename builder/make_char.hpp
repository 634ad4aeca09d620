#pragma once
// The character build: one base picture in, a finished character folder out. Drawings are
// asked for in three batches that run in parallel; a drawing whose file exists is never asked
// for again, so a stopped build goes on where it stopped; every part is made anew each run.
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "builder/request.hpp"

namespace make_char {

namespace fs = std::filesystem;

struct Options {
    bool expressions = true;
    std::string hair = "auto";  // auto, tied, loose, short
    bool extra = true;
    std::vector<std::string> variety;  // the selected variations of the neutral face, in order
    bool no_bangs = false;
    bool gate = true;
};

// The expression names of a build: the basic three, then (when expressions are made) the extra
// four unless left out and the selected variations, each once.
std::vector<std::string> expression_list(bool expressions, bool extra,
                                         const std::vector<std::string>& variety);
// Runs one batch; returns when every request produced a readable picture, else throws
// BatchFailed with the message that ends the tool.
void run_codex(const std::vector<builder::Request>& requests);
struct BatchFailed : std::runtime_error {
    using std::runtime_error::runtime_error;
};
// The hair type: the given one (recorded), the recorded one, or the drawing tool's answer. A
// question that fails to run stops the build and records nothing.
std::string hair_type(const fs::path& C, const fs::path& base, const std::string& given);
// The gate step: tunes the seam of loose long hair when char.json has no tuning yet, then runs
// the quality gate; true when it passed.
bool quality_gate(const fs::path& C);
// The whole build; true when the gate step passed (or is off).
bool build(const fs::path& base_path, const fs::path& C, const Options& o);

int make_char_main(int argc, char** argv);

}  // namespace make_char

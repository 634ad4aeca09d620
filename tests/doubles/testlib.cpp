/*
 * Gives tests a way to run the built program, to repeat a check on each vector target, and to
 * write small files. The target loop changes a process-wide Highway setting, so checks run one
 * after another within it.
 */
#include "tests/doubles/testlib.hpp"

#include <hwy/targets.h>

#include <fstream>
#include <stdexcept>

#include "common/files.hpp"

namespace testlib {

pelmora::proc::Result run_pelmora(const std::vector<std::string>& args,
                                  std::optional<pelmora::proc::Env> env) {
    std::vector<std::string> argv = {PELMORA_EXE};
    argv.insert(argv.end(), args.begin(), args.end());
    return pelmora::proc::run(argv,
                              {.timeout = std::chrono::minutes(5), .merge = true, .env = env});
}

void for_each_simd_target(const std::function<void(const std::string&)>& fn) {
    // The kernels are built with the same target list as this file.
    const std::vector<int64_t> targets = hwy::SupportedAndGeneratedTargets();
    if (targets.empty()) throw std::runtime_error("no vector target to run the kernels on");
    for (const int64_t target : targets) {
        // Limits Highway's dispatch to this one target while fn runs.
        hwy::SetSupportedTargetsForTest(target);
        fn(hwy::TargetName(target));
    }
    // Zero lifts the limit again.
    hwy::SetSupportedTargetsForTest(0);
}

void write_text(const fs::path& path, const std::string& text) {
    if (path.has_parent_path()) fs::create_directories(path.parent_path());
    // Binary mode keeps line ends as given, and the temporary stream closes the file at the end of
    // the statement.
    std::ofstream(path, std::ios::binary) << text;
}

}  // namespace testlib

#pragma once
// One drawing the build asks the drawing tool for.
#include <filesystem>
#include <string>
#include <vector>

namespace builder {

struct Request {
    std::string prompt;
    std::filesystem::path out;
    std::vector<std::filesystem::path> refs;
};

}  // namespace builder

#pragma once
// The fuzz targets' scratch folder: readers that take a path get the input as a file in it.
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "common/files.hpp"

namespace fuzz {

// One folder for the whole run.
inline const pelmora::TempDir& scratch() {
    static const pelmora::TempDir dir("pelmora_fuzz_");
    return dir;
}

// The input written to a file of that name in the scratch folder.
inline std::filesystem::path as_file(std::string_view bytes, const std::string& name) {
    const auto p = scratch() / name;
    std::ofstream(p, std::ios::binary | std::ios::trunc).write(bytes.data(), bytes.size());
    return p;
}

inline std::string_view text(const uint8_t* data, size_t size) {
    return {reinterpret_cast<const char*>(data), size};
}

}  // namespace fuzz

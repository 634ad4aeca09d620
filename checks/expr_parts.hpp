#pragma once
// The expression-parts check: without rendering, finds paste regions of an expression that are
// not the eyes but still differ visibly from the face underneath (they would show as stains),
// and brow layers that are not exactly two strokes.
#include <filesystem>
#include <string>
#include <vector>

namespace check_expr_parts {

inline constexpr double SHOW_DIFF = 18;  // mean colour difference that counts as visible

// Problem lines of a character folder (none when nothing was found). Error when char.json,
// parts.json, its eye boxes or a picture is missing.
std::vector<std::string> check(const std::filesystem::path& C);

int check_expr_parts_main(int argc, char** argv);

}  // namespace check_expr_parts

#pragma once
// A simple drawn face with every mouth shape and blink, written as a parts folder. Used by
// the demo and the benchmarks; the test character generator draws full characters.
#include <filesystem>
#include <map>
#include <opencv2/core.hpp>
#include <string>

namespace testlib {

// Pictures keyed by part name: "closed", "a".."o", "blink_half", "blink_closed" (RGB), and
// "eyes_mask" (8-bit grey).
std::map<std::string, cv::Mat> demo_face(int w, int h);
// Writes them as a parts folder (closed.png, a.png, …, eyes_mask.png).
void write_demo_parts(const std::filesystem::path& dir, int w, int h);

}  // namespace testlib

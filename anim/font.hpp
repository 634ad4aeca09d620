#pragma once
// Text drawn with FreeType: one face at a whole pixel size, measured and drawn a row at a time.
#include <ft2build.h>
#include FT_FREETYPE_H

#include <filesystem>
#include <opencv2/core.hpp>
#include <string>

namespace font {

namespace fs = std::filesystem;

// One FreeType face at a whole pixel size (at least 8); FreeType faces are not shared between
// threads. A missing or unreadable file is an Error naming `what` and the path.
class Face {
  public:
    Face(const fs::path& path, double size, const std::string& what = "フォント");
    ~Face();
    Face(const Face&) = delete;
    Face& operator=(const Face&) = delete;

    // The advance width of the text in pixels.
    double width(const std::string& text);
    // From the top of a row (the ascender line) to its baseline, in pixels.
    double ascender() const;
    // Draws text centred on cx with its top (the ascender line) at top, in colour over img (RGB).
    void draw(cv::Mat& img, const std::string& text, double cx, double top, cv::Vec3b colour);
    // The same as coverage (0–255) into a grey picture, the larger value where glyphs overlap.
    void cover(cv::Mat& grey, const std::string& text, double cx, double top);

  private:
    // Calls put(y, x, coverage 0..1) for every pixel of the text inside a rows × cols picture.
    template <class Put>
    void _each(const std::string& text, double cx, double top, cv::Size size, Put put);

    FT_Library lib_ = nullptr;
    FT_Face face_ = nullptr;
};

}  // namespace font

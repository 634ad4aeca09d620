#include "anim/credits.hpp"

#include <ft2build.h>
#include FT_FREETYPE_H

#include <algorithm>
#include <cmath>
#include <memory>
#include <mutex>

#include "common/error.hpp"
#include "common/files.hpp"
#include "common/image.hpp"
#include "common/pelmora_env.hpp"
#include "common/text.hpp"

namespace credits {

using pelmora::Error;

fs::path table_path() {
    return pelmora_env::SRC() / "voice_credits.json";
}
fs::path font_path() {
    return pelmora_env::SRC() / "fonts" / "GenEiAntiqueNv6-M.ttf";
}

std::optional<ojson> read_info(const fs::path& wav) {
    const fs::path p = fs::absolute(wav).parent_path() / "voice_info.json";
    try {
        if (!fs::is_regular_file(p)) return std::nullopt;
        ojson j = ojson::parse(pelmora::read_file(p));
        return j.is_object() ? std::optional(j) : std::nullopt;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

std::vector<std::string> credits_for(const std::optional<ojson>& info, const fs::path& table) {
    if (!info) return {};
    ojson t = ojson::object();
    if (fs::exists(table)) t = pelmora::read_json(table);
    // A record of odd types means no credit, never a stopped video.
    const std::string engine = info->contains("engine") && (*info)["engine"].is_string()
                                   ? (*info)["engine"].get<std::string>()
                                   : "";
    if (!t.is_object() || !t.contains(engine) || !t[engine].is_object()) return {};
    std::string voice = (*info).contains("voice") && (*info)["voice"].is_string()
                            ? (*info)["voice"].get<std::string>()
                            : "";
    voice = pelmora::trim(voice.substr(0, voice.find('/')));
    const ojson& v = t[engine];
    if (v.contains(voice) && v[voice].is_string() && !v[voice].get<std::string>().empty())
        return {v[voice].get<std::string>()};
    return {};
}

namespace {

// One FreeType face at a whole pixel size; FreeType faces are not shared between threads.
class Font {
  public:
    Font(const fs::path& path, double size) {
        if (FT_Init_FreeType(&lib_)) throw Error("フォントを使えない");
        if (!fs::is_regular_file(path) || FT_New_Face(lib_, path.c_str(), 0, &face_)) {
            FT_Done_FreeType(lib_);
            throw Error("クレジットのフォントが見つからない: " + path.string());
        }
        FT_Set_Pixel_Sizes(face_, 0, static_cast<FT_UInt>(std::max(8, static_cast<int>(size))));
    }
    ~Font() {
        FT_Done_Face(face_);
        FT_Done_FreeType(lib_);
    }
    Font(const Font&) = delete;
    Font& operator=(const Font&) = delete;

    double width(const std::string& text) {
        long w = 0;
        for (char32_t c : pelmora::utf8_decode(text))
            if (!FT_Load_Char(face_, c, FT_LOAD_DEFAULT)) w += face_->glyph->advance.x;
        return w / 64.0;
    }
    // Draws text centred on cx with its top (the ascender line) at top.
    void draw(cv::Mat& img, const std::string& text, double cx, double top, cv::Vec3b colour) {
        double pen = cx - width(text) / 2;
        const double baseline = top + face_->size->metrics.ascender / 64.0;
        for (char32_t c : pelmora::utf8_decode(text)) {
            if (FT_Load_Char(face_, c, FT_LOAD_RENDER)) continue;
            const FT_GlyphSlot g = face_->glyph;
            const int x0 = static_cast<int>(std::floor(pen)) + g->bitmap_left,
                      y0 = static_cast<int>(std::floor(baseline)) - g->bitmap_top;
            for (unsigned r = 0; r < g->bitmap.rows; ++r) {
                const int y = y0 + static_cast<int>(r);
                if (y < 0 || y >= img.rows) continue;
                for (unsigned q = 0; q < g->bitmap.width; ++q) {
                    const int x = x0 + static_cast<int>(q);
                    if (x < 0 || x >= img.cols) continue;
                    const float a = g->bitmap.buffer[r * g->bitmap.pitch + q] / 255.0f;
                    cv::Vec3b& p = img.at<cv::Vec3b>(y, x);
                    for (int k = 0; k < 3; ++k)
                        p[k] = static_cast<uchar>(p[k] * (1 - a) + colour[k] * a);
                }
            }
            pen += g->advance.x / 64.0;
        }
    }

  private:
    FT_Library lib_ = nullptr;
    FT_Face face_ = nullptr;
};

}  // namespace

double text_width(const std::string& text, double size, const fs::path& font) {
    return Font(font, size).width(text);
}

cv::Mat card(int W, int H, const std::vector<std::string>& lines, cv::Vec3b bg, cv::Vec3b fg,
             const fs::path& font) {
    cv::Mat img(H, W, CV_8UC3, cv::Scalar(bg[0], bg[1], bg[2]));
    double size = 0.07 * W;
    for (const auto& line : lines)
        while (text_width("声\u3000" + line, size, font) > 0.88 * W && size > 12) size *= 0.93;
    Font line_font(font, size), head_font(font, 0.6 * size);
    const double line_h = 1.5 * size, head_h = 0.6 * size * 1.6;
    double y = (H - (head_h + line_h * static_cast<double>(lines.size()))) / 2;
    head_font.draw(img, "音声", W / 2.0, y, cv::Vec3b(120, 120, 120));
    y += head_h;
    for (const auto& line : lines) {
        line_font.draw(img, line, W / 2.0, y, fg);
        y += line_h;
    }
    return img;
}

std::vector<cv::Mat> frames(const cv::Mat& last, const cv::Mat& cardimg, int n, int fade) {
    std::vector<cv::Mat> out;
    cv::Mat a, b;
    last.convertTo(a, CV_32FC3);
    cardimg.convertTo(b, CV_32FC3);
    for (int i = 0; i < n; ++i) {
        const double t = std::min(1.0, (i + 1.0) / std::max(1, fade));
        out.push_back(pelmora::to_u8(cv::Mat(a * (1 - t) + b * t)));
    }
    return out;
}

}  // namespace credits

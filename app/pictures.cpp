#include "app/pictures.hpp"

#include <openssl/evp.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <opencv2/imgcodecs.hpp>  // the IMREAD_ constants only: decoding goes through common/image
#include <opencv2/imgproc.hpp>

#include "common/character.hpp"
#include "common/error.hpp"
#include "common/files.hpp"
#include "common/image.hpp"
#include "common/json_forms.hpp"
#include "common/matte.hpp"

namespace studio {

using pelmora::InvalidArgument;

namespace {

// The bytes of an untrusted picture file and its size, once its header has been checked: a
// picture we read, of at most max_side a side, and not claiming more pixels than its bytes can
// hold.
std::string _checked_bytes(const fs::path& p, int max_side, cv::Size& size) {
    const auto header = pelmora::header_size(p);
    if (!header)
        throw InvalidArgument("絵として読めない（PNG・JPEG・WebP・BMP の絵を選ぶ）: " +
                              p.filename().string());
    size = *header;
    if (size.width <= 0 || size.height <= 0 || size.width > max_side || size.height > max_side)
        throw InvalidArgument(
            "絵が大きすぎる（" + std::to_string(size.width) + "×" + std::to_string(size.height) +
            "。縦横とも " + std::to_string(max_side) + " ピクセルまで）: " + p.filename().string());
    // Compressed data holds at most about a thousand times its size (deflate's limit); a header
    // that claims more pixels is a picture made to exhaust memory.
    std::error_code ec;
    const double bytes = static_cast<double>(fs::file_size(p, ec));
    if (ec || static_cast<double>(size.width) * size.height > bytes * 1100)
        throw InvalidArgument("絵の中身が大きさと合わない（壊れた絵）: " + p.filename().string());
    return pelmora::read_file(p);
}

// A checked picture's bytes decoded (OpenCV's channel order, alpha kept).
cv::Mat _decoded(const std::string& data, const fs::path& p) {
    cv::Mat img = pelmora::decode_8bit(data, cv::IMREAD_UNCHANGED);
    if (img.empty()) throw InvalidArgument("絵として読めない: " + p.filename().string());
    return img;
}

// A decoded picture (OpenCV's grey, BGR or BGRA) as RGB, an alpha channel dropped.
cv::Mat _rgb(const cv::Mat& img) {
    cv::Mat rgb;
    cv::cvtColor(img, rgb,
                 img.channels() == 4   ? cv::COLOR_BGRA2RGB
                 : img.channels() == 1 ? cv::COLOR_GRAY2RGB
                                       : cv::COLOR_BGR2RGB);
    return rgb;
}

}  // namespace

cv::Mat read_untrusted(const fs::path& p, int max_side) {
    cv::Size size;
    return _decoded(_checked_bytes(p, max_side, size), p);
}

cv::Mat read_untrusted_rgb(const fs::path& p, int max_side) {
    return _rgb(read_untrusted(p, max_side));
}

namespace {

// The cache's file for what is made from these files (named by their paths, times and sizes)
// with `how`.
fs::path _cached(const Places& pl, const std::vector<fs::path>& from, const std::string& how,
                 const char* ext) {
    pelmora::make_dirs(pl.cache_dir);
    std::string key_text = how;
    for (const fs::path& f : from) {
        std::error_code ec;
        const auto t = fs::last_write_time(f, ec);
        const auto mtime = ec ? 0
                              : std::chrono::duration_cast<std::chrono::seconds>(
                                    std::chrono::file_clock::to_sys(t).time_since_epoch())
                                    .count();
        const auto size = fs::file_size(f, ec);
        key_text +=
            "|" + f.string() + "|" + std::to_string(mtime) + "|" + std::to_string(ec ? 0 : size);
    }
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int md_len = 0;
    EVP_Digest(key_text.data(), key_text.size(), md, &md_len, EVP_md5(), nullptr);
    char hex[2 * EVP_MAX_MD_SIZE + 1] = {};
    for (unsigned int i = 0; i < md_len; ++i) std::snprintf(hex + 2 * i, 3, "%02x", md[i]);
    return pl.cache_dir / (std::string(hex) + ext);
}

}  // namespace

fs::path cutout(const Places& pl, const fs::path& C, int w) {
    const fs::path base = C / "基準.png";
    const ojson spec = pelmora::read_json(C / "char.json");
    std::optional<fs::path> stored;
    if (spec.is_object() && spec.contains(character::MATTE) && spec[character::MATTE].is_string())
        stored = character::join(C, spec[character::MATTE].get<std::string>());
    std::optional<fs::path> parts;
    if (spec.is_object() && spec.contains(character::MOUTH_EYES) &&
        spec[character::MOUTH_EYES].is_string())
        parts = character::join(C, spec[character::MOUTH_EYES].get<std::string>()) / "parts.json";
    const fs::path out = _cached(pl, {base, stored.value_or(base), parts.value_or(base)},
                                 "cutout " + std::to_string(w), ".png");
    if (fs::exists(out)) return out;
    const cv::Mat picture = read_untrusted_rgb(base);
    cv::Mat grey;
    if (stored && fs::is_regular_file(*stored)) {
        grey = pelmora::read_grey(*stored);
    } else {
        // A character built before its matte was kept: the matte made as the renderer makes it.
        const ojson info =
            parts && fs::is_regular_file(*parts) ? pelmora::read_json(*parts) : ojson();
        std::vector<cv::Rect> keep;
        try {
            keep = matte::face_boxes(info);
        } catch (const std::exception&) {
        }
        grey = matte::of_picture(picture, keep);
    }
    if (grey.size() != picture.size()) cv::resize(grey, grey, picture.size());
    const double s = std::min(1.0, static_cast<double>(w) / picture.cols);
    const cv::Size to(std::max(1, static_cast<int>(std::lround(picture.cols * s))),
                      std::max(1, static_cast<int>(std::lround(picture.rows * s))));
    cv::Mat rgba;
    cv::merge(std::vector<cv::Mat>{picture, grey}, rgba);  // three colours and the alpha
    cv::Mat small;
    cv::resize(rgba, small, to, 0, 0, cv::INTER_AREA);
    pelmora::write_image(out, small);
    return out;
}

fs::path thumb(const Places& pl, const fs::path& picture, int w) {
    const fs::path out = _cached(pl, {picture}, std::to_string(w), ".jpg");
    if (fs::exists(out)) return out;

    cv::Size size;
    const std::string data = _checked_bytes(picture, MAX_SIDE, size);
    const double s = std::min({1.0, static_cast<double>(w) / size.width, 2.0 * w / size.height});
    const cv::Size to(std::max(1, static_cast<int>(std::lround(size.width * s))),
                      std::max(1, static_cast<int>(std::lround(size.height * s))));
    // A large PNG (8192 × 8192 is 268 MB decoded) is shrunk by whole blocks while it is
    // decoded, so that only a row of it is ever held; then to the exact size.
    std::optional<cv::Mat> img = pelmora::png_shrunk_over_white(
        data, std::max(1, std::min(size.width / to.width, size.height / to.height)));
    if (!img) {
        cv::Mat full = _decoded(data, picture);
        if (full.channels() == 4)  // over white by its alpha, in place
            full.forEach<cv::Vec4b>([](cv::Vec4b& px, const int*) {
                const int a = px[3];
                for (int c = 0; c < 3; ++c)
                    px[c] = static_cast<uchar>((px[c] * a + 255 * (255 - a) + 127) / 255);
            });
        img = _rgb(full);
    }
    if (img->size() != to) cv::resize(*img, *img, to, 0, 0, cv::INTER_AREA);
    pelmora::write_image(out, *img, 85);
    return out;
}

}  // namespace studio

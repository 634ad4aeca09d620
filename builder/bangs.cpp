/*
 * Turns the tint picture into a bangs mask and a crop for the drawing request, then turns the
 * finished drawing into one transparent picture of the base's size. build_bangs hands out the mask
 * and the crop box in its Plan; finish_bangs needs those same two back, with the drawing already
 * stored at the path named in the request. Mask and box are both in base-picture coordinates.
 */
#include "builder/bangs.hpp"

#include <algorithm>
#include <cmath>
#include <opencv2/imgproc.hpp>

#include "builder/prompts.hpp"
#include "common/drawings.hpp"
#include "common/files.hpp"
#include "common/image.hpp"
#include "lipsync/parts.hpp"

namespace bangs {

namespace {

// The first and the last row that hold a pixel of the mask.
std::pair<int, int> _rows(const cv::Mat& m) {
    // An empty mask has an empty bounding rectangle, which gives (0, -1).
    const cv::Rect r = cv::boundingRect(m);
    return {r.y, r.y + r.height - 1};
}

}  // namespace

cv::Mat upscale_crop(const cv::Mat& img, const parts_lib::Box& box, int long_side) {
    const auto [x0, y0, x1, y1] = box;
    // A box 400 wide and 200 high with long_side 1024 gives s = 2.56 and a size of 1024 x 512.
    const double s = static_cast<double>(long_side) / std::max(x1 - x0, y1 - y0);
    const cv::Size size(static_cast<int>(std::nearbyint((x1 - x0) * s)),
                        static_cast<int>(std::nearbyint((y1 - y0) * s)));
    cv::Mat out;
    // The box's far corner is exclusive, and the box must lie inside img or taking the cut throws.
    cv::resize(img(cv::Rect(x0, y0, x1 - x0, y1 - y0)), out, size, 0, 0, cv::INTER_LANCZOS4);
    return out;
}

Plan build_bangs(const fs::path& C, const cv::Mat& base, const pelmora::ojson& info) {
    const cv::Mat tint =
        lipsync::align(base, pelmora::read_rgb(C / "codex" / drawings::TINT_BANGS));
    const cv::Mat target = rig::Rig::green_mask(base, tint);
    cv::Rect r = cv::boundingRect(target);
    // The eyes widen the crop even where the bangs end above them; with an empty target the crop
    // comes from the eyes alone.
    for (const auto& e : info["eyes"]) {
        const auto b = e.get<std::array<double, 4>>();
        r |= cv::Rect(static_cast<int>(b[0]), static_cast<int>(b[1]), static_cast<int>(b[2]),
                      static_cast<int>(b[3]));
    }
    const parts_lib::Box box = {std::max(0, r.x - 40), std::max(0, r.y - 40),
                                std::min(base.cols, r.br().x + 40),
                                std::min(base.rows, r.br().y + 40)};
    const fs::path dir = C / "codex" / drawings::BANGS_FOLDER;
    pelmora::make_dirs(dir);
    pelmora::write_image(dir / "切り出し拡大.png", upscale_crop(base, box, 1024));
    pelmora::write_file_atomic(dir / "crop.json", pelmora::json_line(pelmora::ojson(box)));
    return {{prompts::BANGS_LAYER, C / "codex" / drawings::BANGS_LAYER, {dir / "切り出し拡大.png"}},
            target,
            box};
}

void finish_bangs(const fs::path& C, const cv::Mat& base, const rig::Rig& R, const cv::Mat& target,
                  const parts_lib::Box& box) {
    // With the bangs on rows 100 to 300, the range handed to align_part is 100 to 160.
    const auto [top, tip] = _rows(target);
    const parts_lib::Fitted fit =
        parts_lib::align_part(base, C / "codex" / drawings::BANGS_LAYER, box, target, {}, true,
                              std::pair(top, top + 0.3 * (tip - top)));
    // Worked out on the layer's own window (nothing of it shows outside), only inside the bangs
    // region of the rig made without bangs.
    std::vector<cv::Mat> p;
    cv::split(fit.layer, p);
    p[3].setTo(0, R.bangs().bang_fill(fit.at) <= 0);
    cv::Mat layer;
    cv::merge(p, layer);
    layer = parts_lib::color_match(layer, base(fit.at), target(fit.at),
                                   parts_lib::body_shape(base)(fit.at));
    // Clipped to 0..255 and truncated: straight 8-bit RGBA.
    cv::Mat out = cv::Mat::zeros(base.size(), CV_8UC4);
    // out(fit.at) is a view of matching size, so the copy lands in out and the rest stays
    // transparent.
    pelmora::to_u8(layer).copyTo(out(fit.at));
    pelmora::write_image(C / "部品" / "前髪.png", out);
}

}  // namespace bangs

/*
 * Lines drawings up with a base picture, finds where they differ from it and writes a folder of
 * composites in which only those places change; it can also load such a folder. build_parts drives
 * the writing: load_aligned supplies the drawings, find_boxes turns their differences into boxes,
 * region_mask turns boxes into a soft weight, and blend mixes each drawing into the base through
 * it. Alignment matches ORB features in both directions and fits a transform with RANSAC, falling
 * back to the merely resized drawing when there is too little to go on.
 */
#include "lipsync/parts.hpp"

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstring>
#include <opencv2/calib3d.hpp>
#include <opencv2/features2d.hpp>
#include <opencv2/imgproc.hpp>

#include "common/cli.hpp"
#include "common/error.hpp"
#include "common/files.hpp"
#include "common/image.hpp"
#include "common/json_forms.hpp"
#include "common/parallel.hpp"
#include "common/warp.hpp"
#include "lipsync/timing.hpp"

namespace lipsync {

using pelmora::Error;

namespace {

cv::Mat _square(int n) {
    return cv::getStructuringElement(cv::MORPH_RECT, cv::Size(n, n));
}

// Opening first removes specks narrower than its square; closing then bridges gaps in what is
// left. The other way round, closing could join specks into blobs that survive the opening.
cv::Mat _open_close(const cv::Mat& m, int open, int close) {
    cv::Mat out;
    cv::morphologyEx(m, out, cv::MORPH_OPEN, _square(open));
    cv::morphologyEx(out, out, cv::MORPH_CLOSE, _square(close));
    return out;
}

// The ORB features of a picture, found as the alignment finds them.
void _features(const cv::Mat& rgb, std::vector<cv::KeyPoint>& keys, cv::Mat& desc) {
    cv::Mat grey;
    cv::cvtColor(rgb, grey, cv::COLOR_RGB2GRAY);
    // Row i of desc describes keys[i]. The aligner relies on this pairing when it turns match
    // indices into points. At most 5000 features are kept.
    cv::ORB::create(5000)->detectAndCompute(grey, cv::noArray(), keys, desc);
}

// For each query descriptor its nearest train descriptor by Hamming distance, and for each
// train descriptor its nearest query, the first on ties.
struct _Nearest {
    // Best distance and index per query (qd, qi) and per train descriptor (td, ti). An index of −1
    // means nothing has been compared yet.
    std::vector<int> qd, qi, td, ti;
    _Nearest(int queries, int trains)
        : qd(queries, INT_MAX), qi(queries, -1), td(trains, INT_MAX), ti(trains, -1) {}
};
// The set bits of a word, counted in the word itself: on a processor whose base instruction
// set has no bit count, std::popcount is a library call per word. (Compilers turn this
// pattern back into the instruction where there is one.)
inline int _bits(uint64_t x) {
    // Each pair of bits becomes its own count, then pairs are summed into nibbles and nibbles into
    // bytes. A byte of 0xFF goes to 0xAA (four twos), 0x44 (two fours) and 0x08.
    x -= (x >> 1) & 0x5555555555555555ULL;
    x = (x & 0x3333333333333333ULL) + ((x >> 2) & 0x3333333333333333ULL);
    x = (x + (x >> 4)) & 0x0F0F0F0F0F0F0F0FULL;
    // The multiplication adds all eight byte counts into the top byte. The largest sum, 64, fits
    // there without overflow.
    return static_cast<int>((x * 0x0101010101010101ULL) >> 56);
}

// Compares every query with every train descriptor and updates both directions from the same
// distance, so one pass serves the cross check. At 5000 features a side that is 25 million pairs,
// which makes the inner loop the costly part.
[[gnu::always_inline]] inline void _find_nearest(const cv::Mat& query, const cv::Mat& train,
                                                 _Nearest& n) {
    const int words = query.cols / 8;
    // The train rows are copied into one block of 64-bit words, so the inner loop reads them in
    // sequence; memcpy also avoids assuming that a row is aligned for uint64_t.
    std::vector<uint64_t> q(words), t(size_t(train.rows) * words);
    for (int j = 0; j < train.rows; ++j)
        std::memcpy(t.data() + size_t(j) * words, train.ptr(j), 8 * words);
    for (int i = 0; i < query.rows; ++i) {
        std::memcpy(q.data(), query.ptr(i), 8 * words);
        for (int j = 0; j < train.rows; ++j) {
            const uint64_t* b = t.data() + size_t(j) * words;
            int d = 0;
            for (int w = 0; w < words; ++w) d += _bits(q[w] ^ b[w]);
            // The strict comparison keeps the first index on ties, since i and j both ascend.
            if (d < n.qd[i]) n.qd[i] = d, n.qi[i] = j;
            if (d < n.td[j]) n.td[j] = d, n.ti[j] = i;
        }
    }
}

}  // namespace

std::vector<cv::DMatch> mutual_matches(const cv::Mat& query, const cv::Mat& train) {
    CV_Assert(query.type() == CV_8U && train.type() == CV_8U && query.cols == train.cols &&
              query.cols % 8 == 0);
    _Nearest n(query.rows, train.rows);
    _find_nearest(query, train, n);
    std::vector<cv::DMatch> out;
    // A query's index stays −1 when there are no train rows, so it is tested before being used as
    // an index. If query 0 prefers train 2 but train 2 prefers query 5, the pair is dropped.
    for (int i = 0; i < query.rows; ++i)
        if (n.qi[i] >= 0 && n.ti[n.qi[i]] == i)
            out.emplace_back(i, n.qi[i], 0, static_cast<float>(n.qd[i]));
    return out;
}

std::string box_text(const Box& b) {
    return "(" + std::to_string(b.x) + ", " + std::to_string(b.y) + ", " + std::to_string(b.w) +
           ", " + std::to_string(b.h) + ")";
}

// The reference's features are computed here and only read afterwards, which lets load_aligned use
// one Aligner from several workers.
Aligner::Aligner(const cv::Mat& base) : size_(base.size()) {
    _features(base, keys_, desc_);
}

cv::Mat Aligner::operator()(const cv::Mat& img) const {
    // A drawing at the tool's own size is first brought back to the reference's frame.
    const cv::Mat resized = pelmora::unframed(img, size_);
    std::vector<cv::KeyPoint> keys;
    cv::Mat desc;
    _features(resized, keys, desc);
    // With no features on either side nothing can be matched, so the resized drawing is the
    // result. The later early returns fall back in the same way, so a caller gets no signal that
    // alignment was skipped.
    if (desc_.empty() || desc.empty()) return resized;

    std::vector<cv::DMatch> matches = mutual_matches(desc, desc_);
    // Closest matches come first, and the stable sort leaves equal distances in query order, so
    // the cut to 800 picks the same matches on each run.
    std::stable_sort(matches.begin(), matches.end(), [](const cv::DMatch& a, const cv::DMatch& b) {
        return a.distance < b.distance;
    });
    if (matches.size() > 800) matches.resize(800);
    if (matches.size() < 20) return resized;

    // Points go from the drawing (query) to the reference (train), so the fitted matrix maps
    // drawing coordinates onto the base. Swapping the two would give the inverse.
    std::vector<cv::Point2f> src, dst;
    for (const auto& m : matches) {
        src.push_back(keys[m.queryIdx].pt);
        dst.push_back(keys_[m.trainIdx].pt);
    }
    // The model has rotation, one common scale and a shift, with no shear. Matches that land more
    // than 3 pixels off count as outliers; an empty matrix means no model was found.
    cv::Mat M = cv::estimateAffinePartial2D(src, dst, cv::noArray(), cv::RANSAC, 3.0);
    if (M.empty()) return resized;
    const cv::Matx23d m(M.at<double>(0, 0), M.at<double>(0, 1), M.at<double>(0, 2),
                        M.at<double>(1, 0), M.at<double>(1, 1), M.at<double>(1, 2));
    return pelmora::warp_affine_cubic(resized, m, size_);
}

cv::Mat align(const cv::Mat& base, const cv::Mat& img) {
    return Aligner(base)(img);
}

// Blurring before the threshold suppresses lone pixels: a single difference of 100 falls to about
// 14 at its centre, below the default of 28. The comparison yields 0 or 255, and the division
// makes it 0 or 1 so that find_boxes can add masks up as votes.
cv::Mat diff_mask(const cv::Mat& base, const cv::Mat& img, int thr) {
    cv::Mat d = pelmora::max_channel_diff(base, img);
    cv::GaussianBlur(d, d, cv::Size(5, 5), 0);
    cv::Mat mask = d > thr;
    return mask / 255;
}

// Works in two stages. Pixels that changed in nearly all drawings give reliable places, but only
// their common core; each place is then widened to the region around it that changed in at least
// one drawing. Throws when fewer than `count` places are found.
std::vector<Box> find_boxes(const cv::Mat& base, const Aligned& aligned, int count,
                            const std::optional<FaceHint>& face_hint, double grow) {
    const int N = static_cast<int>(aligned.size()), H = base.rows, W = base.cols;
    // total counts, per pixel, the drawings that differ there; near is the union of their cleaned
    // masks.
    cv::Mat total = cv::Mat::zeros(base.size(), CV_8U), near = cv::Mat::zeros(base.size(), CV_8U);
    for (const auto& [name, img] : aligned) {
        const cv::Mat d = diff_mask(base, img);
        total += d;
        near |= _open_close(d, 3, 9);
    }

    cv::Mat labels, stats, centroids;
    int found = 0;
    bool ok = false;
    // Starts by asking for all drawings and gives way by at most two, never below one: five
    // drawings try 5, 4, 3 and two try 2, 1. With no drawings the loop does not run and the error
    // below reports 0 places.
    for (int need = N; need >= std::max(1, N - 2); --need) {
        cv::Mat acc = total >= need;
        acc /= 255;
        if (face_hint) {
            const auto [x0, y0, x1, y1] = *face_hint;
            cv::Mat keep = cv::Mat::zeros(acc.size(), CV_8U);
            // The hint is clipped to the picture, since taking a sub-matrix outside it would
            // throw.
            const cv::Rect r = cv::Rect(x0, y0, x1 - x0, y1 - y0) & cv::Rect(0, 0, W, H);
            keep(r).setTo(1);
            acc &= keep;
        }
        acc = _open_close(acc, 5, 9);
        // Label 0 is the background, hence the −1. stats keeps the values of the accepted pass,
        // which the code below reads.
        found = cv::connectedComponentsWithStats(acc, labels, stats, centroids, 8) - 1;
        if (found >= count) {
            if (need < N)
                pelmora::say("  （" + std::to_string(N) + " 枚中 " + std::to_string(need) +
                             " 枚で変わった所を目印にした）");
            ok = true;
            break;
        }
    }
    if (!ok)
        throw Error("変わった所が " + std::to_string(count) + " か所見つからない（" +
                    std::to_string(found) + " か所）");

    std::vector<int> order;
    for (int i = 1; i <= found; ++i) order.push_back(i);
    // Largest places first, so that taking the first `count` drops the small ones.
    std::stable_sort(order.begin(), order.end(), [&](int a, int b) {
        return stats.at<int>(a, cv::CC_STAT_AREA) > stats.at<int>(b, cv::CC_STAT_AREA);
    });
    std::vector<Box> boxes;
    // Half the side of the search window, from the picture's longer side: 1024 × 0.06 gives 61, so
    // a window of up to 122 pixels.
    const int r = static_cast<int>(std::max(H, W) * grow);
    for (int i = 0; i < count; ++i) {
        const int l = order[i];
        const int x = stats.at<int>(l, cv::CC_STAT_LEFT), y = stats.at<int>(l, cv::CC_STAT_TOP);
        const int w = stats.at<int>(l, cv::CC_STAT_WIDTH), h = stats.at<int>(l, cv::CC_STAT_HEIGHT);
        const int cx = x + w / 2, cy = y + h / 2;
        const int wx0 = std::max(0, cx - r), wy0 = std::max(0, cy - r);
        const int wx1 = std::min(W, cx + r), wy1 = std::min(H, cy + r);
        Box box = {x, y, w, h};  // when the window holds nothing of `near`: the place itself
        if (wx1 > wx0 && wy1 > wy0) {
            cv::Mat wl, ws, wc;
            const int n = cv::connectedComponentsWithStats(
                near(cv::Rect(wx0, wy0, wx1 - wx0, wy1 - wy0)), wl, ws, wc, 8);
            int pick = 0;
            // Prefers the region lying under the place's centre.
            if (cy - wy0 < wl.rows && cx - wx0 < wl.cols) pick = wl.at<int>(cy - wy0, cx - wx0);
            // The centre may fall on background, for instance inside a ring-shaped change; the
            // largest region in the window is taken then.
            if (pick == 0) {
                int best = 0;
                for (int j = 1; j < n; ++j)
                    if (ws.at<int>(j, cv::CC_STAT_AREA) > best)
                        best = ws.at<int>(j, cv::CC_STAT_AREA), pick = j;
            }
            // Statistics are relative to the window, so its corner is added back. A region
            // reaching past the window is cut at its edge.
            if (pick > 0)
                box = {wx0 + ws.at<int>(pick, cv::CC_STAT_LEFT),
                       wy0 + ws.at<int>(pick, cv::CC_STAT_TOP), ws.at<int>(pick, cv::CC_STAT_WIDTH),
                       ws.at<int>(pick, cv::CC_STAT_HEIGHT)};
        }
        boxes.push_back(box);
    }
    // The result is ordered from left to right, no longer by area.
    std::sort(boxes.begin(), boxes.end());
    return boxes;
}

// pad widens the ellipse beyond the box, and pad_y scales that padding vertically. A 100 × 60 box
// with 0.35 and 1.6 gets half axes of 67 and 46.
cv::Mat region_mask(cv::Size size, const std::vector<Box>& boxes, double pad, double pad_y) {
    cv::Mat m = cv::Mat::zeros(size, CV_32F);
    int largest = 0;
    for (const auto& [x, y, w, h] : boxes) {
        cv::ellipse(m, cv::Point(static_cast<int>(x + w / 2.0), static_cast<int>(y + h / 2.0)),
                    cv::Size(static_cast<int>(w / 2.0 * (1 + pad)),
                             static_cast<int>(h / 2.0 * (1 + pad * pad_y))),
                    0, 0, 360, cv::Scalar(1.0), -1);
        largest = std::max({largest, w, h});
    }
    // The blur grows with the largest box side, and | 1 makes the kernel size odd as GaussianBlur
    // requires: a side of 80 gives 20, then 21. With no boxes the size is 1 and the mask stays
    // zero.
    const int k = static_cast<int>(0.25 * largest) | 1;
    cv::GaussianBlur(m, m, cv::Size(k, k), 0);
    return m;
}

cv::Mat blend(const cv::Mat& base, const cv::Mat& img, const cv::Mat& mask) {
    cv::Mat out(base.size(), base.type());
    pelmora::blend_u8(base, img, mask, cv::Rect(0, 0, base.cols, base.rows), out);
    return out;
}

// Names without a file are skipped silently, so callers that need a full set must compare sizes,
// as build_parts does for the blinks.
Aligned load_aligned(const cv::Mat& base, const fs::path& folder,
                     const std::vector<std::string>& names) {
    std::vector<std::string> present;
    for (const auto& n : names)
        if (fs::is_regular_file(folder / (n + ".png"))) present.push_back(n);
    // The pictures are aligned side by side.
    const Aligner to_base(base);
    std::vector<cv::Mat> pics = pelmora::parallel_map(static_cast<int>(present.size()), [&](int i) {
        return to_base(pelmora::read_rgb(folder / (present[i] + ".png")));
    });
    Aligned out;
    // Pairs pictures with names by index, so it depends on parallel_map returning results in index
    // order.
    for (size_t i = 0; i < present.size(); ++i) out.emplace_back(present[i], std::move(pics[i]));
    return out;
}

std::map<std::string, cv::Mat> load_parts(const fs::path& dir) {
    if (!fs::is_regular_file(dir / "closed.png"))
        throw Error("部品フォルダに closed.png がない: " + dir.string());
    const cv::Mat closed = pelmora::read_rgb(dir / "closed.png");
    std::vector<fs::path> files;
    for (const auto& e : fs::directory_iterator(dir)) {
        const fs::path& p = e.path();
        const std::string file = p.filename().string();
        // closed.png has been read already, and the sheet and eye mask are by-products of
        // build_parts rather than parts.
        if (p.extension() != ".png" || file == "parts_sheet.png" || file == "eyes_mask.png" ||
            p.stem() == "closed")
            continue;
        files.push_back(p);
    }
    const std::vector<cv::Mat> imgs = pelmora::parallel_map(
        static_cast<int>(files.size()), [&](int i) { return pelmora::read_rgb(files[i]); });
    std::map<std::string, cv::Mat> pics = {{"closed", closed}};
    for (size_t i = 0; i < files.size(); ++i) {
        // Sizes are checked after all reads, and one mismatch fails the whole load.
        if (imgs[i].size() != closed.size())
            throw Error("絵の大きさが closed.png と違う: " + files[i].string());
        pics[files[i].stem().string()] = imgs[i];
    }
    return pics;
}

cv::Mat crop_box(const cv::Mat& img, const Box& box) {
    const auto [x, y, w, h] = box;
    // Half the side of a square 1.5 times the box's longer side: a 100 × 40 box gives 75, a cut of
    // 150 × 150. At the picture's border the cut is clipped before it is resized.
    const int m = static_cast<int>(0.75 * std::max(w, h));
    const int cx = x + w / 2, cy = y + h / 2;
    const int x0 = std::max(0, cx - m), y0 = std::max(0, cy - m);
    const int x1 = std::min(img.cols, cx + m), y1 = std::min(img.rows, cy + m);
    cv::Mat out;
    // A box of one pixel gives m = 0 and an empty range; max(1, …) keeps the cut at least one
    // pixel wide and high.
    cv::resize(img(cv::Rect(x0, y0, std::max(1, x1 - x0), std::max(1, y1 - y0))), out,
               cv::Size(256, 256), 0, 0, cv::INTER_LINEAR);
    return out;
}

// Files are written as the work goes on, so a failure, such as no mouth being found, leaves
// closed.png and whatever else was already written in the folder.
void build_parts(const fs::path& base_path, const fs::path& mouths_dir, const fs::path& out_dir,
                 const std::optional<FaceHint>& face_hint) {
    pelmora::make_dirs(out_dir);
    const cv::Mat base = pelmora::read_rgb(base_path);
    pelmora::write_image(out_dir / "closed.png", base);

    // Mouth: one region, and every vowel drawing blended in through its weight.
    const Aligned mouths = load_aligned(base, mouths_dir, VOWELS);
    const Box mouth = find_boxes(base, mouths, 1, face_hint, 0.06)[0];
    pelmora::say("口の範囲 (x, y, 幅, 高さ): " + box_text(mouth));
    // The same mask serves all vowels, so outside it the parts agree with the base and can replace
    // one another without a visible jump.
    const cv::Mat m = region_mask(base.size(), {mouth}, 0.35, 1.6);
    std::vector<std::pair<std::string, cv::Mat>> tiles = {{"closed", crop_box(base, mouth)}};
    for (const auto& [name, img] : mouths) {
        const cv::Mat part = blend(base, img, m);
        pelmora::write_image(out_dir / (name + ".png"), part);
        tiles.emplace_back(name, crop_box(part, mouth));
    }

    // Eyes: only with both blink drawings.
    const Aligned eyes = load_aligned(base, mouths_dir, BLINKS);
    std::optional<std::vector<Box>> eye_boxes;
    // A single blink drawing is not enough: the eyes are then left out of the parts, the JSON and
    // the sheet alike.
    if (eyes.size() == BLINKS.size()) {
        eye_boxes = find_boxes(base, eyes, 2, face_hint, 0.05);
        pelmora::say("目の範囲: [" + box_text((*eye_boxes)[0]) + ", " + box_text((*eye_boxes)[1]) +
                     "]");
        const cv::Mat em = region_mask(base.size(), *eye_boxes, 0.3, 0.8);
        // The 0..1 weight is stored scaled to 0..255.
        pelmora::write_image(out_dir / "eyes_mask.png", pelmora::to_u8(em * 255.0));
        const auto& [a, b] = std::pair((*eye_boxes)[0], (*eye_boxes)[1]);
        const int x0 = std::min(a.x, b.x), y0 = std::min(a.y, b.y);
        // The smallest box around both eyes, so one tile shows the pair. Boxes (10, 20, 30, 10)
        // and (60, 18, 30, 12) give (10, 18, 80, 12).
        const Box span = {x0, y0, std::max(a.x + a.w, b.x + b.w) - x0,
                          std::max(a.y + a.h, b.y + b.h) - y0};
        tiles.emplace_back("eye open", crop_box(base, span));
        for (const auto& [name, img] : eyes) {
            const cv::Mat part = blend(base, img, em);
            pelmora::write_image(out_dir / (name + ".png"), part);
            // Drops the first six characters of the name for the label; a name in BLINKS shorter
            // than that would make substr throw.
            tiles.emplace_back("eye " + name.substr(6), crop_box(part, span));
        }
    }

    pelmora::ojson j = pelmora::ojson::object();
    j["size"] = {base.cols, base.rows};
    j["mouth"] = mouth;
    // The key is absent, not empty, when there are no eyes, so a reader has to test for it.
    if (eye_boxes) j["eyes"] = *eye_boxes;
    pelmora::write_file_atomic(out_dir / "parts.json", pelmora::json_line(j));

    cv::Mat sheet(256, 256 * static_cast<int>(tiles.size()), CV_8UC3);
    for (size_t i = 0; i < tiles.size(); ++i) {
        // crop_box returns 256 × 256 tiles, which match their slot exactly; with another size or
        // type copyTo would allocate a new matrix instead of filling the sheet.
        tiles[i].second.copyTo(sheet(cv::Rect(static_cast<int>(i) * 256, 0, 256, 256)));
        cv::putText(sheet, tiles[i].first, cv::Point(static_cast<int>(i) * 256 + 8, 28),
                    cv::FONT_HERSHEY_SIMPLEX, 0.9, cv::Scalar(255, 0, 0), 2);
    }
    pelmora::write_image(out_dir / "parts_sheet.png", sheet);
}

}  // namespace lipsync

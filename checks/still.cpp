/*
 * Renders four face close-ups per character and stacks them as rows of one picture. Control runs
 * from still_main through sheet to row, which gets a frozen rig and the character's char.json from
 * char_rig, crops each frame around the face and scales it to a tile. The order of COLS ties the
 * steps together: its first entry is the face without an expression, the later ones are passed to
 * the rig by name, and its index gives the tile's column.
 */
#include "checks/still.hpp"

#include <algorithm>
#include <iostream>
#include <opencv2/imgproc.hpp>
#include <set>

#include "common/character.hpp"
#include "common/cli.hpp"
#include "common/image.hpp"

namespace still {

using pelmora::ojson;

// From the second entry on, these must match the names under 「種類」 in char.json exactly, or the
// tile turns grey.
const std::array<const char*, 4> COLS = {"ふつう", "喜び", "怒り", "悲しみ"};

std::pair<rig::Rig, ojson> char_rig(const fs::path& C) {
    const character::Character c = character::load(C);
    const rig::Layers layers = rig::Layers::of(c);
    rig::Rig r(layers);
    r.add_layers(layers);
    r.body_map = rig::Rig::no_trunk_motion;
    const std::set<std::string> shown(COLS.begin() + 1, COLS.end());
    r.freeze(&shown);
    return {std::move(r), c.spec};
}

std::vector<cv::Mat> row(const fs::path& C) {
    const auto [r, spec] = char_rig(C);
    // The crop box: forehead to just below the chin, centred between the eyes, 4 : 5.
    std::vector<double> xs, ys;
    // The taller eye sets the forehead room, so a narrower second eye does not tighten the crop.
    double eh = 0;
    for (const auto& e : r.base().info.at("eyes")) {
        const auto b = e.get<std::array<double, 4>>();
        xs.insert(xs.end(), {b[0], b[0] + b[2]});
        ys.push_back(b[1]);
        eh = std::max(eh, b[3]);
    }
    const double cx =
        (*std::min_element(xs.begin(), xs.end()) + *std::max_element(xs.begin(), xs.end())) / 2;
    const double ytop = *std::min_element(ys.begin(), ys.end());
    // With ytop 300, eh 40 and chin 500, top is 300 - 104 = 196 and bottom 500 + 50 = 550; the
    // width is then 354 / 1.25 = 283.2.
    const double top = ytop - 2.6 * eh, bottom = r.base().chin + 0.25 * (r.base().chin - ytop);
    const double width = (bottom - top) / ASPECT;
    const cv::Rect box(cv::Point(static_cast<int>(cx - width / 2), static_cast<int>(top)),
                       cv::Point(static_cast<int>(cx + width / 2), static_cast<int>(bottom)));

    std::set<std::string> have;
    for (const auto& [name, e] : character::kinds(spec, character::EXPRESSIONS).items())
        have.insert(name);
    std::vector<cv::Mat> tiles;
    for (size_t i = 0; i < COLS.size(); ++i) {
        // Column 0 is rendered even when the character has no expressions at all.
        if (i > 0 && !have.count(COLS[i])) {
            tiles.emplace_back(TILE_H, T, CV_8UC3, cv::Scalar::all(225));
            continue;
        }
        rig::FrameArgs a;
        a.f = r.base().picture;
        a.sway = [](double) { return 0.0; };
        if (i > 0) a.expr = rig::Strengths{{COLS[i], 1.0}};
        const cv::Mat frame = r.frame(a);
        // Outside the picture the crop is black.
        cv::Mat crop = cv::Mat::zeros(box.size(), CV_8UC3);
        // A box starting at x = -20 keeps its columns from 0 on; subtracting box.tl() pastes them
        // at x = 20 of the crop, so the face stays centred.
        const cv::Rect in = box & cv::Rect(0, 0, frame.cols, frame.rows);
        if (!in.empty()) frame(in).copyTo(crop(in - box.tl()));
        cv::Mat tile;
        cv::resize(crop, tile, {T, TILE_H}, 0, 0, cv::INTER_LANCZOS4);
        tiles.push_back(tile);
    }
    return tiles;
}

// Two characters give a canvas of 1440 × 900. The file is written only after every row is
// rendered, so a character that fails to load leaves out untouched.
fs::path sheet(const fs::path& out, const std::vector<fs::path>& chars) {
    cv::Mat canvas(TILE_H * static_cast<int>(chars.size()), T * static_cast<int>(COLS.size()),
                   CV_8UC3, cv::Scalar::all(255));
    for (size_t k = 0; k < chars.size(); ++k) {
        const auto tiles = row(chars[k]);
        for (size_t i = 0; i < tiles.size(); ++i)
            tiles[i].copyTo(
                canvas(cv::Rect(T * static_cast<int>(i), TILE_H * static_cast<int>(k), T, TILE_H)));
    }
    pelmora::write_image(out, canvas, 90);
    return out;
}

int still_main(int argc, char** argv) {
    if (argc < 3) {
        std::cerr << "キャラクターごとに、顔の近くを4枚（ふつう・喜び・怒り・悲しみ。強さいっぱい）"
                     "並べた確認用の絵を作る。\n"
                     "その表情が無いキャラクターは、灰色の四角になる。\n"
                     "使い方: still 出力.jpg キャラフォルダ [キャラフォルダ …]\n";
        return 1;
    }
    return pelmora::guarded([&] {
        pelmora::say(sheet(argv[1], std::vector<fs::path>(argv + 2, argv + argc)).string());
        return 0;
    });
}

}  // namespace still

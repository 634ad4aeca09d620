// chargen OUT_DIR [--hair loose|tied|short] [--no-bangs] [--light] [--white] [--size WxH] [--seed
// N] Writes the base picture and every variant a drawing tool is asked for, plus a contact sheet
// (variants.png) that a person can look at.
#include <CLI/CLI.hpp>
#include <opencv2/imgproc.hpp>

#include "common/cli.hpp"
#include "common/error.hpp"
#include "common/image.hpp"
#include "tests/doubles/chargen.hpp"

using namespace chargen;

// Options are only collected while parsing; the checks and all drawing happen inside the guarded
// lambda, whose return value becomes the exit code.
int main(int argc, char** argv) {
    CLI::App app{"テスト用のキャラクターを描く", "chargen"};
    std::string out, hair = "loose", size = "1024x1536";
    bool no_bangs = false, light = false, white = false, folder = false;
    unsigned seed = 1;
    app.add_option("out", out)->required();
    app.add_option("--hair", hair)->check(CLI::IsMember({"loose", "tied", "short"}));
    app.add_flag("--no-bangs", no_bangs);
    app.add_flag("--light", light);
    app.add_flag("--white", white, "白い服");
    app.add_option("--size", size);
    app.add_option("--seed", seed);
    app.add_flag("--folder", folder, "描き分けの代わりに完成したキャラフォルダを書く");
    // A negative result means carry on; zero or more ends the program here with that exit code,
    // before anything is drawn.
    if (int rc = pelmora::cli_parse(app, argc, argv); rc >= 0) return rc;
    return pelmora::guarded([&] {
        Params p;
        p.hair = hair_from_text(hair);
        p.bangs = !no_bangs;
        p.light_hair = light;
        p.white_clothes = white;
        p.seed = seed;
        // Both numbers must be read: "1024" alone fills only the width, so sscanf returns 1 and
        // the run stops before any picture is written.
        if (std::sscanf(size.c_str(), "%dx%d", &p.width, &p.height) != 2)
            throw pelmora::InvalidArgument("--size は 幅x高さ で書く: " + size);
        const Character c(p);
        const std::filesystem::path dir(out);
        // Returning here means a character folder run writes neither the variant pictures nor the
        // contact sheet.
        if (folder) {
            write_character_folder(c, dir);
            pelmora::say((dir / "char.json").string());
            return 0;
        }
        // Each name becomes a file name, and the order fixes the numbers on the sheet: the
        // unchanged base is 0, the mouths 1 to 5, the blinks 6 and 7, and the expressions start at
        // 14. Inserting an entry renumbers those after it.
        std::vector<std::pair<std::string, Variant>> vs = {{"基準", {}}};
        for (auto m : {"a", "i", "u", "e", "o"}) vs.push_back({m, {.mouth = m}});
        for (auto e : {"blink_half", "blink_closed"}) vs.push_back({e, {.eyes = e}});
        vs.push_back({"長い髪なし", {.long_hair = false}});
        vs.push_back({"前髪なし", {.bangs = false}});
        vs.push_back({"前髪を緑", {.tint_bangs = true}});
        vs.push_back({"長い髪を塗り分け", {.tint_long_hair = true}});
        vs.push_back({"眉を青", {.tint_brows = true}});
        vs.push_back({"眉なし", {.brows = false}});
        for (const auto& e : EXPRESSIONS) vs.push_back({"表情_" + e, {.expr = e}});
        std::vector<cv::Mat> tiles;
        for (const auto& [name, v] : vs) {
            const cv::Mat img = c.draw(v);
            pelmora::write_image(dir / (name + ".png"), img);
            cv::Mat t;
            // The default 1024x1536 shrinks to exactly a quarter; a size of other proportions is
            // stretched in its tile, while the saved picture keeps its own.
            cv::resize(img, t, cv::Size(256, 384), 0, 0, cv::INTER_AREA);
            // The tile is not yet in the list, so the list's size is its index in vs. OpenCV's
            // Hershey fonts cannot draw the Japanese names.
            cv::putText(t, std::to_string(tiles.size()), cv::Point(6, 24), cv::FONT_HERSHEY_SIMPLEX,
                        0.8, cv::Scalar(255, 0, 0), 2);
            tiles.push_back(t);
        }
        // Rounds up so that a partly filled last row still gets space: 17 tiles give (17 + 7) / 8
        // = 3 rows, with the unused cells left white.
        const int cols = 8, rows = (static_cast<int>(tiles.size()) + cols - 1) / cols;
        cv::Mat sheet(rows * 384, cols * 256, CV_8UC3, cv::Scalar::all(255));
        // Fills row by row: tile 10 goes to column 2 of row 1, its corner at x 512, y 384.
        for (size_t i = 0; i < tiles.size(); ++i)
            tiles[i].copyTo(sheet(cv::Rect(static_cast<int>(i % cols) * 256,
                                           static_cast<int>(i / cols) * 384, 256, 384)));
        pelmora::write_image(dir / "variants.png", sheet);
        pelmora::say((dir / "variants.png").string());
        return 0;
    });
}

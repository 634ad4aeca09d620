// The character loader: char.json (and, after a line "----", the parts folder's parts.json)
// from the input, over a folder of small pictures with every name a character may hold. A
// folder is refused with an Error naming the problem or loaded with its parts at one size.
#include <cstdint>
#include <cstdlib>
#include <opencv2/imgcodecs.hpp>

#include "common/character.hpp"
#include "common/error.hpp"
#include "fuzz_files.hpp"

namespace {

const std::filesystem::path& folder() {
    static const std::filesystem::path dir = [] {
        const auto d = fuzz::scratch() / "キャラ";
        const cv::Mat px(4, 4, CV_8UC3, cv::Scalar(200, 180, 160)),
            big(4, 6, CV_8UC3, cv::Scalar(1, 2, 3));
        for (const char* f :
             {"基準.png", "髪の後ろ.png", "口目/closed.png", "口目/open.png", "口目/blink_half.png",
              "前髪/前髪なし.png", "前髪/緑.png", "前髪/部品.png", "前髪/blink_half.png",
              "長い髪/本体.png", "長い髪/本体の形.png", "長い髪/前の髪.png", "長い髪/後ろ髪.png",
              "表情/笑顔.png", "表情/範囲.png", "眉/ふつう.png"}) {
            std::filesystem::create_directories((d / f).parent_path());
            cv::imwrite((d / f).string(), px);
        }
        cv::imwrite((d / "表情/大きい.png").string(), big);
        fuzz::as_file("not a picture", "キャラ/表情/壊れた.png");
        return d;
    }();
    return dir;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view input = fuzz::text(data, size);
    const size_t cut = input.find("\n----\n");
    fuzz::as_file(input.substr(0, cut), "キャラ/char.json");
    fuzz::as_file(cut == input.npos ? R"({"mouth":[0,0,2,2],"eyes":[[0,0,1,1],[2,0,3,1]]})"
                                    : input.substr(cut + 6),
                  "キャラ/口目/parts.json");
    try {
        const character::Character ch = character::load(folder());
        if (ch.size != cv::Size(4, 4)) std::abort();
    } catch (const pelmora::Error&) {
    }
    return 0;
}

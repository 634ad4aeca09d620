/*
 * Puts the speakers of one dialogue together on a stage and encodes the result as a video.
 * read_layout checks the layout json against the voices recorded beside the WAV, and plan_cast
 * turns each cast member into a render plan with its own lines audible and its reactions to the
 * others. For each frame, stage_frame copies the backdrop and lays the drawn characters on it in
 * cast order, so later members cover earlier ones. Plans, lines and cast are matched by index
 * throughout, so their order must stay the same. make_stage_video runs these steps and draws
 * burned subtitles last, on top of everyone.
 */
#include "anim/stage.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <opencv2/imgproc.hpp>

#include "anim/captions.hpp"
#include "common/character.hpp"
#include "common/cli.hpp"
#include "common/error.hpp"
#include "common/files.hpp"
#include "common/image.hpp"
#include "common/text.hpp"
#include "lipsync/timing.hpp"

namespace stage {

using pelmora::Error;
using pelmora::InvalidArgument;

namespace {

// Subtitle colours of the speakers without one of their own, in cast order.
const std::vector<cv::Vec3b> SPEAKER_COLOURS = {
    {255, 236, 140}, {160, 226, 255}, {190, 245, 180}, {255, 190, 220}};

// %g keeps the limits in error messages short: 0.05 and 64, where std::to_string would print
// 0.050000 and 64.000000.
std::string _short(double v) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%g", v);
    return buf;
}

// A real number of the object, within [lo, hi]; `fallback` when it is missing.
double _number(const ojson& o, const char* key, double fallback, double lo, double hi,
               const std::string& where) {
    if (!o.contains(key)) return fallback;
    const ojson& v = o[key];
    // The type is tested first because get<double> throws its own error on a string. Both limits
    // are allowed values, and a key that is present but null is refused rather than replaced by
    // the fallback.
    if (!v.is_number() || !(v.get<double>() >= lo && v.get<double>() <= hi))
        throw InvalidArgument(where + "の " + key + " は " + _short(lo) + "〜" + _short(hi) +
                              " の数");
    return v.get<double>();
}

std::string _text(const ojson& o, const char* key, const std::string& where) {
    // A missing key and an empty string give the same result, so callers treat both as not given.
    if (!o.contains(key)) return "";
    if (!o[key].is_string()) throw InvalidArgument(where + "の " + key + " は文字で書く");
    return o[key].get<std::string>();
}

cv::Vec3b _colour(const std::string& text, const std::string& where) {
    const auto c = captions::parse_colour(text);
    if (!c) throw InvalidArgument(where + "の色は #rrggbb で書く: " + text);
    return *c;
}

// The voices of the dialogue beside the WAV: speaker → its record in voice_info.json.
std::map<std::string, ojson> _voices(const fs::path& wav) {
    // The path is made absolute first so that a bare file name still has a parent folder.
    const fs::path p = fs::absolute(wav).parent_path() / "voice_info.json";
    if (!fs::is_regular_file(p))
        throw Error("掛け合いの声には voice_info.json が要る（make_voice の出力）: " + p.string());
    const ojson info = pelmora::read_json(p);
    std::map<std::string, ojson> out;
    if (info.is_object() && info.contains("voices") && info["voices"].is_array())
        for (const auto& v : info["voices"])
            if (v.is_object() && v.contains("speaker") && v["speaker"].is_string())
                out[v["speaker"].get<std::string>()] = v;
    if (out.empty()) throw Error("この声は掛け合いではない（voice_info.json に話者がない）");
    return out;
}

Member _member(const ojson& m, size_t i, const fs::path& base,
               const std::map<std::string, ojson>& voices) {
    const std::string where = "配置の " + std::to_string(i + 1) + " 人目";
    if (!m.is_object()) throw InvalidArgument(where + "がオブジェクトではない");
    Member out;
    out.speaker = _text(m, "speaker", where);
    const auto v = voices.find(out.speaker);
    if (v == voices.end()) {
        std::string known;
        for (const auto& [name, rec] : voices) known += (known.empty() ? "" : "・") + name;
        throw InvalidArgument(where + "の話者「" + out.speaker +
                              "」はこの声にいない（話者: " + known + "）");
    }
    std::string dir = _text(m, "char", where);
    // A char in the layout wins over the character noted in the voice record. Whichever is used, a
    // relative path is taken from the layout's folder.
    if (dir.empty() && v->second.contains("character") && v->second["character"].is_string())
        dir = v->second["character"].get<std::string>();
    if (dir.empty())
        throw InvalidArgument(where + "（" + out.speaker + "）のキャラフォルダがない（char）");
    out.character = fs::path(dir).is_absolute() ? fs::path(dir) : base / dir;
    // Positions are fractions of the stage, and lay reads x as the picture's centre and y as its
    // bottom edge. The ranges reach past 0 and 1 so that a character can stand partly outside the
    // frame.
    out.place.x = _number(m, "x", out.place.x, -0.5, 1.5, where);
    out.place.y = _number(m, "y", out.place.y, 0.0, 2.0, where);
    out.place.scale = _number(m, "scale", out.place.scale, 0.05, 3.0, where);
    if (m.contains("mirror")) {
        if (!m["mirror"].is_boolean()) throw InvalidArgument(where + "の mirror は true か false");
        out.place.mirror = m["mirror"].get<bool>();
    }
    if (const std::string c = _text(m, "colour", where); !c.empty()) out.colour = _colour(c, where);
    return out;
}

// 0 … 255 of v / 255 rounded to the nearest (v of either sign).
inline int _div255(int v) {
    // Integer division cuts toward zero, so a negative v is rounded by its magnitude: -200 gives
    // -(327 / 255) = -1, while (-200 + 127) / 255 would give 0.
    return v >= 0 ? (v + 127) / 255 : -((-v + 127) / 255);
}

// The listener's glances: toward each other speaker's lines, the slight gaze of its own picture
// that points at the speaker on the stage (a mirrored picture looks the other way).
void _add_glances(ojson& mine, const character::Character& c, const Layout& layout, size_t me,
                  const std::vector<ojson>& lines) {
    const ojson& kinds = character::kinds(c.spec, character::EXPRESSIONS);
    for (size_t j = 0; j < layout.cast.size(); ++j) {
        if (j == me) continue;
        const Place &a = layout.cast[me].place, &b = layout.cast[j].place;
        // The viewer's right is the character's left, unless the picture is mirrored.
        const bool left = (b.x > a.x) != a.mirror;
        const char* word = left ? "視線左小" : "視線右小";
        // A character that has no such expression gets no glances to that side.
        if (!kinds.contains(word)) continue;
        for (const auto& e : lines[j]) {
            // The glance starts 0.3 s after the line does and stays 0.2 s past its end: a line
            // from 1.0 to 3.0 gives 1.3 to 3.2. For lines shorter than 0.1 s nothing is left, and
            // they are skipped.
            const double s = e.value("start", 0.0) + 0.3, t = e.value("end", 0.0) + 0.2;
            if (t <= s) continue;
            mine.push_back({{"start", s}, {"end", t}, {left ? "gaze_ls" : "gaze_rs", 0.7}});
        }
    }
    // Glances were appended speaker by speaker, so the list has to be put back in time order. The
    // stable sort keeps the character's own line ahead of a glance with the same start.
    std::stable_sort(mine.begin(), mine.end(), [](const ojson& x, const ojson& y) {
        return x.value("start", 0.0) < y.value("start", 0.0);
    });
}

// The voice as one speaker hears itself: silent outside its own lines.
lipsync::Voice _own_voice(const lipsync::Wav& all, const ojson& lines, const fs::path& lab) {
    // The buffer keeps the length of the whole recording, so times mean the same for every
    // speaker.
    lipsync::Voice v{.wav = {std::vector<float>(all.samples.size(), 0.0f), all.sr},
                     .rows = lipsync::read_lab(lab)};
    for (const auto& e : lines) {
        // Clamping to 0 comes before the cast, since converting a negative double to size_t is
        // undefined. At 24000 samples per second a line from 1.5 to 2.0 s copies samples 36000 to
        // 47999.
        const auto from = static_cast<size_t>(std::max(0.0, e.value("start", 0.0) * all.sr));
        const auto to = std::min(all.samples.size(),
                                 static_cast<size_t>(std::max(0.0, e.value("end", 0.0) * all.sr)));
        for (size_t i = from; i < to; ++i) v.wav.samples[i] = all.samples[i];
    }
    return v;
}

}  // namespace

Layout read_layout(const fs::path& path, const fs::path& wav) {
    const ojson j = pelmora::read_json(path);
    if (!j.is_object())
        throw InvalidArgument("配置の json がオブジェクトではない: " + path.string());
    const fs::path base = fs::absolute(path).parent_path();
    Layout out;
    const int w = static_cast<int>(_number(j, "width", out.size.width, 64, 4096, "配置"));
    const int h = static_cast<int>(_number(j, "height", out.size.height, 64, 4096, "配置"));
    // Both sides are made even by dropping one pixel from an odd one, 1281 to 1280. The lower
    // limit of 64 is even, so the size can't fall below it.
    out.size = {w - w % 2, h - h % 2};
    if (const std::string b = _text(j, "background", "配置"); !b.empty()) {
        if (b[0] == '#') {
            out.colour = _colour(b, "配置の背景");
        } else {
            out.picture = fs::path(b).is_absolute() ? fs::path(b) : base / b;
            if (!fs::is_regular_file(*out.picture))
                throw InvalidArgument("背景の絵が見つからない: " + out.picture->string());
        }
    }
    if (!j.contains("cast") || !j["cast"].is_array() || j["cast"].empty() || j["cast"].size() > 4)
        throw InvalidArgument("配置の cast は 1〜4 人の並び");
    const std::map<std::string, ojson> voices = _voices(wav);
    for (size_t i = 0; i < j["cast"].size(); ++i) {
        Member m = _member(j["cast"][i], i, base, voices);
        // A speaker's name picks its emotions and lab files in plan_cast, so two members with one
        // name would both speak the same lines.
        for (const auto& other : out.cast)
            if (other.speaker == m.speaker)
                throw InvalidArgument("配置に話者「" + m.speaker + "」が二人いる");
        out.cast.push_back(std::move(m));
    }
    return out;
}

cv::Mat backdrop(const Layout& layout) {
    const cv::Size size = layout.size;
    cv::Mat back(size, CV_8UC3, cv::Scalar(layout.colour[0], layout.colour[1], layout.colour[2]));
    if (!layout.picture) return back;
    const cv::Mat pic = pelmora::read_rgb(*layout.picture);
    // The larger ratio makes the picture cover the stage, and the excess is cut evenly from both
    // sides. A 960 × 960 picture on a 1920 × 1080 stage has k = 2, becomes 1920 × 1920 and loses
    // 420 rows at the top and at the bottom.
    const double k = std::max(size.width / static_cast<double>(pic.cols),
                              size.height / static_cast<double>(pic.rows));
    cv::Mat big;
    cv::resize(pic, big,
               {std::max(size.width, static_cast<int>(std::ceil(pic.cols * k))),
                std::max(size.height, static_cast<int>(std::ceil(pic.rows * k)))},
               0, 0, k < 1 ? cv::INTER_AREA : cv::INTER_LINEAR);
    big(cv::Rect((big.cols - size.width) / 2, (big.rows - size.height) / 2, size.width,
                 size.height))
        .copyTo(back);
    return back;
}

void lay(cv::Mat& canvas, const render::Drawn& d, cv::Vec3b own, const Place& place) {
    // The height follows the stage and the width keeps the drawing's proportions. On 1920 × 1080
    // with x 0.5, y 1 and scale 0.5, a 400 × 800 drawing becomes 270 × 540 with its left edge at
    // 825 and its top at 540.
    const int h = static_cast<int>(std::lround(place.scale * canvas.rows));
    const int w =
        static_cast<int>(std::lround(d.colour.cols * h / static_cast<double>(d.colour.rows)));
    if (w < 1 || h < 1) return;
    const cv::Rect at(static_cast<int>(std::lround(place.x * canvas.cols - w / 2.0)),
                      static_cast<int>(std::lround(place.y * canvas.rows)) - h, w, h);
    const cv::Rect seen = at & cv::Rect(0, 0, canvas.cols, canvas.rows);
    if (seen.empty()) return;
    // These share the pixels of d until a resize gives them memory of their own, so d is not
    // changed.
    cv::Mat colour = d.colour, alpha = d.alpha;
    if (colour.size() != at.size()) {
        // Area averaging only where it is much smaller: near the picture's size a linear
        // filter is as sharp and several times faster.
        const int how = h * 2 < d.colour.rows ? cv::INTER_AREA : cv::INTER_LINEAR;
        cv::resize(d.colour, colour, at.size(), 0, 0, how);
        cv::resize(d.alpha, alpha, at.size(), 0, 0, how);
    }
    // A mirrored character is read from its right edge leftwards.
    const int step = place.mirror ? -1 : 1;
    for (int y = seen.y; y < seen.br().y; ++y) {
        // The first source column belongs to the leftmost visible stage column. For a picture 200
        // wide placed at -50 that is column 50, or column 149 when mirrored, read down to 0.
        const int x0 = place.mirror ? at.br().x - 1 - seen.x : seen.x - at.x;
        const uchar* c = colour.ptr<uchar>(y - at.y) + 3 * x0;
        const uchar* a = alpha.ptr<uchar>(y - at.y) + x0;
        uchar* o = canvas.ptr<uchar>(y) + 3 * seen.x;
        for (int x = 0; x < seen.width; ++x, c += 3 * step, a += step, o += 3) {
            const int t = 255 - *a;
            if (t == 255) continue;  // not covered: the stage as it is
            if (t == 0) {
                o[0] = c[0], o[1] = c[1], o[2] = c[2];
                continue;
            }
            // The drawing already contains its own background at weight t / 255, so only the
            // difference between stage and that background is added. With c = 150, t = 127, own =
            // 200 and a stage value of 100, the change is -12700 / 255, rounded to -50, giving
            // 100.
            for (int ch = 0; ch < 3; ++ch)
                o[ch] = cv::saturate_cast<uchar>(c[ch] + _div255(t * (o[ch] - own[ch])));
        }
    }
}

std::vector<std::unique_ptr<render::Plan>> plan_cast(const render::Settings& common,
                                                     const Layout& layout) {
    const fs::path dir = fs::absolute(common.wav).parent_path();
    const lipsync::Wav all = lipsync::Voice::load(common.wav, std::nullopt).wav;
    // All lines are read before the first plan is made, because each member's glances need the
    // lines of the others.
    std::vector<ojson> lines;
    for (const auto& m : layout.cast) {
        const fs::path e = dir / ("emotions_" + m.speaker + ".json");
        if (!fs::is_regular_file(e))
            throw Error("話者「" + m.speaker + "」の台詞の時間がない: " + e.string());
        lines.push_back(render::read_lines(e));
    }
    std::vector<std::unique_ptr<render::Plan>> plans;
    for (size_t i = 0; i < layout.cast.size(); ++i) {
        const Member& m = layout.cast[i];
        render::Settings s = common;
        render::use_character(s, m.character);
        s.lab = dir / ("voice_" + m.speaker + ".lab");
        if (!fs::is_regular_file(*s.lab))
            throw Error("話者「" + m.speaker + "」の時刻表がない: " + s.lab->string());
        // The first member keeps the common seed and the next ones get 31, 62 and so on added, so
        // they don't share one.
        s.seed = common.seed + 31 * static_cast<unsigned>(i);
        s.format = pelmora::Format::mp4;  // each character's alpha is added below
        s.subtitles = render::Subtitles::none;
        // Glances go into a copy. Added to lines[i] itself, they would make _own_voice let other
        // speakers' sound through and would draw glances from later members.
        ojson mine = lines[i];
        _add_glances(mine, *s.character, layout, i, lines);
        s.emotions = mine;
        plans.push_back(render::plan_video(s, _own_voice(all, lines[i], *s.lab)));
        render::add_alpha(*plans.back(), s);
    }
    // Each listener nods where another speaker pauses.
    for (size_t i = 0; i < plans.size(); ++i)
        for (size_t j = 0; j < plans.size(); ++j) {
            // This pass waits until all plans exist, since it reads the rows of the others. Nods
            // are added to the motion already planned, so those for several speakers sum up.
            if (i == j || !plans[j]->rows) continue;
            render::Plan& p = *plans[i];
            const motion::Track nods = motion::listener_nods(
                motion::phrases_from_lab(*plans[j]->rows), p.n, p.fps, p.rig.base().d);
            for (int k = 0; k < p.n; ++k) p.motion.head_ty[k] += common.motion * nods[k];
        }
    return plans;
}

cv::Mat stage_frame(const std::vector<std::unique_ptr<render::Plan>>& plans, const Layout& layout,
                    const cv::Mat& back, int k) {
    // The backdrop is shared by all frames, so each one is drawn on its own copy.
    cv::Mat canvas = back.clone();
    for (size_t i = 0; i < plans.size(); ++i)
        lay(canvas, render::draw_frame(*plans[i], k), plans[i]->background, layout.cast[i].place);
    return canvas;
}

void make_stage_video(render::Settings s, const Layout& layout) {
    const auto plans = plan_cast(s, layout);
    const int n = plans[0]->n;
    for (const auto& p : plans)
        if (p->n != n) throw Error("話者ごとのコマ数がそろっていない");
    const cv::Mat back = backdrop(layout);
    for (size_t i = 0; i < layout.cast.size(); ++i) {
        const Member& m = layout.cast[i];
        // A colour already in the style wins, then the member's own, then the default for its
        // place in the cast.
        if (!s.subtitle_style.speaker_fill.count(m.speaker))
            s.subtitle_style.speaker_fill[m.speaker] =
                m.colour.value_or(SPEAKER_COLOURS[i % SPEAKER_COLOURS.size()]);
    }
    std::optional<captions::Burner> burner;
    if (s.subtitles == render::Subtitles::burn)
        burner.emplace(s.cues, s.subtitle_style, layout.size, s.fps, s.lead);
    render::encode(s, n, layout.size, layout.colour, [&](int k) {
        cv::Mat frame = stage_frame(plans, layout, back, k);
        if (burner) burner->draw(frame, k);
        return frame;
    });
    std::string who;
    for (const auto& m : layout.cast) who += (who.empty() ? "" : "・") + m.speaker;
    pelmora::say(s.out_mp4.string() + ": " + std::to_string(n) + "コマ / " + who);
}

}  // namespace stage

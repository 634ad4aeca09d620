#include "anim/render.hpp"

#include <cmath>
#include <functional>
#include <future>
#include <opencv2/imgproc.hpp>
#include <tuple>

#include "anim/credits.hpp"
#include "anim/gestures.hpp"
#include "common/character.hpp"
#include "common/cli.hpp"
#include "common/encoder.hpp"
#include "common/error.hpp"
#include "common/files.hpp"
#include "common/frame_pipe.hpp"
#include "common/image.hpp"
#include "common/matte.hpp"
#include "common/parallel.hpp"
#include "common/pelmora_env.hpp"
#include "common/text.hpp"
#include "lipsync/parts.hpp"
#include "lipsync/timing.hpp"

namespace render {

using pelmora::Error;

bool progress_due(int k, int n) {
    return (k + 1) % std::max(1, n / 20) == 0 || k + 1 == n;
}

int WORKERS() {
    // More workers than the cores the process may use only add frames held in memory.
    const int n = pelmora::cores();
    return std::min(8, n == 0 ? 4 : n);
}

ojson read_lines(const fs::path& p) {
    const ojson e = pelmora::read_json(p);
    bool ok = e.is_array();
    for (const auto& seg : e)
        ok = ok && seg.is_object() && seg.contains("start") && seg.contains("end") &&
             seg["start"].is_number() && seg["end"].is_number();
    if (!ok)
        throw pelmora::Error("感情の json が台詞ごとの区間（start・end）の並びではない: " +
                             p.string());
    return e;
}

std::unique_ptr<Plan> prepare(const Settings& s) {
    return prepare(s, lipsync::Voice::load(s.wav, s.lab));
}

namespace {

// The voice on the video's time line: `lead` seconds of silence before and after it, its label
// rows (a pause first) and its lines' emotions moved by the lead.
struct Timeline {
    std::vector<float> samples;
    std::optional<std::vector<lipsync::LabRow>> rows;
    ojson emotions = ojson::array();
};

Timeline _timeline(const Settings& s, const lipsync::Voice& voice) {
    Timeline t;
    const size_t pad = static_cast<size_t>(s.lead * voice.wav.sr);
    t.samples.assign(pad, 0.0f);
    t.samples.insert(t.samples.end(), voice.wav.samples.begin(), voice.wav.samples.end());
    t.samples.insert(t.samples.end(), pad, 0.0f);
    if (voice.rows) {
        t.rows = std::vector<lipsync::LabRow>{{0, s.lead, "pau"}};
        for (const auto& row : *voice.rows)
            t.rows->push_back({row.start + s.lead, row.end + s.lead, row.ph});
    }
    if (s.emotions)
        for (ojson seg : *s.emotions) {
            seg["start"] = seg.value("start", 0.0) + s.lead;
            seg["end"] = seg.value("end", 0.0) + s.lead;
            t.emotions.push_back(seg);
        }
    return t;
}

// The character's rules for its expressions: those shown only for a moment, and the laugh
// (when it has both a smile and joy).
struct ExpressionRules {
    std::set<std::string> pulse;
    std::optional<emotion::Laugh> laugh;
};

ExpressionRules _expression_rules(const ojson& e, const rig::Rig& r) {
    ExpressionRules out;
    if (e.is_null()) return out;
    if (e.contains(character::PULSED))
        for (const auto& nm : e[character::PULSED]) out.pulse.insert(nm.get<std::string>());
    bool has_smile = false, has_joy = false;
    for (const auto& [nm, x] : r.expressions().expr)
        has_smile |= nm == "にっこり", has_joy |= nm == "喜び";
    if (has_smile && has_joy && e.contains(character::LAUGH)) {
        const ojson& l = e[character::LAUGH];
        out.laugh =
            emotion::Laugh{l.value("大笑いのしきい値", 0.8), l.value("にっこりの割合", 0.7)};
    }
    return out;
}

// A mascot that glows, blushes and squashes with the voice, when the character has one.
void _add_mascot(Plan& plan, const Settings& s, const std::vector<float>& samples, int sr) {
    if (!s.character || s.character->mascot.is_null()) return;
    const ojson& spec = s.character->mascot;
    plan.mascot.emplace(spec, plan.rig.base().picture.size(), samples, sr, plan.fps, plan.n, 0.0,
                        1.0);
    if (spec.contains("光の絵") && spec["光の絵"].is_string())
        plan.glow_img =
            pelmora::read_rgb(character::join(s.character->dir, spec["光の絵"].get<std::string>()));
}

}  // namespace

void add_alpha(Plan& plan, const Settings& s) {
    const rig::Rig& r = plan.rig;
    const cv::Mat& picture = r.base().picture;
    plan.background = matte::background(picture);
    const cv::Mat grey = s.character && s.character->matte
                             ? pelmora::read_grey(*s.character->matte)
                             : matte::of_picture(picture, matte::face_boxes(r.base().info));
    cv::Mat figure;
    cv::cvtColor(grey, figure, cv::COLOR_GRAY2RGB);
    plan.cover.emplace(r.coverage(figure, plan.background));
}

std::unique_ptr<Plan> prepare(const Settings& s, const lipsync::Voice& voice) {
    // The rig's base first (its other layers follow once the face's work has started); the
    // pictures of the parts folder are read meanwhile.
    auto parts =
        std::async(std::launch::async, [&] { return lipsync::load_parts(s.layers.parts); });
    auto plan = std::make_unique<Plan>(rig::Rig(s.layers));
    rig::Rig& r = plan->rig;
    const Timeline tl = _timeline(s, voice);
    const std::vector<float>& samples = tl.samples;
    const int sr = voice.wav.sr;
    plan->rows = tl.rows;
    const auto& rows = plan->rows;
    const double fps = s.fps;
    const int n = lipsync::frame_count(samples.size(), sr, fps);
    if (n <= 0) throw Error("声が空: " + s.wav.string());
    plan->n = n;
    plan->fps = fps;

    // Mouth shapes and blinks; the face's morphs are made on a thread of their own while the
    // rig's layers are loaded and frozen (neither reads what the other makes).
    const lipsync::Track shapes = rows ? lipsync::shapes_from_lab(*rows, n, fps)
                                       : lipsync::shapes_from_volume(samples, sr, n, fps);
    const lipsync::Track blinks = r.base().eyes_mask.empty()
                                      ? lipsync::Track(n)
                                      : lipsync::blink_track(n, fps, s.seed, s.blink_rate);
    auto face = std::async(std::launch::async, [&, eyes = r.base().eyes_mask] {
        return morph::prepare_face(parts.get(), eyes, shapes, blinks, samples, sr, fps, s.mouth);
    });
    r.add_layers(s.layers);

    // Body and hair motion from the phrases.
    const auto phrases =
        rows ? motion::phrases_from_lab(*rows) : motion::phrases_from_volume(samples, sr, fps, n);
    const motion::Geometry geo{.d = r.base().d,
                               .H = static_cast<double>(r.base().H),
                               .chin = r.base().chin,
                               .pivot_y = r.base().pivot.y,
                               .hip_y = r.base().hip.y};
    plan->motion = motion::motion_plan(
        phrases, n, fps, geo,
        {.motion = s.motion, .hair = s.hair, .bangs_amount = s.bangs_amount, .seed = s.seed});

    // Expressions from the lines' emotions; morphs only for those some frame shows (the
    // strongest one is shown, from a strength above 0.01).
    if (s.emotions && (!r.expressions().expr.empty() || r.has_brows())) {
        const ExpressionRules rules = _expression_rules(s.layers.expressions, r);
        plan->expr_track = emotion::emotion_track(tl.emotions, n, fps, rules.pulse, rules.laugh);
    }
    std::set<std::string> shown;
    for (const auto& [name, t] : plan->expr_track)
        if (std::any_of(t.begin(), t.end(), [](double v) { return v > 0.01; })) shown.insert(name);
    r.freeze(&shown);
    // No blinking during a closed-eye smile.
    plan->face = face.get();
    emotion::smile_hold(plan->expr_track, plan->face.blinks,
                        plan->face.closure.empty() ? nullptr : &plan->face.closure);
    plan->w2 = r.base().W - r.base().W % 2;
    plan->h2 = r.base().H - r.base().H % 2;
    if (s.subtitles == Subtitles::burn)
        plan->captions.emplace(s.cues, s.subtitle_style, cv::Size(plan->w2, plan->h2), fps, s.lead);
    _add_mascot(*plan, s, samples, sr);
    if (pelmora::has_alpha(s.format)) add_alpha(*plan, s);
    return plan;
}

Drawn draw_frame(const Plan& p, int k) {
    const motion::MotionPlan& m = p.motion;
    rig::FrameArgs a;
    a.f = p.face.face(k);
    a.head = {m.head_ang[k], p.head_tx.empty() ? 0.0 : p.head_tx[k], m.head_ty[k]};
    a.sway = [&m, k](double y) { return m.sway(k, y); };
    a.back_sway = [&m, k](double y) { return m.back_sway(k, y); };
    a.body = {m.body_ang[k], m.body_tx[k], m.breath[k]};
    a.bsway = m.springs[k][1];
    a.eye = p.face.blinks[k];
    if (!p.face_shift.empty()) a.face = p.face_shift[k];
    if (p.face_bang) a.face_bang = *p.face_bang;
    if (!p.expr_track.empty()) {
        rig::Strengths e;
        for (const auto& [name, t] : p.expr_track) e.emplace_back(name, t[k]);
        a.expr = e;
    }
    // With transparency, the alpha through the same maps: the figure's coverage, no expression
    // (it only changes the face inside).
    cv::Mat out, cover;
    if (p.cover)
        std::tie(out, cover) = p.rig.frame_and_alpha(a, *p.cover);
    else
        out = p.rig.frame(a);
    if (p.mascot) {
        cv::Mat glow;
        if (!p.glow_img.empty()) {
            rig::FrameArgs g = a;
            g.f = p.glow_img;
            glow = p.rig.frame(g);
        }
        out = p.mascot->apply(out, k, glow);
    }
    const cv::Rect even(0, 0, p.w2, p.h2);
    Drawn d{out(even), {}};
    if (!cover.empty()) d.alpha = cover(even);
    return d;
}

cv::Mat render_frame(const Plan& p, int k) {
    Drawn d = draw_frame(p, k);
    cv::Mat frame = d.colour;
    if (!d.alpha.empty()) {
        matte::unmix(frame, d.alpha, p.background);
        cv::Mat rgba;
        cv::merge(std::vector<cv::Mat>{frame, d.alpha}, rgba);
        frame = rgba;
    }
    if (p.captions) p.captions->draw(frame, k);
    return frame;
}

cv::Size preview_size(cv::Size even) {
    return {std::max(2, even.width / 2 / 2 * 2), std::max(2, even.height / 2 / 2 * 2)};
}

cv::Mat preview_frame(const cv::Mat& frame) {
    cv::Mat small;
    cv::resize(frame, small, preview_size(frame.size()), 0, 0, cv::INTER_AREA);
    return small;
}

void encode(const Settings& s, int n, cv::Size even, cv::Vec3b card_colour,
            const std::function<cv::Mat(int)>& frame) {
    const int workers = s.workers > 0 ? s.workers : WORKERS();
    const std::string ffmpeg = pelmora_env::find_tool("ffmpeg").value_or("ffmpeg");
    const bool credit = !s.credit_lines.empty();
    const int credit_frames = static_cast<int>(std::lround(s.credit_sec * s.fps));
    const bool preview = s.format == pelmora::Format::preview;
    const cv::Size size = preview ? preview_size(even) : even;
    pelmora::Encoder enc(
        ffmpeg, size, s.fps, s.wav, s.out_mp4,
        "adelay=" + std::to_string(static_cast<int>(s.lead * 1000)) + ":all=1,apad", s.format,
        (n + (credit ? credit_frames : 0)) / static_cast<double>(s.fps));
    cv::Mat last;
    auto sink = [&](int k, const cv::Mat& full) {
        const cv::Mat f = preview ? preview_frame(full) : full;
        enc.write(f);
        if (k + 1 == n) last = f.clone();
        if (progress_due(k, n))
            pelmora::say("進み " + std::to_string(k + 1) + "/" + std::to_string(n));
    };
    if (workers <= 1) {
        for (int k = 0; k < n; ++k) sink(k, frame(k));
    } else {
        // The workers already keep every core busy; OpenCV's own threads inside each frame
        // would only compete with them (and spin while they wait).
        struct OneCvThread {
            int before = cv::getNumThreads();
            OneCvThread() { cv::setNumThreads(1); }
            ~OneCvThread() { cv::setNumThreads(before); }
        } one_cv_thread;
        pelmora::render_in_order(
            n, workers, 2 * workers, [&](int k, cv::Mat& buf) { buf = frame(k); }, sink);
    }
    // The closing credit card, faded in from the last frame.
    if (credit && !last.empty()) {
        const cv::Mat cardimg =
            pelmora::has_alpha(s.format)
                ? credits::clear_card(size.width, size.height, s.credit_lines)
                : credits::card(size.width, size.height, s.credit_lines, card_colour);
        for (const cv::Mat& f :
             credits::frames(last, cardimg, credit_frames, static_cast<int>(0.4 * s.fps)))
            enc.write(f);
        std::string joined;
        for (const auto& l : s.credit_lines) joined += (joined.empty() ? "" : " / ") + l;
        fs::path txt = s.out_mp4;
        txt.replace_filename(s.out_mp4.stem().string() + "_クレジット.txt");
        pelmora::write_file_atomic(txt, "音声: " + joined + "\n");
        pelmora::say("クレジット: " + joined);
    }
    enc.finish();
    if (s.subtitles == Subtitles::track) {
        // In the video, and beside it as WebVTT for players (and pages) that read only that; a
        // PNG sequence and a preview (whose fragments a page plays as they come) have only the
        // file.
        if (s.format != pelmora::Format::png && !preview) {
            const pelmora::TempDir tmp("pelmora_subtitles_");
            pelmora::write_file_atomic(tmp / "voice.srt", subtitles::srt(s.cues, s.lead));
            pelmora::add_subtitle_track(ffmpeg, s.out_mp4, tmp / "voice.srt", s.format);
        }
        fs::path vtt = s.out_mp4;
        pelmora::write_file_atomic(vtt.replace_extension(".vtt"), subtitles::vtt(s.cues, s.lead));
    }
}

std::unique_ptr<Plan> plan_video(Settings& s, const lipsync::Voice& voice) {
    if (s.variety > 0 && s.emotions && s.character &&
        character::present(s.character->spec, character::EXPRESSIONS)) {
        std::set<std::string> avail;
        const ojson& kinds = character::kinds(s.character->spec, character::EXPRESSIONS);
        for (auto it = kinds.begin(); it != kinds.end(); ++it) avail.insert(it.key());
        s.emotions = emotion::auto_variety(*s.emotions, avail, s.variety, voice.rows);
    }
    std::unique_ptr<Plan> plan = prepare(s, voice);
    if (const auto g = gestures::params(s.gesture); g && plan->rows)
        gestures::apply(*plan, s.emotions, s.lead, s.fps, *g);
    return plan;
}

void make_video(Settings s) {
    const std::unique_ptr<Plan> plan = plan_video(s, lipsync::Voice::load(s.wav, s.lab));
    if (s.debug) plan->rig.debug(*s.debug);
    encode(s, plan->n, {plan->w2, plan->h2}, plan->rig.base().picture.at<cv::Vec3b>(2, 2),
           [&](int k) { return render_frame(*plan, k); });
    pelmora::say(s.out_mp4.string() + ": " + std::to_string(plan->n) + "コマ / 揺れ " +
                 pelmora::real_text(s.motion) + " / 髪 " + pelmora::real_text(s.hair));
}

}  // namespace render

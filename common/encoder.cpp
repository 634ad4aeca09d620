/*
 * Runs ffmpeg as a child process that turns raw frames and a WAV file into a video or a PNG
 * sequence. The constructor prepares the output place, builds the command line and starts the
 * child; write() feeds it frames, and finish() closes the pipe, checks the exit status and moves a
 * sequence into place. Until finish() succeeds, the destructor treats the output as abandoned.
 * add_subtitle_track is a separate ffmpeg run over a video that is already complete.
 */
#include "common/encoder.hpp"

#include <algorithm>

#include "common/error.hpp"
#include "common/text.hpp"

namespace pelmora {

// The match is exact, so "MP4" gives none. Format::preview has no name here and can only be chosen
// in code.
std::optional<Format> format_of(const std::string& name) {
    if (name == "mp4") return Format::mp4;
    if (name == "webm") return Format::webm;
    if (name == "mov") return Format::mov;
    if (name == "png") return Format::png;
    return std::nullopt;
}

namespace {

namespace fs = std::filesystem;

// ffmpeg applies options to the next file named, so their order matters. Raw video has no header:
// the pixel format, size and rate must stand before "-i -" and agree with the frames written.
std::vector<std::string> _args(const std::string& ffmpeg, cv::Size size, int fps,
                               const fs::path& wav, const fs::path& out,
                               const std::optional<std::string>& audio_filter, Format format,
                               double seconds) {
    std::vector<std::string> a = {
        ffmpeg,      "-y",
        "-loglevel", "error",
        "-f",        "rawvideo",
        "-pix_fmt",  has_alpha(format) ? "rgba" : "rgb24",
        "-s",        std::to_string(size.width) + "x" + std::to_string(size.height),
        "-r",        std::to_string(fps),
        "-i",        "-",
        "-i",        wav.string()};
    // Called inside each case because the filter must precede the output that holds the sound.
    auto sound = [&] {
        if (audio_filter) a.insert(a.end(), {"-af", *audio_filter});
    };
    switch (format) {
        case Format::mp4:
            sound();
            // yuv420p halves the colour planes both ways, so libx264 needs an even width and
            // height.
            a.insert(a.end(), {"-c:v", "libx264", "-pix_fmt", "yuv420p", "-crf", "18", "-c:a",
                               "aac", "-shortest", out.string()});
            break;
        case Format::preview:
            sound();
            // "-g" equal to fps puts a key frame at least every second (every 30 frames at 30
            // fps), and frag_keyframe starts a fragment at each. empty_moov writes the header
            // first, so playback need not wait for the end.
            a.insert(a.end(), {"-c:v",       "libx264",
                               "-preset",    "veryfast",
                               "-profile:v", "high",
                               "-level",     "4.0",
                               "-pix_fmt",   "yuv420p",
                               "-crf",       "20",
                               "-g",         std::to_string(fps),
                               "-c:a",       "aac",
                               "-movflags",  "frag_keyframe+empty_moov+default_base_moof",
                               "-shortest",  "-f",
                               "mp4",        out.string()});
            break;
        case Format::webm:
            sound();
            // With VP9, "-b:v 0" makes the crf value a constant quality instead of a limit beside
            // a target bitrate. "-t" cuts at seconds, so the caller must pass the real length, not
            // leave the default 0.
            a.insert(
                a.end(),
                {"-c:v",    "libvpx-vp9", "-pix_fmt",  "yuva420p", "-crf",      "28",
                 "-b:v",    "0",          "-deadline", "realtime", "-cpu-used", "8",
                 "-row-mt", "1",          "-c:a",      "libopus",  "-t",        real_text(seconds),
                 "-f",      "webm",       out.string()});
            break;
        case Format::mov:
            sound();
            a.insert(a.end(),
                     {"-c:v", "prores_ks", "-profile:v", "4444", "-pix_fmt", "yuva444p10le", "-c:a",
                      "pcm_s16le", "-t", real_text(seconds), "-f", "mov", out.string()});
            break;
        case Format::png:
            // Two outputs from one run: the pictures from input 0, then the sound from input 1.
            // The filter comes after the pictures' path so that it applies to the sound, and "-t"
            // limits the sound alone.
            a.insert(a.end(), {"-map", "0:v", "-f", "image2", "-start_number", "1",
                               (out / "%05d.png").string(), "-map", "1:a"});
            sound();
            a.insert(a.end(), {"-t", real_text(seconds), "-c:a", "pcm_s16le",
                               (out / SEQUENCE_SOUND).string()});
            break;
    }
    return a;
}

// Where a PNG sequence is made before it takes its name: beside it, hidden.
fs::path _part(const fs::path& out) {
    // "videos/clip" becomes "videos/.clip.途中". The shared parent lets finish() move it with a
    // plain rename.
    fs::path p = out;
    return p.replace_filename("." + out.filename().string() + ".途中");
}

// A folder the sequence may replace: absent, or holding only what a sequence holds.
void _check_sequence_folder(const fs::path& out) {
    std::error_code ec;
    if (!fs::exists(out, ec)) return;
    bool ok = fs::is_directory(out, ec);
    for (auto it = fs::directory_iterator(out, ec); ok && it != fs::directory_iterator(); ++it) {
        const std::string n = it->path().filename().string();
        // Nine characters are five digits and ".png": "00001.png" passes, "1.png" does not. The
        // loop stops at the first name that fails; an empty folder passes.
        ok = n == SEQUENCE_SOUND ||
             (n.size() == 9 && n.ends_with(".png") &&
              std::all_of(n.begin(), n.begin() + 5, [](char c) { return c >= '0' && c <= '9'; }));
    }
    if (!ok)
        throw Error(
            "連番の PNG の出力先に、ほかのファイルがある（空のフォルダか、新しい名前にする）: " +
            out.string());
}

// Videos are written straight to out. For a sequence, out is checked before anything is encoded,
// and what a stopped run left in the part folder is cleared so that old pictures cannot mix with
// new ones.
fs::path _prepared(const fs::path& out, Format format) {
    if (format != Format::png) return out;
    _check_sequence_folder(out);
    const fs::path part = _part(out);
    std::error_code ec;
    fs::remove_all(part, ec);
    fs::create_directories(part);
    return part;
}

}  // namespace

// Members are initialised in the order the class declares them, so part_ exists before ff_ starts
// writing there. If _prepared throws, no child has started and the destructor does not run,
// leaving out as it was.
Encoder::Encoder(const std::string& ffmpeg, cv::Size size, int fps,
                 const std::filesystem::path& wav, const std::filesystem::path& out,
                 const std::optional<std::string>& audio_filter, Format format, double seconds)
    : out_(out),
      part_(_prepared(out, format)),
      format_(format),
      ff_(_args(ffmpeg, size, fps, wav, part_, audio_filter, format, seconds),
          {.in = proc::In::pipe, .out = proc::Out::inherit}) {}

// For a sequence only the part folder goes, so an earlier one at out_ survives a failed run. A
// video was written over out_ itself, so that file is removed. Removal errors are ignored, as a
// destructor must not throw.
Encoder::~Encoder() {
    if (finished_) return;
    ff_.terminate();
    std::error_code ec;
    if (format_ == Format::png)
        std::filesystem::remove_all(part_, ec);
    else
        std::filesystem::remove(out_, ec);
}

// The raw stream has no marks between frames, so a frame of another size or type would shift all
// that follow. A continuous 1920 × 1080 RGB frame goes out as one block of 6,220,800 bytes.
void Encoder::write(const cv::Mat& f) {
    bool ok = true;
    if (f.isContinuous()) {
        ok = ff_.write(f.data, f.total() * f.elemSize());
    } else {
        // A view into a larger picture has gaps between its rows, which ffmpeg would take for
        // pixels.
        for (int y = 0; y < f.rows && ok; ++y) ok = ff_.write(f.ptr(y), f.cols * f.elemSize());
    }
    if (!ok) throw Error("ffmpeg が途中で終わった: " + out_.string());
}

void Encoder::finish() {
    // Must come before the wait: ffmpeg reads frames until its input ends, so waiting first would
    // never return.
    ff_.close_input();
    const int status = ff_.wait();
    if (status != 0)
        throw Error("ffmpeg が失敗した（終了コード " + std::to_string(status) +
                    "）: " + out_.string());
    if (format_ == Format::png) {
        std::error_code ec;
        // A rename cannot replace a folder that has files in it, so the old one goes first.
        std::filesystem::remove_all(out_, ec);  // a sequence made before (checked at the start)
        std::filesystem::rename(part_, out_);
    }
    // Set last, so that a throw above leaves the clean-up to the destructor.
    finished_ = true;
}

void add_subtitle_track(const std::string& ffmpeg, const std::filesystem::path& video,
                        const std::filesystem::path& srt, Format format) {
    const bool webm = format == Format::webm;
    std::filesystem::path part = video;
    // "clip.mp4" becomes ".clip.mp4.字幕". That ending does not tell ffmpeg the container, so "-f"
    // below names it. The two maps keep all the video's streams and add the subtitles; "-c:s"
    // overrides the copy for them, since the containers do not take SRT as it is.
    part.replace_filename("." + video.filename().string() + ".字幕");
    const auto r = proc::run({ffmpeg,
                              "-y",
                              "-loglevel",
                              "error",
                              "-i",
                              video.string(),
                              "-i",
                              srt.string(),
                              "-map",
                              "0",
                              "-map",
                              "1",
                              "-c",
                              "copy",
                              "-c:s",
                              webm ? "webvtt" : "mov_text",
                              "-metadata:s:s:0",
                              "language=jpn",
                              "-f",
                              webm                    ? "webm"
                              : format == Format::mov ? "mov"
                                                      : "mp4",
                              part.string()},
                             {.merge = true});
    // ffmpeg only read the video, so dropping the part file leaves the video as it was.
    if (r.status != 0) {
        std::error_code ec;
        std::filesystem::remove(part, ec);
        throw Error("字幕を動画に入れられなかった（ffmpeg 終了コード " + std::to_string(r.status) +
                    "）: " + r.output);
    }
    std::filesystem::rename(part, video);
}

}  // namespace pelmora

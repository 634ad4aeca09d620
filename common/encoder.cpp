/*
 * Drives ffmpeg as a child process that takes raw frames on its standard input and the sound from
 * a file. The constructor starts it, write feeds it frame by frame, and finish must come last,
 * since the destructor discards the output of any encoder whose finish did not succeed. The
 * subtitle step is a separate ffmpeg run on a video that is already complete.
 */
#include "common/encoder.hpp"

#include "common/error.hpp"

namespace pelmora {

namespace {

std::vector<std::string> _args(const std::string& ffmpeg, cv::Size size, int fps,
                               const std::filesystem::path& wav, const std::filesystem::path& out,
                               const std::optional<std::string>& audio_filter) {
    // Raw video has no header, so format, size and rate must stand before the "-i" they describe;
    // "-" is standard input.
    std::vector<std::string> a = {
        ffmpeg,      "-y",
        "-loglevel", "error",
        "-f",        "rawvideo",
        "-pix_fmt",  "rgb24",
        "-s",        std::to_string(size.width) + "x" + std::to_string(size.height),
        "-r",        std::to_string(fps),
        "-i",        "-",
        "-i",        wav.string()};
    if (audio_filter) a.insert(a.end(), {"-af", *audio_filter});
    a.insert(a.end(), {"-c:v", "libx264", "-pix_fmt", "yuv420p", "-crf", "18", "-c:a", "aac",
                       "-shortest", out.string()});
    return a;
}

}  // namespace

Encoder::Encoder(const std::string& ffmpeg, cv::Size size, int fps,
                 const std::filesystem::path& wav, const std::filesystem::path& out,
                 const std::optional<std::string>& audio_filter)
    : out_(out),
      ff_(_args(ffmpeg, size, fps, wav, out, audio_filter),
          {.in = proc::In::pipe, .out = proc::Out::inherit}) {}

Encoder::~Encoder() {
    if (finished_) return;
    // ffmpeg is stopped before the removal so that it is not still writing the file; the error
    // code keeps the destructor from throwing.
    ff_.terminate();
    std::error_code ec;
    std::filesystem::remove(out_, ec);
}

void Encoder::write(const cv::Mat& f) {
    bool ok = true;
    if (f.isContinuous()) {
        ok = ff_.write(f.data, f.total() * f.elemSize());
    } else {
        // Rows of a view into a larger picture have gaps between them, so each row is sent alone:
        // 640 RGB pixels are 1920 bytes.
        for (int y = 0; y < f.rows && ok; ++y) ok = ff_.write(f.ptr(y), f.cols * f.elemSize());
    }
    if (!ok) throw Error("ffmpeg が途中で終わった: " + out_.string());
}

void Encoder::finish() {
    // ffmpeg reads frames until its input ends, so waiting with the pipe still open could block
    // forever.
    ff_.close_input();
    const int status = ff_.wait();
    if (status != 0)
        throw Error("ffmpeg が失敗した（終了コード " + std::to_string(status) +
                    "）: " + out_.string());
    // Reached only on status 0; after a throw the destructor still removes the output.
    finished_ = true;
}

void add_subtitle_track(const std::string& ffmpeg, const std::filesystem::path& video,
                        const std::filesystem::path& srt) {
    std::filesystem::path part = video;
    // Same folder, so the rename stays on one file system: talk.mp4 goes through .talk.mp4.字幕.
    // That ending tells ffmpeg no format, hence the explicit "-f mp4".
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
                              "mov_text",
                              "-metadata:s:s:0",
                              "language=jpn",
                              "-f",
                              "mp4",
                              part.string()},
                             {.merge = true});
    if (r.status != 0) {
        std::error_code ec;
        std::filesystem::remove(part, ec);
        throw Error("字幕を動画に入れられなかった（ffmpeg 終了コード " + std::to_string(r.status) +
                    "）: " + r.output);
    }
    std::filesystem::rename(part, video);
}

}  // namespace pelmora

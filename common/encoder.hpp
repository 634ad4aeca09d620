#pragma once
// The video encoder: ffmpeg fed raw RGB frames through a pipe, with the voice as sound.
#include <filesystem>
#include <opencv2/core.hpp>
#include <optional>
#include <string>

#include "common/process.hpp"

namespace pelmora {

// What a video is written as: H.264 and AAC in MP4 (RGB frames), or with transparency (RGBA
// frames, straight alpha): VP9 with alpha and Opus in WebM, ProRes 4444 and PCM in MOV, or a
// folder of numbered PNG pictures ("00001.png" on) with the sound beside them as 音声.wav. A
// preview is an MP4 made quickly and written in fragments (a key frame each second), so that a
// player can start while the rest is still being made.
enum class Format { mp4, webm, mov, png, preview };
// The format of a name ("mp4", "webm", "mov", "png"); none for anything else.
std::optional<Format> format_of(const std::string& name);
inline bool has_alpha(Format f) {
    return f == Format::webm || f == Format::mov || f == Format::png;
}
// The sound file of a PNG sequence, inside its folder.
inline constexpr const char* SEQUENCE_SOUND = "音声.wav";

class Encoder {
  public:
    // Starts ffmpeg (`ffmpeg` is its path or bare name) writing `format` to out; the sound is
    // the WAV file, passed through `audio_filter` ("-af") when one is given. An MP4 ends with
    // its frames; the formats with transparency last `seconds` (the frames' length).
    Encoder(const std::string& ffmpeg, cv::Size size, int fps, const std::filesystem::path& wav,
            const std::filesystem::path& out,
            const std::optional<std::string>& audio_filter = std::nullopt,
            Format format = Format::mp4, double seconds = 0);
    // An encoder that was not finished stops ffmpeg and removes its output: nothing
    // half-written is left that looks finished.
    ~Encoder();
    Encoder(const Encoder&) = delete;
    Encoder& operator=(const Encoder&) = delete;

    // Writes one frame of the encoder's size (RGB, or RGBA for the formats with transparency).
    // Throws when ffmpeg has stopped reading.
    void write(const cv::Mat& frame);
    // Closes the input and waits; a non-zero exit status of ffmpeg throws.
    void finish();

  private:
    std::filesystem::path out_, part_;  // a PNG sequence is made in part_, then renamed
    Format format_;
    proc::Child ff_;
    bool finished_ = false;
};

// Adds a soft subtitle track (an SRT file) to a finished MP4 or MOV (as mov_text) or WebM (as
// WebVTT) in place: the streams copied, the subtitles marked Japanese. The video is replaced
// only by a whole new file.
void add_subtitle_track(const std::string& ffmpeg, const std::filesystem::path& video,
                        const std::filesystem::path& srt, Format format = Format::mp4);

}  // namespace pelmora

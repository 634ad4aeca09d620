#pragma once
// The video encoder: ffmpeg fed raw RGB frames through a pipe, with the voice as sound.
#include <filesystem>
#include <opencv2/core.hpp>
#include <optional>
#include <string>

#include "common/process.hpp"

namespace pelmora {

class Encoder {
  public:
    // Starts ffmpeg (`ffmpeg` is its path or bare name) writing H.264 and AAC to out; the
    // sound is the WAV file, passed through `audio_filter` ("-af") when one is given.
    Encoder(const std::string& ffmpeg, cv::Size size, int fps, const std::filesystem::path& wav,
            const std::filesystem::path& out,
            const std::optional<std::string>& audio_filter = std::nullopt);
    // An encoder that was not finished stops ffmpeg and removes its output: nothing
    // half-written is left that looks finished.
    ~Encoder();
    Encoder(const Encoder&) = delete;
    Encoder& operator=(const Encoder&) = delete;

    // Writes one RGB frame of the encoder's size. Throws when ffmpeg has stopped reading.
    void write(const cv::Mat& frame);
    // Closes the input and waits; a non-zero exit status of ffmpeg throws.
    void finish();

  private:
    std::filesystem::path out_;
    proc::Child ff_;
    bool finished_ = false;
};

// Adds a soft subtitle track (an SRT file) to a finished MP4 in place: the streams copied, the
// subtitles as mov_text marked Japanese. The video is replaced only by a whole new file.
void add_subtitle_track(const std::string& ffmpeg, const std::filesystem::path& video,
                        const std::filesystem::path& srt);

}  // namespace pelmora

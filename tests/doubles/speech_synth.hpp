#pragma once
// A small speech-like synthesiser for tests and stand-ins: voiced vowels as harmonics shaped
// by two formants, consonants as shaped noise, pauses as silence. The audio of every phone is
// exactly as long as announced (phone boundaries are rounded once, on the running sum).
#include <filesystem>
#include <string>
#include <vector>

namespace testlib {

struct Phone {
    std::string ph;      // "a".."o", devoiced "A".."O", consonants, "N", "cl", "pau", "sil"
    double dur = 0.1;    // seconds
    double pitch = 0.0;  // fundamental in Hz for voiced phones (0: a default)
};

// Samples in -1..1 at rate sr; the same phones and seed give the same samples.
std::vector<float> synth(const std::vector<Phone>& phones, int sr, unsigned seed = 1);
// 16-bit samples of synth(), clipped.
std::vector<short> to_pcm16(const std::vector<float>& x);
// Label rows of the phones, touching, from 0 s.
std::string lab_of(const std::vector<Phone>& phones);
// The phones spoken as a 16-bit WAV at rate sr and their label file.
void write_voice(const std::filesystem::path& wav, const std::filesystem::path& lab,
                 const std::vector<Phone>& phones, int sr);
// count syllables (a consonant and a vowel of varying length and pitch), with a pause of
// pause seconds after every pause_every of them.
std::vector<Phone> syllables(int count, int pause_every, double pause);

}  // namespace testlib

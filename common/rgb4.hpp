#pragma once
// Four RGB pixels at a time as their twelve float values, in plain loops the compiler turns
// into vector instructions on every processor. Loads convert bytes exactly; stores clip to
// 0 … 255 and truncate, as static_cast<uchar>(std::clamp(v, 0.0f, 255.0f)) does.
#include <algorithm>

namespace pelmora::rgb4 {

struct Four {
    float v[12];
    float& operator[](int i) { return v[i]; }
    float operator[](int i) const { return v[i]; }
};

inline Four load(const float* p) {
    Four r;
    for (int i = 0; i < 12; ++i) r.v[i] = p[i];
    return r;
}

inline Four load(const unsigned char* p) {
    Four r;
    for (int i = 0; i < 12; ++i) r.v[i] = p[i];
    return r;
}

// Four pixels' values, each spread over its pixel's three channels.
inline Four spread(const float* w) {
    Four r;
    for (int i = 0; i < 12; ++i) r.v[i] = w[i / 3];
    return r;
}

// a × (1 − w) + b × w, channel by channel (w spread over each pixel's channels).
inline Four mix(const Four& a, const Four& b, const Four& w) {
    Four r;
    for (int i = 0; i < 12; ++i) r.v[i] = a.v[i] * (1.0f - w.v[i]) + b.v[i] * w.v[i];
    return r;
}

// One value stored as a byte: clipped to 0 … 255, then truncated.
inline unsigned char to_byte(float v) { return static_cast<unsigned char>(std::min(std::max(v, 0.0f), 255.0f)); }

// Four pixels stored as their twelve floats.
inline void store(const Four& v, float* p) {
    for (int i = 0; i < 12; ++i) p[i] = v.v[i];
}

// Four pixels stored as their twelve bytes.
inline void store(const Four& v, unsigned char* o) {
    for (int i = 0; i < 12; ++i) o[i] = to_byte(v.v[i]);
}

// n bytes as floats.
inline void load(const unsigned char* p, float* out, int n) {
    for (int i = 0; i < n; ++i) out[i] = p[i];
}

// n floats stored as bytes.
inline void store(const float* s, unsigned char* o, int n) {
    for (int i = 0; i < n; ++i) o[i] = to_byte(s[i]);
}

}  // namespace pelmora::rgb4

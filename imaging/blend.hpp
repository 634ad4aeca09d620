#pragma once
// Row kernels over RGB pixels (three interleaved channels) with one weight a pixel, written
// once with Highway. Each gives exactly the values of the plain loop its comment states; bytes
// are stored clipped to 0 … 255 and truncated: uint8(min(max(v, 0), 255)).
#include <cstdint>

namespace imaging {

// r[3i + c] = r[3i + c] × (1 − w[i]) + t[3i + c] × w[i] for the n pixels.
void mix_rgb(float* r, const float* w, const uint8_t* t, int n);
void mix_rgb(float* r, const float* w, const float* t, int n);

// n values between bytes and floats.
void bytes_to_floats(const uint8_t* s, float* o, int n);
void floats_to_bytes(const float* s, uint8_t* o, int n);

// o[3i + c] = byte(b × (1 − w[i]) + t' × w[i]) with t' = t, or min(b, t) when `dark`.
void blend_rgb_bytes(const uint8_t* b, const uint8_t* t, const float* w, uint8_t* o, int n,
                     bool dark);

// A layer behind a shape: canvas = u where k[i] is 0, else u × (1 − k[i]) + b × k[i];
// o = byte(canvas × (1 − s[i]) + u × s[i]), with u the byte of o before (in place).
void behind_rgb_bytes(uint8_t* o, const uint8_t* b, const float* k, const float* s, int n);

}  // namespace imaging

#pragma once
// Four RGB pixels at a time as three SSE vectors of floats: channels 0-3, 4-7 and 8-11 of
// their twelve values. Loads convert bytes exactly; stores clip to 0 … 255 and truncate, as
// static_cast<uchar>(std::clamp(v, 0.0f, 255.0f)) does.
#include <cstdint>
#include <cstring>

#include <emmintrin.h>

namespace pelmora::rgb4 {

struct Four {
    __m128 v[3];
    __m128& operator[](int c) { return v[c]; }
    const __m128& operator[](int c) const { return v[c]; }
};

inline Four load(const float* p) { return {{_mm_loadu_ps(p), _mm_loadu_ps(p + 4), _mm_loadu_ps(p + 8)}}; }

inline Four load(const unsigned char* p) {
    uint32_t last;
    std::memcpy(&last, p + 8, 4);
    const __m128i z = _mm_setzero_si128();
    const __m128i b = _mm_unpacklo_epi64(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p)),
                                         _mm_cvtsi32_si128(static_cast<int>(last)));
    const __m128i lo = _mm_unpacklo_epi8(b, z), hi = _mm_unpackhi_epi8(b, z);
    return {{_mm_cvtepi32_ps(_mm_unpacklo_epi16(lo, z)), _mm_cvtepi32_ps(_mm_unpackhi_epi16(lo, z)),
             _mm_cvtepi32_ps(_mm_unpacklo_epi16(hi, z))}};
}

// Four pixels' values, each spread over its pixel's three channels.
inline Four spread(__m128 v) {
    return {{_mm_shuffle_ps(v, v, _MM_SHUFFLE(1, 0, 0, 0)), _mm_shuffle_ps(v, v, _MM_SHUFFLE(2, 2, 1, 1)),
             _mm_shuffle_ps(v, v, _MM_SHUFFLE(3, 3, 3, 2))}};
}

// a × (1 − w) + b × w, channel by channel (w spread over each pixel's channels).
inline Four mix(const Four& a, const Four& b, const Four& w) {
    const __m128 one = _mm_set1_ps(1.0f);
    Four r;
    for (int c = 0; c < 3; ++c) r[c] = _mm_add_ps(_mm_mul_ps(a[c], _mm_sub_ps(one, w[c])), _mm_mul_ps(b[c], w[c]));
    return r;
}

// Four pixels stored as their twelve floats.
inline void store(const Four& v, float* p) {
    for (int c = 0; c < 3; ++c) _mm_storeu_ps(p + 4 * c, v[c]);
}

// n bytes as floats.
inline void load(const unsigned char* p, float* out, int n) {
    const __m128i z = _mm_setzero_si128();
    int i = 0;
    for (; i + 16 <= n; i += 16) {
        const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
        const __m128i lo = _mm_unpacklo_epi8(b, z), hi = _mm_unpackhi_epi8(b, z);
        _mm_storeu_ps(out + i, _mm_cvtepi32_ps(_mm_unpacklo_epi16(lo, z)));
        _mm_storeu_ps(out + i + 4, _mm_cvtepi32_ps(_mm_unpackhi_epi16(lo, z)));
        _mm_storeu_ps(out + i + 8, _mm_cvtepi32_ps(_mm_unpacklo_epi16(hi, z)));
        _mm_storeu_ps(out + i + 12, _mm_cvtepi32_ps(_mm_unpackhi_epi16(hi, z)));
    }
    for (; i < n; ++i) out[i] = p[i];
}

// Sixteen floats as bytes.
inline __m128i to_bytes(__m128 a, __m128 b, __m128 c, __m128 d) {
    const __m128 zero = _mm_setzero_ps(), top = _mm_set1_ps(255.0f);
    auto i32 = [&](__m128 v) { return _mm_cvttps_epi32(_mm_min_ps(_mm_max_ps(v, zero), top)); };
    return _mm_packus_epi16(_mm_packs_epi32(i32(a), i32(b)), _mm_packs_epi32(i32(c), i32(d)));
}

// Four pixels stored as their twelve bytes.
inline void store(const Four& v, unsigned char* o) {
    const __m128i bytes = to_bytes(v[0], v[1], v[2], v[2]);
    _mm_storel_epi64(reinterpret_cast<__m128i*>(o), bytes);
    const uint32_t last = static_cast<uint32_t>(_mm_cvtsi128_si32(_mm_srli_si128(bytes, 8)));
    std::memcpy(o + 8, &last, 4);
}

// n floats stored as bytes.
inline void store(const float* s, unsigned char* o, int n) {
    int i = 0;
    for (; i + 16 <= n; i += 16) {
        const __m128i bytes =
            to_bytes(_mm_loadu_ps(s + i), _mm_loadu_ps(s + i + 4), _mm_loadu_ps(s + i + 8), _mm_loadu_ps(s + i + 12));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(o + i), bytes);
    }
    for (; i < n; ++i) o[i] = static_cast<unsigned char>(s[i] < 0.0f ? 0.0f : s[i] > 255.0f ? 255.0f : s[i]);
}

}  // namespace pelmora::rgb4

#pragma once
// Which instruction paths the hand-vectorised code takes on this processor.

namespace pelmora::cpu {

// Whether the AVX2 paths run: wherever the processor has AVX2, unless turned off.
extern bool avx2;
// Whether the AVX-512 paths run (they pick bytes with the VBMI permutes): wherever the
// processor has AVX-512 F, BW and VBMI, unless turned off. They are taken only beside the
// AVX2 paths.
extern bool avx512;
// Tests turn these paths off (and on again) to check the others as well; a processor without
// the instructions keeps them off. Not for use while they run.
void allow_avx2(bool on);
void allow_avx512(bool on);

}  // namespace pelmora::cpu

#pragma once
// Which instruction paths the hand-vectorised code takes on this processor.

namespace pelmora::cpu {

// Whether the AVX2 paths run: wherever the processor has AVX2, unless turned off.
extern bool avx2;
// Tests turn the AVX2 paths off (and on again) to check the others as well; a processor
// without AVX2 keeps them off. Not for use while they run.
void allow_avx2(bool on);

}  // namespace pelmora::cpu

#include "common/cpu.hpp"

namespace pelmora::cpu {

namespace {

// This may run before the compiler's own processor check, so that check is made here first.
bool has_avx2() {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2");
}

bool has_avx512() {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
           __builtin_cpu_supports("avx512vbmi");
}

}  // namespace

bool avx2 = has_avx2();
bool avx512 = has_avx512();

void allow_avx2(bool on) { avx2 = on && has_avx2(); }
void allow_avx512(bool on) { avx512 = on && has_avx512(); }

}  // namespace pelmora::cpu

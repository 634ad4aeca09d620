#pragma once
// Seeded random draws: one generator per purpose, each with its own seed and draw order.
#include <cstdint>
#include <random>

namespace pelmora {

class Random {
  public:
    explicit Random(std::uint32_t seed) : gen_(seed) {}
    // A real number in [0, 1) made of 53 random bits from two 32-bit outputs.
    double u() {
        const std::uint32_t a = gen_() >> 5, b = gen_() >> 6;
        return (a * 67108864.0 + b) * (1.0 / 9007199254740992.0);
    }
    double uniform(double lo, double hi) { return lo + (hi - lo) * u(); }
    std::mt19937& engine() { return gen_; }

  private:
    std::mt19937 gen_;
};

}  // namespace pelmora

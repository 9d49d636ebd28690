#pragma once

#include <random>
#include <vector>

namespace glintra::runtime::testing {

// Normally distributed values, the same for the same seed.
inline std::vector<float> randomValues(size_t count, unsigned seed, float spread = 1.0f)
{
    std::mt19937 generator(seed);
    std::normal_distribution<float> normal(0.0f, spread);
    std::vector<float> values(count);
    for (float& value : values)
        value = normal(generator);
    return values;
}

} // namespace glintra::runtime::testing

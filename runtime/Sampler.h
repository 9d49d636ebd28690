#pragma once

#include <cstdint>
#include <random>
#include <span>
#include <vector>

namespace glintra::runtime {

struct GenerateParameters;

// Picks the next token from a row of logits, with a random generator of its own (one sampler
// per generation). seedAll() fixes where the generators of the following generations start:
// after seedAll(v), the n-th generation draws the same numbers every time.
class Sampler {
public:
    // A sampler for the next generation.
    Sampler();
    explicit Sampler(uint64_t seed);
    static void seedAll(uint64_t value);

    // Repetition penalty over `recent` (each id once), then argmax at temperature 0, else a
    // draw from softmax(logits / temperature) restricted to the top-p mass.
    int32_t sample(std::vector<float>& logits, const GenerateParameters& parameters, std::span<const int32_t> recent);

    static void applyRepetitionPenalty(std::vector<float>& logits, float penalty, std::span<const int32_t> recent);
    static int32_t argmax(std::span<const float> logits);
    // Draws with the given uniform number u in [0, 1): the smallest set of most likely tokens
    // whose probability exceeds topP is kept (all tokens at topP >= 1). Only as many tokens are
    // put in order as the draw walks past.
    static int32_t drawTopP(std::span<const float> logits, float temperature, float topP, double u);

private:
    std::mt19937_64 generator_;
};

} // namespace glintra::runtime

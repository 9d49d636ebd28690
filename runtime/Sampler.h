#pragma once

#include <cstdint>
#include <random>
#include <span>
#include <vector>

namespace glintra::runtime {

struct GenerateParameters;

// Picks the next token from a row of logits. The process-wide random generator is the one
// seed() resets, so a description can be repeated.
class Sampler {
public:
    static void seedGlobal(uint64_t value);

    // Repetition penalty over `recent` (each id once), then argmax at temperature 0, else a
    // draw from softmax(logits / temperature) restricted to the top-p mass.
    static int32_t sample(
        std::vector<float>& logits, const GenerateParameters& parameters, std::span<const int32_t> recent);

    static void applyRepetitionPenalty(std::vector<float>& logits, float penalty, std::span<const int32_t> recent);
    static int32_t argmax(std::span<const float> logits);
    // Draws with the given uniform number u in [0, 1): the smallest set of most likely tokens
    // whose probability exceeds topP is kept (all tokens at topP >= 1).
    static int32_t drawTopP(std::span<const float> logits, float temperature, float topP, double u);
};

} // namespace glintra::runtime

#include "runtime/Sampler.h"

#include "runtime/Generate.h"

#include <algorithm>
#include <cmath>
#include <mutex>
#include <numeric>

namespace glintra::runtime {

namespace {

std::mutex generatorMutex;
std::mt19937_64 generator { 0 };

double nextUniform()
{
    std::lock_guard lock(generatorMutex);
    return std::uniform_real_distribution<double>(0.0, 1.0)(generator);
}

} // namespace

void Sampler::seedGlobal(uint64_t value)
{
    std::lock_guard lock(generatorMutex);
    generator.seed(value);
}

void Sampler::applyRepetitionPenalty(std::vector<float>& logits, float penalty, std::span<const int32_t> recent)
{
    // An assignment per distinct id: a token seen twice is not penalised twice.
    std::vector<int32_t> ids(recent.begin(), recent.end());
    std::sort(ids.begin(), ids.end());
    ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
    for (int32_t id : ids) {
        if (id < 0 || static_cast<size_t>(id) >= logits.size()) continue;
        float& logit = logits[static_cast<size_t>(id)];
        logit = logit > 0 ? logit / penalty : logit * penalty;
    }
}

int32_t Sampler::argmax(std::span<const float> logits)
{
    return static_cast<int32_t>(std::max_element(logits.begin(), logits.end()) - logits.begin());
}

int32_t Sampler::drawTopP(std::span<const float> logits, float temperature, float topP, double u)
{
    const size_t n = logits.size();
    const float maximum = *std::max_element(logits.begin(), logits.end());
    std::vector<double> probabilities(n);
    double total = 0;
    for (size_t i = 0; i < n; ++i) {
        probabilities[i] = std::exp(static_cast<double>(logits[i] - maximum) / temperature);
        total += probabilities[i];
    }
    for (auto& p : probabilities)
        p /= total;

    std::vector<int32_t> order(n);
    std::iota(order.begin(), order.end(), 0);
    // Most likely first; ties by id so the draw does not depend on the sort.
    std::sort(order.begin(), order.end(), [&](int32_t a, int32_t b) {
        return probabilities[a] != probabilities[b] ? probabilities[a] > probabilities[b] : a < b;
    });
    size_t kept = n;
    if (topP < 1.0f) {
        // Keep a token while the mass of the less likely tokens below it exceeds 1 - topP.
        double below = 1.0;
        for (size_t k = 0; k < n; ++k) {
            if (below <= 1.0 - topP) {
                kept = std::max<size_t>(1, k);
                break;
            }
            below -= probabilities[order[k]];
        }
    }
    double keptMass = 0;
    for (size_t k = 0; k < kept; ++k)
        keptMass += probabilities[order[k]];
    double target = u * keptMass;
    for (size_t k = 0; k < kept; ++k) {
        target -= probabilities[order[k]];
        if (target < 0) return order[k];
    }
    return order[kept - 1];
}

int32_t Sampler::sample(
    std::vector<float>& logits, const GenerateParameters& parameters, std::span<const int32_t> recent)
{
    if (parameters.repetitionPenalty && *parameters.repetitionPenalty != 1.0f && parameters.repetitionContextSize > 0) {
        const size_t window = std::min(recent.size(), static_cast<size_t>(parameters.repetitionContextSize));
        applyRepetitionPenalty(logits, *parameters.repetitionPenalty, recent.subspan(recent.size() - window));
    }
    if (parameters.temperature <= 0.0f) return argmax(logits);
    return drawTopP(logits, parameters.temperature, parameters.topP, nextUniform());
}

} // namespace glintra::runtime

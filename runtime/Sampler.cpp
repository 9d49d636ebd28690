#include "runtime/Sampler.h"

#include "runtime/Generate.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <numeric>

namespace glintra::runtime {

namespace {

// Where the next generation's generator starts: seedAll sets it, every sampler takes the next one.
std::atomic<uint64_t> nextSeed { 0 };
// The 64-bit golden ratio: consecutive samplers start far apart.
constexpr uint64_t kSeedStep = 0x9e3779b97f4a7c15ull;

} // namespace

Sampler::Sampler()
    : Sampler(nextSeed.fetch_add(kSeedStep, std::memory_order_relaxed))
{
}

Sampler::Sampler(uint64_t seed)
    : generator_(seed)
{
}

void Sampler::seedAll(uint64_t value) { nextSeed.store(value, std::memory_order_relaxed); }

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

    // Most likely first; ties by id so the draw does not depend on the sort. The order is built
    // front to back only as far as it is read: a draw rarely walks past the first few tokens.
    const auto before = [&](int32_t a, int32_t b) {
        return probabilities[static_cast<size_t>(a)] != probabilities[static_cast<size_t>(b)]
            ? probabilities[static_cast<size_t>(a)] > probabilities[static_cast<size_t>(b)]
            : a < b;
    };
    std::vector<int32_t> order(n);
    std::iota(order.begin(), order.end(), 0);
    size_t ordered = 0;
    const auto rank = [&](size_t k) {
        if (k < ordered) return order[k];
        const size_t until = std::min(n, std::max<size_t>(2 * ordered, k + 64));
        if (until < n)
            std::nth_element(order.begin() + static_cast<ptrdiff_t>(ordered),
                order.begin() + static_cast<ptrdiff_t>(until), order.end(), before);
        std::sort(
            order.begin() + static_cast<ptrdiff_t>(ordered), order.begin() + static_cast<ptrdiff_t>(until), before);
        ordered = until;
        return order[k];
    };
    size_t kept = n;
    double keptMass = 1.0;
    if (topP < 1.0f) {
        // Keep a token while the mass of the less likely tokens below it exceeds 1 - topP.
        double below = 1.0;
        for (size_t k = 0; k < n; ++k) {
            if (below <= 1.0 - topP) {
                kept = std::max<size_t>(1, k);
                break;
            }
            below -= probabilities[static_cast<size_t>(rank(k))];
        }
        keptMass = 0;
        for (size_t k = 0; k < kept; ++k)
            keptMass += probabilities[static_cast<size_t>(rank(k))];
    }
    double target = u * keptMass;
    for (size_t k = 0; k < kept; ++k) {
        const int32_t token = rank(k);
        target -= probabilities[static_cast<size_t>(token)];
        if (target < 0) return token;
    }
    return rank(kept - 1);
}

int32_t Sampler::sample(
    std::vector<float>& logits, const GenerateParameters& parameters, std::span<const int32_t> recent)
{
    if (parameters.repetitionPenalty && *parameters.repetitionPenalty != 1.0f && parameters.repetitionContextSize > 0) {
        const size_t window = std::min(recent.size(), static_cast<size_t>(parameters.repetitionContextSize));
        applyRepetitionPenalty(logits, *parameters.repetitionPenalty, recent.subspan(recent.size() - window));
    }
    if (parameters.temperature <= 0.0f) return argmax(logits);
    return drawTopP(
        logits, parameters.temperature, parameters.topP, std::uniform_real_distribution<double>(0.0, 1.0)(generator_));
}

} // namespace glintra::runtime

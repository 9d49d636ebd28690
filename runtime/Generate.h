#pragma once

#include "runtime/UserInput.h"

#include <functional>
#include <optional>
#include <string>

namespace glintra::runtime {

// The key-value cache is always whole and unquantized, so it has no parameters here.
struct GenerateParameters {
    std::optional<int> maxTokens; // none: until the context is full
    float temperature = 0.6f;
    float topP = 1.0f;
    std::optional<float> repetitionPenalty;
    int repetitionContextSize = 20;
};

// One event of a generation stream: a piece of text, completion information, or a tool call.
struct GenerationEvent {
    enum class Kind { chunk, info, toolCall };
    Kind kind = Kind::chunk;
    std::string text; // the piece (chunk) or a summary (info)
};

// Returns false to stop the stream.
using GenerationHandler = std::function<bool(const GenerationEvent&)>;

struct ModelContext;

// Runs generation on the calling thread, handing each event to the handler in order.
// Throws Error before the first event when the input does not fit the model. The input is taken
// whole (move it in): its pixels are freed once the vision tower has read them.
void generate(
    LMInput input, const GenerateParameters& parameters, ModelContext& context, const GenerationHandler& handler);

} // namespace glintra::runtime

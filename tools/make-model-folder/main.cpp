// make-model-folder: writes a random-weight model folder in the published checkpoint format.
#include "tools/CommandLine.h"
#include "tools/make-model-folder/ModelFolderWriter.h"

#include <exception>
#include <iostream>
#include <limits>
#include <stdexcept>
#include <string>

int main(int argc, char** argv)
{
    using namespace glintra::tools;
    const CommandLine line(argc, argv,
        "usage: make-model-folder [--size tiny|tiny-power|lite|power] [--seed N] [--bits 4|8]\n"
        "                         [--group-size 32|64|128] [--shards N] FOLDER\n"
        "Writes a model folder with random weights: lite and power have the real shapes of\n"
        "SmolVLM-500M-Instruct and SmolVLM-Instruct (2.2B) in MLX 4-bit form.\n",
        { { "--size", true }, { "--seed", true }, { "--bits", true }, { "--group-size", true }, { "--shards", true } },
        1, 1);
    ModelFolderOptions options;
    if (const auto name = line.value("--size")) {
        const auto size = modelSizeFromName(*name);
        if (!size) line.fail("--size takes tiny, tiny-power, lite or power");
        options.size = *size;
    }
    // The seed accepts 0 up to the largest long long and is then held as uint64_t, so every
    // accepted value converts unchanged.
    options.seed = static_cast<uint64_t>(
        line.number("--seed", static_cast<long long>(options.seed), 0, std::numeric_limits<long long>::max()));
    options.bits = static_cast<int>(line.number("--bits", options.bits, 4, 8));
    // The range check alone would admit 5, 6 and 7; only 4 and 8 are taken.
    if (options.bits != 4 && options.bits != 8) line.fail("--bits takes 4 or 8");
    options.groupSize = static_cast<int>(line.number("--group-size", options.groupSize, 32, 128));
    // Likewise the range 32…128 is narrowed to the three listed sizes.
    if (options.groupSize != 32 && options.groupSize != 64 && options.groupSize != 128)
        line.fail("--group-size takes 32, 64 or 128");
    options.shards = static_cast<int>(line.number("--shards", options.shards, 1, 99999));
    const std::string& folder = line.operands()[0];
    try {
        // writeModelFolder throws std::invalid_argument before writing when the group size does
        // not fit the layout.
        const auto facts = writeModelFolder(folder, options);
        std::cout << "wrote " << folder << " (vocabulary " << facts.vocabularySize << ", " << facts.layers
                  << " text layers)\n";
    } catch (const std::invalid_argument& error) {
        line.fail(error.what()); // options this layout cannot take
    } catch (const std::exception& error) {
        // Any other failure, such as a file that cannot be written, is printed and ends the
        // program with status 1.
        std::cerr << "make-model-folder: " << error.what() << "\n";
        return 1;
    }
    return 0;
}

// make-model-folder: writes a random-weight model folder in the published checkpoint format.
#include "tools/make-model-folder/ModelFolderWriter.h"

#include <cstdlib>
#include <exception>
#include <iostream>
#include <string>

namespace {

int usage()
{
    std::cerr << "usage: make-model-folder [--size tiny|tiny-power|lite|power] [--seed N] [--bits 4|8]\n"
                 "                         [--group-size 32|64|128] [--shards N] FOLDER\n"
                 "Writes a model folder with random weights: lite and power have the real shapes of\n"
                 "SmolVLM-500M-Instruct and SmolVLM-Instruct (2.2B) in MLX 4-bit form.\n";
    return 2;
}

} // namespace

int main(int argc, char** argv)
{
    using namespace glintra::tools;
    ModelFolderOptions options;
    std::string folder;
    for (int i = 1; i < argc; ++i) {
        const std::string argument = argv[i];
        const bool hasValue = i + 1 < argc;
        if (argument == "--size" && hasValue) {
            auto size = modelSizeFromName(argv[++i]);
            if (!size) return usage();
            options.size = *size;
        } else if (argument == "--seed" && hasValue) {
            options.seed = std::strtoull(argv[++i], nullptr, 10);
        } else if (argument == "--bits" && hasValue) {
            options.bits = std::atoi(argv[++i]);
        } else if (argument == "--group-size" && hasValue) {
            options.groupSize = std::atoi(argv[++i]);
        } else if (argument == "--shards" && hasValue) {
            options.shards = std::atoi(argv[++i]);
        } else if (!argument.empty() && argument[0] != '-' && folder.empty()) {
            folder = argument;
        } else {
            return usage();
        }
    }
    if (folder.empty() || (options.bits != 4 && options.bits != 8)
        || (options.groupSize != 32 && options.groupSize != 64 && options.groupSize != 128))
        return usage();
    try {
        const auto facts = writeModelFolder(folder, options);
        std::cout << "wrote " << folder << " (vocabulary " << facts.vocabularySize << ", " << facts.layers
                  << " text layers)\n";
    } catch (const std::exception& error) {
        std::cerr << "make-model-folder: " << error.what() << "\n";
        return 1;
    }
    return 0;
}

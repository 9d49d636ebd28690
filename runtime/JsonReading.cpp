#include "runtime/JsonReading.h"

#include "runtime/Weights.h"

namespace glintra::runtime {

nlohmann::json readJsonObject(const std::filesystem::path& file)
{
    nlohmann::json value = readJsonFile(file);
    if (!value.is_object()) throw Error(file.string() + ": the file does not hold a JSON object");
    return value;
}

std::array<float, 3> jsonTriple(
    const nlohmann::json& object, const std::string& key, std::array<float, 3> fallback, const std::string& file)
{
    const auto found = object.find(key);
    if (found == object.end() || found->is_null()) return fallback;
    if (found->is_number()) return { found->get<float>(), found->get<float>(), found->get<float>() };
    if (!found->is_array() || found->size() != 3) throw Error(file + ": \"" + key + "\" must hold three numbers");
    std::array<float, 3> values {};
    for (size_t i = 0; i < 3; ++i) {
        if (!(*found)[i].is_number()) throw Error(file + ": \"" + key + "\" must hold three numbers");
        values[i] = (*found)[i].get<float>();
    }
    return values;
}

} // namespace glintra::runtime

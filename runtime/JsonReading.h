#pragma once

#include "runtime/Array.h"

#include <nlohmann/json.hpp>

#include <array>
#include <filesystem>
#include <string>

namespace glintra::runtime {

// Reads a JSON file whose top level is an object. Throws Error naming the file otherwise.
nlohmann::json readJsonObject(const std::filesystem::path& file);

// The value under `key`, or `fallback` when the key is absent or null; a value of the wrong
// type throws Error naming the file and the key.
template <typename T>
T jsonValue(const nlohmann::json& object, const std::string& key, T fallback, const std::string& file)
{
    const auto found = object.find(key);
    if (found == object.end() || found->is_null()) return fallback;
    const bool fits = [&] {
        if constexpr (std::is_same_v<T, bool>)
            return found->is_boolean();
        else if constexpr (std::is_integral_v<T>)
            return found->is_number_integer();
        else if constexpr (std::is_floating_point_v<T>)
            return found->is_number();
        else
            return found->is_string();
    }();
    if (!fits) throw Error(file + ": the value of \"" + key + "\" has the wrong type");
    return found->template get<T>();
}

// Three numbers under `key` (image_mean, image_std), or `fallback` when absent.
std::array<float, 3> jsonTriple(
    const nlohmann::json& object, const std::string& key, std::array<float, 3> fallback, const std::string& file);

} // namespace glintra::runtime

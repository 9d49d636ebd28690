#pragma once

#include "runtime/Error.h"

#include <nlohmann/json.hpp>

#include <array>
#include <concepts>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <string>

namespace glintra::runtime {

// Reads a JSON file whose top level is an object. Throws Error naming the file otherwise.
nlohmann::json readJsonObject(const std::filesystem::path& file);

// One object of a configuration file, read with checks. An absent or null key gives the
// fallback; a value of the wrong type, or a number that its use cannot hold, throws Error
// naming the file and the key ("size.longest_edge"). Numbers are never wrapped or rounded
// into range.
class ConfigReader {
public:
    ConfigReader(nlohmann::json object, std::string file, std::string path = {});
    // The file's top-level object.
    static ConfigReader fromFile(const std::filesystem::path& file);

    bool has(const std::string& key) const;
    // A nested object; an empty one when the key is absent or null.
    ConfigReader section(const std::string& key) const;

    // A whole number (3.0 counts) from `min` to `max`.
    template <std::integral T>
    T integer(const std::string& key, T fallback, T min = std::numeric_limits<T>::min(),
        T max = std::numeric_limits<T>::max()) const
    {
        static_assert(!std::is_same_v<T, bool> && (std::is_signed_v<T> || sizeof(T) < sizeof(int64_t)));
        return static_cast<T>(checkedInteger(key, fallback, min, max));
    }
    // A finite number that stays finite as a float.
    float real(const std::string& key, float fallback) const;
    double number(const std::string& key, double fallback) const;
    bool boolean(const std::string& key, bool fallback) const;
    std::string string(const std::string& key, const std::string& fallback) const;
    // Three numbers, or one number for all three (image_mean, image_std).
    std::array<float, 3> triple(const std::string& key, const std::array<float, 3>& fallback) const;

    const std::string& file() const { return file_; }
    // The key's full name in the file, for messages: "size.longest_edge".
    std::string name(const std::string& key) const;
    [[noreturn]] void fail(const std::string& key, const std::string& problem) const;

private:
    const nlohmann::json* find(const std::string& key) const;
    int64_t checkedInteger(const std::string& key, int64_t fallback, int64_t min, int64_t max) const;
    double finiteNumber(const std::string& key, const nlohmann::json& value) const;
    float finiteFloat(const std::string& key, const nlohmann::json& value) const;

    nlohmann::json object_;
    std::string file_;
    std::string path_;
};

} // namespace glintra::runtime

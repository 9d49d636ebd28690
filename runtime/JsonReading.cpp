/*
 * Reads JSON configuration objects and hands out typed values with type and range checks, throwing
 * Error that names the file and the dotted key path. A ConfigReader wraps one object, and
 * section() builds child readers whose path extends the parent's, so messages read
 * "size.longest_edge". Every getter starts with find(), which treats a null value like an absent
 * key so the fallback is returned. Numeric getters then go through checkedInteger, finiteNumber or
 * finiteFloat, which reject out-of-range values rather than clamping or rounding them. Every error
 * is raised through fail().
 */
#include "runtime/JsonReading.h"

#include "runtime/Weights.h"

#include <cmath>

namespace glintra::runtime {

namespace {

// 2^63: the first double past the signed 64-bit range.
constexpr double kInt64Bound = 9223372036854775808.0;

} // namespace

nlohmann::json readJsonObject(const std::filesystem::path& file)
{
    nlohmann::json value = readJsonFile(file);
    if (!value.is_object()) throw Error(file.string() + ": the file does not hold a JSON object");
    return value;
}

ConfigReader::ConfigReader(nlohmann::json object, std::string file, std::string path)
    : object_(std::move(object))
    , file_(std::move(file))
    , path_(std::move(path))
{
    // The top-level reader has an empty path, so its message says "the file"; nested readers quote
    // their dotted path instead.
    if (!object_.is_object())
        throw Error(file_ + ": " + (path_.empty() ? "the file" : "\"" + path_ + "\"") + " is not a JSON object");
}

ConfigReader ConfigReader::fromFile(const std::filesystem::path& file)
{
    return ConfigReader(readJsonObject(file), file.string());
}

std::string ConfigReader::name(const std::string& key) const { return path_.empty() ? key : path_ + "." + key; }

void ConfigReader::fail(const std::string& key, const std::string& problem) const
{
    throw Error(file_ + ": \"" + name(key) + "\" " + problem);
}

const nlohmann::json* ConfigReader::find(const std::string& key) const
{
    const auto found = object_.find(key);
    // A value of null counts as absent, so `"key": null` yields the caller's fallback instead of a
    // type error.
    return found == object_.end() || found->is_null() ? nullptr : &*found;
}

bool ConfigReader::has(const std::string& key) const { return find(key) != nullptr; }

ConfigReader ConfigReader::section(const std::string& key) const
{
    const nlohmann::json* value = find(key);
    // An absent section still carries its dotted name, so its getters return fallbacks and any
    // later error names the full key.
    if (!value) return ConfigReader(nlohmann::json::object(), file_, name(key));
    if (!value->is_object()) fail(key, "is not an object");
    return ConfigReader(*value, file_, name(key));
}

int64_t ConfigReader::checkedInteger(const std::string& key, int64_t fallback, int64_t min, int64_t max) const
{
    const nlohmann::json* value = find(key);
    if (!value) return fallback;
    const auto outOfRange = [&] {
        fail(key,
            "must be a whole number from " + std::to_string(min) + " to " + std::to_string(max) + ", not "
                + value->dump());
    };
    int64_t result = 0;
    // nlohmann stores non-negative integers as unsigned. A value above the int64_t maximum, such
    // as 2^63, cannot be held, so it is rejected rather than wrapped.
    if (value->is_number_unsigned()) {
        const auto unsignedValue = value->get<uint64_t>();
        if (unsignedValue > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) outOfRange();
        result = static_cast<int64_t>(unsignedValue);
    } else if (value->is_number_integer()) {
        result = value->get<int64_t>();
    } else if (value->is_number_float()) {
        const double number = value->get<double>();
        // The bound is exactly 2^63, so any double at or past it would overflow the cast. -2^63
        // itself is representable and passes. With these checks, 3.0 passes here and below, while
        // 3.5 fails on the next line.
        if (!std::isfinite(number) || number < -kInt64Bound || number >= kInt64Bound) outOfRange();
        if (number != std::trunc(number)) fail(key, "must be a whole number, not " + value->dump());
        result = static_cast<int64_t>(number);
    } else {
        fail(key, "must be a whole number, not " + value->dump());
    }
    // The range is checked in int64_t before integer<T> narrows the result. This means that cast
    // never truncates.
    if (result < min || result > max) outOfRange();
    return result;
}

double ConfigReader::number(const std::string& key, double fallback) const
{
    const nlohmann::json* value = find(key);
    return value ? finiteNumber(key, *value) : fallback;
}

float ConfigReader::real(const std::string& key, float fallback) const
{
    const nlohmann::json* value = find(key);
    return value ? finiteFloat(key, *value) : fallback;
}

double ConfigReader::finiteNumber(const std::string& key, const nlohmann::json& value) const
{
    if (!value.is_number()) fail(key, "must be a number, not " + value.dump());
    const double result = value.get<double>();
    if (!std::isfinite(result)) fail(key, "must be a finite number, not " + value.dump());
    return result;
}

float ConfigReader::finiteFloat(const std::string& key, const nlohmann::json& value) const
{
    const double result = finiteNumber(key, value);
    // A finite double can still exceed the float range. For example, 1e39 would become infinity as
    // a float, so it is rejected here.
    if (std::abs(result) > static_cast<double>(std::numeric_limits<float>::max()))
        fail(key, "is too large for a float: " + value.dump());
    return static_cast<float>(result);
}

bool ConfigReader::boolean(const std::string& key, bool fallback) const
{
    const nlohmann::json* value = find(key);
    if (!value) return fallback;
    if (!value->is_boolean()) fail(key, "must be true or false, not " + value->dump());
    return value->get<bool>();
}

std::string ConfigReader::string(const std::string& key, const std::string& fallback) const
{
    const nlohmann::json* value = find(key);
    if (!value) return fallback;
    if (!value->is_string()) fail(key, "must be a string, not " + value->dump());
    return value->get<std::string>();
}

std::array<float, 3> ConfigReader::triple(const std::string& key, const std::array<float, 3>& fallback) const
{
    const nlohmann::json* value = find(key);
    if (!value) return fallback;
    // A single number stands for all three channels.
    if (value->is_number()) {
        const float single = finiteFloat(key, *value);
        return { single, single, single };
    }
    // Exactly three elements are required. Each element is checked by finiteFloat, so a
    // non-numeric element fails under this key's name.
    if (!value->is_array() || value->size() != 3) fail(key, "must hold three numbers");
    std::array<float, 3> values {};
    for (size_t i = 0; i < 3; ++i)
        values[i] = finiteFloat(key, (*value)[i]);
    return values;
}

} // namespace glintra::runtime

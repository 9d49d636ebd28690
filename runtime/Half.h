/*
 * Converts single values between float32 and the two 16-bit float formats by moving sign, exponent
 * and mantissa bits, rounding to nearest even where bits are dropped.
 */
#pragma once

#include <bit>
#include <cstdint>

namespace glintra::runtime {

// IEEE half and bfloat16 to float32 and back, one value at a time (the kernels convert
// whole vectors themselves).
inline float halfToFloat(uint16_t h)
{
    const uint32_t sign = static_cast<uint32_t>(h & 0x8000u) << 16;
    const uint32_t exponent = (h >> 10) & 0x1fu;
    uint32_t mantissa = h & 0x3ffu;
    uint32_t bits;
    if (exponent == 0) {
        if (mantissa == 0) {
            bits = sign;
        } else { // subnormal: normalise
            // Shifts until the hidden bit appears: h = 0x0001 needs 10 shifts and gets exponent
            // 127 - 15 + 1 - 10 = 103, that is 2⁻²⁴.
            int shift = 0;
            while ((mantissa & 0x400u) == 0) {
                mantissa <<= 1;
                ++shift;
            }
            mantissa &= 0x3ffu;
            bits = sign | (static_cast<uint32_t>(127 - 15 + 1 - shift) << 23) | (mantissa << 13);
        }
    } else if (exponent == 0x1f) {
        // Infinity and NaN keep their mantissa, widened to float32's position.
        bits = sign | 0x7f800000u | (mantissa << 13);
    } else {
        bits = sign | ((exponent + 127 - 15) << 23) | (mantissa << 13);
    }
    return std::bit_cast<float>(bits);
}

inline uint16_t floatToHalf(float value)
{
    const uint32_t bits = std::bit_cast<uint32_t>(value);
    const uint32_t sign = (bits >> 16) & 0x8000u;
    const int32_t exponent = static_cast<int32_t>((bits >> 23) & 0xffu) - 127 + 15;
    uint32_t mantissa = bits & 0x7fffffu;
    if (((bits >> 23) & 0xffu) == 0xffu) return static_cast<uint16_t>(sign | 0x7c00u | (mantissa ? 0x200u : 0u));
    // Too large for half: the result saturates to infinity.
    if (exponent >= 0x1f) return static_cast<uint16_t>(sign | 0x7c00u);
    if (exponent <= 0) {
        // Below half of the smallest subnormal, 2⁻²⁵, the result is a signed zero.
        if (exponent < -10) return static_cast<uint16_t>(sign);
        mantissa |= 0x800000u;
        // The hidden bit is restored and the 24-bit mantissa shifted into the subnormal field:
        // 2⁻¹⁵ has exponent 0, shift 14, and becomes 0x200.
        const int shift = 14 - exponent;
        uint32_t half = mantissa >> shift;
        const uint32_t rest = mantissa & ((1u << shift) - 1);
        const uint32_t halfway = 1u << (shift - 1);
        if (rest > halfway || (rest == halfway && (half & 1u))) ++half;
        return static_cast<uint16_t>(sign | half);
    }
    uint32_t half = sign | (static_cast<uint32_t>(exponent) << 10) | (mantissa >> 13);
    const uint32_t rest = mantissa & 0x1fffu;
    if (rest > 0x1000u || (rest == 0x1000u && (half & 1u))) ++half; // may carry into the exponent: correct
    return static_cast<uint16_t>(half);
}

inline float bfloat16ToFloat(uint16_t b) { return std::bit_cast<float>(static_cast<uint32_t>(b) << 16); }

inline uint16_t floatToBfloat16(float value)
{
    uint32_t bits = std::bit_cast<uint32_t>(value);
    if ((bits & 0x7fffffffu) > 0x7f800000u) return static_cast<uint16_t>((bits >> 16) | 0x40u); // NaN stays NaN
    // Adds just under half a unit, plus one when the kept lowest bit is odd: 0x3F808000 stays
    // 0x3F80, while 0x3F818000 rounds up to 0x3F82.
    bits += 0x7fffu + ((bits >> 16) & 1u);
    return static_cast<uint16_t>(bits >> 16);
}

} // namespace glintra::runtime

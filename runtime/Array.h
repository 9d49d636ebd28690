#pragma once

#include "runtime/Error.h"
#include "runtime/LargeBuffer.h"

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace glintra::runtime {

enum class DType { float32, int32 };

// A small eager n-dimensional array, row-major, float32 or int32: the runtime's face
// for model inputs (token ids, masks, pixel arrays). It plays the part MLX arrays play
// for the engine; arrays here are computed at once, so nothing waits to be evaluated.
class Array {
public:
    Array() = default;
    static Array fromInts(std::vector<int32_t> values, std::vector<int64_t> shape = {});
    static Array fromFloats(LargeVector<float> values, std::vector<int64_t> shape);
    // Values of another vector are copied.
    template <typename Allocator>
    static Array fromFloats(const std::vector<float, Allocator>& values, std::vector<int64_t> shape)
    {
        return fromFloats(LargeVector<float>(values.begin(), values.end()), std::move(shape));
    }

    DType dtype() const { return dtype_; }
    const std::vector<int64_t>& shape() const { return shape_; }
    int ndim() const { return static_cast<int>(shape_.size()); }
    int64_t dim(int axis) const; // negative axes count from the end
    int64_t size() const;

    // Flat views; the wrong dtype throws Error.
    std::span<const int32_t> ints() const;
    std::span<const float> floats() const;
    std::vector<int32_t> toInts() const
    {
        auto v = ints();
        return { v.begin(), v.end() };
    }

    // Same data, new shape of the same size (shares the buffer).
    Array reshaped(std::vector<int64_t> shape) const;

private:
    DType dtype_ = DType::float32;
    std::vector<int64_t> shape_;
    std::shared_ptr<const std::vector<int32_t>> ints_;
    std::shared_ptr<const LargeVector<float>> floats_;
};

Array expandDims(const Array& array, int axis);
Array onesLike(const Array& array);
Array transpose(const Array& array, const std::vector<int>& axes);

// MLX's touch points: seed fixes the random draws of the generations after it; clearCache releases the
// runtime's scratch buffers.
void seed(uint64_t value);
void clearCache();

} // namespace glintra::runtime

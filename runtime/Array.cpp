/*
 * Builds and reshapes Array values whose data sit in shared, immutable buffers. fromInts and
 * fromFloats check that the shape's element count matches the values before taking them. reshaped
 * and expandDims copy the handle with a new shape, so both arrays share one buffer, while
 * transpose and onesLike build fresh buffers. Shape checks go through elementCount and axis checks
 * through normalisedAxis, and both throw Error.
 */
#include "runtime/Array.h"

#include "runtime/Sampler.h"
#include "runtime/Scratch.h"

#include <numeric>

namespace glintra::runtime {

namespace {

// An empty shape counts as one element, a scalar, and any zero extent gives 0.
int64_t elementCount(const std::vector<int64_t>& shape)
{
    int64_t count = 1;
    for (int64_t extent : shape) {
        if (extent < 0) throw Error("Array: negative extent in shape");
        count *= extent;
    }
    return count;
}

int normalisedAxis(int axis, int ndim, const char* operation)
{
    // Negative axes count back from ndim: axis -1 with ndim 3 gives 2. Anything still outside
    // 0..ndim-1 throws.
    int result = axis < 0 ? axis + ndim : axis;
    if (result < 0 || result >= ndim) throw Error(std::string(operation) + ": axis out of range");
    return result;
}

} // namespace

Array Array::fromInts(std::vector<int32_t> values, std::vector<int64_t> shape)
{
    // An empty shape here means a flat vector of all the values, so three ints get shape {3}.
    // fromFloats has no such default and needs exactly one value for an empty shape.
    if (shape.empty()) shape = { static_cast<int64_t>(values.size()) };
    if (elementCount(shape) != static_cast<int64_t>(values.size()))
        throw Error("Array: shape does not match the number of values");
    Array array;
    array.dtype_ = DType::int32;
    array.shape_ = std::move(shape);
    array.ints_ = std::make_shared<const std::vector<int32_t>>(std::move(values));
    return array;
}

Array Array::fromFloats(LargeVector<float> values, std::vector<int64_t> shape)
{
    if (elementCount(shape) != static_cast<int64_t>(values.size()))
        throw Error("Array: shape does not match the number of values");
    Array array;
    array.dtype_ = DType::float32;
    array.shape_ = std::move(shape);
    array.floats_ = std::make_shared<const LargeVector<float>>(std::move(values));
    return array;
}

int64_t Array::dim(int axis) const { return shape_[normalisedAxis(axis, ndim(), "Array::dim")]; }

// A default Array, with no shape and no buffer, has size 0 rather than the scalar's 1.
int64_t Array::size() const { return shape_.empty() && !ints_ && !floats_ ? 0 : elementCount(shape_); }

std::span<const int32_t> Array::ints() const
{
    if (dtype_ != DType::int32 || !ints_) throw Error("Array: not an int32 array");
    return { ints_->data(), ints_->size() };
}

std::span<const float> Array::floats() const
{
    if (dtype_ != DType::float32 || !floats_) throw Error("Array: not a float32 array");
    return { floats_->data(), floats_->size() };
}

Array Array::reshaped(std::vector<int64_t> shape) const
{
    if (elementCount(shape) != size()) throw Error("Array::reshaped: size differs");
    Array array = *this;
    array.shape_ = std::move(shape);
    return array;
}

Array expandDims(const Array& array, int axis)
{
    std::vector<int64_t> shape = array.shape();
    // The axis is normalised against ndim + 1 because the new axis may go after the last one.
    // Shape {2, 3} with axis -1 gives position 2 and shape {2, 3, 1}.
    int position = normalisedAxis(axis, array.ndim() + 1, "expandDims");
    shape.insert(shape.begin() + position, 1);
    return array.reshaped(std::move(shape));
}

Array onesLike(const Array& array)
{
    if (array.dtype() == DType::int32)
        return Array::fromInts(std::vector<int32_t>(static_cast<size_t>(array.size()), 1), array.shape());
    return Array::fromFloats(LargeVector<float>(static_cast<size_t>(array.size()), 1.0f), array.shape());
}

namespace {

template <typename T>
std::vector<T> permuted(std::span<const T> source, const std::vector<int64_t>& shape, const std::vector<int>& axes)
{
    const int n = static_cast<int>(shape.size());
    // Row-major strides of the source: shape {2, 3} gives {3, 1}.
    std::vector<int64_t> sourceStrides(n, 1);
    for (int i = n - 2; i >= 0; --i)
        sourceStrides[i] = sourceStrides[i + 1] * shape[i + 1];
    std::vector<int64_t> outShape(n), strides(n);
    for (int i = 0; i < n; ++i) {
        outShape[i] = shape[axes[i]];
        // Output axis i walks source axis axes[i]. For shape {2, 3} and axes {1, 0}, the output
        // shape is {3, 2} with strides {1, 3}.
        strides[i] = sourceStrides[axes[i]];
    }
    std::vector<T> result(source.size());
    std::vector<int64_t> index(n, 0);
    for (size_t out = 0; out < result.size(); ++out) {
        int64_t offset = 0;
        for (int i = 0; i < n; ++i)
            offset += index[i] * strides[i];
        result[out] = source[offset];
        // Advances the output index like an odometer, last axis fastest, matching the row-major
        // order in which result is filled.
        for (int i = n - 1; i >= 0; --i) {
            if (++index[i] < outShape[i]) break;
            index[i] = 0;
        }
    }
    return result;
}

} // namespace

Array transpose(const Array& array, const std::vector<int>& axes)
{
    const int n = array.ndim();
    if (static_cast<int>(axes.size()) != n) throw Error("transpose: axis order does not match the dimensions");
    std::vector<int> order(n);
    std::vector<bool> seen(n, false);
    // Each axis must appear exactly once after normalising, so {0, -2} on a 2-D array throws as a
    // repeat.
    for (int i = 0; i < n; ++i) {
        order[i] = normalisedAxis(axes[i], n, "transpose");
        if (seen[order[i]]) throw Error("transpose: repeated axis");
        seen[order[i]] = true;
    }
    std::vector<int64_t> shape(n);
    for (int i = 0; i < n; ++i)
        shape[i] = array.shape()[order[i]];
    // The dtype picks the view, and ints() or floats() throws if the matching buffer is missing.
    if (array.dtype() == DType::int32) return Array::fromInts(permuted(array.ints(), array.shape(), order), shape);
    return Array::fromFloats(permuted(array.floats(), array.shape(), order), shape);
}

void seed(uint64_t value) { Sampler::seedAll(value); }

void clearCache() { Scratch::releaseAll(); }

} // namespace glintra::runtime

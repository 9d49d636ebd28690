// The largest value of a row, for the Highway files that need it (softmax shifts): included once
// per instruction set, after <hwy/highway.h>, as Highway's own -inl.h headers are.
#if defined(GLINTRA_RUNTIME_ROW_MAXIMUM_INL_H_) == defined(HWY_TARGET_TOGGLE)
#ifdef GLINTRA_RUNTIME_ROW_MAXIMUM_INL_H_
#undef GLINTRA_RUNTIME_ROW_MAXIMUM_INL_H_
#else
#define GLINTRA_RUNTIME_ROW_MAXIMUM_INL_H_
#endif

#include <hwy/highway.h>

#include <algorithm>
#include <cmath>
#include <cstdint>

HWY_BEFORE_NAMESPACE();
namespace glintra::runtime::HWY_NAMESPACE {

// In vectors: a scalar scan cost as much as the exponentials that follow it.
HWY_INLINE float RowMaximum(const float* x, int64_t n)
{
    namespace hn = hwy::HWY_NAMESPACE;
    const hn::ScalableTag<float> d;
    const int64_t lanes = static_cast<int64_t>(hn::Lanes(d));
    auto vmax = hn::Set(d, -INFINITY);
    int64_t i = 0;
    for (; i + lanes <= n; i += lanes)
        vmax = hn::Max(vmax, hn::LoadU(d, x + i));
    float maximum = hn::GetLane(hn::MaxOfLanes(d, vmax));
    for (; i < n; ++i)
        maximum = std::max(maximum, x[i]);
    return maximum;
}

} // namespace glintra::runtime::HWY_NAMESPACE
HWY_AFTER_NAMESPACE();

#endif

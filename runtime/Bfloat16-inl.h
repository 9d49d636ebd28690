// float32 → bfloat16 for the Highway files of text and vision alike: included once per
// instruction set, after <hwy/highway.h>, as Highway's own -inl.h headers are. One value at a
// time is floatToBfloat16 (Half.h), which these round the same way.
#if defined(GLINTRA_RUNTIME_BFLOAT16_INL_H_) == defined(HWY_TARGET_TOGGLE)
#ifdef GLINTRA_RUNTIME_BFLOAT16_INL_H_
#undef GLINTRA_RUNTIME_BFLOAT16_INL_H_
#else
#define GLINTRA_RUNTIME_BFLOAT16_INL_H_
#endif

#include "runtime/Half.h"

#include <hwy/highway.h>

#include <cstdint>

HWY_BEFORE_NAMESPACE();
namespace glintra::runtime::HWY_NAMESPACE {

// Stores float32 lanes as bfloat16, rounded to nearest even (finite values).
template <class D> HWY_INLINE void StoreBfloat16(D d, hwy::HWY_NAMESPACE::Vec<D> v, uint16_t* out)
{
    namespace hn = hwy::HWY_NAMESPACE;
    const hn::RebindToUnsigned<D> du;
    const hn::RebindToSigned<D> di;
    const hn::Rebind<uint16_t, D> d16;
    (void)d;
    const auto bits = hn::BitCast(du, v);
    const auto odd = hn::And(hn::ShiftRight<16>(bits), hn::Set(du, 1u));
    const auto rounded = hn::ShiftRight<16>(hn::Add(bits, hn::Add(hn::Set(du, 0x7fffu), odd)));
    hn::StoreU(hn::DemoteTo(d16, hn::BitCast(di, rounded)), d16, out);
}

// n float32 values as bfloat16.
HWY_INLINE void ToBfloat16(const float* in, int64_t n, uint16_t* out)
{
    namespace hn = hwy::HWY_NAMESPACE;
    const hn::ScalableTag<float> d;
    const int64_t lanes = static_cast<int64_t>(hn::Lanes(d));
    int64_t i = 0;
    for (; i + lanes <= n; i += lanes)
        StoreBfloat16(d, hn::LoadU(d, in + i), out + i);
    for (; i < n; ++i)
        out[i] = floatToBfloat16(in[i]);
}

} // namespace glintra::runtime::HWY_NAMESPACE
HWY_AFTER_NAMESPACE();

#endif

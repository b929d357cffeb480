// Correctly rounded atanf, atan2f, asinf and sinhf, eight lanes at a time
// (see kernels.hpp): each is computed in double with a relative error below
// 2^-49 and rounded once to float. That float is the correctly rounded
// answer unless the double lies within the error of a rounding boundary (the
// midpoint between two floats), so a lane whose double lies within 2^12
// double units of one, about 2^-41 relative and 256 times the error bound,
// is left to the C runtime's own function: a few lanes in a million. So are
// lanes whose answer is a float subnormal, zero or past FLT_MAX, and the edge
// cases (NaN, infinities, zeros).
//
// The error bounds, in units u = 2^-53 of relative error:
// - atan_core(y, x), s = y / x in [0, 1]: c = k / 16 with k = round(16 s)
//   from s in float (so |s - c| <= 1/32 + 2^-20), u' = (y - c x) / (x + c y),
//   whose fused numerator and denominator and the division round once each:
//   1.5u on u'. atan(u') for |u'| < 0.0313 by its series to u'^9: truncation
//   below |u'|^11 / 11 < u |u'|. atan(c) from the table: 0.5u; the
//   polynomial's (Estrin's scheme) and the final sum's roundings: 2u. With
//   |u'| at most about the result, 5u; an error d on y or x adds at most d
//   (the condition number s / ((1 + s^2) atan s) is below 1).
// - atan2: of min and max of |y|, |x| (exact), pi/2 - a and pi - a
//   each add their rounding and the constant's (3u together, relative to a
//   result at least twice the part subtracted): 11u.
// - atan: of min and max of |x| and 1, pi/2 - a as above: 8u.
// - asin: w = sqrt((1 - x)(1 + x)), 2.5u, then as atan2 of x and w: 14u.
// - sinh: below 1 its odd series to x^17 (truncation below 1/19! < 0.1u,
//   roundings 3u in Estrin's scheme); from 1, e^|x| = 2^k e^r with
//   r = |x| - k ln 2 exact in its first part (Cody and Waite's split of
//   ln 2), e^r by its series to r^13 (truncation below 0.1u; Estrin's
//   scheme rounds each of its four levels, 4u relative to a result of at
//   least e^-0.35 where the terms' magnitudes sum to at most e^0.35: 8u),
//   then (E - 1/E) / 2, which amplifies by at most coth 1 < 1.32: 12u.
// All below 14u < 2^-49. The arithmetic is written once
// (rounded_lanes.hpp) and compiled for AVX2 and AVX-512, the same
// operations lane by lane, so the bounds hold for both. tools/prove_kernels
// compares every float input with the running C runtime, at each width, on
// the runtimes whose functions are correctly rounded.
#include "kernels.hpp"
#include "lanes.hpp"

#include <cstdint>

namespace quorlin::kernels {

#if QUORLIN_KERNELS

namespace {

constexpr double HALF_PI = 0x1.921fb54442d18p0, PI = 0x1.921fb54442d18p1;
// atan(i / 16), i = 0 to 16, each the nearest double.
alignas(32) constexpr double ATAN_TABLE[17] = {
    0x0.0p+0,
    0x1.ff55bb72cfdeap-5,
    0x1.fd5ba9aac2f6ep-4,
    0x1.7b97b4bce5b02p-3,
    0x1.f5b75f92c80ddp-3,
    0x1.362773707ebccp-2,
    0x1.6f61941e4def1p-2,
    0x1.a64eec3cc23fdp-2,
    0x1.dac670561bb4fp-2,
    0x1.0657e94db30d0p-1,
    0x1.1e00babdefeb4p-1,
    0x1.345f01cce37bbp-1,
    0x1.4978fa3269ee1p-1,
    0x1.5d58987169b18p-1,
    0x1.700a7c5784634p-1,
    0x1.819d0b7158a4dp-1,
    0x1.921fb54442d18p-1,
};
// ln 2 in two parts, the first with 32 significant bits so that k times
// it is exact for the k of any float argument.
constexpr double LN2_HI = 0x1.62e42feep-1, LN2_LO = 0x1.a39ef35793c76p-33;
constexpr double LOG2_E = 0x1.71547652b82fep0;

// Which width the kernels below run (set once, by choose()).
Width width = Width::avx2;

// Lanes of eight floats that are NaN, infinite or zero.
AVX2 inline unsigned special(const float *x)
{
    const __m256i magnitude =
        _mm256_and_si256(_mm256_castps_si256(_mm256_loadu_ps(x)),
                         _mm256_set1_epi32(0x7fffffff));
    const __m256i zero = _mm256_cmpeq_epi32(magnitude, _mm256_setzero_si256());
    const __m256i not_finite =
        _mm256_cmpgt_epi32(magnitude, _mm256_set1_epi32(0x7f7fffff));
    return static_cast<unsigned>(_mm256_movemask_ps(
        _mm256_castsi256_ps(_mm256_or_si256(zero, not_finite))));
}

// Lanes of eight floats whose magnitude is above the float with `bits`.
AVX2 inline unsigned above(const float *x, std::int32_t bits)
{
    const __m256i magnitude =
        _mm256_and_si256(_mm256_castps_si256(_mm256_loadu_ps(x)),
                         _mm256_set1_epi32(0x7fffffff));
    return static_cast<unsigned>(_mm256_movemask_ps(_mm256_castsi256_ps(
        _mm256_cmpgt_epi32(magnitude, _mm256_set1_epi32(bits)))));
}

}  // namespace

// Each function's lanes are long chains of dependent operations: inlined,
// the processor runs several side by side (some compilers would otherwise
// call the larger cores, one after the other).
namespace lanes4 {
namespace {
#define KERNEL AVX2
#define CORE AVX2 inline __attribute__((always_inline))

// atan(k / 16) by four loads: a gather would be slower on CPUs whose
// microcode guards gathers.
CORE V atan_table(V k)
{
    alignas(16) std::int32_t index[4];
    _mm_store_si128(reinterpret_cast<__m128i *>(index), _mm256_cvtpd_epi32(k));
    return _mm256_set_pd(ATAN_TABLE[index[3]], ATAN_TABLE[index[2]],
                         ATAN_TABLE[index[1]], ATAN_TABLE[index[0]]);
}

// The lanes whose sign bit is set.
CORE M negative(V x)
{
    return x;
}

#include "rounded_lanes.hpp"
#undef CORE
#undef KERNEL
}  // namespace
}  // namespace lanes4

namespace lanes8 {
namespace {
#define KERNEL AVX512
#define CORE AVX512 inline __attribute__((always_inline))

// atan(k / 16): sixteen entries by one permutation of two registers, the
// seventeenth (pi / 4) by a blend.
CORE V atan_table(V k)
{
    const __m512i index = _mm512_cvtpd_epi64(k);
    const V low = _mm512_loadu_pd(ATAN_TABLE),
            high = _mm512_loadu_pd(ATAN_TABLE + 8);
    return _mm512_mask_blend_pd(
        _mm512_cmpeq_epi64_mask(index, _mm512_set1_epi64(16)),
        _mm512_permutex2var_pd(low, index, high), splat(ATAN_TABLE[16]));
}

CORE M negative(V x)
{
    return _mm512_movepi64_mask(_mm512_castpd_si512(x));
}

#include "rounded_lanes.hpp"
#undef CORE
#undef KERNEL
}  // namespace
}  // namespace lanes8

void use_rounded_width(Width chosen) noexcept
{
    width = chosen;
}

unsigned atan_rounded(const float *x, float *out) noexcept
{
    return width == Width::avx512 ? lanes8::atan8(x, out)
                                  : lanes4::atan8(x, out);
}

unsigned atan2_rounded(const float *y, const float *x, float *out) noexcept
{
    return width == Width::avx512 ? lanes8::atan2_8(y, x, out)
                                  : lanes4::atan2_8(y, x, out);
}

unsigned asin_rounded(const float *x, float *out) noexcept
{
    return width == Width::avx512 ? lanes8::asin8(x, out)
                                  : lanes4::asin8(x, out);
}

unsigned sinh_rounded(const float *x, float *out) noexcept
{
    return width == Width::avx512 ? lanes8::sinh8(x, out)
                                  : lanes4::sinh8(x, out);
}

#else  // no kernels in this build

void use_rounded_width(Width) noexcept {}

unsigned atan_rounded(const float *, float *) noexcept
{
    return 0xff;
}
unsigned atan2_rounded(const float *, const float *, float *) noexcept
{
    return 0xff;
}
unsigned asin_rounded(const float *, float *) noexcept
{
    return 0xff;
}
unsigned sinh_rounded(const float *, float *) noexcept
{
    return 0xff;
}

#endif

}  // namespace quorlin::kernels

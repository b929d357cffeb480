#pragma once

// glibc's sinf and cosf in lanes of double (both of its variants: fused
// multiply-adds or not), and the small helpers every kernel shares. Read
// only by kernels.cpp, whose loops inline them: hence the unnamed namespace.

#include <cmath>
#include <cstdint>

#include "avx2.hpp"
#include "kernels.hpp"

#if QUORLIN_KERNELS

namespace quorlin::kernels {
namespace {

// glibc's sinf/cosf constants: 2/pi scaled by 2^24 (its integer rounding
// takes the quadrant from bits 24 up), pi/2, and the polynomials.
constexpr double HPI_INV = 0x1.45F306DC9C883p+23;
constexpr double HPI = 0x1.921FB54442D18p0;
constexpr double C0 = 0x1p0, C1 = -0x1.ffffffd0c621cp-2,
                 C2 = 0x1.55553e1068f19p-5, C3 = -0x1.6c087e89a359dp-10,
                 C4 = 0x1.99343027bf8c3p-16;
constexpr double S1 = -0x1.555545995a603p-3, S2 = 0x1.1107605230bc4p-7,
                 S3 = -0x1.994eb3774cf24p-13;
// Thresholds on the magnitude's bits, as glibc compares only their top
// 12: below 0.75 no reduction, below 2^-12 the answer is x (or 1), from
// 120 the reduction needs more bits than a double (left to the caller).
constexpr std::int32_t SMALL = 0x3f400000, TINY = 0x39800000,
                       LARGE = 0x42f00000;

template <bool Fused>
AVX2 inline __m256d mul_add(__m256d a, __m256d b, __m256d c)
{
    if constexpr (Fused)
        return _mm256_fmadd_pd(a, b, c);
    else
        return _mm256_add_pd(_mm256_mul_pd(a, b), c);
}

AVX2 inline __m256d splat(double v)
{
    return _mm256_set1_pd(v);
}
AVX2 inline __m256 splat(float v)
{
    return _mm256_set1_ps(v);
}
AVX2 inline __m256i splat(std::int32_t v)
{
    return _mm256_set1_epi32(v);
}

// Four lanes of sinf and cosf, computed in double as glibc does.
template <bool Fused>
AVX2 inline void sincos4(__m128 xf, __m128 &sin_out, __m128 &cos_out)
{
    const __m128i bits =
        _mm_and_si128(_mm_castps_si128(xf), _mm_set1_epi32(0x7fffffff));
    const __m128i small = _mm_cmplt_epi32(bits, _mm_set1_epi32(SMALL));
    const __m256d x = _mm256_cvtps_pd(xf);

    // The quadrant: truncate x * 2/pi * 2^24, add half a quadrant, shift.
    const __m128i scaled =
        _mm256_cvttpd_epi32(_mm256_mul_pd(x, splat(HPI_INV)));
    __m128i n =
        _mm_srai_epi32(_mm_add_epi32(scaled, _mm_set1_epi32(0x800000)), 24);
    n = _mm_andnot_si128(small, n);  // no reduction: quadrant 0, x as it is
    const __m256d nd = _mm256_cvtepi32_pd(n);
    __m256d r;
    if constexpr (Fused)
        r = _mm256_fnmadd_pd(nd, splat(HPI), x);
    else
        r = _mm256_sub_pd(x, _mm256_mul_pd(nd, splat(HPI)));

    // Quadrants 1 and 2 negate the sine's argument; 2 and 3 the cosine
    // polynomial; odd quadrants swap the two.
    const __m256i n64 = _mm256_cvtepi32_epi64(n);
    const __m256i one = _mm256_set1_epi64x(1), two = _mm256_set1_epi64x(2);
    const __m256d negate_x = _mm256_castsi256_pd(_mm256_slli_epi64(
        _mm256_and_si256(_mm256_add_epi64(n64, one), two), 62));
    const __m256d negate_cos =
        _mm256_castsi256_pd(_mm256_slli_epi64(_mm256_and_si256(n64, two), 62));
    const __m256d odd = _mm256_castsi256_pd(
        _mm256_cmpeq_epi64(_mm256_and_si256(n64, one), one));

    const __m256d xs = _mm256_xor_pd(r, negate_x);
    const __m256d x2 = _mm256_mul_pd(r, r);

    const __m256d x3 = _mm256_mul_pd(xs, x2);
    const __m256d s1 = mul_add<Fused>(x2, splat(S3), splat(S2));
    const __m256d x7 = _mm256_mul_pd(x3, x2);
    const __m256d s = mul_add<Fused>(x3, splat(S1), xs);
    const __m256d sine = mul_add<Fused>(x7, s1, s);

    const __m256d x4 = _mm256_mul_pd(x2, x2);
    const __m256d c2 = mul_add<Fused>(x2, splat(C4), splat(C3));
    const __m256d c1 = mul_add<Fused>(x2, splat(C1), splat(C0));
    const __m256d x6 = _mm256_mul_pd(x4, x2);
    const __m256d c = mul_add<Fused>(x4, splat(C2), c1);
    const __m256d cosine =
        _mm256_xor_pd(mul_add<Fused>(x6, c2, c), negate_cos);

    __m128 sin_f = _mm256_cvtpd_ps(_mm256_blendv_pd(sine, cosine, odd));
    __m128 cos_f = _mm256_cvtpd_ps(_mm256_blendv_pd(cosine, sine, odd));
    const __m128 tiny =
        _mm_castsi128_ps(_mm_cmplt_epi32(bits, _mm_set1_epi32(TINY)));
    sin_out = _mm_blendv_ps(sin_f, xf, tiny);
    cos_out = _mm_blendv_ps(cos_f, _mm_set1_ps(1.0f), tiny);
}

template <bool Fused>
AVX2 unsigned sincos8(const float *x, float *sin_out, float *cos_out)
{
    const __m256 v = _mm256_loadu_ps(x);
    __m128 s_lo, c_lo, s_hi, c_hi;
    sincos4<Fused>(_mm256_castps256_ps128(v), s_lo, c_lo);
    sincos4<Fused>(_mm256_extractf128_ps(v, 1), s_hi, c_hi);
    _mm256_storeu_ps(sin_out, _mm256_set_m128(s_hi, s_lo));
    _mm256_storeu_ps(cos_out, _mm256_set_m128(c_hi, c_lo));
    const __m256i bits =
        _mm256_and_si256(_mm256_castps_si256(v), splat(0x7fffffff));
    const __m256i left = _mm256_cmpgt_epi32(bits, splat(LARGE - 1));
    return static_cast<unsigned>(
        _mm256_movemask_ps(_mm256_castsi256_ps(left)));
}

}  // namespace
}  // namespace quorlin::kernels

#endif

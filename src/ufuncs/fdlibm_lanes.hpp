#pragma once

// fdlibm's atanf, atan2f, sinhf (through expm1f) and asinf, as glibc 2.36
// computes them in float, eight lanes at a time; and the choice, per
// function, between them and the correctly rounded kernels of glibc 2.41 on.
// Read only by kernels.cpp, whose loops inline them: hence the unnamed
// namespace.

#include "avx2.hpp"
#include "glibc_sincos.hpp"
#include "kernels.hpp"
#include <cmath>
#include <cstdint>

#if QUORLIN_KERNELS

namespace quorlin::kernels {
namespace {

// Lanes whose magnitude bits are below `limit`, as a float mask.
AVX2 inline __m256 below(__m256i ix, std::int32_t limit)
{
    return _mm256_castsi256_ps(_mm256_cmpgt_epi32(splat(limit), ix));
}

// coefficient + w * acc, rounded twice as glibc's float code rounds.
AVX2 inline __m256 step(__m256 w, __m256 acc, float coefficient)
{
    return _mm256_add_ps(splat(coefficient), _mm256_mul_ps(w, acc));
}

AVX2 inline __m256 flip(__m256 mask)
{
    return _mm256_xor_ps(mask, _mm256_castsi256_ps(splat(-1)));
}

// atanf in float, as glibc 2.36 computes it (the fdlibm algorithm: four
// reduction intervals around 0.5, 1, 1.5 and infinity, then one polynomial
// split into odd and even halves). `ix` is the magnitude's bits.
AVX2 inline __m256 atan8(__m256 x, __m256i ix)
{
    const __m256 ONE = splat(1.0f);
    const __m256 a = _mm256_andnot_ps(splat(-0.0f), x);
    const __m256 reduced = flip(below(ix, 0x3ee00000));
    const __m256 id_le0 = below(ix, 0x3f300000),
                 id_le1 = below(ix, 0x3f980000),
                 id_le2 = below(ix, 0x401c0000);
    // id 0: (2a - 1) / (2 + a); 1: (a - 1) / (a + 1); 2: (a - 1.5) / (1
    // + 1.5a); 3: -1 / a.
    __m256 num = _mm256_blendv_ps(_mm256_sub_ps(a, splat(1.5f)), splat(-1.0f),
                                  flip(id_le2));
    __m256 den = _mm256_blendv_ps(
        _mm256_add_ps(ONE, _mm256_mul_ps(splat(1.5f), a)), a, flip(id_le2));
    num = _mm256_blendv_ps(num, _mm256_sub_ps(a, ONE), id_le1);
    den = _mm256_blendv_ps(den, _mm256_add_ps(a, ONE), id_le1);
    num = _mm256_blendv_ps(
        num, _mm256_sub_ps(_mm256_mul_ps(splat(2.0f), a), ONE), id_le0);
    den = _mm256_blendv_ps(den, _mm256_add_ps(splat(2.0f), a), id_le0);
    // Unreduced lanes keep x (and divide 1 by 1, harmlessly).
    num = _mm256_blendv_ps(x, num, reduced);
    den = _mm256_blendv_ps(ONE, den, reduced);
    const __m256 t = _mm256_div_ps(num, den);

    const __m256 z = _mm256_mul_ps(t, t);
    const __m256 w = _mm256_mul_ps(z, z);
    __m256 odd = step(w, splat(1.6285819933e-02f), 4.9768779427e-02f);
    odd = step(w, odd, 6.6610731184e-02f);
    odd = step(w, odd, 9.0908870101e-02f);
    odd = step(w, odd, 1.4285714924e-01f);
    odd = step(w, odd, 3.3333334327e-01f);
    const __m256 s1 = _mm256_mul_ps(z, odd);
    __m256 even = step(w, splat(-3.6531571299e-02f), -5.8335702866e-02f);
    even = step(w, even, -7.6918758452e-02f);
    even = step(w, even, -1.1111110449e-01f);
    even = step(w, even, -2.0000000298e-01f);
    const __m256 s2 = _mm256_mul_ps(w, even);
    const __m256 sum = _mm256_add_ps(s1, s2);
    const __m256 t_sum = _mm256_mul_ps(t, sum);

    const __m256 unreduced_result = _mm256_sub_ps(t, t_sum);
    // id: 0 to 3 from the three comparisons (each true lane is -1).
    const __m256i id = _mm256_add_epi32(
        splat(3),
        _mm256_add_epi32(_mm256_castps_si256(id_le0),
                         _mm256_add_epi32(_mm256_castps_si256(id_le1),
                                          _mm256_castps_si256(id_le2))));
    const __m256 hi = _mm256_permutevar8x32_ps(
        _mm256_setr_ps(4.6364760399e-01f, 7.8539812565e-01f, 9.8279368877e-01f,
                       1.5707962513e+00f, 0, 0, 0, 0),
        id);
    const __m256 lo = _mm256_permutevar8x32_ps(
        _mm256_setr_ps(5.0121582440e-09f, 3.7748947079e-08f, 3.4473217170e-08f,
                       7.5497894159e-08f, 0, 0, 0, 0),
        id);
    const __m256 sign = _mm256_and_ps(x, splat(-0.0f));
    const __m256 reduced_result = _mm256_xor_ps(
        _mm256_sub_ps(hi, _mm256_sub_ps(_mm256_sub_ps(t_sum, lo), t)), sign);

    __m256 result =
        _mm256_blendv_ps(unreduced_result, reduced_result, reduced);
    // From 2^25 the answer is pi/2 (its two parts added in float), and
    // below 2^-29 it is x.
    const __m256 right_angle =
        _mm256_add_ps(splat(1.5707962513e+00f), splat(7.5497894159e-08f));
    const __m256 huge = flip(below(ix, 0x4c000000));
    result = _mm256_blendv_ps(result, _mm256_xor_ps(right_angle, sign), huge);
    return _mm256_blendv_ps(result, x, below(ix, 0x31000000));
}

AVX2 unsigned atan8_lanes(const float *x, float *out)
{
    const __m256 v = _mm256_loadu_ps(x);
    const __m256i ix =
        _mm256_and_si256(_mm256_castps_si256(v), splat(0x7fffffff));
    _mm256_storeu_ps(out, atan8(v, ix));
    const __m256i nan = _mm256_cmpgt_epi32(ix, splat(0x7f800000));
    return static_cast<unsigned>(_mm256_movemask_ps(_mm256_castsi256_ps(nan)));
}

// atan2f in float, as glibc 2.36 computes it: the arctangent of |y/x|,
// placed in its quadrant with pi split in two. The edge cases (NaN,
// zeros, infinities, x = 1, ratios past 2^60) are left to the caller.
AVX2 inline unsigned atan2_8(__m256 y, __m256 x, __m256 &out)
{
    const __m256i hx = _mm256_castps_si256(x), hy = _mm256_castps_si256(y);
    const __m256i ix = _mm256_and_si256(hx, splat(0x7fffffff));
    const __m256i iy = _mm256_and_si256(hy, splat(0x7fffffff));
    const __m256i k = _mm256_srai_epi32(_mm256_sub_epi32(iy, ix), 23);
    __m256i left = _mm256_or_si256(_mm256_cmpgt_epi32(ix, splat(0x7f7fffff)),
                                   _mm256_cmpgt_epi32(iy, splat(0x7f7fffff)));
    left = _mm256_or_si256(left, _mm256_cmpeq_epi32(hx, splat(0x3f800000)));
    left =
        _mm256_or_si256(left, _mm256_cmpeq_epi32(iy, _mm256_setzero_si256()));
    left =
        _mm256_or_si256(left, _mm256_cmpeq_epi32(ix, _mm256_setzero_si256()));
    left = _mm256_or_si256(left, _mm256_cmpgt_epi32(k, splat(60)));
    left = _mm256_or_si256(
        left, _mm256_and_si256(_mm256_cmpgt_epi32(_mm256_setzero_si256(), hx),
                               _mm256_cmpgt_epi32(splat(-60), k)));

    const __m256 q = _mm256_andnot_ps(splat(-0.0f), _mm256_div_ps(y, x));
    const __m256 z =
        atan8(q, _mm256_and_si256(_mm256_castps_si256(q), splat(0x7fffffff)));
    const __m256 PI = splat(3.1415927410e+00f),
                 PI_LO = splat(-8.7422776573e-08f);
    const __m256 negative_y = _mm256_castsi256_ps(_mm256_srai_epi32(hy, 31));
    const __m256 negative_x = _mm256_castsi256_ps(_mm256_srai_epi32(hx, 31));
    const __m256 right =
        _mm256_xor_ps(z, _mm256_and_ps(negative_y, splat(-0.0f)));
    const __m256 z_lo = _mm256_sub_ps(z, PI_LO);
    const __m256 left_half = _mm256_blendv_ps(
        _mm256_sub_ps(PI, z_lo), _mm256_sub_ps(z_lo, PI), negative_y);
    out = _mm256_blendv_ps(right, left_half, negative_x);
    return static_cast<unsigned>(
        _mm256_movemask_ps(_mm256_castsi256_ps(left)));
}

AVX2 unsigned atan2_8(const float *y, const float *x, float *out)
{
    __m256 angle;
    const unsigned left =
        atan2_8(_mm256_loadu_ps(y), _mm256_loadu_ps(x), angle);
    _mm256_storeu_ps(out, angle);
    return left;
}

// expm1f of y in [2^-28, 22) and from it sinhf, in float, as glibc 2.36
// computes them (fdlibm: reduce by multiples of ln 2 split in two parts,
// a rational approximation, then put the multiple back in the exponent).
AVX2 inline __m256 expm1_positive(__m256 y, __m256i hy)
{
    const __m256 ONE = splat(1.0f), HALF = splat(0.5f);
    const __m256 LN2_HI = splat(6.9313812256e-01f),
                 LN2_LO = splat(9.0580006145e-06f);
    const __m256 reduce =
        _mm256_castsi256_ps(_mm256_cmpgt_epi32(hy, splat(0x3eb17218)));
    const __m256 one_step = below(hy, 0x3F851592);
    const __m256i k_far = _mm256_cvttps_epi32(
        _mm256_add_ps(_mm256_mul_ps(splat(1.4426950216e+00f), y), HALF));
    const __m256 t_far = _mm256_cvtepi32_ps(k_far);
    const __m256 hi =
        _mm256_blendv_ps(_mm256_sub_ps(y, _mm256_mul_ps(t_far, LN2_HI)),
                         _mm256_sub_ps(y, LN2_HI), one_step);
    const __m256 lo =
        _mm256_blendv_ps(_mm256_mul_ps(t_far, LN2_LO), LN2_LO, one_step);
    __m256i k =
        _mm256_blendv_epi8(k_far, splat(1), _mm256_castps_si256(one_step));
    k = _mm256_and_si256(k, _mm256_castps_si256(reduce));
    const __m256 reduced = _mm256_sub_ps(hi, lo);
    const __m256 x = _mm256_blendv_ps(y, reduced, reduce);
    const __m256 c = _mm256_sub_ps(_mm256_sub_ps(hi, reduced), lo);

    const __m256 hfx = _mm256_mul_ps(HALF, x);
    const __m256 hxs = _mm256_mul_ps(x, hfx);
    __m256 r1 = step(hxs, splat(-2.0109921195e-07f), 4.0082177293e-06f);
    r1 = step(hxs, r1, -7.9365076090e-05f);
    r1 = step(hxs, r1, 1.5873016091e-03f);
    r1 = step(hxs, r1, -3.3333335072e-02f);
    r1 = step(hxs, r1, 1.0f);
    const __m256 t = _mm256_sub_ps(splat(3.0f), _mm256_mul_ps(r1, hfx));
    __m256 e = _mm256_mul_ps(
        hxs, _mm256_div_ps(_mm256_sub_ps(r1, t),
                           _mm256_sub_ps(splat(6.0f), _mm256_mul_ps(x, t))));
    const __m256 k0 =
        _mm256_sub_ps(x, _mm256_sub_ps(_mm256_mul_ps(x, e), hxs));
    // Below 2^-25 the answer is x itself.
    const __m256 result_k0 = _mm256_blendv_ps(k0, y, below(hy, 0x33000000));

    e = _mm256_sub_ps(_mm256_sub_ps(_mm256_mul_ps(x, _mm256_sub_ps(e, c)), c),
                      hxs);
    const __m256 k1 = _mm256_blendv_ps(
        _mm256_add_ps(ONE, _mm256_mul_ps(splat(2.0f), _mm256_sub_ps(x, e))),
        _mm256_mul_ps(splat(-2.0f), _mm256_sub_ps(e, _mm256_add_ps(x, HALF))),
        _mm256_cmp_ps(x, splat(-0.25f), _CMP_LT_OQ));
    // k from 2 to 22: (1 - 2^-k) - (e - x); from 23: x - (e + 2^-k) + 1; then
    // k is added to the exponent.
    const __m256 t_small = _mm256_castsi256_ps(_mm256_sub_epi32(
        splat(0x3f800000), _mm256_srlv_epi32(splat(0x1000000), k)));
    const __m256 y_small = _mm256_sub_ps(t_small, _mm256_sub_ps(e, x));
    const __m256 t_large = _mm256_castsi256_ps(
        _mm256_slli_epi32(_mm256_sub_epi32(splat(0x7f), k), 23));
    const __m256 y_large =
        _mm256_add_ps(_mm256_sub_ps(x, _mm256_add_ps(e, t_large)), ONE);
    const __m256 large = _mm256_castsi256_ps(_mm256_cmpgt_epi32(k, splat(22)));
    const __m256 scaled = _mm256_castsi256_ps(_mm256_add_epi32(
        _mm256_castps_si256(_mm256_blendv_ps(y_small, y_large, large)),
        _mm256_slli_epi32(k, 23)));

    const __m256 is_k0 =
        _mm256_castsi256_ps(_mm256_cmpeq_epi32(k, _mm256_setzero_si256()));
    const __m256 is_k1 = _mm256_castsi256_ps(_mm256_cmpeq_epi32(k, splat(1)));
    return _mm256_blendv_ps(_mm256_blendv_ps(scaled, k1, is_k1), result_k0,
                            is_k0);
}

AVX2 unsigned sinh8(const float *in, float *out)
{
    const __m256 x = _mm256_loadu_ps(in);
    const __m256i ix =
        _mm256_and_si256(_mm256_castps_si256(x), splat(0x7fffffff));
    const __m256 y = _mm256_andnot_ps(splat(-0.0f), x);
    const __m256 t = expm1_positive(y, ix);
    const __m256 ONE = splat(1.0f);
    const __m256 below_one = _mm256_sub_ps(
        _mm256_mul_ps(splat(2.0f), t),
        _mm256_div_ps(_mm256_mul_ps(t, t), _mm256_add_ps(t, ONE)));
    const __m256 from_one =
        _mm256_add_ps(t, _mm256_div_ps(t, _mm256_add_ps(t, ONE)));
    const __m256 h = _mm256_or_ps(splat(0.5f), _mm256_and_ps(x, splat(-0.0f)));
    __m256 result = _mm256_mul_ps(
        h, _mm256_blendv_ps(from_one, below_one, below(ix, 0x3f800000)));
    result = _mm256_blendv_ps(result, x, below(ix, 0x31800000));
    _mm256_storeu_ps(out, result);
    // From 22 on (and NaN, infinities) glibc uses expf: left to the caller.
    const __m256 left = flip(below(ix, 0x41b00000));
    return static_cast<unsigned>(_mm256_movemask_ps(left));
}

// t * (p0 + t * (p1 + t * (p2 + t * (p3 + t * p4)))), asinf's polynomial.
AVX2 inline __m256 asin_polynomial(__m256 t)
{
    __m256 p = step(t, splat(4.216630880e-2f), 2.417951451e-2f);
    p = step(t, p, 4.547037598e-2f);
    p = step(t, p, 7.495297643e-2f);
    p = step(t, p, 1.666675248e-1f);
    return _mm256_mul_ps(t, p);
}

// asinf in float, as glibc 2.36 computes it (fdlibm with a single-precision
// polynomial): a polynomial below 0.5, above it one in (1 - |x|) / 2 with a
// square root split in a high and a low part.
AVX2 unsigned asin8(const float *in, float *out)
{
    const __m256 x = _mm256_loadu_ps(in);
    const __m256i ix =
        _mm256_and_si256(_mm256_castps_si256(x), splat(0x7fffffff));
    const __m256 PIO2_HI = splat(1.57079637050628662109375f);
    const __m256 PIO2_LO = splat(-4.37113900018624283e-8f);
    const __m256 PIO4_HI = splat(0.785398185253143310546875f);
    const __m256 TWO = splat(2.0f);
    // Below 0.5.
    __m256 small = _mm256_add_ps(
        x, _mm256_mul_ps(x, asin_polynomial(_mm256_mul_ps(x, x))));
    small = _mm256_blendv_ps(small, x, below(ix, 0x32000000));
    // From 0.5 to 1.
    const __m256 a = _mm256_andnot_ps(splat(-0.0f), x);
    const __m256 t = _mm256_mul_ps(_mm256_sub_ps(splat(1.0f), a), splat(0.5f));
    const __m256 p = asin_polynomial(t);
    const __m256 s = _mm256_sqrt_ps(t);
    const __m256 near_one = _mm256_sub_ps(
        PIO2_HI, _mm256_sub_ps(
                     _mm256_mul_ps(TWO, _mm256_add_ps(s, _mm256_mul_ps(s, p))),
                     PIO2_LO));
    const __m256 w = _mm256_castsi256_ps(
        _mm256_and_si256(_mm256_castps_si256(s),
                         splat(static_cast<std::int32_t>(0xfffff000u))));
    const __m256 c = _mm256_div_ps(_mm256_sub_ps(t, _mm256_mul_ps(w, w)),
                                   _mm256_add_ps(s, w));
    const __m256 p2 =
        _mm256_sub_ps(_mm256_mul_ps(_mm256_mul_ps(TWO, s), p),
                      _mm256_sub_ps(PIO2_LO, _mm256_mul_ps(TWO, c)));
    const __m256 q = _mm256_sub_ps(PIO4_HI, _mm256_mul_ps(TWO, w));
    const __m256 middle = _mm256_sub_ps(PIO4_HI, _mm256_sub_ps(p2, q));
    __m256 large =
        _mm256_blendv_ps(middle, near_one, flip(below(ix, 0x3F79999A)));
    large = _mm256_xor_ps(large, _mm256_and_ps(x, splat(-0.0f)));
    __m256 result = _mm256_blendv_ps(large, small, below(ix, 0x3f000000));
    // At +-1: x * pi/2 in two parts.
    const __m256 unit =
        _mm256_add_ps(_mm256_mul_ps(x, PIO2_HI), _mm256_mul_ps(x, PIO2_LO));
    result = _mm256_blendv_ps(
        result, unit,
        _mm256_castsi256_ps(_mm256_cmpeq_epi32(ix, splat(0x3f800000))));
    _mm256_storeu_ps(out, result);
    // Past 1 (NaN) is left to the caller.
    return static_cast<unsigned>(_mm256_movemask_ps(
        _mm256_castsi256_ps(_mm256_cmpgt_epi32(ix, splat(0x3f800000)))));
}

// atanf, atan2f, asinf and sinhf of eight lanes by the kernel chosen for
// each; lanes left are the caller's.
AVX2 inline unsigned atan_of(const float *x, float *out)
{
    switch (active().atan) {
    case Family::fdlibm:
        return atan8_lanes(x, out);
    case Family::rounded:
        return atan_rounded(x, out);
    default:
        return 0xffu;
    }
}
AVX2 inline unsigned atan2_of(const float *y, const float *x, float *out)
{
    switch (active().atan2) {
    case Family::fdlibm:
        return atan2_8(y, x, out);
    case Family::rounded:
        return atan2_rounded(y, x, out);
    default:
        return 0xffu;
    }
}
AVX2 inline unsigned asin_of(const float *x, float *out)
{
    switch (active().asin) {
    case Family::fdlibm:
        return asin8(x, out);
    case Family::rounded:
        return asin_rounded(x, out);
    default:
        return 0xffu;
    }
}
AVX2 inline unsigned sinh_of(const float *x, float *out)
{
    switch (active().sinh) {
    case Family::fdlibm:
        return sinh8(x, out);
    case Family::rounded:
        return sinh_rounded(x, out);
    default:
        return 0xffu;
    }
}

}  // namespace
}  // namespace quorlin::kernels

#endif

// The operations of the kernels that compute in double under one set of
// names for each vector width: four doubles with AVX2 (namespace lanes4),
// eight with AVX-512 (lanes8). tile_estimate.hpp and rounded_lanes.hpp are
// written once against these names and compiled for each width, so both
// compute the same operations on each lane, hence the same bits.
//
// Each namespace defines WIDTH, the types V (doubles), I (int64), F
// (floats), M (a mask over V's lanes) and FM (a mask over F's lanes; M
// itself where the masks are mask registers). Code compiled against them
// gives its functions the width's attribute, AVX2 or AVX512.
// Where the instruction sets agree but for their names, one macro spells
// the operation for both; compares, masks and loads differ and are
// written out for each.
#pragma once

#include <cstddef>
#include <cstdint>

#include "../geodesy/tiles.hpp"
#include "avx2.hpp"

#if QUORLIN_KERNELS

#define AVX512 __attribute__((target("avx512f,avx512dq,avx512vl,avx2,fma")))

// P: the prefix of V's and I's intrinsics; FP: of F's (empty for __m128).
// clang-format off
#define QUORLIN_LANE_OPERATIONS(KERNEL, P, FP)                                \
    KERNEL inline V splat(double v) { return _mm##P##_set1_pd(v); }           \
    KERNEL inline V add(V a, V b) { return _mm##P##_add_pd(a, b); }           \
    KERNEL inline V sub(V a, V b) { return _mm##P##_sub_pd(a, b); }           \
    KERNEL inline V mul(V a, V b) { return _mm##P##_mul_pd(a, b); }           \
    KERNEL inline V div(V a, V b) { return _mm##P##_div_pd(a, b); }           \
    KERNEL inline V sqrt(V v) { return _mm##P##_sqrt_pd(v); }                 \
    KERNEL inline V min(V a, V b) { return _mm##P##_min_pd(a, b); }           \
    KERNEL inline V max(V a, V b) { return _mm##P##_max_pd(a, b); }           \
    KERNEL inline V fmadd(V a, V b, V c)                                      \
    { return _mm##P##_fmadd_pd(a, b, c); }                                    \
    KERNEL inline V fnmadd(V a, V b, V c)                                     \
    { return _mm##P##_fnmadd_pd(a, b, c); }                                   \
    KERNEL inline V bit_and(V a, V b) { return _mm##P##_and_pd(a, b); }       \
    KERNEL inline V bit_or(V a, V b) { return _mm##P##_or_pd(a, b); }         \
    KERNEL inline V absolute(V v)                                             \
    { return _mm##P##_andnot_pd(splat(-0.0), v); }                            \
    KERNEL inline V widen(F v) { return _mm##P##_cvtps_pd(v); }               \
    KERNEL inline F narrow(V v) { return _mm##P##_cvtpd_ps(v); }              \
    KERNEL inline F splat_float(float v) { return _mm##FP##_set1_ps(v); }     \
    KERNEL inline F mul(F a, F b) { return _mm##FP##_mul_ps(a, b); }          \
    KERNEL inline F sub(F a, F b) { return _mm##FP##_sub_ps(a, b); }          \
    KERNEL inline F div(F a, F b) { return _mm##FP##_div_ps(a, b); }          \
    KERNEL inline F load(const float *at) { return _mm##FP##_loadu_ps(at); } \
    KERNEL inline F rsqrt(F v) { return _mm##FP##_rsqrt_ps(v); }              \
    KERNEL inline I add64(I a, I b) { return _mm##P##_add_epi64(a, b); }      \
    KERNEL inline I sub64(I a, I b) { return _mm##P##_sub_epi64(a, b); }      \
    KERNEL inline I and64(I a, I b) { return _mm##P##_and_si##P(a, b); }      \
    KERNEL inline I shift_left(I a, int n)                                    \
    { return _mm##P##_slli_epi64(a, n); }                                     \
    KERNEL inline I shift_right(I a, int n)                                   \
    { return _mm##P##_srli_epi64(a, n); }                                     \
    KERNEL inline I bits(V v) { return _mm##P##_castpd_si##P(v); }            \
    KERNEL inline V from_bits(I v) { return _mm##P##_castsi##P##_pd(v); }     \
    KERNEL inline void store(double *at, V v) { _mm##P##_storeu_pd(at, v); }  \
    KERNEL inline void store(float *at, F v) { _mm##FP##_storeu_ps(at, v); }  \
    KERNEL inline void store(std::int64_t *at, I v)                           \
    { _mm##P##_storeu_si##P(reinterpret_cast<I *>(at), v); }
// clang-format on

namespace quorlin::kernels::lanes4 {

inline constexpr int WIDTH = 4;
using V = __m256d;
using I = __m256i;
using F = __m128;
using M = __m256d;
using FM = __m128;

QUORLIN_LANE_OPERATIONS(AVX2, 256, )

AVX2 inline I splat64(std::int64_t v)
{
    return _mm256_set1_epi64x(v);
}

AVX2 inline V floor(V v)
{
    return _mm256_round_pd(v, _MM_FROUND_TO_NEG_INF | _MM_FROUND_NO_EXC);
}

AVX2 inline V round_nearest(V v)
{
    return _mm256_round_pd(v, _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
}

template <int PREDICATE>
AVX2 inline M compare(V a, V b)
{
    return _mm256_cmp_pd(a, b, PREDICATE);
}

template <int PREDICATE>
AVX2 inline FM compare(F a, F b)
{
    return _mm_cmp_ps(a, b, PREDICATE);
}

AVX2 inline M greater64(I a, I b)
{
    return _mm256_castsi256_pd(_mm256_cmpgt_epi64(a, b));
}

AVX2 inline M both(M a, M b)
{
    return _mm256_and_pd(a, b);
}

AVX2 inline FM both(FM a, FM b)
{
    return _mm_and_ps(a, b);
}

AVX2 inline unsigned lanes(M m)
{
    return static_cast<unsigned>(_mm256_movemask_pd(m));
}

AVX2 inline unsigned lanes(FM m)
{
    return static_cast<unsigned>(_mm_movemask_ps(m));
}

// The float lanes' mask over the double lanes.
AVX2 inline M over_doubles(FM m)
{
    return _mm256_castsi256_pd(_mm256_cvtepi32_epi64(_mm_castps_si128(m)));
}

AVX2 inline V select(M m, V if_true, V if_false)
{
    return _mm256_blendv_pd(if_false, if_true, m);
}

// Whole numbers below 2^32 as int64: their low bits after adding 2^52.
AVX2 inline I to_int64(V whole)
{
    return _mm256_sub_epi64(
        _mm256_castpd_si256(_mm256_add_pd(whole, splat(0x1p52))),
        _mm256_set1_epi64x(0x4330000000000000LL));
}

AVX2 inline F load_floats(bool doubles, const char *at, std::ptrdiff_t step)
{
    return avx2::load4(doubles, at, step);
}

AVX2 inline I load_int64(const char *at, std::ptrdiff_t step)
{
    return avx2::load_zooms(at, step);
}

// The lanes whose zoom is 0 to MAX_ZOOM.
AVX2 inline unsigned zooms_accepted(I zoom)
{
    const __m256i bad = _mm256_or_si256(
        _mm256_cmpgt_epi64(_mm256_setzero_si256(), zoom),
        _mm256_cmpgt_epi64(zoom, _mm256_set1_epi64x(MAX_ZOOM)));
    return ~lanes(_mm256_castsi256_pd(bad)) & 0xfu;
}

}  // namespace quorlin::kernels::lanes4

namespace quorlin::kernels::lanes8 {

inline constexpr int WIDTH = 8;
using V = __m512d;
using I = __m512i;
using F = __m256;
using M = __mmask8;
using FM = __mmask8;

QUORLIN_LANE_OPERATIONS(AVX512, 512, 256)

AVX512 inline I splat64(std::int64_t v)
{
    return _mm512_set1_epi64(v);
}

AVX512 inline V floor(V v)
{
    return _mm512_roundscale_pd(v, _MM_FROUND_TO_NEG_INF | _MM_FROUND_NO_EXC);
}

AVX512 inline V round_nearest(V v)
{
    return _mm512_roundscale_pd(v,
                                _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
}

template <int PREDICATE>
AVX512 inline M compare(V a, V b)
{
    return _mm512_cmp_pd_mask(a, b, PREDICATE);
}

template <int PREDICATE>
AVX512 inline M compare(F a, F b)
{
    return _mm256_cmp_ps_mask(a, b, PREDICATE);
}

AVX512 inline M greater64(I a, I b)
{
    return _mm512_cmpgt_epi64_mask(a, b);
}

AVX512 inline M both(M a, M b)
{
    return _kand_mask8(a, b);
}

AVX512 inline unsigned lanes(M m)
{
    return m;
}

AVX512 inline M over_doubles(M m)
{
    return m;
}

AVX512 inline V select(M m, V if_true, V if_false)
{
    return _mm512_mask_blend_pd(m, if_false, if_true);
}

AVX512 inline I to_int64(V whole)
{
    return _mm512_cvttpd_epi64(whole);
}

// Eight elements of a loop's argument; floats narrowed as the scalar path
// narrows them.
AVX512 inline F load_floats(bool doubles, const char *at, std::ptrdiff_t step)
{
    using avx2::element;
    if (doubles)
        return _mm512_cvtpd_ps(
            step == sizeof(double)
                ? _mm512_loadu_pd(at)
                : _mm512_set_pd(element<double>(at + 7 * step),
                                element<double>(at + 6 * step),
                                element<double>(at + 5 * step),
                                element<double>(at + 4 * step),
                                element<double>(at + 3 * step),
                                element<double>(at + 2 * step),
                                element<double>(at + step),
                                element<double>(at)));
    return step == sizeof(float)
               ? _mm256_loadu_ps(reinterpret_cast<const float *>(at))
               : _mm256_set_ps(element<float>(at + 7 * step),
                               element<float>(at + 6 * step),
                               element<float>(at + 5 * step),
                               element<float>(at + 4 * step),
                               element<float>(at + 3 * step),
                               element<float>(at + 2 * step),
                               element<float>(at + step), element<float>(at));
}

AVX512 inline I load_int64(const char *at, std::ptrdiff_t step)
{
    using avx2::element;
    using E = std::int64_t;
    return step == sizeof(E)
               ? _mm512_loadu_si512(at)
               : _mm512_set_epi64(
                     element<E>(at + 7 * step), element<E>(at + 6 * step),
                     element<E>(at + 5 * step), element<E>(at + 4 * step),
                     element<E>(at + 3 * step), element<E>(at + 2 * step),
                     element<E>(at + step), element<E>(at));
}

AVX512 inline unsigned zooms_accepted(I zoom)
{
    return _mm512_cmple_epu64_mask(zoom, splat64(MAX_ZOOM));
}

}  // namespace quorlin::kernels::lanes8

#undef QUORLIN_LANE_OPERATIONS

#endif

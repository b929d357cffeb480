// The vector kernels (see kernels.hpp).
#include "kernels.hpp"

#include <bit>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <iterator>

#include "../geodesy/geodesy.hpp"
#include "avx2.hpp"
#include "fdlibm_lanes.hpp"
#include "glibc_sincos.hpp"

#if defined(__GLIBC__)
#include <gnu/libc-version.h>
#endif

namespace quorlin::kernels {

#if QUORLIN_KERNELS

namespace {

// Turns eight longitudes and latitudes in degrees into lambda in radians and the sine and cosine
// of phi, the per-point values distance8 takes. Lanes that sincos8 leaves are finished with sinf
// and cosf, so every output lane is written.
template <bool Fused>
AVX2 void prepare8(const float *lon, const float *lat, float *lambda,
                   float *sin_phi, float *cos_phi)
{
    const __m256 to_radians = splat(DEG_TO_RAD);
    _mm256_storeu_ps(lambda, _mm256_mul_ps(_mm256_loadu_ps(lon), to_radians));
    alignas(32) float phi[LANES];
    // phi goes to an aligned buffer because sincos8 takes pointers and the scalar fallback reads
    // single lanes.
    _mm256_store_ps(phi, _mm256_mul_ps(_mm256_loadu_ps(lat), to_radians));
    // Bit i of the mask set means lane i was not computed by the kernel.
    const unsigned left = sincos8<Fused>(phi, sin_phi, cos_phi);
    for (int i = 0; i < LANES; ++i)
        if (left & (1u << i)) {
            sin_phi[i] = sinf(phi[i]);
            cos_phi[i] = cosf(phi[i]);
        }
}

// The central angle between two prepared points, from the spherical form of Vincenty's formula,
// atan2(sqrt(b*b + a*a), x), times each lane's radius. The inputs are what prepare8 produces for
// each point.
template <bool Fused>
AVX2 void distance8(const float *lambda1, const float *sin1, const float *cos1,
                    const float *lambda2, const float *sin2, const float *cos2,
                    const float *radius, float *out)
{
    alignas(32) float delta[LANES], s_delta[LANES], c_delta[LANES];
    // delta is lambda2 - lambda1, so the sign convention follows the second point minus the first.
    _mm256_store_ps(delta, _mm256_sub_ps(_mm256_loadu_ps(lambda2),
                                         _mm256_loadu_ps(lambda1)));
    const unsigned left_trig = sincos8<Fused>(delta, s_delta, c_delta);
    for (int i = 0; i < LANES; ++i)
        if (left_trig & (1u << i)) {
            c_delta[i] = cosf(delta[i]);
            s_delta[i] = sinf(delta[i]);
        }
    const __m256 s1 = _mm256_loadu_ps(sin1), c1 = _mm256_loadu_ps(cos1);
    const __m256 s2 = _mm256_loadu_ps(sin2), c2 = _mm256_loadu_ps(cos2);
    const __m256 cd = _mm256_load_ps(c_delta), sd = _mm256_load_ps(s_delta);
    // a = sin(delta) cos(phi2) and b = cos(phi1) sin(phi2) - sin(phi1) cos(phi2) cos(delta) form
    // the numerator's two components; x is the denominator.
    const __m256 a = _mm256_mul_ps(sd, c2);
    const __m256 b = _mm256_sub_ps(_mm256_mul_ps(c1, s2),
                                   _mm256_mul_ps(_mm256_mul_ps(s1, c2), cd));
    alignas(32) float y[LANES], x[LANES], angle[LANES];
    _mm256_store_ps(y, _mm256_sqrt_ps(_mm256_add_ps(_mm256_mul_ps(b, b),
                                                    _mm256_mul_ps(a, a))));
    _mm256_store_ps(x, _mm256_add_ps(_mm256_mul_ps(_mm256_mul_ps(c1, c2), cd),
                                     _mm256_mul_ps(s1, s2)));
    // The lanes atan2_of leaves, among them the edge cases of atan2f, are recomputed with atan2f
    // from the same y and x.
    const unsigned left = atan2_of(y, x, angle);
    for (int i = 0; i < LANES; ++i)
        if (left & (1u << i))
            angle[i] = atan2f(y[i], x[i]);
    _mm256_storeu_ps(
        out, _mm256_mul_ps(_mm256_load_ps(angle), _mm256_loadu_ps(radius)));
}

// Eight tile edges: edge_longitude(column) and edge_latitude_degrees(row),
// each lane with its own scale.
AVX2 void corners8(const float *column, const float *row, const float *scale,
                   float *lon, float *lat)
{
    const __m256 d = _mm256_loadu_ps(scale);
    // lon = column * scale * 360 - 180. For example, column 1 at scale 0.5 gives 0.5 * 360 - 180 =
    // 0.
    _mm256_storeu_ps(
        lon,
        _mm256_sub_ps(_mm256_mul_ps(_mm256_mul_ps(_mm256_loadu_ps(column), d),
                                    splat(360.0f)),
                      splat(180.0f)));
    const __m256 r = _mm256_loadu_ps(row);
    const __m256 t = _mm256_mul_ps(_mm256_add_ps(r, r), d);
    alignas(32) float argument[LANES], sinh_value[LANES], angle[LANES];
    // argument = pi * (1 - 2 * row * scale), so latitude = atan(sinh(argument)) in degrees. Row 0
    // gives argument pi, the top edge, and a row equal to 1/scale gives -pi.
    _mm256_store_ps(argument,
                    _mm256_mul_ps(_mm256_sub_ps(splat(1.0f), t), splat(PI_F)));
    // Each of the two steps has its own fallback, because atan_of must see the final sinh values,
    // including those sinhf filled in.
    const unsigned left = sinh_of(argument, sinh_value);
    for (int i = 0; i < LANES; ++i)
        if (left & (1u << i))
            sinh_value[i] = sinhf(argument[i]);
    const unsigned left_atan = atan_of(sinh_value, angle);
    for (int i = 0; i < LANES; ++i)
        if (left_atan & (1u << i))
            angle[i] = atanf(sinh_value[i]);
    _mm256_storeu_ps(lat,
                     _mm256_mul_ps(_mm256_load_ps(angle), splat(RAD_TO_DEG)));
}

// Lanes below -limit become -limit and lanes above limit become limit. An ordered compare is false
// when either side is NaN, so neither blend replaces a NaN lane.
AVX2 inline __m256 clamp(__m256 value, float limit)
{
    // As clamp_degrees: NaN passes through.
    value = _mm256_blendv_ps(value, splat(-limit),
                             _mm256_cmp_ps(value, splat(-limit), _CMP_LT_OQ));
    return _mm256_blendv_ps(value, splat(limit),
                            _mm256_cmp_ps(splat(limit), value, _CMP_LT_OQ));
}

// radians * RAD_TO_DEG, clamped to +-limit, stored.
AVX2 inline void store_degrees(float *out, __m256 radians, float limit)
{
    _mm256_storeu_ps(out,
                     clamp(_mm256_mul_ps(radians, splat(RAD_TO_DEG)), limit));
}

// Eight expanded boxes from the tiles' bounds, as
// wm_tile_expanded_bbox_unchecked computes one.
template <bool Fused>
AVX2 void expanded8(const float *west, const float *south, const float *east,
                    const float *north, const float *expansion,
                    float *out_west, float *out_south, float *out_east,
                    float *out_north)
{
    alignas(32) float lambda1[LANES], sin1[LANES], cos1[LANES], lambda2[LANES],
        sin2[LANES], cos2[LANES], radius[LANES], diag[LANES];
    // West with north and east with south are the box's opposite corners, so diag is the length of
    // its diagonal in meters.
    prepare8<Fused>(west, north, lambda1, sin1, cos1);
    prepare8<Fused>(east, south, lambda2, sin2, cos2);
    _mm256_store_ps(radius, splat(MEAN_EARTH_RADIUS_M));
    distance8<Fused>(lambda1, sin1, cos1, lambda2, sin2, cos2, radius, diag);
    const __m256 R = splat(MEAN_EARTH_RADIUS_M), HALF = splat(0.5f);
    const __m256 W = _mm256_loadu_ps(west), S = _mm256_loadu_ps(south);
    const __m256 E = _mm256_loadu_ps(east), N = _mm256_loadu_ps(north);
    // delta is an angular radius in radians: half the diagonal plus the expansion in meters,
    // divided by the mean radius.
    const __m256 delta =
        _mm256_div_ps(_mm256_add_ps(_mm256_mul_ps(_mm256_load_ps(diag), HALF),
                                    _mm256_loadu_ps(expansion)),
                      R);
    // The box centre in radians, the midpoint of the bounds in degrees converted afterwards.
    const __m256 lambda_c = _mm256_mul_ps(
        _mm256_mul_ps(_mm256_add_ps(W, E), HALF), splat(DEG_TO_RAD));
    const __m256 phi_c = _mm256_mul_ps(
        _mm256_mul_ps(_mm256_add_ps(N, S), HALF), splat(DEG_TO_RAD));
    alignas(32) float d[LANES], p[LANES], sin_d[LANES], cos_d[LANES],
        sin_p[LANES], cos_p[LANES], ratio[LANES], dl[LANES];
    _mm256_store_ps(d, delta);
    _mm256_store_ps(p, phi_c);
    const unsigned left_d = sincos8<Fused>(d, sin_d, cos_d);
    const unsigned left_p = sincos8<Fused>(p, sin_p, cos_p);
    // Only sin(delta) and cos(phi_c) are read afterwards, so only those two get the scalar
    // fallback.
    for (int i = 0; i < LANES; ++i) {
        if (left_d & (1u << i))
            sin_d[i] = sinf(d[i]);
        if (left_p & (1u << i))
            cos_p[i] = cosf(p[i]);
    }
    // dl = asin(sin(delta) / cos(phi_c)) is the longitude half-width at the centre latitude. A
    // ratio beyond 1 is what asin_of and asinf receive; the result is not checked here.
    _mm256_store_ps(
        ratio, _mm256_div_ps(_mm256_load_ps(sin_d), _mm256_load_ps(cos_p)));
    const unsigned left_asin = asin_of(ratio, dl);
    for (int i = 0; i < LANES; ++i)
        if (left_asin & (1u << i))
            dl[i] = asinf(ratio[i]);
    const __m256 delta_lambda = _mm256_load_ps(dl);
    // Longitudes are clamped to ±180 and latitudes to ±90, with NaN passing through the clamp.
    store_degrees(out_west, _mm256_sub_ps(lambda_c, delta_lambda), 180.0f);
    store_degrees(out_south, _mm256_sub_ps(phi_c, delta), 90.0f);
    store_degrees(out_east, _mm256_add_ps(delta_lambda, lambda_c), 180.0f);
    store_degrees(out_north, _mm256_add_ps(delta, phi_c), 90.0f);
}

// Eight lanes of a loop's argument as floats.
AVX2 inline __m256 load8(bool doubles, Column in)
{
    // half is the byte offset of the fifth element. For contiguous doubles (step 8) it is 32.
    const std::ptrdiff_t half = 4 * in.step;
    // _mm256_set_m128 takes the high half first, so elements 0-3 land in lanes 0-3.
    return _mm256_set_m128(avx2::load4(doubles, in.at + half, in.step),
                           avx2::load4(doubles, in.at, in.step));
}

// Eight results into a loop's output, widened where it holds doubles.
AVX2 inline void store8(bool doubles, Target out, __m256 value)
{
    // The two contiguous cases store a whole vector. Doubles are widened from each 128-bit half in
    // turn.
    if (doubles && out.step == sizeof(double)) {
        double *at = reinterpret_cast<double *>(out.at);
        _mm256_storeu_pd(at, _mm256_cvtps_pd(_mm256_castps256_ps128(value)));
        _mm256_storeu_pd(at + 4,
                         _mm256_cvtps_pd(_mm256_extractf128_ps(value, 1)));
        return;
    }
    if (!doubles && out.step == sizeof(float)) {
        _mm256_storeu_ps(reinterpret_cast<float *>(out.at), value);
        return;
    }
    // Strided outputs are written lane by lane. memcpy makes no alignment assumption about out.at.
    alignas(32) float lanes[LANES];
    _mm256_store_ps(lanes, value);
    for (int j = 0; j < LANES; ++j) {
        if (doubles) {
            const double wide = static_cast<double>(lanes[j]);
            std::memcpy(out.at + j * out.step, &wide, sizeof wide);
        } else {
            std::memcpy(out.at + j * out.step, &lanes[j], sizeof lanes[j]);
        }
    }
}

// The lanes where valid_coordinates(lon, lat) holds, as a float mask.
AVX2 inline __m256 valid(__m256 lon, __m256 lat)
{
    // The bounds are strict and the compares are ordered. Latitude exactly 90, longitude exactly
    // -180, or NaN in either makes a lane invalid.
    return _mm256_and_ps(
        _mm256_and_ps(_mm256_cmp_ps(lat, splat(-90.0f), _CMP_GT_OQ),
                      _mm256_cmp_ps(lat, splat(90.0f), _CMP_LT_OQ)),
        _mm256_and_ps(_mm256_cmp_ps(lon, splat(-180.0f), _CMP_GT_OQ),
                      _mm256_cmp_ps(lon, splat(180.0f), _CMP_LT_OQ)));
}

AVX2 inline __m128 low(__m256 v)
{
    return _mm256_castps256_ps128(v);
}
AVX2 inline __m128 high(__m256 v)
{
    return _mm256_extractf128_ps(v, 1);
}

// The distance loop's eight elements from its arguments to its output,
// all in registers. MOVING is the number of points not fixed for the loop:
// the sines and cosines of their latitudes and of the longitude difference
// are up to six independent chains, computed side by side. Returns false,
// writing nothing, if a lane is one the scalar call refuses.
template <bool Fused, int MOVING>
AVX2 bool distance_columns(bool doubles, const DistanceArguments &in,
                           Target out)
{
    // radians is filled only for moving points, since a fixed point already supplies its sine and
    // cosine.
    __m256 lambda[2], sin_phi[2], cos_phi[2], radians[2];
    // An all-ones mask; each moving point's validity is ANDed in.
    __m256 accepted = _mm256_castsi256_ps(splat(-1));
    for (int p = 0; p < 2; ++p) {
        if (const float *fixed = in.fixed[p]) {
            lambda[p] = splat(fixed[0]);
            sin_phi[p] = splat(fixed[1]);
            cos_phi[p] = splat(fixed[2]);
            continue;
        }
        const __m256 lon = load8(doubles, in.lon[p]);
        const __m256 lat = load8(doubles, in.lat[p]);
        accepted = _mm256_and_ps(accepted, valid(lon, lat));
        lambda[p] = _mm256_mul_ps(lon, splat(DEG_TO_RAD));
        radians[p] = _mm256_mul_ps(lat, splat(DEG_TO_RAD));
    }
    // All eight lanes must pass. A single refused lane returns before any output is written.
    if (_mm256_movemask_ps(accepted) != 0xff) [[unlikely]]
        return false;
    const __m256 delta = _mm256_sub_ps(lambda[1], lambda[0]);

    // Valid coordinates keep every argument below 2 pi: no lane is left.
    constexpr int N = 2 * MOVING + 2;
    // Moving points are at indices first..first+MOVING-1. When point 0 is fixed, the only moving
    // point (if any) is point 1.
    const int first = in.fixed[0] != nullptr ? 1 : 0;
    __m128 angle[N], sine[N], cosine[N];
    // Each moving latitude fills two 4-lane chains and delta fills the last two. With MOVING = 2,
    // N = 6: chains 0-1 are point 0, 2-3 are point 1 and 4-5 are delta.
    for (int m = 0; m < MOVING; ++m) {
        angle[2 * m] = low(radians[first + m]);
        angle[2 * m + 1] = high(radians[first + m]);
    }
    angle[N - 2] = low(delta);
    angle[N - 1] = high(delta);
    // The N sincos4 calls are independent, so their latencies overlap instead of adding up.
    for (int k = 0; k < N; ++k)
        sincos4<Fused>(angle[k], sine[k], cosine[k]);
    for (int m = 0; m < MOVING; ++m) {
        sin_phi[first + m] = _mm256_set_m128(sine[2 * m + 1], sine[2 * m]);
        cos_phi[first + m] = _mm256_set_m128(cosine[2 * m + 1], cosine[2 * m]);
    }
    const __m256 sd = _mm256_set_m128(sine[N - 1], sine[N - 2]);
    const __m256 cd = _mm256_set_m128(cosine[N - 1], cosine[N - 2]);

    const __m256 s1 = sin_phi[0], c1 = cos_phi[0];
    const __m256 s2 = sin_phi[1], c2 = cos_phi[1];
    const __m256 a = _mm256_mul_ps(sd, c2);
    const __m256 b = _mm256_sub_ps(_mm256_mul_ps(c1, s2),
                                   _mm256_mul_ps(_mm256_mul_ps(s1, c2), cd));
    const __m256 y = _mm256_sqrt_ps(
        _mm256_add_ps(_mm256_mul_ps(b, b), _mm256_mul_ps(a, a)));
    const __m256 x = _mm256_add_ps(_mm256_mul_ps(_mm256_mul_ps(c1, c2), cd),
                                   _mm256_mul_ps(s1, s2));
    __m256 result = _mm256_setzero_ps();
    // Starting with every lane left means that when the family is none, atan2f computes all eight
    // lanes.
    unsigned left = 0xff;
    if (active().atan2 == Family::fdlibm)
        left = atan2_8(y, x, result);
    if (left != 0) [[unlikely]] {
        alignas(32) float ys[LANES], xs[LANES], angles[LANES];
        _mm256_store_ps(ys, y);
        _mm256_store_ps(xs, x);
        _mm256_store_ps(angles, result);
        // When the family is rounded, the correctly rounded kernel takes the whole vector and
        // returns the lanes still left for atan2f.
        if (active().atan2 == Family::rounded)
            left = atan2_rounded(ys, xs, angles);
        // Each step clears the lowest set bit. For o = 0b1010, j is 1 and then 3.
        for (unsigned o = left; o != 0; o &= o - 1) {
            const int j = std::countr_zero(o);
            angles[j] = atan2f(ys[j], xs[j]);
        }
        result = _mm256_load_ps(angles);
    }
    // A null radius column means the mean Earth radius in every lane.
    const __m256 r = in.radius.at != nullptr ? load8(doubles, in.radius)
                                             : splat(MEAN_EARTH_RADIUS_M);
    store8(doubles, out, _mm256_mul_ps(result, r));
    return true;
}

template <bool Fused>
AVX2 bool distance_columns(bool doubles, const DistanceArguments &in,
                           Target out)
{
    // The number of null fixed pointers is the number of moving points. Both fixed gives 0 and
    // neither gives 2.
    switch ((in.fixed[0] == nullptr) + (in.fixed[1] == nullptr)) {
    case 2:
        return distance_columns<Fused, 2>(doubles, in, out);
    case 1:
        return distance_columns<Fused, 1>(doubles, in, out);
    default:
        return distance_columns<Fused, 0>(doubles, in, out);
    }
}

// Eight tile indices of a loop's argument (int64, uint32 or uint64) as
// 64-bit lanes, with the lanes the scalar call refuses (below 0, or from
// 2^32 up) marked in `refused`.
AVX2 inline void load_indices(IndexType type, Column in, __m256i &low,
                              __m256i &high, __m256i &refused)
{
    // uint32 indices are zero-extended to 64 bits. Every uint32 is below 2^32, so none is refused
    // on this path.
    if (type == IndexType::uint32) {
        const __m128i lo =
            _mm_set_epi32(avx2::element<std::int32_t>(in.at + 3 * in.step),
                          avx2::element<std::int32_t>(in.at + 2 * in.step),
                          avx2::element<std::int32_t>(in.at + in.step),
                          avx2::element<std::int32_t>(in.at));
        const char *at = in.at + 4 * in.step;
        const __m128i hi =
            _mm_set_epi32(avx2::element<std::int32_t>(at + 3 * in.step),
                          avx2::element<std::int32_t>(at + 2 * in.step),
                          avx2::element<std::int32_t>(at + in.step),
                          avx2::element<std::int32_t>(at));
        low = _mm256_cvtepu32_epi64(lo);
        high = _mm256_cvtepu32_epi64(hi);
        return;
    }

    // int64 and uint64 take four elements into each of low and high. A negative int64 has its high
    // bits set, so the check below refuses it too.
    low = avx2::load_zooms(in.at, in.step);
    high = avx2::load_zooms(in.at + 4 * in.step, in.step);
    // Signed or not, a value is refused when its high 32 bits are not 0.
    refused =
        _mm256_or_si256(refused, _mm256_or_si256(_mm256_srli_epi64(low, 32),
                                                 _mm256_srli_epi64(high, 32)));
}

// Whole numbers below 2^33 in 64-bit lanes, rounded to float as a cast
// from uint64 rounds them (through double, which holds them exactly).
AVX2 inline __m128 to_float(__m256i v)
{
    // ORing the value into the low mantissa bits of this constant and subtracting 0x1p52 leaves
    // the value exactly as a double. This holds for values up to 2^52, and only then is it rounded
    // once to float.
    const __m256i magic = _mm256_set1_epi64x(0x4330000000000000LL);
    return _mm256_cvtpd_ps(_mm256_sub_pd(
        _mm256_castsi256_pd(_mm256_or_si256(v, magic)), splat(0x1p52)));
}
AVX2 inline __m256 to_float(__m256i low, __m256i high)
{
    // Low goes to lanes 0-3 and high to lanes 4-7, matching the element order.
    return _mm256_set_m128(to_float(high), to_float(low));
}

// Edges of N times eight tiles, as corners8 computes them, each step for
// all groups before the next: the groups' chains of dependent operations
// (sinhf, then atanf) then run side by side.
constexpr int GROUPS = TILE_GEOMETRY_LANES / LANES;
// The block must split exactly into groups of eight.
static_assert(GROUPS * LANES == TILE_GEOMETRY_LANES);

template <int N>
AVX2 void corners_side_by_side(const __m256 *column, const __m256 *row,
                               const __m256 *scale, __m256 *lon, __m256 *lat)
{
    // One buffer set per group, so each stage can run over all groups before the next stage
    // starts.
    alignas(32) float argument[N][LANES], sinh_value[N][LANES],
        angle[N][LANES];
    for (int g = 0; g < N; ++g) {
        lon[g] = _mm256_sub_ps(
            _mm256_mul_ps(_mm256_mul_ps(column[g], scale[g]), splat(360.0f)),
            splat(180.0f));
        const __m256 t =
            _mm256_mul_ps(_mm256_add_ps(row[g], row[g]), scale[g]);
        _mm256_store_ps(
            argument[g],
            _mm256_mul_ps(_mm256_sub_ps(splat(1.0f), t), splat(PI_F)));
    }
    // left[g] holds the lanes each group's kernel left, filled by the scalar function before the
    // following stage reads them.
    unsigned left[N];
    for (int g = 0; g < N; ++g)
        left[g] = sinh_of(argument[g], sinh_value[g]);
    for (int g = 0; g < N; ++g)
        for (unsigned o = left[g]; o != 0; o &= o - 1) {
            const int i = std::countr_zero(o);
            sinh_value[g][i] = sinhf(argument[g][i]);
        }
    for (int g = 0; g < N; ++g)
        left[g] = atan_of(sinh_value[g], angle[g]);
    for (int g = 0; g < N; ++g) {
        for (unsigned o = left[g]; o != 0; o &= o - 1) {
            const int i = std::countr_zero(o);
            angle[g][i] = atanf(sinh_value[g][i]);
        }
        lat[g] = _mm256_mul_ps(_mm256_load_ps(angle[g]), splat(RAD_TO_DEG));
    }
}

// Sixteen lanes as two independent groups of eight, loaded and stored unaligned.
AVX2 void corners16_of(const float *column, const float *row,
                       const float *scale, float *lon, float *lat)
{
    __m256 c[2], r[2], d[2], west[2], north[2];
    for (int g = 0; g < 2; ++g) {
        c[g] = _mm256_loadu_ps(column + g * LANES);
        r[g] = _mm256_loadu_ps(row + g * LANES);
        d[g] = _mm256_loadu_ps(scale + g * LANES);
    }
    corners_side_by_side<2>(c, r, d, west, north);
    for (int g = 0; g < 2; ++g) {
        _mm256_storeu_ps(lon + g * LANES, west[g]);
        _mm256_storeu_ps(lat + g * LANES, north[g]);
    }
}

// A block of a tile geometry loop (see tile_geometry).
template <bool Fused>
AVX2 bool tile_columns(TileOutput what, IndexType type, bool doubles,
                       const TileArguments &in, const Target *out)
{
    // refused ORs in every rejection from every group, so one test after the loop decides the
    // whole block.
    __m256i x[GROUPS][2], y[GROUPS][2], refused = _mm256_setzero_si256();
    __m256 scale[GROUPS], expansion[GROUPS];
    __m256 accepted = _mm256_castsi256_ps(splat(-1));
    // Column for group g: the base advanced by eight elements per group. For example, g = 2 with
    // step 8 is 128 bytes on.
    auto group = [](Column c, int g) {
        return Column{c.at + g * LANES * c.step, c.step};
    };
    for (int g = 0; g < GROUPS; ++g) {
        __m256i z[2];
        load_indices(type, group(in.x, g), x[g][0], x[g][1], refused);
        load_indices(type, group(in.y, g), y[g][0], y[g][1], refused);
        load_indices(type, group(in.z, g), z[0], z[1], refused);
        // Zooms past the table's go one by one (zoom_scale has their
        // answers).
        const __m256i beyond = _mm256_set1_epi64x(63);
        // This is a signed 64-bit compare. Negative int64 zooms are already refused by their high
        // bits.
        refused = _mm256_or_si256(
            refused, _mm256_or_si256(_mm256_cmpgt_epi64(z[0], beyond),
                                     _mm256_cmpgt_epi64(z[1], beyond)));
        // The zooms' scales, 2^-z: the caller has checked that the C
        // runtime's answers are these (and a gather from their table would
        // be slow on CPUs whose microcode guards gathers).
        const __m256i low_words = _mm256_setr_epi32(0, 2, 4, 6, 1, 3, 5, 7);
        // The permutation gathers each 64-bit lane's low word into the lower 128 bits, giving four
        // 32-bit zooms from each half.
        const __m128i z_lo = _mm256_castsi256_si128(
            _mm256_permutevar8x32_epi32(z[0], low_words));
        const __m128i z_hi = _mm256_castsi256_si128(
            _mm256_permutevar8x32_epi32(z[1], low_words));
        // (127 - z) << 23 is the bit pattern of the float 2^-z. For example, z = 3 gives 124 <<
        // 23, which is 0.125. For z up to 63 the exponent stays at 64 or above, so the result is a
        // normal float.
        const __m256i exponent = _mm256_sub_epi32(
            splat(127),
            _mm256_and_si256(_mm256_set_m128i(z_hi, z_lo), splat(63)));
        scale[g] = _mm256_castsi256_ps(_mm256_slli_epi32(exponent, 23));
        expansion[g] = splat(0.0f);
        // Expansions are read only for the expanded output. The ordered >= compare refuses
        // negative and NaN expansions.
        if (what == TileOutput::expanded) {
            expansion[g] = load8(doubles, group(in.expansion, g));
            accepted = _mm256_and_ps(
                accepted,
                _mm256_cmp_ps(expansion[g], splat(0.0f), _CMP_GE_OQ));
        }
    }
    // Every check precedes the first store, so returning false leaves all outputs untouched.
    if (!_mm256_testz_si256(refused, refused) ||
        _mm256_movemask_ps(accepted) != 0xff) [[unlikely]]
        return false;

    __m256 column[GROUPS], row[GROUPS], west[GROUPS], north[GROUPS];
    for (int g = 0; g < GROUPS; ++g) {
        // Indices are below 2^32 after the checks, so to_float's range holds.
        column[g] = to_float(x[g][0], x[g][1]);
        row[g] = to_float(y[g][0], y[g][1]);
    }
    corners_side_by_side<GROUPS>(column, row, scale, west, north);
    auto target = [&](int k, int g) {
        return Target{out[k].at + g * LANES * out[k].step, out[k].step};
    };
    // The upper-left corner needs only the tile's own column and row: west and north.
    if (what == TileOutput::upper_left) {
        for (int g = 0; g < GROUPS; ++g) {
            store8(doubles, target(0, g), west[g]);
            store8(doubles, target(1, g), north[g]);
        }
        return true;
    }
    // The east and south edges are the west and north edges of column + 1 and row + 1. x + 1 can
    // reach 2^32, which is still within to_float's range.
    const __m256i one = _mm256_set1_epi64x(1);
    __m256 east[GROUPS], south[GROUPS];
    for (int g = 0; g < GROUPS; ++g) {
        column[g] = to_float(_mm256_add_epi64(x[g][0], one),
                             _mm256_add_epi64(x[g][1], one));
        row[g] = to_float(_mm256_add_epi64(y[g][0], one),
                          _mm256_add_epi64(y[g][1], one));
    }
    corners_side_by_side<GROUPS>(column, row, scale, east, south);
    for (int g = 0; g < GROUPS; ++g) {
        // The same nudges as wm_bounds.
        south[g] = _mm256_add_ps(south[g], splat(EDGE_EPSILON));
        east[g] = _mm256_add_ps(east[g], splat(-EDGE_EPSILON));
    }
    if (what == TileOutput::bounds) {
        for (int g = 0; g < GROUPS; ++g) {
            store8(doubles, target(0, g), west[g]);
            store8(doubles, target(1, g), south[g]);
            store8(doubles, target(2, g), east[g]);
            store8(doubles, target(3, g), north[g]);
        }
        return true;
    }
    // Expanded boxes reuse the nudged bounds and go through expanded8 one group at a time.
    for (int g = 0; g < GROUPS; ++g) {
        alignas(32) float bounds[4][LANES], meters[LANES], box[4][LANES];
        _mm256_store_ps(bounds[0], west[g]);
        _mm256_store_ps(bounds[1], south[g]);
        _mm256_store_ps(bounds[2], east[g]);
        _mm256_store_ps(bounds[3], north[g]);
        _mm256_store_ps(meters, expansion[g]);
        expanded8<Fused>(bounds[0], bounds[1], bounds[2], bounds[3], meters,
                         box[0], box[1], box[2], box[3]);
        for (int k = 0; k < 4; ++k)
            store8(doubles, target(k, g), _mm256_load_ps(box[k]));
    }
    return true;
}

}  // namespace

// Both AVX2 and FMA are required, checked with the compiler's CPU-feature builtin at run time.
bool cpu_has_kernels() noexcept
{
    return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
}

// Any variant other than fused takes the unfused kernel.
unsigned sincos(Variant variant, const float *x, float *s, float *c) noexcept
{
    return variant == Variant::fused ? sincos8<true>(x, s, c)
                                     : sincos8<false>(x, s, c);
}

unsigned atan(const float *x, float *out) noexcept
{
    return atan8_lanes(x, out);
}

unsigned atan2(const float *y, const float *x, float *out) noexcept
{
    return atan2_8(y, x, out);
}

// The Variant is resolved here to a template argument. The rest of the choices come from active()
// inside the kernels.
bool tile_geometry(Variant variant, TileOutput what, IndexType type,
                   bool doubles, const TileArguments &in,
                   const Target *out) noexcept
{
    return variant == Variant::fused
               ? tile_columns<true>(what, type, doubles, in, out)
               : tile_columns<false>(what, type, doubles, in, out);
}

bool distances(Variant variant, bool doubles, const DistanceArguments &in,
               Target out) noexcept
{
    return variant == Variant::fused
               ? distance_columns<true>(doubles, in, out)
               : distance_columns<false>(doubles, in, out);
}

unsigned sinh(const float *x, float *out) noexcept
{
    return sinh8(x, out);
}

unsigned asin(const float *x, float *out) noexcept
{
    return asin8(x, out);
}

void corners(const float *column, const float *row, const float *scale,
             float *lon, float *lat) noexcept
{
    corners8(column, row, scale, lon, lat);
}

void corners16(const float *column, const float *row, const float *scale,
               float *lon, float *lat) noexcept
{
    corners16_of(column, row, scale, lon, lat);
}

void expanded_boxes(Variant variant, const float *west, const float *south,
                    const float *east, const float *north,
                    const float *expansion, float *out_west, float *out_south,
                    float *out_east, float *out_north) noexcept
{
    if (variant == Variant::fused)
        expanded8<true>(west, south, east, north, expansion, out_west,
                        out_south, out_east, out_north);
    else
        expanded8<false>(west, south, east, north, expansion, out_west,
                         out_south, out_east, out_north);
}

#else  // no kernels in this build

// With no kernels in the build, 0xff reports all eight lanes as left to the caller.
unsigned sinh(const float *, float *) noexcept
{
    return 0xff;
}
unsigned asin(const float *, float *) noexcept
{
    return 0xff;
}
// The void kernels write nothing in this build.
void corners(const float *, const float *, const float *, float *,
             float *) noexcept
{
}
void corners16(const float *, const float *, const float *, float *,
               float *) noexcept
{
}
void expanded_boxes(Variant, const float *, const float *, const float *,
                    const float *, const float *, float *, float *, float *,
                    float *) noexcept
{
}

// Returning false here means a build without kernels reports no CPU support, whatever the CPU.
bool cpu_has_kernels() noexcept
{
    return false;
}
unsigned sincos(Variant, const float *, float *, float *) noexcept
{
    return 0xff;
}
unsigned atan(const float *, float *) noexcept
{
    return 0xff;
}
unsigned atan2(const float *, const float *, float *) noexcept
{
    return 0xff;
}
// Returns false with nothing written, the same answer as for a refused lane.
bool distances(Variant, bool, const DistanceArguments &, Target) noexcept
{
    return false;
}
bool tile_geometry(Variant, TileOutput, IndexType, bool, const TileArguments &,
                   const Target *) noexcept
{
    return false;
}

#endif

}  // namespace quorlin::kernels

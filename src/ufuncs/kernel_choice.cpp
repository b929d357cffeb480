// The kernels' self-tests against the running C runtime, and the choice of
// each ufunc's loop made from them at import (see kernels.hpp).
#include <bit>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <iterator>

#include "avx2.hpp"
#include "kernels.hpp"

#if defined(__GLIBC__)
#include <gnu/libc-version.h>
#endif

namespace quorlin::kernels {

namespace {

// Inputs on which a kernel is most likely to go wrong: those where glibc
// 2.36's FMA and plain sinf/cosf differ (all 34, found over the 2^32 floats),
// the thresholds of each path, and arguments next to multiples of pi/2,
// where the reduction cancels most.
// clang-format off
constexpr std::uint32_t HARD_TRIG[] = {
    // sinf
    0x4255b0a9u, 0x42a35c07u, 0x42a35d44u, 0x42a97360u, 0x42cf5854u, 0x42e87a55u,
    0xc255b0a9u, 0xc2a35c07u, 0xc2a35d44u, 0xc2a97360u, 0xc2cf5854u, 0xc2e87a55u,
    // cosf
    0x418a3adbu, 0x418a3adcu, 0x418a3addu, 0x418a3adeu, 0x41bc76d9u, 0x4202eb4bu,
    0x42687a55u, 0x4280ce28u, 0x42870e40u, 0x42c55faau, 0x42d8d23eu, 0xc18a3adbu,
    0xc18a3adcu, 0xc18a3addu, 0xc18a3adeu, 0xc1bc76d9u, 0xc202eb4bu, 0xc2687a55u,
    0xc280ce28u, 0xc2870e40u, 0xc2c55faau, 0xc2d8d23eu,
    // thresholds and near multiples of pi/2
    0x3f400000u, 0x3f3fffffu, 0x39800000u, 0x397fffffu, 0x42efffffu, 0x3fc90fdbu,
    0x3fc90fdau, 0x40490fdbu, 0x40490fdau, 0x4096cbe4u, 0x40c90fdbu, 0x40c90fdau,
    0x3f490fdbu, 0x3f490fdau, 0x00000001u, 0x80000001u, 0x00800000u, 0x3f800000u,
    0xbfc90fdbu, 0xc0c90fdbu,
};
// clang-format on

// The C runtime's functions through pointers the compiler cannot see
// through: given the constant inputs above, it would otherwise evaluate
// them itself, correctly rounded, and test the kernels against its own
// answers instead of the runtime's.
float (*volatile runtime_sinf)(float) = sinf;
float (*volatile runtime_cosf)(float) = cosf;
float (*volatile runtime_atanf)(float) = atanf;
float (*volatile runtime_sinhf)(float) = sinhf;
float (*volatile runtime_asinf)(float) = asinf;
float (*volatile runtime_atan2f)(float, float) = atan2f;

bool same_bits(float a, float b) noexcept
{
    return std::bit_cast<std::uint32_t>(a) == std::bit_cast<std::uint32_t>(b);
}

// Inputs on which glibc 2.41's correctly rounded atanf, atan2f, asinf and
// sinhf differ from fdlibm's, which the kernels follow (found by
// tools/prove_kernels in a Debian 13 root): a runtime that answers these as
// fdlibm does is not the correctly rounded one, whatever its version says.
// clang-format off
constexpr std::uint32_t WITNESS_ATAN[] = {
    0x3a27ba3bu, 0x3a46dce7u, 0x3b03400eu, 0x3b0dcb2du,
    0x3b2d5c3cu, 0x3b319dc1u, 0x3b399095u, 0x3b495190u};
constexpr std::uint32_t WITNESS_SINH[] = {
    0x345db3d7u, 0x347fffffu, 0x34ef7750u, 0x34fffffdu,
    0x34ffffffu, 0x352953fcu, 0x353fffffu, 0x3577def4u};
constexpr std::uint32_t WITNESS_ASIN[] = {
    0x3a5352aeu, 0x3a5352b0u, 0x3a5352b2u, 0x3a5352b4u,
    0x3a5352b6u, 0x3a5352b8u, 0x3a5352bau, 0x3a5352bcu};
constexpr std::uint32_t WITNESS_ATAN2[][2] = {  // y, x
    {0x3e77b6dcu, 0x3f786584u},
    {0x3f6d2b8du, 0xbec0bb34u},
    {0x3f3cc543u, 0x3f2cebc6u},
    {0x3f013b8fu, 0x3f5cfc7bu},
    {0x3f763a3fu, 0xbe8c1d3eu},
    {0x3f340c21u, 0x3f35fc73u},
    {0x3f7ee5bdu, 0xbdbddf5au},
    {0x3f3e54deu, 0xbf2b338du}};
// clang-format on

// A fixed sequence through [0, 1), for the self-tests.
struct Sequence {
    std::uint32_t state = 0x9e3779b9u;
    float next() noexcept
    {
        state = state * 1664525u + 1013904223u;
        return static_cast<float>(state >> 8) * 0x1p-24f;
    }
};

// The sinf/cosf kernel of one variant against the C runtime on the hard
// inputs and through [-2pi, 2pi], where the distance takes them.
bool self_test_trig(Variant variant) noexcept
{
    float x[LANES], s[LANES], c[LANES];
    auto check = [&]() {
        const unsigned left = sincos(variant, x, s, c);
        for (int i = 0; i < LANES; ++i)
            if (!(left & (1u << i)) && (!same_bits(s[i], runtime_sinf(x[i])) ||
                                        !same_bits(c[i], runtime_cosf(x[i]))))
                return false;
        return true;
    };
    constexpr std::size_t hard = sizeof HARD_TRIG / sizeof HARD_TRIG[0];
    for (std::size_t i = 0; i < hard; i += LANES) {
        for (int j = 0; j < LANES; ++j)
            x[j] = std::bit_cast<float>(
                HARD_TRIG[(i + static_cast<std::size_t>(j)) % hard]);
        if (!check())
            return false;
    }
    Sequence sequence;
    for (int round = 0; round < 128; ++round) {
        for (int j = 0; j < LANES; ++j)
            x[j] = (sequence.next() - 0.5f) * 12.566371f;
        if (!check())
            return false;
    }
    return true;
}

using Unary = unsigned (*)(const float *, float *) noexcept;
using Runtime = float (*)(float);

// A one-argument kernel against the C runtime: on its witnesses, then on
// 1024 inputs of [-span/2, span/2], the range the ufuncs give it.
bool agrees(Unary kernel, Runtime runtime, const std::uint32_t *witness,
            std::size_t witnesses, float span) noexcept
{
    float x[LANES], r[LANES];
    auto check = [&]() {
        const unsigned left = kernel(x, r);
        for (int i = 0; i < LANES; ++i)
            if (!(left & (1u << i)) && !same_bits(r[i], runtime(x[i])))
                return false;
        return true;
    };
    for (std::size_t i = 0; i < witnesses; i += LANES) {
        for (int j = 0; j < LANES; ++j)
            x[j] = std::bit_cast<float>(
                witness[(i + static_cast<std::size_t>(j)) % witnesses]);
        if (!check())
            return false;
    }
    Sequence sequence;
    for (int round = 0; round < 128; ++round) {
        for (int j = 0; j < LANES; ++j)
            x[j] = (sequence.next() - 0.5f) * span;
        if (!check())
            return false;
    }
    return true;
}

// atan2f's kernel against the C runtime: the witnesses, then 1024 pairs of
// [0, 1] by [-1, 1], as the distance gives them.
bool agrees_atan2(unsigned (*kernel)(const float *, const float *,
                                     float *) noexcept) noexcept
{
    float y[LANES], x[LANES], r[LANES];
    auto check = [&]() {
        const unsigned left = kernel(y, x, r);
        for (int i = 0; i < LANES; ++i)
            if (!(left & (1u << i)) &&
                !same_bits(r[i], runtime_atan2f(y[i], x[i])))
                return false;
        return true;
    };
    constexpr std::size_t pairs = std::size(WITNESS_ATAN2);
    for (std::size_t i = 0; i < pairs; i += LANES) {
        for (int j = 0; j < LANES; ++j) {
            const auto &pair =
                WITNESS_ATAN2[(i + static_cast<std::size_t>(j)) % pairs];
            y[j] = std::bit_cast<float>(pair[0]);
            x[j] = std::bit_cast<float>(pair[1]);
        }
        if (!check())
            return false;
    }
    Sequence sequence;
    for (int round = 0; round < 128; ++round) {
        for (int j = 0; j < LANES; ++j)
            y[j] = sequence.next();
        for (int j = 0; j < LANES; ++j)
            x[j] = 1.0f - 2.0f * y[(j + 3) % LANES];
        if (!check())
            return false;
    }
    return true;
}

// The first family whose kernel agrees with the runtime, or none.
template <class Agrees>
Family family(Agrees agrees_with) noexcept
{
    if (agrees_with(Family::fdlibm))
        return Family::fdlibm;
    if (agrees_with(Family::rounded))
        return Family::rounded;
    return Family::none;
}

// "fdlibm's atanf", "correctly rounded atanf" or "atanf per element".
void describe(char *&at, const char *end, Family f, const char *name,
              bool last, bool wide) noexcept
{
    const char *separator = last ? "" : ", ";
    int written = 0;
    switch (f) {
    case Family::fdlibm:
        written = std::snprintf(at, static_cast<std::size_t>(end - at),
                                "fdlibm's %s%s", name, separator);
        break;
    case Family::rounded:
        written = std::snprintf(at, static_cast<std::size_t>(end - at),
                                "correctly rounded %s%s%s", name,
                                wide ? " (AVX-512)" : "", separator);
        break;
    case Family::none:
        written =
            std::snprintf(at, static_cast<std::size_t>(end - at),
                          "the runtime's %s per element%s", name, separator);
        break;
    }
    if (written > 0)
        at += written < end - at ? written : end - at - 1;
}

}  // namespace

Choice choose() noexcept
{
    Choice choice{
        Variant::none, Family::none, Family::none, Family::none, Family::none,
        false,         Width::avx2,  "",           "",           ""};
    auto say = [&choice](const char *text) {
        std::snprintf(choice.reason, sizeof choice.reason, "%s", text);
        std::snprintf(choice.tile_reason, sizeof choice.tile_reason, "%s",
                      text);
        std::snprintf(choice.point_reason, sizeof choice.point_reason, "%s",
                      text);
        return choice;
    };
    const char *forced = std::getenv("QUORLIN_SCALAR_LOOPS");
    if (forced != nullptr && forced[0] != '\0' &&
        std::strcmp(forced, "0") != 0)
        return say("scalar loop: QUORLIN_SCALAR_LOOPS is set");
#if QUORLIN_KERNELS
    if (!cpu_has_kernels())
        return say("scalar loop: this CPU has no AVX2 and FMA");
#else
    return say("scalar loop: no vector kernels for this architecture");
#endif
#if defined(__GLIBC__)
    const char *version = gnu_get_libc_version();
#else
    return say("scalar loop: the kernels follow glibc's functions, and this "
               "C runtime is not glibc");
#endif
    // The kernels computing in double run in AVX-512 where the CPU has it
    // (the self-tests below test that width).
    if (cpu_has_avx512())
        choice.width = Width::avx512;
    use_rounded_width(choice.width);
    // Each kernel runs where the runtime's function is the algorithm it
    // follows, as the self-tests find it, not where a version string says.
    choice.atan = family([](Family f) {
        return agrees(f == Family::fdlibm ? atan : atan_rounded, runtime_atanf,
                      WITNESS_ATAN, std::size(WITNESS_ATAN), 24.0f);
    });
    choice.asin = family([](Family f) {
        return agrees(f == Family::fdlibm ? asin : asin_rounded, runtime_asinf,
                      WITNESS_ASIN, std::size(WITNESS_ASIN), 2.0f);
    });
    choice.sinh = family([](Family f) {
        return agrees(f == Family::fdlibm ? sinh : sinh_rounded, runtime_sinhf,
                      WITNESS_SINH, std::size(WITNESS_SINH), 8.0f);
    });
    choice.atan2 = family([](Family f) {
        return agrees_atan2(f == Family::fdlibm ? atan2 : atan2_rounded);
    });
    // The tile kernel estimates without the runtime's functions and decides
    // near edges on the edges themselves, with whichever atanf and sinhf
    // kernels run: it needs no sinf and cosf.
    choice.tiles = true;
    const bool wide = choice.width == Width::avx512;
    char *at = choice.point_reason;
    const char *end = choice.point_reason + sizeof choice.point_reason;
    at += std::snprintf(at, sizeof choice.point_reason,
                        "%s kernel: glibc %s; estimated in double, and near "
                        "an edge the float32 edges by ",
                        choice.width == Width::avx512 ? "AVX-512" : "AVX2",
                        version);
    describe(at, end, choice.atan, "atanf", false, wide);
    describe(at, end, choice.sinh, "sinhf", true, wide);
    for (const Variant variant : {Variant::fused, Variant::plain})
        if (self_test_trig(variant)) {
            choice.variant = variant;
            break;
        }
    if (choice.variant == Variant::none) {
        std::snprintf(choice.reason, sizeof choice.reason,
                      "scalar loop: glibc %s's sinf and cosf are not the "
                      "algorithm of the kernels (the self-test found answers "
                      "that differ)",
                      version);
        std::snprintf(choice.tile_reason, sizeof choice.tile_reason, "%s",
                      choice.reason);
        return choice;
    }
    const char *trig = choice.variant == Variant::fused ? "FMA" : "plain";
    at = choice.reason;
    end = choice.reason + sizeof choice.reason;
    at += std::snprintf(at, sizeof choice.reason,
                        "AVX2 kernel: glibc %s with its %s sinf and cosf and ",
                        version, trig);
    describe(at, end, choice.atan2, "atan2f", true, wide);
    at = choice.tile_reason;
    end = choice.tile_reason + sizeof choice.tile_reason;
    at += std::snprintf(at, sizeof choice.tile_reason,
                        "AVX2 kernel: glibc %s with its %s sinf and cosf, ",
                        version, trig);
    describe(at, end, choice.atan, "atanf", false, wide);
    describe(at, end, choice.asin, "asinf", false, wide);
    describe(at, end, choice.sinh, "sinhf", true, wide);
    return choice;
}

const Choice &active() noexcept
{
    static const Choice choice = choose();
    return choice;
}

}  // namespace quorlin::kernels

// The correctly rounded kernels' arithmetic for one vector width: included
// by rounded.cpp inside lanes4 and lanes8 (lanes.hpp), with KERNEL and CORE
// defined as the width's target attributes (CORE always inlined) and
// `atan_table(k)` and `negative(x)` given for the width. The operations are
// the same at either width, lane by lane, so the error bounds in rounded.cpp
// hold for both.

// c[0] + c[1] u + ... + c[N-1] u^(N-1) by Estrin's scheme: pairs, then
// pairs of pairs, so that the chain of dependent operations is log2(N)
// multiply-adds long rather than N.
template <int N>
KERNEL inline V estrin(V u, const double (&c)[N])
{
    V terms[N];
    for (int i = 0; i < N; ++i)
        terms[i] = splat(c[i]);
    V power = u;
    for (int count = N; count > 1; count = (count + 1) / 2) {
        for (int i = 0; i < count / 2; ++i)
            terms[i] = fmadd(terms[2 * i + 1], power, terms[2 * i]);
        if (count % 2 != 0)
            terms[count / 2] = terms[count - 1];
        power = mul(power, power);
    }
    return terms[0];
}

// atan(y / x) for 0 <= y <= x, x > 0: with c = k / 16 nearest the ratio
// (k taken from the ratio in float, so c may be the next sixteenth),
// u' = (y - c x) / (x + c y) in one division, and atan(c) from the table.
CORE V atan_core(V y, V x)
{
    const F ratio = div(narrow(y), narrow(x));
    // Lanes the caller will discard (NaN) must still index the table: min
    // and max give their second operand for NaN.
    const V k =
        max(min(round_nearest(mul(widen(ratio), splat(16.0))), splat(16.0)),
            splat(0.0));
    const V c = mul(k, splat(0.0625));
    const V u = div(fnmadd(c, x, y), fmadd(c, y, x));
    const V u2 = mul(u, u);
    constexpr double SERIES[] = {-1.0 / 3, 1.0 / 5, -1.0 / 7, 1.0 / 9};
    const V p = fmadd(mul(estrin(u2, SERIES), u2), u, u);
    return add(atan_table(k), p);
}

// atan2 of non-negative y and x, not both zero, in [0, pi/2].
CORE V atan_quadrant(V y, V x)
{
    const M swap = compare<_CMP_GT_OQ>(y, x);
    const V a = atan_core(min(y, x), max(y, x));
    return select(swap, sub(splat(HALF_PI), a), a);
}

CORE V sinh_core(V x)
{
    const V ax = absolute(x);
    // Below 1: the odd series, x + x^3 P(x^2).
    const V x2 = mul(ax, ax);
    constexpr double ODD[] = {1.0 / 6.0,
                              1.0 / 120.0,
                              1.0 / 5040.0,
                              1.0 / 362880.0,
                              1.0 / 39916800.0,
                              1.0 / 6227020800.0,
                              1.0 / 1307674368000.0,
                              1.0 / 355687428096000.0};
    const V small = fmadd(mul(estrin(x2, ODD), x2), ax, ax);
    // From 1: e^|x| = 2^k e^r.
    const V k = round_nearest(mul(ax, splat(LOG2_E)));
    const V r = sub(sub(ax, mul(k, splat(LN2_HI))), mul(k, splat(LN2_LO)));
    constexpr double EXP[] = {1.0,
                              1.0,
                              0.5,
                              1.0 / 6.0,
                              1.0 / 24.0,
                              1.0 / 120.0,
                              1.0 / 720.0,
                              1.0 / 5040.0,
                              1.0 / 40320.0,
                              1.0 / 362880.0,
                              1.0 / 3628800.0,
                              1.0 / 39916800.0,
                              1.0 / 479001600.0,
                              1.0 / 6227020800.0};
    const V e = estrin(r, EXP);
    // 2^k: k is at most 129 here, a normal double's exponent. k + 1023
    // fills the low bits of 2^52 + k + 1023, shifted to the exponent.
    const V power =
        from_bits(shift_left(bits(add(k, splat(0x1p52 + 1023.0))), 52));
    const V big_e = mul(e, power);
    const V large = mul(sub(big_e, div(splat(1.0), big_e)), splat(0.5));
    const V magnitude =
        select(compare<_CMP_GT_OQ>(ax, splat(1.0)), large, small);
    return bit_or(magnitude, bit_and(x, splat(-0.0)));
}

CORE V atan_lanes(V x)
{
    const V a = atan_quadrant(absolute(x), splat(1.0));
    return bit_or(a, bit_and(x, splat(-0.0)));
}

CORE V atan2_lanes(V y, V x)
{
    V a = atan_quadrant(absolute(y), absolute(x));
    a = select(negative(x), sub(splat(PI), a), a);
    return bit_or(a, bit_and(y, splat(-0.0)));
}

CORE V asin_lanes(V x)
{
    const V ax = absolute(x);
    const V w = sqrt(mul(sub(splat(1.0), ax), add(splat(1.0), ax)));
    return bit_or(atan_quadrant(ax, w), bit_and(x, splat(-0.0)));
}

// The lanes of r that round to float in doubt (within 2^12 units of a
// midpoint), or to a float subnormal, zero or past FLT_MAX.
CORE unsigned in_doubt(V r)
{
    const I from_midpoint =
        sub64(and64(bits(r), splat64(0x1fffffff)), splat64(0x10000000));
    const I margin = splat64(1 << 12);
    const unsigned clear =
        lanes(greater64(from_midpoint, margin)) |
        lanes(greater64(sub64(splat64(0), margin), from_midpoint));
    const V a = absolute(r);
    return (~clear & ((1u << WIDTH) - 1)) |
           lanes(compare<_CMP_LT_OQ>(a, splat(0x1p-126))) |
           lanes(compare<_CMP_GT_OQ>(a, splat(0x1.fffffep127)));
}

// Eight results of `Core` from the floats at `x` (and `y`), rounded to
// float and stored; returns the lanes in doubt together with `left`.
template <V (*Core)(V)>
CORE unsigned eight(const float *x, float *out, unsigned left)
{
    for (int g = 0; g < 8 / WIDTH; ++g) {
        const V r = Core(widen(load(x + WIDTH * g)));
        store(out + WIDTH * g, narrow(r));
        left |= in_doubt(r) << (WIDTH * g);
    }
    return left;
}

KERNEL unsigned atan8(const float *x, float *out)
{
    return eight<atan_lanes>(x, out, special(x));
}

KERNEL unsigned atan2_8(const float *y, const float *x, float *out)
{
    unsigned left = special(y) | special(x);
    for (int g = 0; g < 8 / WIDTH; ++g) {
        const V r = atan2_lanes(widen(load(y + WIDTH * g)),
                                widen(load(x + WIDTH * g)));
        store(out + WIDTH * g, narrow(r));
        left |= in_doubt(r) << (WIDTH * g);
    }
    return left;
}

KERNEL unsigned asin8(const float *x, float *out)
{
    return eight<asin_lanes>(x, out, special(x) | above(x, 0x3f800000));
}

KERNEL unsigned sinh8(const float *x, float *out)
{
    // Past 89 the answer overflows a float, and 2^k would leave the
    // exponent range assumed above.
    return eight<sinh_core>(x, out, special(x) | above(x, 0x42b20000));
}

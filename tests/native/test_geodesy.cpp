// The arithmetic against an independent model: every step computed in
// double and rounded to float, which for + - * / and sqrt gives the same
// correctly rounded result as float arithmetic (double has more than twice
// float's precision), and the C runtime's float functions for the rest.
// Results are compared bit for bit; NaN equals NaN, and the sign of zero
// counts.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "columns/geometry_builder.hpp"
#include "failure/contract.hpp"
#include "failure_of.hpp"
#include "geodesy/geodesy.hpp"

namespace {

using quorlin::ContractFailure;
using quorlin::LonLat;
using quorlin::TileBounds;

// ---- the model -------------------------------------------------------------

float r(double x)
{
    // Rounds a double to the nearest float. Every model step is wrapped in this so that each
    // intermediate is stored as float, the same as the library's own float arithmetic.
    return static_cast<float>(x);
}
// Widening a float to double is exact, so each step runs on the very values a float computation
// would hold.
double w(float x)
{
    return static_cast<double>(x);
}
// Reinterprets the 32 bits as a float without conversion. The constants below are built this way
// so the model uses exactly the float the library holds, not a nearby decimal.
float from_bits(std::uint32_t bits)
{
    return std::bit_cast<float>(bits);
}
// Gives the raw bit pattern, so comparisons can tell -0 from +0 and print failing values as hex.
std::uint32_t bits_of(float x)
{
    return std::bit_cast<std::uint32_t>(x);
}

// Each constant is a float widened to double. Products such as w(lat) * DEG therefore start from
// the float value and are rounded once by r, as a float multiply would be.
const double DEG = w(from_bits(0x3C8EFA35));
const double RAD = w(from_bits(0x42652EE1));
const double RADIUS = w(from_bits(0x4AC26D82));
const double PI_BITS = w(from_bits(0x40490FDB));
const double NUDGE = w(from_bits(0x3089705F));

// An open interval on both axes. Any comparison with NaN is false, so NaN in either coordinate
// fails, and so do the infinities and the exact bounds.
bool model_valid(float lon, float lat)
{
    double x = w(lon), y = w(lat);
    return -90.0 < y && y < 90.0 && -180.0 < x && x < 180.0;
}

// Computes the central angle as atan2 of a cross term and a dot term. Rounding after every
// operation fixes the order of steps, so regrouping any expression here would change the bits
// being compared.
float model_angle(float lon1, float lat1, float lon2, float lat2)
{
    float phi1 = r(w(lat1) * DEG);
    float lam1 = r(w(lon1) * DEG);
    float phi2 = r(w(lat2) * DEG);
    // The longitude difference is taken after both longitudes are scaled and rounded, not by
    // scaling (lon2 - lon1), which would round differently.
    float dlam = r(w(r(w(lon2) * DEG)) - w(lam1));
    double s1 = w(sinf(phi1)), c1 = w(cosf(phi1));
    double s2 = w(sinf(phi2)), c2 = w(cosf(phi2));
    double cd = w(cosf(dlam)), sd = w(sinf(dlam));
    double a = w(r(sd * c2));
    double b = w(r(w(r(c1 * s2)) - w(r(w(r(s1 * c2)) * cd))));
    // The square root is taken in double on a float sum and then rounded. Per the opening note,
    // this matches a float sqrt.
    float y = r(std::sqrt(w(r(w(r(b * b)) + w(r(a * a))))));
    float x = r(w(r(w(r(c1 * c2)) * cd)) + w(r(s1 * s2)));
    // The transcendental steps call the C runtime's float functions directly, so the model and the
    // library agree only while they share that runtime.
    return atan2f(y, x);
}

float model_distance(float lon1, float lat1, float lon2, float lat2,
                     float radius)
{
    // The radius is multiplied in as it is: NaN, infinite, zero, negative or subnormal radii flow
    // straight into the result.
    return r(w(model_angle(lon1, lat1, lon2, lat2)) * w(radius));
}

// z is reinterpreted as int32, so values of 2^31 and above become negative. 0xFFFFFFFF is -1, powf
// gives 0.5 and the scale is 2. From 128 up to 2^31 - 1, 2^z overflows float to infinity, and
// 1/inf gives a scale of 0.
float model_scale(std::uint32_t z)
{
    float p = powf(2.0f, r(static_cast<double>(static_cast<std::int32_t>(z))));
    return r(1.0 / w(p));
}

// The column is rounded to float first, so large indices lose low bits before scaling. For
// example, column 1 at zoom 1 gives d = 0.5, then 0.5 * 360 = 180, and 180 - 180 = 0.
float model_lon(double column, float d)
{
    return r(w(r(w(r(w(r(column)) * w(d))) * 360.0)) - 180.0);
}

// The row is doubled in double, which is exact, before rounding. Row 1 at zoom 1 gives t = 1 and
// inner = 0, and atan(sinh(0)) = 0, so the latitude is 0.
float model_lat(double row, float d)
{
    double rf = w(r(row));
    float t = r(w(r(rf + rf)) * w(d));
    float inner = r(w(r(1.0 - w(t))) * PI_BITS);
    return r(w(atanf(sinhf(inner))) * RAD);
}

// South and east come from the next row and column, moved inward by NUDGE. x + 1 and y + 1 are
// formed in double, so index 0xFFFFFFFF does not wrap to 0.
TileBounds model_bounds(std::uint32_t x, std::uint32_t y, std::uint32_t z)
{
    float d = model_scale(z);
    double x1 = static_cast<double>(x) + 1.0,
           y1 = static_cast<double>(y) + 1.0;
    return {model_lon(x, d), r(w(model_lat(y1, d)) + NUDGE),
            r(w(model_lon(x1, d)) - NUDGE), model_lat(y, d)};
}

// NaN is returned before std::max and std::min, whose result with a NaN argument depends on
// argument order. Other values are limited to ±limit; both limits are exact floats, so rounding
// cannot push past them.
float model_clamp(float v, double limit)
{
    if (std::isnan(v))
        return v;
    return r(std::min(std::max(w(v), -limit), limit));
}

// Half the tile diagonal in metres plus the expansion, divided by the radius, gives an angular
// margin delta. Latitudes move by delta. Longitudes move by asin(sin delta / cos centre latitude),
// so the margin widens toward the poles.
TileBounds model_expanded(std::uint32_t x, std::uint32_t y, std::uint32_t z,
                          float expansion)
{
    TileBounds t = model_bounds(x, y, z);
    // The diagonal runs from the north-west corner to the south-east corner, measured with the
    // same angle model as the distance tests.
    float diag = r(w(model_angle(t.west, t.north, t.east, t.south)) * RADIUS);
    float delta = r(w(r(w(r(w(diag) * 0.5)) + w(expansion))) / RADIUS);
    float lc = r(w(r(w(r(w(t.west) + w(t.east))) * 0.5)) * DEG);
    float pc = r(w(r(w(r(w(t.north) + w(t.south))) * 0.5)) * DEG);
    // When sin(delta) / cos(pc) exceeds 1, asinf returns NaN. Both longitudes then become NaN and
    // pass through model_clamp unchanged.
    float dl = asinf(r(w(sinf(delta)) / w(cosf(pc))));
    // Fields are in west, south, east, north order. Longitudes clamp to ±180 and latitudes to ±90.
    return {model_clamp(r(w(r(w(lc) - w(dl))) * RAD), 180.0),
            model_clamp(r(w(r(w(pc) - w(delta))) * RAD), 90.0),
            model_clamp(r(w(r(w(dl) + w(lc))) * RAD), 180.0),
            model_clamp(r(w(r(w(delta) + w(pc))) * RAD), 90.0)};
}

// ---- comparison helpers ----------------------------------------------------

::testing::AssertionResult same_float(float expected, float actual)
{
    // Any NaN matches any NaN, whatever its sign or payload. Every other value must match bit for
    // bit, so 0 and -0 differ.
    if (std::isnan(expected) && std::isnan(actual))
        return ::testing::AssertionSuccess();
    if (bits_of(expected) == bits_of(actual))
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure()
           << "expected " << expected << " (0x" << std::hex
           << bits_of(expected) << "), got " << actual << " (0x"
           << bits_of(actual) << ")";
}

// Each edge is checked separately and labelled, so one failure names the edge that differs.
void expect_same(const TileBounds &e, const TileBounds &a)
{
    EXPECT_TRUE(same_float(e.west, a.west)) << "west";
    EXPECT_TRUE(same_float(e.south, a.south)) << "south";
    EXPECT_TRUE(same_float(e.east, a.east)) << "east";
    EXPECT_TRUE(same_float(e.north, a.north)) << "north";
}

const float NaN = std::numeric_limits<float>::quiet_NaN();
const float INF = std::numeric_limits<float>::infinity();
// The smallest positive subnormal float, used to probe comparisons just next to zero.
const float DENORM = std::numeric_limits<float>::denorm_min();

// Messages the tests expect from failure_of. An empty string is expected whenever the call must
// not fail.
const char *FIRST = "assertion failed: valid_coordinates(lon1, lat1)";
const char *SECOND = "assertion failed: valid_coordinates(lon2, lat2)";
const char *EXPANSION = "assertion failed: expansion_meters >= 0.0";

// ---- validity --------------------------------------------------------------

TEST(ValidCoordinates, BoundsAreOpenAndNaNFails)
{
    struct Case {
        float lon, lat;
    };
    // Cases sit on both sides of each bound: zeros of both signs, subnormals, the largest floats
    // inside, the bounds themselves, infinities, NaN and far-out values.
    const Case cases[] = {
        {0, 0},
        {-0.0f, -0.0f},
        {DENORM, -DENORM},
        {179.99998474121094f, 89.99999237060547f},
        {-179.99998474121094f, -89.99999237060547f},
        {180, 0},
        {-180, 0},
        {0, 90},
        {0, -90},
        {std::nextafter(180.0f, 0.0f), std::nextafter(90.0f, 0.0f)},
        {INF, 0},
        {-INF, 0},
        {0, INF},
        {0, -INF},
        {NaN, 0},
        {0, NaN},
        {1e30f, 0},
        {0, -1e30f},
    };
    for (const Case &c : cases)
        EXPECT_EQ(quorlin::valid_coordinates(c.lon, c.lat),
                  model_valid(c.lon, c.lat))
            << c.lon << ", " << c.lat;
}

TEST(ValidCoordinates, NarrowingFromDoubleDecidesTheBoundary)
{
    // What Python passes in is a double, narrowed to nearest float first.
    EXPECT_TRUE(quorlin::valid_coordinates(0, r(89.99999)));
    // 89.999997 is nearer to 90 than to the float below it, so it narrows to 90 and fails.
    EXPECT_FALSE(quorlin::valid_coordinates(0, r(89.999997)));
    // This value lies exactly halfway between 90 and the float below it. Ties round to even, which
    // is 90.
    EXPECT_FALSE(quorlin::valid_coordinates(0, r(89.99999618530273)));
    EXPECT_TRUE(quorlin::valid_coordinates(0, r(89.99999237060547)));
    EXPECT_TRUE(quorlin::valid_coordinates(r(179.99998474121094), 0));
    // The same halfway tie at the longitude bound rounds to 180, so it fails.
    EXPECT_FALSE(quorlin::valid_coordinates(r(179.99999237060547), 0));
    EXPECT_FALSE(quorlin::valid_coordinates(r(-179.99999237060547), 0));
    // Confirms that the literals used above are the largest floats below each bound.
    EXPECT_EQ(r(89.99999237060547), std::nextafter(90.0f, 0.0f));
    EXPECT_EQ(r(179.99998474121094), std::nextafter(180.0f, 0.0f));
}

// ---- distance --------------------------------------------------------------

TEST(Distance, KnownValues)
{
    // Identical points must give exactly +0, not -0 or a tiny residue.
    EXPECT_TRUE(
        same_float(0.0f, quorlin::great_circle_distance(12, 34, 12, 34)));
    float one_degree = quorlin::great_circle_distance(0, 0, 1, 0);
    EXPECT_NEAR(one_degree, 111195.09, 0.02);
    // Besides being near the known value, the result must equal the model bit for bit at the
    // library radius r(RADIUS).
    EXPECT_TRUE(same_float(model_distance(0, 0, 1, 0, r(RADIUS)), one_degree));
    float unit = quorlin::great_circle_distance_with_radius(0, 0, 1, 0, 1.0f);
    // Adjacent positive floats have consecutive bit patterns, so a difference of at most 1 means
    // within one ulp. Casting to int64 first keeps the unsigned subtraction from wrapping.
    EXPECT_LE(
        std::abs(bits_of(unit) - static_cast<std::int64_t>(bits_of(r(DEG)))),
        1);
    // Across the antimeridian: the short way round, about 2 degrees.
    float across = quorlin::great_circle_distance(179, 0, -179, 0);
    EXPECT_NEAR(across, 2 * 111195.09, 5.0);
    // Antipodes stay finite, close to pi radians.
    float antipodal =
        quorlin::great_circle_distance_with_radius(0, 0, 179.99998f, 0, 1.0f);
    EXPECT_NEAR(antipodal, 3.14159265, 1e-5);
}

// No radius is refused. Each result, even NaN or negative, must equal the model's.
TEST(Distance, RadiusIsUsedAsItIs)
{
    struct Case {
        float radius;
        float lon2;
    };
    const Case cases[] = {
        {INF, 0},   {INF, 1},   {-INF, 1},         {NaN, 1},    {0.0f, 1},
        {-0.0f, 1}, {-1.0f, 1}, {-6371009.0f, 45}, {DENORM, 1}, {1e38f, 90},
    };
    for (const Case &c : cases) {
        float got = quorlin::great_circle_distance_with_radius(0, 0, c.lon2, 0,
                                                               c.radius);
        EXPECT_TRUE(same_float(model_distance(0, 0, c.lon2, 0, c.radius), got))
            << "radius " << c.radius << " lon2 " << c.lon2;
    }
    // Coincident points give an angle of 0, and 0 * inf is NaN.
    EXPECT_TRUE(std::isnan(
        quorlin::great_circle_distance_with_radius(5, 5, 5, 5, INF)));
    EXPECT_LT(quorlin::great_circle_distance_with_radius(0, 0, 1, 0, -1.0f),
              0);
}

// Points are checked in order. When both are invalid, the message names the first.
TEST(Distance, InvalidPointsNameTheFirstInvalidOne)
{
    struct Case {
        float lon1, lat1, lon2, lat2;
        const char *message;
    };
    const Case cases[] = {
        {180, 0, 0, 0, FIRST},   {-180, 0, 0, 0, FIRST},
        {0, 90, 0, 0, FIRST},    {0, -90, 0, 0, FIRST},
        {NaN, 0, 0, 0, FIRST},   {0, NaN, 0, 0, FIRST},
        {0, 0, 180, 0, SECOND},  {0, 0, 0, -90, SECOND},
        {0, 0, NaN, 0, SECOND},  {0, 0, 0, INF, SECOND},
        {200, 0, 200, 0, FIRST}, {0, 0, 0, 0, ""},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(failure_of([&] {
                      quorlin::great_circle_distance(c.lon1, c.lat1, c.lon2,
                                                     c.lat2);
                  }),
                  c.message);
        // The radius plays no part in the checks.
        EXPECT_EQ(failure_of([&] {
                      // Passing NaN as the radius shows it is not part of validation: the messages
                      // match the default-radius call.
                      quorlin::great_circle_distance_with_radius(
                          c.lon1, c.lat1, c.lon2, c.lat2, NaN);
                  }),
                  c.message);
    }
}

TEST(Distance, GeneratedInputsMatchTheModel)
{
    // A fixed seed keeps the generated cases the same on every run.
    std::mt19937 random(20261208);
    std::uniform_real_distribution<float> lon(-179.99998f, 179.99998f);
    std::uniform_real_distribution<float> lat(-89.99999f, 89.99999f);
    std::uniform_real_distribution<float> radius(-1e7f, 1e7f);
    int checked = 0;
    for (int i = 0; i < 4000; ++i) {
        float a = lon(random), b = lat(random), c = lon(random),
              d = lat(random), rad = radius(random);
        // Every fourth pair is close together, where rounding bites most.
        if (i % 4 == 0) {
            // The offset is scaled by 2^-20 to give nearby points. It can step outside the valid
            // ranges near the edges, and such pairs are skipped.
            c = a + std::ldexp(lon(random), -20);
            d = b + std::ldexp(lat(random), -20);
            if (!model_valid(c, d))
                continue;
        }
        // ASSERT stops at the first mismatch instead of reporting thousands.
        ASSERT_TRUE(same_float(model_distance(a, b, c, d, r(RADIUS)),
                               quorlin::great_circle_distance(a, b, c, d)))
            << a << " " << b << " " << c << " " << d;
        ASSERT_TRUE(same_float(
            model_distance(a, b, c, d, rad),
            quorlin::great_circle_distance_with_radius(a, b, c, d, rad)));
        ++checked;
    }
    // Only close pairs can be skipped. More than 3900 checks means the skipping stayed rare.
    EXPECT_GT(checked, 3900);
}

// Random 32-bit patterns give NaNs, infinities, huge and subnormal values. The expected message
// comes from the model's validity test, and values are compared only when no failure is expected.
TEST(Distance, ArbitraryBitPatternsFailOrMatch)
{
    std::mt19937 random(7);
    for (int i = 0; i < 4000; ++i) {
        float v[5];
        for (float &x : v)
            x = from_bits(static_cast<std::uint32_t>(random()));
        const char *expected = !model_valid(v[0], v[1])   ? FIRST
                               : !model_valid(v[2], v[3]) ? SECOND
                                                          : "";
        // got keeps 0 if the call fails, and it is then never compared.
        float got = 0;
        ASSERT_EQ(failure_of([&] {
                      got = quorlin::great_circle_distance_with_radius(
                          v[0], v[1], v[2], v[3], v[4]);
                  }),
                  expected);
        if (*expected == '\0') {
            ASSERT_TRUE(
                same_float(model_distance(v[0], v[1], v[2], v[3], v[4]), got));
        }
    }
}

// ---- tiles -----------------------------------------------------------------

const std::uint32_t EXTREME_ZOOMS[] = {
    127u, 128u, 129u, 0x7FFFFFFFu, 0x80000000u, 0xFFFFFFFEu, 0xFFFFFFFFu};
// Indices around the int32 sign change and the top of uint32, where conversions to float and int
// are most likely to go wrong.
const std::uint32_t EXTREME_INDICES[] = {
    0u, 1u, 2u, 0x7FFFFFFFu, 0x80000000u, 0xFFFFFFFEu, 0xFFFFFFFFu};

// Zooms 0 to 40 cover every ordinary level and the point where 2^z stops fitting in 32 bits. The
// extreme zooms add the overflow and negative readings of z.
std::vector<std::uint32_t> all_test_zooms()
{
    std::vector<std::uint32_t> zooms;
    for (std::uint32_t z = 0; z <= 40; ++z)
        zooms.push_back(z);
    zooms.insert(zooms.end(), std::begin(EXTREME_ZOOMS),
                 std::end(EXTREME_ZOOMS));
    return zooms;
}

TEST(Tiles, KnownCorners)
{
    LonLat world = quorlin::wm_upper_left(0, 0, 0);
    EXPECT_EQ(world.lon, -180.0f);
    EXPECT_NEAR(world.lat, 85.051132, 1e-5);
    LonLat centre = quorlin::wm_upper_left(1, 1, 1);
    EXPECT_TRUE(same_float(0.0f, centre.lon));
    EXPECT_TRUE(same_float(0.0f, centre.lat));

    TileBounds whole = quorlin::wm_bounds(0, 0, 0);
    EXPECT_EQ(whole.west, -180.0f);
    EXPECT_EQ(whole.east, 180.0f);
    // The world tile is symmetric about the equator.
    EXPECT_EQ(whole.south, -whole.north);

    // On the equator and the prime meridian the nudges show.
    TileBounds north_west = quorlin::wm_bounds(0, 0, 1);
    // At zoom 1 the tile edges fall on the equator and meridian, so what remains of the edge is
    // exactly ±NUDGE.
    EXPECT_EQ(north_west.south, from_bits(0x3089705F));
    EXPECT_EQ(north_west.east, -from_bits(0x3089705F));
    TileBounds south_east = quorlin::wm_bounds(1, 1, 1);
    EXPECT_TRUE(same_float(0.0f, south_east.west));
    EXPECT_TRUE(same_float(0.0f, south_east.north));
    EXPECT_EQ(south_east.east, 180.0f);
}

TEST(Tiles, EveryZoomAndEdgeIndexMatchesTheModel)
{
    std::vector<std::uint32_t> indices(std::begin(EXTREME_INDICES),
                                       std::end(EXTREME_INDICES));
    for (std::uint32_t z : all_test_zooms()) {
        std::vector<std::uint32_t> at_zoom = indices;
        // 1u << z is only defined below 32. The last index, one past it and the middle index are
        // added where they exist.
        if (z < 32) {
            std::uint32_t last = (1u << z) - 1;
            at_zoom.insert(at_zoom.end(), {last, last + 1, last / 2});
        }
        for (std::uint32_t x : at_zoom) {
            for (std::uint32_t y : at_zoom) {
                SCOPED_TRACE(testing::Message() << x << "/" << y << "/" << z);
                LonLat ul = quorlin::wm_upper_left(x, y, z);
                float d = model_scale(z);
                EXPECT_TRUE(same_float(model_lon(x, d), ul.lon));
                EXPECT_TRUE(same_float(model_lat(y, d), ul.lat));
                expect_same(model_bounds(x, y, z),
                            quorlin::wm_bounds(x, y, z));
                // Expansion is tried both at zero and at a positive margin, so the diagonal-only
                // path and the added-margin path are both checked.
                expect_same(model_expanded(x, y, z, 0.0f),
                            quorlin::wm_tile_expanded_bbox(x, y, z, 0.0f));
                expect_same(model_expanded(x, y, z, 1500.0f),
                            quorlin::wm_tile_expanded_bbox(x, y, z, 1500.0f));
            }
        }
    }
}

TEST(Tiles, ExtremeZooms)
{
    // From 128 to 2^31 - 1 the scale is 0: every corner is the world's.
    for (std::uint32_t z : {128u, 1000u, 0x7FFFFFFFu}) {
        LonLat ul = quorlin::wm_upper_left(12345, 678, z);
        EXPECT_EQ(ul.lon, -180.0f);
        EXPECT_EQ(ul.lat, quorlin::wm_upper_left(0, 0, 0).lat);
    }
    // 2^32 - 1 reads as -1: d = 2, so column 1 starts at 540.
    EXPECT_EQ(quorlin::wm_upper_left(1, 0, 0xFFFFFFFFu).lon, 540.0f);
    // The successor of the last index does not wrap.
    TileBounds last = quorlin::wm_bounds(0xFFFFFFFFu, 0, 32);
    EXPECT_EQ(last.east, 180.0f);
}

TEST(Tiles, GeneratedTilesMatchTheModel)
{
    std::mt19937 random(42);
    std::uniform_real_distribution<float> expansion(0.0f, 3e6f);
    for (int i = 0; i < 3000; ++i) {
        // z stays in 0..32. span is 64-bit because 1 << 32 does not fit in 32 bits, and x and y
        // are kept inside the grid.
        std::uint32_t z = random() % 33;
        std::uint64_t span = std::uint64_t{1} << z;
        auto x = static_cast<std::uint32_t>(random() % span);
        auto y = static_cast<std::uint32_t>(random() % span);
        // Every third case uses zero expansion. The rest draw up to 3e6 metres, which reaches the
        // NaN longitudes near the poles.
        float e = i % 3 == 0 ? 0.0f : expansion(random);
        SCOPED_TRACE(testing::Message()
                     << x << "/" << y << "/" << z << " +" << e);
        expect_same(model_bounds(x, y, z), quorlin::wm_bounds(x, y, z));
        expect_same(model_expanded(x, y, z, e),
                    quorlin::wm_tile_expanded_bbox(x, y, z, e));
    }
}

TEST(ExpandedBox, KnownValues)
{
    TileBounds box = quorlin::wm_tile_expanded_bbox(1, 1, 2, 0.0f);
    EXPECT_NEAR(box.west, -102.736, 1e-3);
    EXPECT_NEAR(box.south, -11.743, 1e-3);
    EXPECT_NEAR(box.east, 12.736, 1e-3);
    EXPECT_NEAR(box.north, 78.257, 1e-3);

    TileBounds grown = quorlin::wm_tile_expanded_bbox(1, 1, 2, 1000.0f);
    // 1000 metres must move every edge outward by between 0.008 and 0.016 degrees.
    for (float move : {box.west - grown.west, box.south - grown.south,
                       grown.east - box.east, grown.north - box.north}) {
        EXPECT_GT(move, 0.008f);
        EXPECT_LT(move, 0.016f);
    }

    // Past the arcsine's domain both longitudes are NaN; north clamps.
    TileBounds polar = quorlin::wm_tile_expanded_bbox(1, 0, 2, 5000000.0f);
    EXPECT_TRUE(std::isnan(polar.west));
    EXPECT_TRUE(std::isnan(polar.east));
    EXPECT_NEAR(polar.south, 18.83, 0.01);
    EXPECT_EQ(polar.north, 90.0f);
    // The longitude margin turns NaN between 240 km and 260 km of expansion for this tile.
    EXPECT_FALSE(
        std::isnan(quorlin::wm_tile_expanded_bbox(1, 0, 2, 240000.0f).west));
    EXPECT_TRUE(
        std::isnan(quorlin::wm_tile_expanded_bbox(1, 0, 2, 260000.0f).west));
}

TEST(ExpandedBox, ExpansionMustBeNonNegative)
{
    struct Case {
        float expansion;
        const char *message;
    };
    // NaN fails because no comparison with it holds. -0.0 passes since -0 >= 0, and infinity
    // passes.
    const Case cases[] = {{-1.0f, EXPANSION}, {NaN, EXPANSION},
                          {-INF, EXPANSION},  {-DENORM, EXPANSION},
                          {-0.0f, ""},        {0.0f, ""},
                          {DENORM, ""},       {INF, ""}};
    for (const Case &c : cases)
        EXPECT_EQ(failure_of([&] {
                      quorlin::wm_tile_expanded_bbox(1, 1, 2, c.expansion);
                  }),
                  c.message)
            << c.expansion;
    // Checked before anything else, even for a tile far off the map.
    EXPECT_EQ(failure_of([] {
                  // The tile is off the map at zoom 1, yet the failure names the expansion, so
                  // that check runs first.
                  quorlin::wm_tile_expanded_bbox(0xFFFFFFFFu, 0xFFFFFFFFu, 1,
                                                 NaN);
              }),
              EXPANSION);
}

TEST(ExpandedBox, TilesOnTheAntimeridianOrPoleGetABox)
{
    // Corners exactly at +-180 (or -90) are measured, not refused: zooms
    // 0 and 1 whole, the outer columns at every zoom, and beyond.
    struct Tile {
        std::uint32_t x, y, z;
    };
    // The list includes tiles past the grid: column 8 at zoom 3, row 0xFFFFFFFF and zoom 200. Each
    // must return a box that matches the model.
    std::vector<Tile> tiles = {{0, 0, 0},  {0, 0, 1},          {1, 0, 1},
                               {0, 1, 1},  {1, 1, 1},          {1, 0, 26},
                               {0, 5, 32}, {91, 0, 32},        {0, 0, 200},
                               {8, 8, 3},  {0, 0xFFFFFFFFu, 2}};
    // For each zoom, the first, last and third-from-last columns are added. The shift is done in
    // 64 bits so that z = 32 works.
    for (std::uint32_t z = 2; z <= 32; ++z) {
        std::uint32_t last =
            static_cast<std::uint32_t>((std::uint64_t{1} << z) - 1);
        tiles.push_back({0, 0, z});
        tiles.push_back({last, last, z});
        tiles.push_back({last - 2, 1, z});
    }
    for (const Tile &t : tiles) {
        SCOPED_TRACE(testing::Message() << t.x << "/" << t.y << "/" << t.z);
        TileBounds box{};
        EXPECT_EQ(failure_of([&] {
                      box =
                          quorlin::wm_tile_expanded_bbox(t.x, t.y, t.z, 10.0f);
                  }),
                  "");
        expect_same(model_expanded(t.x, t.y, t.z, 10.0f), box);
    }
    TileBounds world = quorlin::wm_tile_expanded_bbox(0, 0, 0, 0.0f);
    // The expanded world box also stays symmetric in latitude.
    EXPECT_EQ(world.south, -world.north);
}

// ---- the failure report ----------------------------------------------------

TEST(FailureReport, NamesThreadMessageAndLocation)
{
    // A first failure, so that the hint (first failure only) is out of the
    // way.
    (void)failure_of([] { quorlin::great_circle_distance(0, 100, 0, 0); });
    // Captures only the second failure's report. The earlier call used up the first-failure hint.
    testing::internal::CaptureStderr();
    std::string message =
        failure_of([] { quorlin::great_circle_distance(0, 0, 0, -100); });
    std::string report = testing::internal::GetCapturedStderr();
    EXPECT_EQ(message, SECOND);
    const std::string expected_start =
        std::string("thread '<unnamed>' panicked at '") + SECOND +
        "', src/geodesy/geodesy.cpp:";
    // rfind with position 0 only matches at the start, so this is a starts-with test.
    EXPECT_EQ(report.rfind(expected_start, 0), 0u) << report;
    // The hint naming the backtrace variable must not appear on a later failure.
    EXPECT_EQ(report.find("QUORLIN_BACKTRACE"), std::string::npos) << report;
    EXPECT_EQ(report.back(), '\n');
}

TEST(FailureReport, CarriesTheSourceLocation)
{
    // The contract failure surfaces as a ContractFailure exception. FAIL runs only if nothing is
    // thrown.
    try {
        quorlin::wm_tile_expanded_bbox(0, 0, 0, -1.0f);
        FAIL() << "no failure";
    } catch (const ContractFailure &failure) {
        EXPECT_TRUE(failure.is_static());
        // The recorded location points into the geodesy source, with positive line and column.
        EXPECT_STREQ(failure.where().file_name(), "src/geodesy/geodesy.cpp");
        EXPECT_GT(failure.where().line(), 0u);
        EXPECT_GT(failure.where().column(), 0u);
    }
}

// ---- repr() of a double, for the readers' messages
// --------------------------

// Leaves digits on the stack where the next call's buffers will be: a
// reader that runs past its text reads them.
[[gnu::noinline]] void dirty_stack()
{
    // volatile keeps the writes from being optimised away. noinline keeps this frame separate, so
    // the bytes stay below the caller's stack.
    volatile char junk[512];
    for (char &c : const_cast<char(&)[512]>(junk))
        c = '7';
}

TEST(ReprDouble, LaysOutDigitsAsPythonDoes)
{
    // Integral values keep a trailing .0, and -0.0 keeps its sign. Large and small magnitudes
    // switch to an exponent with at least two digits, while 0.0001 stays plain.
    const std::pair<double, const char *> cases[] = {
        {181.0, "181.0"},    {-0.0, "-0.0"},          {1e16, "1e+16"},
        {1.5e-5, "1.5e-05"}, {0.0001, "0.0001"},      {123456.25, "123456.25"},
        {1e300, "1e+300"},   {-2.5e-300, "-2.5e-300"}};
    for (const auto &[value, text] : cases) {
        // The stack is dirtied before each call, so leftover bytes cannot match an expected text
        // by chance.
        dirty_stack();
        EXPECT_EQ(quorlin::columns::repr_double(value), text) << value;
    }
}

}  // namespace

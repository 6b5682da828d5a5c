// The Hue colour conversion and the gamut clamp, in 32-bit floats.
#include <gtest/gtest.h>

#include "qxhue_color.h"

namespace {

using qxhue::ClampToGamut;
using qxhue::RgbToXy;

// Converts RGB triples to colour points with RgbToXy, moves them into the triangle of kGamutRed,
// kGamutGreen and kGamutBlue with ClampToGamut, and compares both stages with precomputed values.
// A point travels in a cVector4 whose x and y hold the result; the clamp changes it in place and
// must leave z and w alone. ClosestPointOnSegment and PointDistance are checked separately with
// simple numbers.
constexpr float kTolerance = 1e-5f;

// Brightness does not reach x and y, so grey 128 expects the same point as white. Black must give
// 0, 0, which the clamp then moves to the corner 0.168, 0.041.
struct cColour {
    uint32 r, g, b;
    float x, y;                // RgbToXy
    float clampedX, clampedY;  // after ClampToGamut
};

// From the conversion's formulas in double precision, to five places.
const cColour kColours[] = {
    {0, 0, 0, 0.0f, 0.0f, 0.168f, 0.041f},
    {255, 255, 255, 0.32273f, 0.32902f, 0.32273f, 0.32902f},
    {128, 128, 128, 0.32273f, 0.32902f, 0.32273f, 0.32902f},
    {255, 0, 0, 0.70061f, 0.29930f, 0.674f, 0.322f},
    {0, 255, 0, 0.17242f, 0.74680f, 0.408f, 0.517f},
    {0, 0, 255, 0.13550f, 0.03988f, 0.168f, 0.041f},
    {255, 255, 0, 0.44416f, 0.51657f, 0.43173f, 0.49960f},
    {0, 255, 255, 0.15131f, 0.34251f, 0.28582f, 0.27468f},
    {255, 0, 255, 0.38547f, 0.15463f, 0.38244f, 0.16009f},
    {255, 128, 0, 0.61122f, 0.37503f, 0.60788f, 0.37047f},
};

TEST(HueColour, RgbToXyAndTheClamp) {
    for (const cColour& c : kColours) {
        SCOPED_TRACE(testing::Message() << c.r << "," << c.g << "," << c.b);
        cVector4 p = RgbToXy(c.r, c.g, c.b);
        // The table is rounded to five places and may be off by 0.000005; the tolerance of 0.00001
        // leaves the other half for float rounding.
        EXPECT_NEAR(p.x, c.x, kTolerance);
        EXPECT_NEAR(p.y, c.y, kTolerance);
        EXPECT_EQ(p.z, 0.5f);
        EXPECT_EQ(p.w, 1.0f);
        ClampToGamut(p);
        EXPECT_NEAR(p.x, c.clampedX, kTolerance);
        EXPECT_NEAR(p.y, c.clampedY, kTolerance);
        EXPECT_EQ(p.z, 0.5f);
    }
    // Inside the gamut nothing moves, to the bit.
    cVector4 white = RgbToXy(255, 255, 255);
    const cVector4 before = white;
    ClampToGamut(white);
    EXPECT_EQ(white.x, before.x);
    EXPECT_EQ(white.y, before.y);
}

TEST(HueColour, PointsOnAndOutsideTheTriangle) {
    struct cPoint {
        float x, y, clampedX, clampedY;
    };
    // The point 1, 1 projects onto the edge from 0.674, 0.322 to 0.408, 0.517: dot product
    // 0.045494 over squared length 0.108781 is 0.4182 of the way, hence 0.56275, 0.40355.
    const cPoint points[] = {
        {0.674f, 0.322f, 0.674f, 0.322f}, {0.408f, 0.517f, 0.408f, 0.517f}, {0.168f, 0.041f, 0.168f, 0.041f},
        {0.3f, 0.3f, 0.3f, 0.3f},         {0.0f, 0.0f, 0.168f, 0.041f},     {0.8f, 0.1f, 0.674f, 0.322f},
        {1.0f, 1.0f, 0.56275f, 0.40355f},
    };
    for (const cPoint& pt : points) {
        SCOPED_TRACE(testing::Message() << pt.x << "," << pt.y);
        cVector4 p(pt.x, pt.y, 0.25f);
        // Differs from the 1 that RgbToXy returns, so a clamp that wrote a fixed w would show.
        p.w = 7.0f;
        ClampToGamut(p);
        EXPECT_NEAR(p.x, pt.clampedX, kTolerance);
        EXPECT_NEAR(p.y, pt.clampedY, kTolerance);
        EXPECT_EQ(p.z, 0.25f);  // a clamped point keeps z and w
        EXPECT_EQ(p.w, 7.0f);
    }
    // The corners themselves are inside and stay exactly.
    for (const cVector4& corner : {qxhue::kGamutRed, qxhue::kGamutGreen, qxhue::kGamutBlue}) {
        cVector4 p = corner;
        ClampToGamut(p);
        EXPECT_EQ(p.x, corner.x);
        EXPECT_EQ(p.y, corner.y);
    }
}

TEST(HueColour, SegmentsAndDistances) {
    // The segment has length 1 on the x axis, so a point's own x is its fraction along it, limited
    // to 0 through 1.
    const cVector4 a(0.0f, 0.0f, 0.0f), b(1.0f, 0.0f, 0.0f);
    struct cCase {
        cVector4 p;
        float x, y;
    };
    const cCase cases[] = {
        {cVector4(0.25f, 3.0f, 0.7f), 0.25f, 0.0f},  // onto the inside, z dropped
        {cVector4(-2.0f, 1.0f, 0.0f), 0.0f, 0.0f},   // before a: a
        {cVector4(5.0f, -1.0f, 0.0f), 1.0f, 0.0f},   // past b: b
    };
    for (const cCase& c : cases) {
        const cVector4 q = qxhue::ClosestPointOnSegment(a, b, c.p);
        EXPECT_FLOAT_EQ(q.x, c.x);
        EXPECT_FLOAT_EQ(q.y, c.y);
        EXPECT_EQ(q.z, 0.0f);
    }
    // The differences are 3, 4 and 12, and the root of 9 + 16 + 144 is 13; without z it would be
    // 5.
    EXPECT_FLOAT_EQ(qxhue::PointDistance(cVector4(1.0f, 2.0f, 3.0f), cVector4(4.0f, 6.0f, 15.0f)), 13.0f);
    EXPECT_EQ(qxhue::PointDistance(b, b), 0.0f);
}

}  // namespace

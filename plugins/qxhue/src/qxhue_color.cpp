/*
 * Converts 8-bit RGB colours to CIE xy points and pulls points into the triangle spanned by three
 * corner colours. RgbToXy expands the channels, mixes them into X, Y and Z and divides by their
 * sum. ClampToGamut is a separate step for the caller: it leaves a point inside the triangle alone
 * and otherwise moves it to the nearest point on an edge, using ClosestPointOnSegment and
 * PointDistance. Apart from the constant corners nothing is shared.
 */
#include "qxhue_color.h"

#include <cmath>

// The corners have z 0, so every edge is flat in z and the 0.5 that RgbToXy puts there drops out
// of the projection onto an edge.
const cVector4 qxhue::kGamutRed(0.674f, 0.322f, 0.0f);
const cVector4 qxhue::kGamutGreen(0.408f, 0.517f, 0.0f);
const cVector4 qxhue::kGamutBlue(0.168f, 0.041f, 0.0f);

namespace {

// sRGB gamma expansion of one 8-bit channel.
float Expand(uint32 channel) {
    const float c = static_cast<float>(channel) / 255.0f;
    // Channels up to 10 take the linear branch: 10 / 255 is 0.0392, giving about 0.0030. From 11
    // on the power curve applies, and 255 gives exactly 1.
    return c > 0.04045f ? std::pow((c + 0.055f) / 1.055f, 2.4f) : c / 12.92f;
}

cVector4 Minus(const cVector4& a, const cVector4& b) { return cVector4(a.x - b.x, a.y - b.y, a.z - b.z); }

float Dot(const cVector4& a, const cVector4& b) { return a.x * b.x + a.y * b.y + a.z * b.z; }

// The z component of the cross product of two xy vectors.
float CrossZ(const cVector4& a, const cVector4& b) { return a.x * b.y - a.y * b.x; }

}  // namespace

cVector4 qxhue::RgbToXy(uint32 r, uint32 g, uint32 b) {
    const float red = Expand(r);
    const float green = Expand(g);
    const float blue = Expand(b);
    const float X = 0.664511f * red + 0.154324f * green + 0.162028f * blue;
    const float Y = 0.283881f * red + 0.668433f * green + 0.047685f * blue;
    const float Z = 0.000088f * red + 0.07231f * green + 0.986039f * blue;
    const float sum = X + Y + Z;
    // Black makes all three sums zero; without this the division would give NaN. White, by
    // comparison, comes out near (0.323, 0.329).
    if (sum == 0.0f) return cVector4(0.0f, 0.0f, 0.5f);
    return cVector4(X / sum, Y / sum, 0.5f);
}

void qxhue::ClampToGamut(cVector4& point) {
    const cVector4 e1 = Minus(kGamutGreen, kGamutRed);
    const cVector4 e2 = Minus(kGamutBlue, kGamutRed);
    const cVector4 q = Minus(point, kGamutRed);
    const float area = CrossZ(e1, e2);
    // Solves q = s * e1 + t * e2, the point's position measured along two edges from red. Dividing
    // by area makes the signs independent of the order of the corners. The point (0, 0) gives s
    // near 0.15 and t near 1.25; their sum exceeds 1, so it lies outside.
    const float s = CrossZ(q, e2) / area;
    const float t = CrossZ(e1, q) / area;
    if (s >= 0.0f && t >= 0.0f && s + t <= 1.0f) return;

    const cVector4 candidates[3] = {ClosestPointOnSegment(kGamutRed, kGamutGreen, point),
                                    ClosestPointOnSegment(kGamutBlue, kGamutRed, point),
                                    ClosestPointOnSegment(kGamutGreen, kGamutBlue, point)};
    // Only a strictly nearer candidate replaces an earlier one.
    int best = 0;
    // A z of 0.5 in the point adds the same amount to all three distances, so it does not affect
    // which is smallest.
    float bestDistance = PointDistance(candidates[0], point);
    for (int i = 1; i < 3; ++i) {
        const float d = PointDistance(candidates[i], point);
        if (d < bestDistance) {
            best = i;
            bestDistance = d;
        }
    }
    // Only x and y are replaced; z stays as the caller set it.
    point.x = candidates[best].x;
    point.y = candidates[best].y;
}

cVector4 qxhue::ClosestPointOnSegment(const cVector4& a, const cVector4& b, const cVector4& p) {
    const cVector4 ap = Minus(p, a);
    const cVector4 ab = Minus(b, a);
    // The share of the way from a to b at which p projects. The two ends must differ, or this
    // divides by zero. Limiting it to 0 to 1 keeps the result on the segment: for (0, 0) on the
    // green-blue edge it is about 1.21, so the blue corner is taken.
    float t = Dot(ap, ab) / Dot(ab, ab);
    if (t < 0.0f) t = 0.0f;
    if (t > 1.0f) t = 1.0f;
    return cVector4(a.x + ab.x * t, a.y + ab.y * t, 0.0f);
}

float qxhue::PointDistance(const cVector4& a, const cVector4& b) { return std::sqrt(Dot(Minus(a, b), Minus(a, b))); }

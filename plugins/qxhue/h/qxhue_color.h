#pragma once
// Colours for Hue lamps: an 8-bit sRGB colour as a CIE 1931 xy point, and a point moved into the
// lamps' colour gamut (the Hue "gamut B" triangle). All in 32-bit floats on cVector4, whose x and
// y carry the chromaticity.
#include "zkevent.h"
#include "zktypes.h"

namespace qxhue {

// The corners of the gamut triangle (z 0).
extern const cVector4 kGamutRed;
extern const cVector4 kGamutGreen;
extern const cVector4 kGamutBlue;

// (x, y, 0.5) of an sRGB colour (channels 0 to 255, gamma expanded, wide-gamut matrix); black
// gives (0, 0, 0.5).
cVector4 RgbToXy(uint32 r, uint32 g, uint32 b);
// Moves a point outside the triangle to the nearest point of its edges (the first of equally
// near ones, in the order red-green, blue-red, green-blue); x and y change, z and w stay.
void ClampToGamut(cVector4& point);
// The point of the segment a-b nearest to p, with z 0.
cVector4 ClosestPointOnSegment(const cVector4& a, const cVector4& b, const cVector4& p);
// |a - b| over x, y and z.
float PointDistance(const cVector4& a, const cVector4& b);

}  // namespace qxhue

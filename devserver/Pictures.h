#pragma once
// Generated pictures: house photos and agent head pictures made from their path (the same path
// always gives the same picture), and the static map.
#include <string>
#include <vector>

#include "devserver/Raster.h"

namespace devserver {

// `style` is the listing kind ("esf", "zf", "ysl") or "head".
Raster housePicture(const std::string& path, const std::string& style);

struct MapPoint {
    double lng = 0;
    double lat = 0;
};
// A street map of `width` x `height` around `center` at `zoom` (web-mercator tiles of 256 points),
// with a pin whose tip sits on each marker.
Raster staticMap(MapPoint center, int width, int height, int zoom,
                 const std::vector<MapPoint>& markers);
// Where a point lands on that map (pixel coordinates, may be outside it).
std::pair<double, double> mapPixel(MapPoint center, int width, int height, int zoom, MapPoint p);

inline constexpr Rgb kMarkerRed{230, 50, 40};

}  // namespace devserver

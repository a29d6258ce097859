#pragma once
// A geographic position, as the location services hand it over.

namespace platform::media {

struct Coordinate {
    double latitude = 0;   // degrees
    double longitude = 0;  // degrees
    bool operator==(const Coordinate&) const = default;
};

struct Location {
    Coordinate coordinate;
    bool operator==(const Location&) const = default;
};

}  // namespace platform::media

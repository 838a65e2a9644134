// The orientation a camera records in a JPEG's Exif segment (APP1), and where each pixel goes to
// show the picture upright.
//
// The segment is outside input (a file from disk): every offset and count in it is checked against
// its length before it is read, and anything that does not read as a whole Exif header with an
// orientation of 1 to 8 counts as upright (1).
//
// Thread safety: pure functions.
#pragma once

#include <string_view>

namespace vod::uikit {

// The orientation tag (0x0112, a SHORT in IFD0) of an APP1 segment's data (what follows the
// marker's length: "Exif\0\0" and then a TIFF header, little- or big-endian): 1 to 8, else 1.
int exifOrientation(std::string_view app1);

// Where the pixel at (x, y) of a stored width x height picture goes in the upright one, for an
// Exif orientation (1 to 8; anything else is taken as 1). Orientations 5 to 8 swap the sides: the
// upright picture is height x width.
struct UprightPlacement {
  int orientation;
  int width;  // of the stored picture
  int height; // of the stored picture
  bool swapsSides() const { return orientation >= 5 && orientation <= 8; }
  int uprightWidth() const { return swapsSides() ? height : width; }
  int uprightHeight() const { return swapsSides() ? width : height; }
  // The upright column and row of the stored pixel (x, y).
  void place(int x, int y, int* column, int* row) const {
    switch (orientation) {
    case 2:
      *column = width - 1 - x, *row = y;
      return; // mirrored across
    case 3:
      *column = width - 1 - x, *row = height - 1 - y;
      return; // turned half round
    case 4:
      *column = x, *row = height - 1 - y;
      return; // mirrored top to bottom
    case 5:
      *column = y, *row = x;
      return; // transposed
    case 6:
      *column = height - 1 - y, *row = x;
      return; // to turn a quarter clockwise
    case 7:
      *column = height - 1 - y, *row = width - 1 - x;
      return; // transversed
    case 8:
      *column = y, *row = width - 1 - x;
      return; // to turn a quarter anticlockwise
    default:
      *column = x, *row = y;
      return;
    }
  }
};

} // namespace vod::uikit

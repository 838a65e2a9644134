// The plain values of the headless UI kit: geometry, colours, fonts and index paths, the kit's
// model revision and its main-queue check.
//
// The kit lives on the main queue only: it owns no thread or queue, and every view, controller and
// input call checks (in debug builds) that it runs on DispatchQueue::main(). A renderer (the Qt
// window) or the test driver reads the model there too; the model revision tells it whether anything
// changed since it last looked.
#pragma once

#include "platform/threads/DispatchQueue.h"

#include <cstdint>
#include <string>
#include <typeinfo>

// Aborts (debug builds) unless the caller runs on the main queue.
#define VOD_UIKIT_DCHECK_MAIN() VOD_DCHECK_ON_QUEUE(::vod::DispatchQueue::main())

namespace vod::uikit {

struct Point {
  double x = 0;
  double y = 0;
  bool operator==(const Point&) const = default;
};

struct Size {
  double width = 0;
  double height = 0;
  bool operator==(const Size&) const = default;
};

struct Rect {
  Point origin;
  Size size;
  Point center() const { return {origin.x + size.width / 2, origin.y + size.height / 2}; }
  bool operator==(const Rect&) const = default;
};

// Distances in from each edge of a rectangle.
struct EdgeInsets {
  double top = 0;
  double left = 0;
  double bottom = 0;
  double right = 0;
  bool operator==(const EdgeInsets&) const = default;
};

// An RGBA colour, components in [0, 1].
struct Color {
  double red = 0;
  double green = 0;
  double blue = 0;
  double alpha = 1;

  static Color redColor() { return {1, 0, 0, 1}; }
  static Color grayColor() { return {0.5, 0.5, 0.5, 1}; }
  static Color whiteColor() { return {1, 1, 1, 1}; }
  static Color blackColor() { return {0, 0, 0, 1}; }
  static Color clearColor() { return {0, 0, 0, 0}; }
  bool operator==(const Color&) const = default;
};

// A font by family name and point size. Every name is accepted: the renderer picks the nearest face.
struct Font {
  std::string name;
  double pointSize = 0;
  static Font fontWithName(std::string name, double pointSize) { return Font{std::move(name), pointSize}; }
  bool operator==(const Font&) const = default;
};

struct IndexPath {
  int64_t section = 0;
  int64_t row = 0;
  bool operator==(const IndexPath&) const = default;
};

// The size of the headless screen; root views get it as their frame.
Rect mainScreenBounds();

// A number bumped by every change of the model (views, controllers, presentation). A renderer
// redraws when it differs from the one it last drew. REQUIRES: main queue.
uint64_t modelRevision();

// The unqualified, readable name of a dynamic type ("PendingViewController"), for logs and dumps.
std::string className(const std::type_info& type);

namespace detail {
// Records one change of the model. REQUIRES: main queue (checked).
void noteChange();
// Writes one warning line of the kit to the log sink.
void logLine(const std::string& line);
} // namespace detail

} // namespace vod::uikit

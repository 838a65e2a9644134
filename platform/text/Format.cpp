/*
 * Builds text from a printf-style format and a list of typed arguments. formatArgs() walks the
 * format once, copying plain characters and taking arguments in order for each conversion, and for
 * each "*" before it. The argument's kind, not the format's length modifier, decides how it is
 * read: numbers under numeric conversions go through snprintf with a rebuilt specification, while
 * most other cases use text() and pad().
 */
#include "platform/text/Format.h"

#include "platform/text/Value.h"

#include <cstdio>

namespace vod {

std::string FormatArg::text() const {
  // The kind tells which union member was set, so no other may be read. String is the exception:
  // its view lies outside the union.
  switch (kind_) {
  case Kind::Int:
    return std::to_string(i_);
  case Kind::UInt:
    return std::to_string(u_);
  case Kind::Double:
    return formatDouble(d_);
  case Kind::CString:
    return s_ ? std::string(s_) : std::string("(null)");
  case Kind::String:
    return std::string(sv_);
  case Kind::Object:
    return describe_(obj_);
  }
  return {};
}

int64_t FormatArg::asInteger() const {
  switch (kind_) {
  case Kind::Int:
    return i_;
  case Kind::UInt:
    return static_cast<int64_t>(u_);
  case Kind::Double:
    // Drops the fraction, so 2.9 given for a "*" width counts as 2.
    return static_cast<int64_t>(d_);
  default:
    return 0;
  }
}

namespace {

// The width is a minimum in bytes: "ab" at width 5 gains three spaces, after it when left is set
// and before it otherwise, while longer text is kept whole.
void pad(std::string& out, const std::string& text, int width, bool left) {
  if (width > 0 && static_cast<int>(text.size()) < width) {
    if (left) {
      out += text;
      out.append(width - text.size(), ' ');
    } else {
      out.append(width - text.size(), ' ');
      out += text;
    }
  } else {
    out += text;
  }
}

} // namespace

std::string formatArgs(std::string_view fmt, const FormatArg* args, size_t count) {
  std::string out;
  out.reserve(fmt.size() + 16 * count);
  size_t next = 0;
  for (size_t i = 0; i < fmt.size(); ++i) {
    char c = fmt[i];
    if (c != '%') {
      out += c;
      continue;
    }
    size_t specStart = i;
    ++i;
    if (i >= fmt.size()) {
      out += '%';
      break;
    }
    if (fmt[i] == '%') {
      out += '%';
      continue;
    }
    // flags
    std::string flags;
    while (i < fmt.size() &&
           (fmt[i] == '-' || fmt[i] == '+' || fmt[i] == ' ' || fmt[i] == '0' || fmt[i] == '#'))
      flags += fmt[i++];
    // width
    std::string width;
    if (i < fmt.size() && fmt[i] == '*') {
      width = next < count ? std::to_string(args[next++].asInteger()) : "";
      ++i;
    } else {
      while (i < fmt.size() && fmt[i] >= '0' && fmt[i] <= '9') width += fmt[i++];
    }
    // precision
    std::string precision;
    bool hasPrecision = false;
    if (i < fmt.size() && fmt[i] == '.') {
      hasPrecision = true;
      ++i;
      if (i < fmt.size() && fmt[i] == '*') {
        precision = next < count ? std::to_string(args[next++].asInteger()) : "0";
        ++i;
      } else {
        while (i < fmt.size() && fmt[i] >= '0' && fmt[i] <= '9') precision += fmt[i++];
      }
    }
    // length modifiers: ignored, the argument knows its type
    while (i < fmt.size() && (fmt[i] == 'h' || fmt[i] == 'l' || fmt[i] == 'q' || fmt[i] == 'z' ||
                              fmt[i] == 'j' || fmt[i] == 't' || fmt[i] == 'L'))
      ++i;
    if (i >= fmt.size()) {
      // The format ended inside a conversion, so its characters are copied as they stand: "50%-5"
      // comes out unchanged.
      out.append(fmt.substr(specStart));
      break;
    }
    char conv = fmt[i];
    // The conversion character is skipped by the loop's own increment, so the text after it still
    // prints.
    if (next >= count) continue; // a missing argument prints nothing
    const FormatArg& arg = args[next++];
    // Rebuilt without the conversion or the caller's length modifier: "%-8.3lf" gives "%-8.3", and
    // each branch below adds the ending that matches the type it really passes.
    std::string spec = "%" + flags + width + (hasPrecision ? "." + precision : "");
    bool left = flags.find('-') != std::string::npos;
    int w = width.empty() ? 0 : std::stoi(width);
    char buf[512];
    using K = FormatArg::Kind;
    switch (conv) {
    case 'd':
    case 'i':
    case 'u':
    case 'x':
    case 'X':
    case 'o':
      if (arg.kind() == K::Int || arg.kind() == K::UInt) {
        // An Int under %u, %x, %X or %o is passed as its unsigned 64-bit pattern. Since the
        // argument was widened when captured, an int of -1 under %x prints sixteen f digits.
        bool isSigned = arg.kind() == K::Int && (conv == 'd' || conv == 'i');
        std::string f = spec + (isSigned ? "ll" : "ll") + (conv == 'i' ? 'd' : conv);
        if (isSigned)
          std::snprintf(buf, sizeof buf, f.c_str(), static_cast<long long>(arg.intValue()));
        else
          std::snprintf(buf, sizeof buf, f.c_str(),
                        static_cast<unsigned long long>(
                            arg.kind() == K::Int ? static_cast<uint64_t>(arg.intValue()) : arg.uintValue()));
        out += buf;
      } else if (arg.kind() == K::Double) {
        // A Double is cut to a whole number and printed in decimal whichever integer conversion
        // was asked: 255.9 under %x gives 255.
        std::string f = spec + "lld";
        std::snprintf(buf, sizeof buf, f.c_str(), static_cast<long long>(arg.doubleValue()));
        out += buf;
      } else {
        pad(out, arg.text(), w, left);
      }
      break;
    case 'c':
      if (arg.kind() == K::Int || arg.kind() == K::UInt)
        out += static_cast<char>(arg.asInteger());
      else
        out += arg.text();
      break;
    case 'f':
    case 'F':
    case 'e':
    case 'E':
    case 'g':
    case 'G':
    case 'a':
    case 'A':
      if (arg.kind() == K::Int || arg.kind() == K::UInt || arg.kind() == K::Double) {
        double d = arg.kind() == K::Double ? arg.doubleValue()
                                           : (arg.kind() == K::Int ? static_cast<double>(arg.intValue())
                                                                   : static_cast<double>(arg.uintValue()));
        // No length modifier is needed, as integers were converted to double above and snprintf
        // expects a double here.
        std::string f = spec + conv;
        std::snprintf(buf, sizeof buf, f.c_str(), d);
        out += buf;
      } else {
        pad(out, arg.text(), w, left);
      }
      break;
    case 'p': {
      std::snprintf(buf, sizeof buf, "0x%llx", static_cast<unsigned long long>(arg.asInteger()));
      pad(out, buf, w, left);
      break;
    }
    case 's':
    case '@':
    // Unknown conversions land here too and use up an argument like "%@".
    default: {
      std::string text = arg.text();
      if (hasPrecision && !precision.empty()) {
        size_t p = std::stoul(precision);
        // Cutting comes before padding, so "%5.3s" with "hello" gives two spaces and "hel". The
        // precision counts bytes and also shortens numbers printed through "%@".
        if (text.size() > p) text.resize(p);
      }
      pad(out, text, w, left);
      break;
    }
    }
  }
  return out;
}

} // namespace vod

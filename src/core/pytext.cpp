/*
 * Writes values as Python prints them, above all JSON in the layout of json.dumps, and applies
 * Python's rules for truth and white space. py_json_dumps hands one output string down the
 * recursive dump, which appends to it and uses py_float for finite floats and py_json_string for
 * keys and strings. A negative indent in DumpOptions keeps the JSON on one line. py_strip decodes
 * UTF-8 from both ends and stops at bytes that aren't well formed instead of failing.
 */
#include "core/pytext.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <stdexcept>

namespace core {

std::string py_float(double x) {
  if (std::isnan(x)) return "nan";
  if (std::isinf(x)) return x > 0 ? "inf" : "-inf";
  // Negative zero compares equal to zero, so only signbit can tell which text is due.
  if (x == 0) return std::signbit(x) ? "-0.0" : "0.0";
  // Shortest round-trip digits, then laid out as Python's repr does:
  // positional for 1e-4 <= |x| < 1e16, scientific otherwise.
  char buf[64];
  // Without a precision, to_chars gives the fewest digits that read back as the same double. The
  // scientific form has a fixed shape, which makes it easy to split into digits and exponent.
  auto r = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::scientific);
  std::string sci(buf, r.ptr);
  bool neg = sci[0] == '-';
  if (neg) sci.erase(0, 1);
  auto epos = sci.find('e');
  std::string mant = sci.substr(0, epos);
  int exp = std::atoi(sci.c_str() + epos + 1);
  std::string digits;
  for (char c : mant)
    if (c != '.') digits += c;
  while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
  std::string out;
  // exp is the power of ten of the first digit, so positional layout covers -4 to 15.
  if (exp >= -5 + 1 && exp < 16) {
    // positional
    int point = exp + 1;  // digits before the decimal point
    if (point <= 0) {
      // 0.00012 has digits "12" and exp -4, so point is -3 and three zeros go between "0." and the
      // digits.
      out = "0." + std::string(static_cast<std::size_t>(-point), '0') + digits;
    } else if (static_cast<std::size_t>(point) >= digits.size()) {
      // 1500 has digits "15" and point 4, so two zeros fill it up to "1500" and ".0" marks it as a
      // float.
      out = digits + std::string(point - digits.size(), '0') + ".0";
    } else {
      // 12.5 has digits "125" and point 2, which puts the decimal point after "12".
      out = digits.substr(0, point) + "." + digits.substr(point);
    }
  } else {
    out = digits.substr(0, 1);
    if (digits.size() > 1) out += "." + digits.substr(1);
    char e[16];
    // Python writes the exponent with a sign and at least two digits: "1e+16", "1e-05".
    std::snprintf(e, sizeof e, "e%c%02d", exp < 0 ? '-' : '+', exp < 0 ? -exp : exp);
    out += e;
  }
  return neg ? "-" + out : out;
}

std::string fixed(double x, int decimals) {
  char buf[512];
  std::snprintf(buf, sizeof buf, "%.*f", decimals, x);
  return buf;
}

std::string fixed_es(double x, int decimals) {
  std::string s = fixed(x, decimals);
  for (auto& ch : s)
    if (ch == '.') ch = ',';
  return s;
}

namespace {

void append_utf16_escape(std::string& out, unsigned cp) {
  char b[8];
  std::snprintf(b, sizeof b, "\\u%04x", cp);
  out += b;
}

void dump(const json& v, const DumpOptions& opt, int level, std::string& out);

void newline(const DumpOptions& opt, int level, std::string& out) {
  out += '\n';
  // Callers check that indent is not negative first; a negative product would turn into a huge
  // count here.
  out.append(static_cast<std::size_t>(opt.indent * level), ' ');
}

void dump(const json& v, const DumpOptions& opt, int level, std::string& out) {
  switch (v.type()) {
    case json::value_t::null: out += "null"; break;
    case json::value_t::boolean: out += v.get<bool>() ? "true" : "false"; break;
    case json::value_t::number_integer: out += std::to_string(v.get<int64_t>()); break;
    // Kept apart from the signed case because values above the int64_t maximum would not fit
    // there.
    case json::value_t::number_unsigned: out += std::to_string(v.get<uint64_t>()); break;
    case json::value_t::number_float: {
      double d = v.get<double>();
      if (!std::isfinite(d)) {
        if (!opt.allow_nan) throw std::invalid_argument("Out of range float values are not JSON compliant");
        out += std::isnan(d) ? "NaN" : (d > 0 ? "Infinity" : "-Infinity");
      } else {
        out += py_float(d);
      }
      break;
    }
    case json::value_t::string: out += py_json_string(v.get_ref<const std::string&>(), opt.ensure_ascii); break;
    case json::value_t::array: {
      // An empty array stays "[]" even with indentation, with no line break inside.
      if (v.empty()) { out += "[]"; break; }
      out += '[';
      bool first = true;
      for (const auto& e : v) {
        // With indentation the line break takes the place of the space after the comma.
        if (!first) out += opt.indent >= 0 ? "," : ", ";
        first = false;
        if (opt.indent >= 0) newline(opt, level + 1, out);
        dump(e, opt, level + 1, out);
      }
      // The closing bracket goes back to the level of the line that opened it, one less than the
      // items.
      if (opt.indent >= 0) newline(opt, level, out);
      out += ']';
      break;
    }
    case json::value_t::object: {
      if (v.empty()) { out += "{}"; break; }
      out += '{';
      std::vector<std::pair<std::string, const json*>> items;
      // Only the keys are copied. The values are pointers into v, so sorting is cheap, but v must
      // stay unchanged until the loop below ends.
      for (auto it = v.begin(); it != v.end(); ++it) items.emplace_back(it.key(), &it.value());
      // Strings compare byte by byte, which for UTF-8 is also code point order, the order Python
      // uses for its keys.
      if (opt.sort_keys)
        std::stable_sort(items.begin(), items.end(),
                         [](const auto& a, const auto& b) { return a.first < b.first; });
      bool first = true;
      for (const auto& [k, e] : items) {
        if (!first) out += opt.indent >= 0 ? "," : ", ";
        first = false;
        if (opt.indent >= 0) newline(opt, level + 1, out);
        out += py_json_string(k, opt.ensure_ascii);
        out += ": ";
        dump(*e, opt, level + 1, out);
      }
      if (opt.indent >= 0) newline(opt, level, out);
      out += '}';
      break;
    }
    case json::value_t::binary:
    case json::value_t::discarded: out += "null"; break;
  }
}

}  // namespace

std::string py_json_string(std::string_view s, bool ensure_ascii) {
  std::string out;
  // Room for the two quotes; escapes may still make the string grow.
  out.reserve(s.size() + 2);
  out += '"';
  for (std::size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    switch (c) {
      case '"': out += "\\\""; ++i; continue;
      case '\\': out += "\\\\"; ++i; continue;
      case '\n': out += "\\n"; ++i; continue;
      case '\r': out += "\\r"; ++i; continue;
      case '\t': out += "\\t"; ++i; continue;
      case '\b': out += "\\b"; ++i; continue;
      case '\f': out += "\\f"; ++i; continue;
      default: break;
    }
    if (c < 0x20 || (ensure_ascii && c == 0x7f)) {
      append_utf16_escape(out, c);
      ++i;
      continue;
    }
    // With ensure_ascii off, the bytes of multi-byte characters are copied one at a time, as they
    // stand.
    if (c < 0x80 || !ensure_ascii) {
      out += static_cast<char>(c);
      ++i;
      continue;
    }
    // Decode one UTF-8 sequence; invalid bytes become U+FFFD.
    unsigned cp = 0xFFFD;
    std::size_t len = 1;
    if ((c & 0xE0) == 0xC0 && i + 1 < s.size()) {
      cp = ((c & 0x1F) << 6) | (s[i + 1] & 0x3F); len = 2;
    } else if ((c & 0xF0) == 0xE0 && i + 2 < s.size()) {
      cp = ((c & 0x0F) << 12) | ((s[i + 1] & 0x3F) << 6) | (s[i + 2] & 0x3F); len = 3;
    } else if ((c & 0xF8) == 0xF0 && i + 3 < s.size()) {
      cp = ((c & 0x07) << 18) | ((s[i + 1] & 0x3F) << 12) | ((s[i + 2] & 0x3F) << 6) |
           (s[i + 3] & 0x3F);
      len = 4;
    }
    i += len;
    if (cp >= 0x10000) {
      cp -= 0x10000;
      append_utf16_escape(out, 0xD800 + (cp >> 10));
      append_utf16_escape(out, 0xDC00 + (cp & 0x3FF));
    } else {
      append_utf16_escape(out, cp);
    }
  }
  out += '"';
  return out;
}

bool truthy(const json& v) {
  switch (v.type()) {
    case json::value_t::null: return false;
    case json::value_t::boolean: return v.get<bool>();
    case json::value_t::number_integer: return v.get<int64_t>() != 0;
    case json::value_t::number_unsigned: return v.get<uint64_t>() != 0;
    // NaN differs from zero, so it counts as true, as in Python.
    case json::value_t::number_float: return v.get<double>() != 0.0;
    case json::value_t::string: return !v.get_ref<const std::string&>().empty();
    case json::value_t::array:
    case json::value_t::object: return !v.empty();
    // Binary and discarded values end up here and count as true.
    default: return true;
  }
}

std::string py_json_dumps(const json& v, const DumpOptions& opt) {
  std::string out;
  dump(v, opt, 0, out);
  return out;
}

bool py_isspace(char32_t cp) {
  if (cp <= 0x20) return (cp >= 0x09 && cp <= 0x0D) || (cp >= 0x1C && cp <= 0x20);
  // No code point from 0x21 to 0x84 is white space, so ordinary text skips the switch.
  if (cp < 0x85) return false;
  switch (cp) {
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F:
    case 0x3000:
      return true;
    default:
      return cp >= 0x2000 && cp <= 0x200A;
  }
}

namespace {

// Length of the UTF-8 sequence that begins with `lead`; 0 for a byte that
// cannot begin one.
std::size_t utf8_len(unsigned char lead) {
  if (lead < 0x80) return 1;
  if ((lead & 0xE0) == 0xC0) return 2;
  if ((lead & 0xF0) == 0xE0) return 3;
  if ((lead & 0xF8) == 0xF0) return 4;
  return 0;
}

// The code point of the well-formed UTF-8 sequence of exactly `len` bytes at
// p, or none (also for overlong forms and surrogates).
std::optional<char32_t> utf8_at(const unsigned char* p, std::size_t len) {
  // Indexed by sequence length: the smallest code point that needs that many bytes. C0 AF decodes
  // to 0x2F, below the 0x80 needed for two bytes, so it is turned down as overlong.
  static const char32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
  static const unsigned char kLeadBits[] = {0, 0x7F, 0x1F, 0x0F, 0x07};
  // The caller must make sure that len bytes can be read at p. A lead byte that announces another
  // length is refused.
  if (len == 0 || utf8_len(p[0]) != len) return std::nullopt;
  char32_t cp = p[0] & kLeadBits[len];
  for (std::size_t k = 1; k < len; ++k) {
    if ((p[k] & 0xC0) != 0x80) return std::nullopt;
    cp = (cp << 6) | (p[k] & 0x3Fu);
  }
  if (cp < kMin[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return std::nullopt;
  return cp;
}

}  // namespace

std::string py_strip(std::string_view s) {
  const auto* b = reinterpret_cast<const unsigned char*>(s.data());
  std::size_t a = 0, e = s.size();
  while (a < e) {
    const std::size_t len = utf8_len(b[a]);
    // Has to come before utf8_at, which would otherwise read past the end when the text stops in
    // the middle of a sequence.
    if (len == 0 || a + len > e) break;
    auto cp = utf8_at(b + a, len);
    if (!cp || !py_isspace(*cp)) break;
    a += len;
  }
  while (e > a) {
    // The last sequence starts at its lead byte, at most three bytes back.
    std::size_t start = e - 1;
    while (start > a && e - start < 4 && (b[start] & 0xC0) == 0x80) --start;
    // The length from start to e must match what the lead byte announces, so stray continuation
    // bytes at the end give no code point and stop the stripping. For a final U+3000 (E3 80 80),
    // start moves back two bytes and all three are removed together.
    auto cp = utf8_at(b + start, e - start);
    if (!cp || !py_isspace(*cp)) break;
    e = start;
  }
  return std::string(s.substr(a, e - a));
}

}  // namespace core

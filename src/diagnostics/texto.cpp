/*
 * Turns JSON values, strings and the exception being handled into text for console lines and
 * messages. _valor lets a bare string through and hands the rest to _texto, which calls itself for
 * nested arrays and objects and quotes strings and keys with _repr_texto. _ancho fits a text to a
 * column and _traza describes an exception; neither uses the others, and no state is kept between
 * calls.
 */
#include "diagnostics/texto.h"

#include <cxxabi.h>

#include <cstdlib>
#include <exception>
#include <memory>
#include <typeinfo>

#include "core/paths.h"

namespace pruebas {

std::string _repr_texto(const std::string& s) {
  const bool has_single = s.find('\'') != std::string::npos;
  const bool has_double = s.find('"') != std::string::npos;
  // Double quotes are chosen only when the text has a single quote and no double one. With both
  // present the quotes are single and the inner single ones get a backslash.
  const char q = (has_single && !has_double) ? '"' : '\'';
  std::string o(1, q);
  for (char c : s) {
    switch (c) {
      case '\\': o += "\\\\"; break;
      case '\n': o += "\\n"; break;
      case '\r': o += "\\r"; break;
      case '\t': o += "\\t"; break;
      default:
        if (c == q) o += '\\';
        o += c;
    }
  }
  o += q;
  return o;
}

std::string _texto(const core::json& v) {
  switch (v.type()) {
    case core::json::value_t::null: return "None";
    case core::json::value_t::boolean: return v.get<bool>() ? "True" : "False";
    case core::json::value_t::number_integer: return std::to_string(v.get<int64_t>());
    case core::json::value_t::number_unsigned: return std::to_string(v.get<uint64_t>());
    case core::json::value_t::number_float: return core::py_float(v.get<double>());
    case core::json::value_t::string: return _repr_texto(v.get<std::string>());
    case core::json::value_t::array: {
      std::string o = "[";
      bool first = true;
      for (const auto& e : v) {
        if (!first) o += ", ";
        first = false;
        o += _texto(e);
      }
      return o + "]";
    }
    case core::json::value_t::object: {
      std::string o = "{";
      bool first = true;
      for (auto it = v.begin(); it != v.end(); ++it) {
        if (!first) o += ", ";
        first = false;
        o += _repr_texto(it.key()) + ": " + _texto(it.value());
      }
      return o + "}";
    }
    default: return "None";
  }
}

std::string _valor(const core::json& v) {
  if (v.is_string()) return v.get<std::string>();
  return _texto(v);
}

std::string _ancho(const std::string& s, std::size_t n) {
  // Cut at the n-th code point (UTF-8 lead bytes are those not 10xxxxxx).
  std::size_t cps = 0;
  std::size_t i = 0;
  for (; i < s.size(); ++i) {
    if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) {
      // Stopping only at a lead byte keeps characters whole. For "añb" and n = 2 the cut falls at
      // byte 3, after both bytes of ñ; for n = 4 one blank is added.
      if (cps == n) break;
      ++cps;
    }
  }
  std::string o = s.substr(0, i);
  if (cps < n) o.append(n - cps, ' ');
  return o;
}

std::string _traza() {
  std::string tipo = "error";
  std::string msg;
  try {
    // Rethrows the exception being handled so that the catches below can sort it by type. With
    // none being handled, this would end the program through std::terminate.
    throw;
  } catch (const std::exception& e) {
    msg = e.what();
    int st = 0;
    // The demangled name is allocated with malloc, hence std::free as the deleter. If demangling
    // fails, the raw type name is used.
    std::unique_ptr<char, void (*)(void*)> dm(
        abi::__cxa_demangle(typeid(e).name(), nullptr, nullptr, &st), std::free);
    tipo = st == 0 && dm ? dm.get() : typeid(e).name();
  } catch (...) {
    tipo = "error desconocido";
  }
  return msg.empty() ? tipo : tipo + ": " + msg;
}

}  // namespace pruebas

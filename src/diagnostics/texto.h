#pragma once
// Values printed inside the battery's console lines and messages: texts
// quoted like Python's repr, floats in their shortest form with ".0", None,
// True/False, lists in brackets, records in braces.
#include <string>

#include "core/pytext.h"

namespace pruebas {

// A text inside a list, pair or record: quoted, backslash doubled, line
// breaks, returns and tabs escaped.
std::string _repr_texto(const std::string& s);
// Any JSON value as text (a text value is quoted).
std::string _texto(const core::json& v);
// A value that fills a placeholder on its own: a text unchanged, else _texto.
std::string _valor(const core::json& v);
// The first n code points of s, padded with blanks to n code points.
std::string _ancho(const std::string& s, std::size_t n);
// Error type and message of the exception being handled (inside a catch).
std::string _traza();

}  // namespace pruebas

#pragma once
// Reading the values of a route's JSON body the way the page's values are
// meant: missing keys, lists that may be null, numbers sent as text.
#include <string>

#include "core/pytext.h"

namespace korrelhaven {

using json = core::json;

// The body's value for `key`, null when absent. A body that is not an object
// fails as an unexpected error (500).
const json& valor_cuerpo(const json& body, const char* key);

// The members of a body list, as a walk over the value would see them: a
// missing, null or empty value and a text or an object give no member
// (nullptr); a number or true cannot be walked (unexpected error).
const json* lista_cuerpo(const json& body, const char* key);

// A flag that is on by default: only the JSON value false turns it off.
bool salvo_false(const json& body, const char* key);

// A number, true/false or a text spelling a decimal number ("inf" and "nan"
// included, blanks around it allowed) as a floating-point number. Anything
// else throws http::ValueError with the conversion's text.
double a_float(const json& v);
// A number cut toward zero, true/false, or a text spelling a whole decimal
// number, as an integer kept in a double (so no value overflows). A
// non-finite number or anything else throws http::ValueError.
double a_entero(const json& v);

// An existing regular file / folder (links followed). A path whose disk does
// not answer within ESPERA_DISCO_S throws http::ValueError saying so.
bool archivo_existe(const std::string& path);
bool carpeta_existe(const std::string& path);

}  // namespace korrelhaven

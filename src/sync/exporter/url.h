#pragma once
// "file" URLs of media files, as the timelines refer to them.
#include <string>

namespace exporter {

// The path made absolute (lexically, against the current folder) with every
// byte of its UTF-8 form percent-encoded ("%XX", upper case) except ASCII
// letters, digits and "_.-~/". No Unicode normalisation.
std::string encoded_abs_path(const std::string& p);

}  // namespace exporter

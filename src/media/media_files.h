#pragma once
// Which files are media, and how a wedding folder divides into devices.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "media/output_names.h"

namespace media {

// True for a visible file name (base name, never a whole path) whose
// extension, in any letter case, is one of MEDIA_EXT.
bool _is_media(std::string_view name);

// True for a media file name (base name) in one of OWN_OUTPUT_FORMS, plain or
// numbered. Letter case counts in the form, not in the extension.
bool _is_own_output(std::string_view name);

// Every media file below folder: top-down, depth-first, a folder's own files
// before its subfolders, names in code-point order (letter case counts).
// Hidden subfolders and symbolic links to folders below the start are not
// entered; files this program wrote (_is_own_output) are left out. Unreadable folders contribute nothing; never throws for them.
std::vector<std::string> _walk_media(const std::string& folder);

// One group of a sources list: a device (none for loose files) and its files.
struct SourceGroup {
  std::optional<std::string> device;
  std::vector<std::string> paths;
  bool operator==(const SourceGroup&) const = default;
};
using SourcesList = std::vector<SourceGroup>;

// A wedding folder as devices: each visible subfolder holding media is one
// device (ordered by lower-cased name), then the loose media files of the
// folder as a last group without device; files this program wrote are left
// out, so a folder holding only those is no device. root may begin with "~"; returned
// paths are absolute and normalised. Throws std::filesystem::filesystem_error
// when root itself cannot be listed.
SourcesList list_sources(const std::string& root);

}  // namespace media

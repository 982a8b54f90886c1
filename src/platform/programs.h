#pragma once
// The Linux stand-ins for the desktop's own programs: zenity choosers when
// there is no window, and xdg-open to show a file's folder. All run with an
// argv, never through a shell; a missing program counts as a cancel.
#include <optional>
#include <string>
#include <vector>

namespace platform {

// zenity --file-selection --multiple; empty when cancelled or missing.
std::vector<std::string> zenity_choose_files(const std::string& title);
// zenity --file-selection --directory; none when cancelled or missing.
std::optional<std::string> zenity_choose_folder(const std::string& title);
// Opens the folder holding `path` in the file manager and waits for xdg-open.
void reveal_in_file_manager(const std::string& path);
// Opens an address in the default browser (xdg-open), without waiting for the browser.
void open_in_browser(const std::string& url);

}  // namespace platform

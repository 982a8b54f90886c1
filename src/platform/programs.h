#pragma once
// The Linux stand-ins for the desktop's own programs: zenity choosers when
// there is no window, and xdg-open to show a file's folder or a page. All run
// with an argv, never through a shell; a missing program counts as a cancel.
#include <optional>
#include <string>
#include <vector>

namespace platform {

// Whether desktop programs have a display to show themselves on (DISPLAY or
// WAYLAND_DISPLAY set and not empty).
bool has_display();

// Whether a zenity chooser can be shown at all: the program is installed and
// there is a display to show it on.
bool zenity_can_open();
// zenity --file-selection --multiple; empty when cancelled or missing.
std::vector<std::string> zenity_choose_files(const std::string& title);
// zenity --file-selection --directory; none when cancelled or missing.
std::optional<std::string> zenity_choose_folder(const std::string& title);

// What became of a program started by `launch_detached`.
struct Launch {
  bool started = false;      // the program was found and is running (or ran)
  int error = 0;             // errno of a failed start
  // Its exit status (or -signal) when it ended within the watch time; none
  // while it still runs, or when nobody watched.
  std::optional<int> ended;
};

// Starts a desktop program (a browser, a file manager, the opener that starts
// them) fire and forget: in a session of its own, standard streams on
// /dev/null, none of our descriptors, default signals. It is never waited on
// or killed by us and outlives this process; only the short-lived go-between
// that detaches it is reaped, so no zombie stays. With `watch_s` > 0 the call
// also waits up to that long to see whether the program ends, and reports how.
// `argv[0]` must be a path (see core::which).
Launch launch_detached(const std::vector<std::string>& argv, double watch_s = 0);

// How long an opener is watched: xdg-open that finds no way to open a thing
// (exit 3, exit 4) gives up well within it; one still running at its end has
// handed the thing on, or is the program showing it.
inline constexpr double OPENER_WATCH_S = 3.0;

// Opens the folder holding `path` in the file manager through xdg-open and
// watches xdg-open for up to `watch_s`: false when there is no display,
// xdg-open is missing, could not be started or ended with a failure within
// that time. Still running at the end counts as opened; the file manager
// itself is never waited on or killed. With `watch_s` 0 a start is enough.
bool reveal_in_file_manager(const std::string& path, double watch_s = OPENER_WATCH_S);

// Opens an address in the default browser for the page, as
// `reveal_in_file_manager` opens a folder.
bool show_page(const std::string& url, double watch_s = OPENER_WATCH_S);

// Opens an address or a local file in the default browser through xdg-open.
// Waits up to `watch_s` for xdg-open to give up; false when xdg-open is
// missing, cannot start, or ended with a failure within that time.
bool open_in_browser(const std::string& target, double watch_s = 0);

}  // namespace platform

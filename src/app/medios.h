#pragma once
// Native choosers, reveal and the media listing that the page shows.
#include <optional>
#include <string>
#include <vector>

#include "core/pytext.h"

namespace korrelhaven {

using json = core::json;

// The window's dialog when a window is open (none otherwise; empty when cancelled).
std::optional<std::vector<std::string>> _wv_dialog(const std::string& kind, bool multiple = false);
// Clips (or, with kind "ref", colour references). Empty when nothing was chosen.
std::vector<std::string> choose_files(const std::string& kind = "files");
std::optional<std::string> choose_folder(const std::string& titulo = "Elige una carpeta con los clips de una cámara");
// Shows a file in the file manager; false when it could not be opened.
bool reveal(const std::string& path);

// What the page is told when a folder or a page could not be opened.
std::string no_se_abre_carpeta(const std::string& path);
std::string no_se_abre_pagina(const std::string& url);
// {files, skipped, carpetas, no_existen, label}: `carpetas` names those of
// `skipped` that are folders, `no_existen` gives the full path of those that
// do not exist. A value error when the media tools are missing.
json describe_files(const std::vector<std::string>& paths, const json& label = nullptr);
// A chosen folder as describe_files lists it, plus `grupos`: the devices it
// holds, each {files, skipped, label, sueltos} (a wedding folder gives one per
// subfolder holding media, then its loose files with a null label and
// `sueltos` true; any other folder, one labelled with the folder's name).
json add_from_folder(const std::string& folder);

// Filter texts of the window's open-file dialog for a dialog kind.
std::vector<std::string> filtros_dialogo(const std::string& kind);

}  // namespace korrelhaven

#pragma once
// Where files kept for one unit live on this computer. Every front end (the window, the station,
// log_util; on Linux and on Windows) puts them in one folder per module ID under one root:
//
//   <data folder>/units/<module ID>/log-before-purge-<yyyyMMdd-HHmmss-zzz UTC>[-<run tag>].bin
//
// <data folder> is the folder Qt calls AppLocalDataLocation for organisation "Zentrik" and
// application "Tandrel", found here without Qt so that the Windows tools keep their copies
// where the window would: $XDG_DATA_HOME/Zentrik/Tandrel, else ~/.local/share/Zentrik/Tandrel
// on Linux; <Local AppData>/Zentrik/Tandrel on Windows (%LOCALAPPDATA%\Zentrik\Tandrel).
#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>

namespace tandrel {

// This user's data folder (see above). Empty when the system names none (Windows only).
std::filesystem::path data_folder();

// <data_root>/units, with data_folder() for an empty data_root.
std::filesystem::path units_root(const std::filesystem::path& data_root = {});

// A module ID as a folder name: only ASCII letters, digits, '-' and '_' kept (blanks, line ends
// and separators go), so no ID can climb out of the root; "unknown-unit" when nothing is left.
std::string unit_folder_name(std::string_view module_id);

// <root>/<unit_folder_name(module_id)>.
std::filesystem::path unit_folder(std::string_view module_id, const std::filesystem::path& root);

// Where the log read from a unit is kept before it is purged, stamped with `when` in UTC to the
// millisecond. `run_tag` (see new_run_tag) keeps two runs of one module in the same millisecond
// apart; a host that names the file to its user before the run may leave it empty.
std::filesystem::path purge_copy_path(std::string_view module_id,
                                      std::chrono::system_clock::time_point when,
                                      const std::filesystem::path& root,
                                      std::string_view run_tag = {});

// Eight random hex digits that mark one run's files.
std::string new_run_tag();

}  // namespace tandrel

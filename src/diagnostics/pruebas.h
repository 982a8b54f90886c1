#pragma once
// "--pruebas <casos> <resultados> [--larga]": every case of the cases folder's
// "manifiesto.json" through the real engine, graded and printed line by line,
// then the extra tests (repeatability, cancellation, 64 open files, and with
// "--larga" the 90-minute recording); "informe_pruebas.json" in the results
// folder; 0 when nothing went wrong, else 1.
#include <string>
#include <vector>

namespace pruebas {

// args: the command line (with or without the program's path first).
// Errors other than those of the cases' own runs propagate.
int main(const std::vector<std::string>& args);

// One-line description of the system and machine.
std::string _plataforma();

}  // namespace pruebas

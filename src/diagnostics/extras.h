#pragma once
// The battery's extra tests: the same case twice must land every file on the
// same start; a job cancelled 0.15 s after it starts must stop cleanly; and a
// 90-minute recording measured for time and memory.
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/pytext.h"

namespace pruebas {

// Empty when two case runs give equal positions; else one text.
std::vector<std::string> prueba_repetible(const std::string& base, const core::json& caso,
                                          const std::string& out_dir);

// (problems, outcome "terminó" / "cancelado" / "error: ..."; none when the job
// thread had not ended after 60 s).
std::pair<std::vector<std::string>, std::optional<std::string>> prueba_cancelar(
    const std::string& base, const core::json& caso);

// Waits for job threads of cancellation tests that outlived their test; the
// process must not end under a running job.
void _esperar_hilos();

// Synthetic recording of `minutos` minutes and eight one-minute clips cut from
// it, synchronised without drift correction: job time, peak memory, errors.
core::json prueba_larga(const std::string& out_dir, int minutos = 90);

// Peak resident memory of the process in MiB, or -1 when unknown.
double _peak_mb();

}  // namespace pruebas

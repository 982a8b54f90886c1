#include <gtest/gtest.h>

#include "ayuda.h"
#include "media/media_info.h"
#include "music/canciones/hora_inicio.h"
#include "sync/engine/clip_record.h"

using canciones::hora_inicio;
using canciones_test::Zona;

namespace {

struct C {
  std::optional<std::string> created;
  std::optional<std::string> fecha;
  std::optional<double> utc;     // with TZ=UTC
  std::optional<double> madrid;  // with TZ=Europe/Madrid
};

const double CAMARA = 1759568915.0;      // 2025-10-04T09:08:35Z
const double GRABADORA_ES = 1749889925;  // 2025-06-14 10:32:05 in Madrid (summer, UTC+2)
const double GRABADORA_UTC = 1749897125; // 2025-06-14 10:32:05 UTC

const std::vector<C> CASOS = {
    // Cameras: a zone or UTC, whatever the computer's zone.
    {"2025-10-04T09:08:35.000000Z", std::nullopt, CAMARA, CAMARA},
    {"2025-10-04 09:08:35", std::nullopt, CAMARA, CAMARA},
    {"2025-10-04T11:08:35+02:00", "", CAMARA, CAMARA},
    {"2004-12-31T23:00:00Z", std::nullopt, std::nullopt, std::nullopt},
    // Recorders: date and local time of day apart.
    {"10:32:05", "2025-06-14", GRABADORA_UTC, GRABADORA_ES},
    {"  10:32:05 ", " 2025-06-14\t", GRABADORA_UTC, GRABADORA_ES},
    {"9:5:3", "2025-6-14", 1749891903.0, 1749884703.0},
    {"10:00:00", "2025-01-15", 1736935200.0, 1736931600.0},  // winter: UTC+1
    {"10:32:05", "", std::nullopt, std::nullopt},
    {"10:32:05", std::nullopt, std::nullopt, std::nullopt},
    {"10:32:05", "2025:06:14", std::nullopt, std::nullopt},
    // Dates and times that do not exist are not moved to the next day.
    {"10:32:05", "2025-02-30", std::nullopt, std::nullopt},
    {"10:32:05", "2025-13-01", std::nullopt, std::nullopt},
    {"10:32:05", "2025-00-10", std::nullopt, std::nullopt},
    {"25:00:00", "2025-06-14", std::nullopt, std::nullopt},
    {"10:60:00", "2025-06-14", std::nullopt, std::nullopt},
    {"10:32:60", "2025-06-14", std::nullopt, std::nullopt},
    {"10:32:05", "25-06-14", std::nullopt, std::nullopt},
    {"10:32:05", "2025-06-14x", std::nullopt, std::nullopt},
    {"12:00:00", "2024-02-29", 1709208000.0, 1709204400.0},
    // One ":" only: not a recorder's time, and no date either.
    {"10:32", "2025-06-14", std::nullopt, std::nullopt},
    {std::nullopt, std::nullopt, std::nullopt, std::nullopt},
    {"", "2025-06-14", std::nullopt, std::nullopt},
};

}  // namespace

TEST(HoraInicio, UtcComputer) {
  Zona z("UTC");
  for (const auto& c : CASOS)
    EXPECT_EQ(hora_inicio(c.created, c.fecha), c.utc) << c.created.value_or("-") << " / " << c.fecha.value_or("-");
}

TEST(HoraInicio, MadridComputer) {
  Zona z("Europe/Madrid");
  for (const auto& c : CASOS)
    EXPECT_EQ(hora_inicio(c.created, c.fecha), c.madrid)
        << c.created.value_or("-") << " / " << c.fecha.value_or("-");
}

TEST(HoraInicio, FromProbeAndClipRecords) {
  Zona z("Europe/Madrid");
  media::MediaInfo m;
  m.created = "10:32:05";
  m.fecha = "2025-06-14";
  EXPECT_EQ(hora_inicio(m), GRABADORA_ES);
  engine::ClipRecord clip;
  clip.created = "2025-10-04T09:08:35Z";
  EXPECT_EQ(hora_inicio(clip), CAMARA);
  EXPECT_EQ(hora_inicio(engine::ClipRecord{}), std::nullopt);
}

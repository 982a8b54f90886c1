#include "sync/exporter/report.h"

#include <filesystem>
#include <stdexcept>

#include <gtest/gtest.h>

#include "fixtures.h"

namespace exporter {
namespace {

using namespace exporter_test;
namespace fs = std::filesystem;

const std::string kHeader =
    "\xEF\xBB\xBF"
    "Archivo;Dispositivo;Inicio (s);Duración (s);Sincronizado;Confianza\r\n";

TEST(Report, QuotedNameAndHalfEvenNumbers) {
  SyncResultView job;
  place(job, audio_clip(0, "Audio WAV", "a;b\"c.wav", 125.5), 0.0625);  // exact tie -> 0.062
  job.conf = std::map<int, double>{{0, 12.5}};                           // exact tie -> 12
  EXPECT_EQ(report_text(job), kHeader + "\"a;b\"\"c.wav\";Audio WAV;0.062;125.50;sí;12\r\n");
}

TEST(Report, RowsInTimelineOrderWithStatusAndConfidence) {
  SyncResultView job;
  place(job, video_clip(0, "Cam A", "Cam A/C0003.MP4", 10.0, 25.0), 10.0);
  place(job, video_clip(1, "Cam A", "Cam A/C0001.MP4", 8.25, 25.0), 3.5);
  place(job, audio_clip(2, "Audio WAV", "Zoom/Z1.WAV", 300.0), 0.0);
  place(job, audio_clip(3, "Audio WAV", "Zoom/Z0.WAV", 1.0), 0.0);  // equal start: keeps order
  place(job, video_clip(4, "Cam B", "Cam B/B1.MP4", 2.0, 25.0), 0.0005, /*synced=*/false);
  place(job, video_clip(5, "Cam B", "Cam B/B2.MP4", 2.0, 25.0), -1.23456);
  job.approx = {1, 4};
  job.conf = std::map<int, double>{{0, 12.6}, {2, 3.5}, {3, 2.5}};
  const std::string expected = kHeader +
                               "Cam B/B2.MP4;Cam B;-1.235;2.00;sí;0\r\n"
                               "Zoom/Z1.WAV;Audio WAV;0.000;300.00;sí;4\r\n"
                               "Zoom/Z0.WAV;Audio WAV;0.000;1.00;sí;2\r\n"
                               "Cam B/B1.MP4;Cam B;0.001;2.00;NO;0\r\n"
                               "Cam A/C0001.MP4;Cam A;3.500;8.25;por hora de cámara;0\r\n"
                               "Cam A/C0003.MP4;Cam A;10.000;10.00;sí;13\r\n";
  EXPECT_EQ(report_text(job), expected);
}

TEST(Report, WrittenWithBomAndReplacedWhole) {
  TempDir dir;
  fs::path out = dir.path / "informe.csv";
  SyncResultView empty;
  empty.conf = std::map<int, double>{};
  write_report(empty, out.string());
  EXPECT_EQ(slurp(out), kHeader);

  // A job that cannot be reported leaves the earlier report as it was.
  SyncResultView no_conf;
  place(no_conf, audio_clip(0, "A", "a.wav", 1.0), 0.0);
  EXPECT_THROW(write_report(no_conf, out.string()), std::invalid_argument);
  SyncResultView no_pos;
  no_pos.conf = std::map<int, double>{};
  no_pos.clips.push_back(audio_clip(0, "A", "a.wav", 1.0));
  EXPECT_THROW(write_report(no_pos, out.string()), std::invalid_argument);
  EXPECT_EQ(slurp(out), kHeader);
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path), fs::directory_iterator()), 1);
}

}  // namespace
}  // namespace exporter

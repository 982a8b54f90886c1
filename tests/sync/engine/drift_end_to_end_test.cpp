// A recorder whose clock runs 200 ppm fast against camera clips of the same
// scene: the drift is measured from the clips, and the corrected copy of the
// recorder lines up with the clips again from start to end.
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "media/tools.h"
#include "sync/align/corrected_copy.h"
#include "sync/align/drift_media_util.h"
#include "sync/align/span_offsets.h"
#include "sync/align/warp.h"
#include "sync/engine/constants.h"
#include "sync/engine/drift_correct.h"
#include "sync/engine/syncjob.h"

namespace engine {
namespace {

using align::drift_test::analysis_audio;
using align::drift_test::run_ok;
using align::drift_test::TempDir;

constexpr double kDrift = 200e-6;   // the recorder's clock error
constexpr int kRecRate = 20000;     // rate·(1 + 200 ppm) is a whole number of hertz
constexpr double kSceneLen = 1200;  // seconds
// Each span is measured to a few samples only, so the clips are long enough
// (five minutes, like a ceremony's camera takes) for the slope to settle
// within a couple of ppm.
constexpr double kClipLen = 300;
const double kClipStarts[] = {20.0, 450.0, 880.0};  // in the scene's (cameras') clock

class DriftEndToEnd : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new TempDir();
    const std::string scene = *dir_ / "scene.wav";
    run_ok({"ffmpeg", "-nostdin", "-v", "error", "-y", "-f", "lavfi", "-i",
            "anoisesrc=color=pink:sample_rate=" + std::to_string(kRecRate) +
                ":amplitude=0.3:seed=7:duration=" + std::to_string(static_cast<int>(kSceneLen)),
            "-c:a", "pcm_s16le", scene});
    // The recorder hears the same scene but its clock counts 1.0002 seconds for
    // every real one, so its file is 200 ppm longer.
    run_ok({"sox", scene, *dir_ / "rec.wav", "speed", "0.99980003999200159968"});
    scene_ = new std::vector<float>(analysis_audio(scene));
    rec_ = new std::vector<float>(analysis_audio(*dir_ / "rec.wav"));
  }
  static void TearDownTestSuite() {
    delete scene_;
    delete rec_;
    delete dir_;
  }

  // Camera clips: stretches of the scene in its own, correct clock.
  static media::FloatAudio clip(double start) {
    const auto a = static_cast<std::size_t>(start * media::SR);
    const auto n = static_cast<std::size_t>(kClipLen * media::SR);
    return media::FloatAudio(std::vector<float>(scene_->begin() + a, scene_->begin() + a + n));
  }

  static TempDir* dir_;
  static std::vector<float>* scene_;
  static std::vector<float>* rec_;
};

TempDir* DriftEndToEnd::dir_ = nullptr;
std::vector<float>* DriftEndToEnd::scene_ = nullptr;
std::vector<float>* DriftEndToEnd::rec_ = nullptr;

TEST_F(DriftEndToEnd, MeasuresTheDriftAndTheCorrectedCopyRealigns) {
  ASSERT_NEAR(rec_->size(), scene_->size() * (1 + kDrift), 2.0);
  // The job's measurement: the recorder starts the timeline, the clips lie at
  // their starts in the scene (the cameras' clock).
  SyncJob job(dir_->path());
  std::vector<ClipRecord> cams(std::size(kClipStarts));
  std::vector<const ClipRecord*> cam_ptrs;
  for (std::size_t c = 0; c < cams.size(); ++c) {
    cams[c].id = static_cast<int>(c) + 1;
    cams[c].duration = kClipLen;
    cams[c].raw = std::make_shared<const media::FloatAudio>(clip(kClipStarts[c]));
    job.positions[cams[c].id] = kClipStarts[c];
    cam_ptrs.push_back(&cams[c]);
  }
  std::vector<DriftPassTrace> passes;
  set_drift_trace_for_tests([&](const DriftPassTrace& t) { passes.push_back(t); });
  struct NoTrace {
    ~NoTrace() { set_drift_trace_for_tests(nullptr); }
  } no_trace;

  // Measure, re-time the recorder's analysis audio by the factor found so
  // far, and measure again until what is left is below 3 ppm.
  double k = 1.0;
  auto working = std::make_shared<const media::FloatAudio>(*rec_);
  for (int round = 0; round < 5; ++round) {
    passes.clear();
    const auto m = _measure_drift(job, *working, 0.0, k, cam_ptrs);
    ASSERT_TRUE(m) << "round " << round;
    ASSERT_EQ(passes.size(), 3u);
    if (round == 0) {
      EXPECT_NEAR(m->slope, kDrift, 20e-6);
      // The clips' sound lies at their scene starts in the recorder's slower
      // count of seconds.
      const auto& fit = passes.back().fit;
      ASSERT_TRUE(fit);
      EXPECT_EQ(m->slope, fit->slope);
      ASSERT_EQ(fit->starts.size(), cams.size());
      for (std::size_t c = 0; c < cams.size(); ++c) {
        ASSERT_TRUE(fit->starts[c]);
        EXPECT_NEAR(*fit->starts[c], kClipStarts[c] * (1 + kDrift), 2e-3) << c;
      }
      // Every 6-s span of the three clips is reliable on this sound: 49 spans
      // a clip (from 0.2 s to 294.2 s), middles 3.2 s to 291.2 s apart.
      EXPECT_NEAR(m->span, 3 * 288.0, 1e-9);
      for (const auto& pts : passes.back().series) EXPECT_EQ(pts.size(), 49u);
    }
    k *= 1.0 + m->slope;
    if (std::fabs(m->slope) * 1e6 < 3) break;
    working = std::make_shared<const media::FloatAudio>(align::warp_audio(*rec_, k));
  }
  EXPECT_NEAR(k - 1.0, kDrift, 2e-6);

  const auto ffmpeg = media::find_tool("ffmpeg");
  const auto ffprobe = media::find_tool("ffprobe");
  for (bool libraries : {true, false}) {
    SCOPED_TRACE(libraries ? "libraries" : "programs");
    media::set_backend_for_tests(libraries);
    const std::string out = *dir_ / (libraries ? "corr-av.wav" : "corr-cli.wav");
    const double applied = align::write_corrected(ffmpeg, ffprobe, *dir_ / "rec.wav", out, k);
    media::reset_backend_for_tests();
    EXPECT_EQ(applied, 20004.0 / 20000.0);

    // In the corrected copy every clip sits at its start in the scene, at the
    // beginning of the recording and at its end alike.
    const media::FloatAudio corr(analysis_audio(out));
    EXPECT_NEAR(static_cast<double>(corr.size()), static_cast<double>(scene_->size()), 8.0);
    for (double t : {kClipStarts[0], kClipStarts[2]}) {
      const media::FloatAudio c = clip(t);
      for (double u0 : {0.2, kClipLen - 6.2}) {
        const auto r = align::seg_offset(corr, c, t, u0, u0 + 6.0, 3.0, 0.03);
        ASSERT_TRUE(r) << t << " " << u0;
        EXPECT_GT(r->quality, 8.0);
        EXPECT_NEAR(r->offset, t, 1e-3) << "clip at " << t << " s, span at " << u0 << " s";
      }
    }
  }
}

}  // namespace
}  // namespace engine

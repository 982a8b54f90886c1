// A recorder whose clock runs 200 ppm fast against camera clips of the same
// scene: the drift is measured from the clips, and the corrected copy of the
// recorder lines up with the clips again from start to end.
#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <string>
#include <vector>

#include "drift_media_util.h"
#include "sync/engine/constants.h"
#include "sync/engine/corrected_copy.h"
#include "sync/engine/slope_fit.h"
#include "sync/engine/span_offsets.h"
#include "sync/engine/tools.h"
#include "sync/engine/warp.h"

namespace engine {
namespace {

using drift_test::analysis_audio;
using drift_test::run_ok;
using drift_test::TempDir;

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
  static FloatAudio clip(double start) {
    const auto a = static_cast<std::size_t>(start * SR);
    const auto n = static_cast<std::size_t>(kClipLen * SR);
    return FloatAudio(std::vector<float>(scene_->begin() + a, scene_->begin() + a + n));
  }

  static TempDir* dir_;
  static std::vector<float>* scene_;
  static std::vector<float>* rec_;
};

TempDir* DriftEndToEnd::dir_ = nullptr;
std::vector<float>* DriftEndToEnd::scene_ = nullptr;
std::vector<float>* DriftEndToEnd::rec_ = nullptr;

// One measurement of the recorder against the clips, as the synchronisation
// makes it: three passes over the same audio, the first with 12-s spans within
// ±0.4 s of the clips' rough starts, the next two with 6-s spans predicted from
// the previous fit. Starts are in the given audio's clock.
std::optional<SlopeFit> measure(const AudioReader& rec, const std::vector<FloatAudio>& clips,
                                std::vector<double> starts) {
  struct Pass {
    double seg, search;
  };
  double slope = 0.0;
  std::optional<SlopeFit> last;
  for (const Pass p : {Pass{12.0, 0.4}, Pass{6.0, 0.03}, Pass{6.0, 0.015}}) {
    std::vector<std::vector<DriftPoint>> series;
    std::vector<std::size_t> ids;
    for (std::size_t c = 0; c < clips.size(); ++c) {
      auto pts = drift_points_seg(rec, clips[c], starts[c], slope, p.seg, p.search);
      if (pts.size() >= 2) {
        series.push_back(std::move(pts));
        ids.push_back(c);
      }
    }
    auto fit = fit_slope(series);
    if (!fit) break;
    slope = fit->slope;
    for (std::size_t i = 0; i < ids.size(); ++i)
      if (fit->starts[i]) starts[ids[i]] = *fit->starts[i];
    last = fit;
  }
  return last;
}

TEST_F(DriftEndToEnd, MeasuresTheDriftAndTheCorrectedCopyRealigns) {
  ASSERT_NEAR(rec_->size(), scene_->size() * (1 + kDrift), 2.0);
  std::vector<FloatAudio> clips;
  for (double t : kClipStarts) clips.push_back(clip(t));

  // Measure, re-time the recorder's analysis audio by the factor found so
  // far, and measure again until what is left is below 3 ppm.
  double k = 1.0;
  FloatAudio working(*rec_);
  for (int round = 0; round < 5; ++round) {
    std::vector<double> starts;
    for (double t : kClipStarts) starts.push_back(t / k);
    const auto fit = measure(working, clips, starts);
    ASSERT_TRUE(fit) << "round " << round;
    if (round == 0) {
      EXPECT_NEAR(fit->slope, kDrift, 20e-6);
      for (std::size_t c = 0; c < clips.size(); ++c) {
        ASSERT_TRUE(fit->starts[c]);
        EXPECT_NEAR(*fit->starts[c], kClipStarts[c] * (1 + kDrift), 2e-3) << c;
      }
    }
    k *= 1.0 + fit->slope;
    if (std::fabs(fit->slope) * 1e6 < 3) break;
    working = FloatAudio(warp_audio(*rec_, k));
  }
  EXPECT_NEAR(k - 1.0, kDrift, 2e-6);

  const auto ffmpeg = find_tool("ffmpeg");
  const auto ffprobe = find_tool("ffprobe");
  for (bool libraries : {true, false}) {
    SCOPED_TRACE(libraries ? "libraries" : "programs");
    set_backend_for_tests(libraries);
    const std::string out = *dir_ / (libraries ? "corr-av.wav" : "corr-cli.wav");
    const double applied = write_corrected(ffmpeg, ffprobe, *dir_ / "rec.wav", out, k);
    reset_backend_for_tests();
    EXPECT_EQ(applied, 20004.0 / 20000.0);

    // In the corrected copy every clip sits at its start in the scene, at the
    // beginning of the recording and at its end alike.
    const FloatAudio corr(analysis_audio(out));
    EXPECT_NEAR(static_cast<double>(corr.size()), static_cast<double>(scene_->size()), 8.0);
    for (double t : {kClipStarts[0], kClipStarts[2]}) {
      const FloatAudio c = clip(t);
      for (double u0 : {0.2, kClipLen - 6.2}) {
        const auto r = seg_offset(corr, c, t, u0, u0 + 6.0, 3.0, 0.03);
        ASSERT_TRUE(r) << t << " " << u0;
        EXPECT_GT(r->quality, 8.0);
        EXPECT_NEAR(r->offset, t, 1e-3) << "clip at " << t << " s, span at " << u0 << " s";
      }
    }
  }
}

}  // namespace
}  // namespace engine

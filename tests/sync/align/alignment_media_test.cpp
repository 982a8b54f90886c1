// A clip cut from a longer recording at a known sample is found again to a
// fraction of a millisecond, on material shaped like a wedding's: speech with
// room reverb, noise bursts (applause, knocks) and plucked tones, and with the
// clip's copy noisier or differently equalised, as a second microphone hears it.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "core/paths.h"
#include "core/subprocess.h"
#include "herramientas.h"
#include "sync/align/compare.h"
#include "sync/align/fingerprint.h"
#include "sync/align/refine.h"
#include "sync/align/rescue.h"

namespace align {
namespace {

class AlignmentMedia : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!core::which("sox") || !core::which("espeak-ng")) return;  // SetUp fails, naming it
    dir_ = new std::string(core::make_temp_dir("kh_align_"));
    build_recording();
  }
  static void TearDownTestSuite() {
    if (dir_) core::remove_tree(*dir_);
    delete dir_;
    dir_ = nullptr;
  }
  void SetUp() override {
    ASSERT_TRUE(kh_test::instalado("sox"));
    ASSERT_TRUE(kh_test::instalado("espeak-ng"));
    ASSERT_TRUE(ok_) << "fixture generation failed: " << error_;
  }

  static std::string path(const std::string& name) { return core::join(*dir_, name); }

  static bool run(const std::vector<std::string>& argv) {
    auto r = core::run_process(argv, {.timeout_s = 60});
    if (r.exit_code != 0) {
      error_ = argv[0] + " " + (argv.size() > 1 ? argv[1] : "") + ": " + r.err;
      return false;
    }
    return true;
  }

  // Speech, bursts and tones, one after the other, at 48 kHz.
  static void build_recording() {
    const char* texts[] = {
        "Queridos amigos, estamos hoy aquí reunidos para celebrar el amor de Ana y Pablo.",
        "Por favor, levanten sus copas y brindemos por los novios, que sean muy felices.",
        "El fotógrafo pide que todos se acerquen un poco más al altar para la foto de grupo.",
        "Y ahora, el primer baile de los recién casados. Un fuerte aplauso, por favor.",
    };
    std::mt19937 rng(1234);
    std::uniform_real_distribution<double> u(0.0, 1.0);
    const char* notes[] = {"C3", "D3", "E3", "G3", "A3", "C4", "D4", "E4", "G4", "A4", "C5"};
    const char* noises[] = {"whitenoise", "pinknoise", "brownnoise"};
    std::vector<std::string> parts;
    int file = 0;
    auto next = [&](const std::string& stem) { return path(stem + std::to_string(file++) + ".wav"); };
    for (int seg = 0; seg < 4; ++seg) {
      // Speech through a room.
      const std::string raw = next("speech");
      const std::string wet = next("speech_rev");
      if (!run({"espeak-ng", "-v", "es", "-s", "150", "-w", raw, texts[seg]}) ||
          !run({"sox", raw, "-r", "48000", "-c", "1", wet, "reverb", "40", "channels", "1"})) {
        ok_ = false;
        return;
      }
      parts.push_back(wet);
      // Noise bursts of random colour, length, level and spacing.
      for (int i = 0; i < 10; ++i) {
        const std::string f = next("burst");
        const double d = 0.05 + 0.3 * u(rng);
        if (!run({"sox", "-n", "-r", "48000", "-c", "1", f, "synth", std::to_string(d),
                  noises[i % 3], "vol", std::to_string(0.1 + 0.5 * u(rng)), "fade", "q", "0.003",
                  std::to_string(d), std::to_string(0.6 * d), "pad", "0",
                  std::to_string(0.1 + 0.6 * u(rng))})) {
          ok_ = false;
          return;
        }
        parts.push_back(f);
      }
      // Plucked tones of random pitch and length.
      for (int i = 0; i < 12; ++i) {
        const std::string f = next("tone");
        const double d = 0.15 + 0.45 * u(rng);
        if (!run({"sox", "-n", "-r", "48000", "-c", "1", f, "synth", std::to_string(d), "pluck",
                  notes[static_cast<int>(u(rng) * 11)], "vol", std::to_string(0.2 + 0.4 * u(rng))})) {
          ok_ = false;
          return;
        }
        parts.push_back(f);
      }
    }
    std::vector<std::string> cat = {"sox"};
    cat.insert(cat.end(), parts.begin(), parts.end());
    cat.push_back(path("recording.wav"));
    ok_ = run(cat);
  }

  // Analysis audio: 8 kHz mono 32-bit float, read back from a raw file.
  static media::FloatAudio analysis(const std::string& wav) {
    const std::string raw = wav + ".f32";
    if (!run({"sox", wav, "-t", "raw", "-e", "floating-point", "-b", "32", "-r", "8000", "-c", "1", raw}))
      return media::FloatAudio();
    const std::string bytes = core::read_file(raw);
    std::vector<float> v(bytes.size() / sizeof(float));
    std::memcpy(v.data(), bytes.data(), v.size() * sizeof(float));
    return media::FloatAudio(std::move(v));
  }

  // The clip: `count` samples of the recording from sample `start` (48 kHz),
  // then the given sox effects (empty: an exact copy), mixed with noise when asked.
  static std::string clip(const std::string& name, long start, long count,
                          const std::vector<std::string>& effects, double noise) {
    const std::string cut = path(name + "_cut.wav");
    if (!run({"sox", path("recording.wav"), cut, "trim", std::to_string(start) + "s",
              std::to_string(count) + "s"}))
      return "";
    std::string cur = cut;
    if (!effects.empty()) {
      const std::string eq = path(name + "_eq.wav");
      std::vector<std::string> argv = {"sox", cur, eq};
      argv.insert(argv.end(), effects.begin(), effects.end());
      if (!run(argv)) return "";
      cur = eq;
    }
    if (noise > 0) {
      const std::string hiss = path(name + "_hiss.wav");
      const std::string mixed = path(name + "_mixed.wav");
      if (!run({"sox", "-n", "-r", "48000", "-c", "1", hiss, "synth",
                std::to_string(count / 48000.0 + 1), "whitenoise", "vol", std::to_string(noise)}) ||
          !run({"sox", "-m", cur, hiss, mixed, "trim", "0", std::to_string(count) + "s"}))
        return "";
      cur = mixed;
    }
    return cur;
  }

  static std::string* dir_;
  static bool ok_;
  static std::string error_;
};

std::string* AlignmentMedia::dir_ = nullptr;
bool AlignmentMedia::ok_ = true;
std::string AlignmentMedia::error_;

TEST_F(AlignmentMedia, ClipIsFoundWithinAFifthOfAMillisecond) {
  const media::FloatAudio a = analysis(path("recording.wav"));
  ASSERT_GT(a.size(), 8000u * 60) << "recording too short";
  const auto fa = fingerprint(a);
  ASSERT_TRUE(fa);

  struct Case {
    const char* name;
    long start;  // 48 kHz samples: not a whole number of 8 kHz samples
    std::vector<std::string> effects;
    double noise;
  } cases[] = {
      {"exact", 48000L * 21 + 7, {}, 0.0},
      {"noisy", 48000L * 33 + 2, {}, 0.08},
      {"eq", 48000L * 9 + 4, {"bass", "-8", "equalizer", "1500", "1.0q", "+6", "vol", "0.6"}, 0.0},
      {"noisy_eq", 48000L * 27 + 5, {"bass", "-6", "highpass", "180", "equalizer", "2500", "2q", "-6"}, 0.05},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string wav = clip(c.name, c.start, 48000L * 25, c.effects, c.noise);
    ASSERT_FALSE(wav.empty()) << error_;
    const media::FloatAudio b = analysis(wav);
    const auto fb = fingerprint(b);
    ASSERT_TRUE(fb);
    const double truth = c.start / 48000.0;

    auto r = compare(*fa, *fb);
    if (!_acepta(r)) r = rescate_por_trozos(*fa, *fb);
    ASSERT_TRUE(r) << "no match";
    EXPECT_NEAR(r->off, truth, 0.02);
    auto [off, conf] = refine(a, b, r->off);
    EXPECT_GE(conf, 6.0);
    EXPECT_NEAR(off, truth, 0.0002) << "coarse " << r->off << " z " << r->z << " ratio " << r->ratio;
  }
}

}  // namespace
}  // namespace align

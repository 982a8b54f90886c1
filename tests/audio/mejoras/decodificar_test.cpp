/*
 * Decodes small generated media files to raw interleaved float samples through both back ends, the
 * media libraries and the ffmpeg program, and holds them to the same rates, channel counts,
 * lengths and contents. The fixture generates the sources first; each test then decodes into its
 * own temporary folder and reads the samples back through mejoras::_Raw or measures the file's
 * size. The choice of back end is shared state that outlives a decode, so it is set just before
 * each one and reset after each test. The remaining tests cover cancellation, unusable input, disk
 * space and a work path already taken by a link.
 */
#include "audio/mejoras/decodificar.h"

#include <gtest/gtest.h>
#include <unistd.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <future>
#include <thread>
#include <vector>

#include "audio/mejoras/cancelado.h"
#include "audio/mejoras/vistas.h"
#include "core/subprocess.h"
#include "fixture_cache.h"
#include "herramientas.h"
#include "media/av_input.h"
#include "media/hung_reads.h"
#include "media/tools.h"
#include "temp_dir.h"

using mejoras::Decodificado;
using mejoras_test::TempDir;
using mejoras_test::existe;

namespace {

// A missing file gives -1, which is below any real size. The cancel tests rely on it: a wait for
// the file to grow also covers the time before it exists, and a check for "at most 0" accepts both
// no file and an empty one.
int64_t tamano(const std::string& p) {
  struct stat st;
  return ::stat(p.c_str(), &st) == 0 ? st.st_size : -1;
}

// Fixtures made with the ffmpeg program once per build, shared by the test processes.
class Decodificar : public ::testing::Test {
 protected:
  // Runs through gen, so ffmpeg_ must be filled in before this is handed to shared_fixture.
  static void make(const std::string& d) {
    gen({"-f", "lavfi", "-i", "testsrc=size=160x120:rate=25:duration=3", "-f", "lavfi", "-i",
         "aevalsrc=0.5*sin(440*2*PI*t)|0.3*sin(660*2*PI*t):s=48000:d=3", "-c:v", "mpeg4", "-c:a", "aac",
         "-shortest", d + "/estereo.mp4"});
    gen({"-f", "lavfi", "-i", "sine=frequency=300:sample_rate=44100:duration=2", "-c:a", "pcm_s16le",
         d + "/mono.wav"});
    // Channel k has amplitude 0.1 * (k + 1) and its own frequency, so a swapped or mixed channel
    // shows up in its RMS.
    gen({"-f", "lavfi", "-i",
         "aevalsrc=0.1*sin(200*2*PI*t)|0.2*sin(300*2*PI*t)|0.3*sin(400*2*PI*t)|0.4*sin(500*2*PI*t)|"
         "0.5*sin(600*2*PI*t)|0.6*sin(700*2*PI*t):c=5.1:s=48000:d=2",
         "-c:a", "flac", d + "/seis.flac"});
    gen({"-f", "lavfi", "-i", "testsrc=size=160x120:rate=25:duration=1", "-c:v", "mpeg4", d + "/video.mp4"});
    gen({"-f", "lavfi", "-i", "sine=frequency=500:sample_rate=48000:duration=4", "-ac", "2", "-c:a", "flac",
         d + "/entero.flac"});
    // Truncated: half of the file's bytes.
    std::string b = mejoras_test::leer_bytes(d + "/entero.flac");
    // The front of the file, with its header, stays intact, so decoding starts normally and runs
    // out of data before the full 4 s.
    mejoras_test::escribir_bytes(d + "/truncado.flac", b.substr(0, b.size() / 2));
    // Multitrack recorders: independent tracks in layouts other than the
    // named one of their channel count.
    gen({"-f", "lavfi", "-i", "aevalsrc=0.1|0.2|0.3|0.4:c=4.0:s=48000:d=1", "-c:a", "pcm_f32le",
         d + "/cuatro.wav"});
    // Constant levels make a remix visible, since any blend of channels would move them. Float PCM
    // stores them without 16-bit rounding, which the 1e-5 tolerances depend on.
    gen({"-f", "lavfi", "-i", "aevalsrc=0.1|0.2|0.3|0.4|0.5|0.6:c=6.0:s=48000:d=1", "-c:a", "pcm_f32le",
         d + "/seis_0.wav"});
    // Twelve tracks, no layout.
    gen({"-f", "lavfi", "-i",
         "aevalsrc=0.01|0.02|0.03|0.04|0.05|0.06|0.07|0.08|0.09|0.10|0.11|0.12:s=48000:d=1", "-c:a",
         "pcm_f32le", d + "/doce.wav"});
  }
  static void gen(std::vector<std::string> args) {
    // -nostdin keeps ffmpeg from reading the test's terminal, and -y lets it overwrite instead of
    // asking.
    args.insert(args.begin(), {ffmpeg_, "-nostdin", "-v", "error", "-y"});
    core::ProcOptions o;
    o.timeout_s = 120;
    auto r = core::run_process(args, o);
    ASSERT_EQ(r.exit_code, 0) << r.err;
  }
  // The order matters: the tool path is looked up before the fixtures are made, because make
  // starts ffmpeg through it. dir_ is static, so later tests in the same process skip the request.
  void SetUp() override {
    ASSERT_TRUE(kh_test::instalado("ffmpeg"));
    ASSERT_TRUE(kh_test::instalado("ffprobe"));
    ffmpeg_ = media::find_tool("ffmpeg").value_or("");
    if (dir_.empty()) dir_ = kh_test::shared_fixture("decodificar", make);
  }
  // av and cli leave their back-end setting in place, so without this it would carry over into the
  // next test.
  void TearDown() override { media::reset_backend_for_tests(); }

  static std::string f(const std::string& n) { return dir_ + "/" + n; }

  // Both back ends, each under its own back-end setting (the probe follows it).
  static Decodificado av(const std::string& src, const std::string& raw, int rate = 0, int ch = 0,
                         const core::CancelToken* c = nullptr) {
    media::set_backend_for_tests(true);
    return mejoras::decodificar(src, raw, rate, ch, c);
  }
  static Decodificado cli(const std::string& src, const std::string& raw, int rate = 0, int ch = 0,
                          const core::CancelToken* c = nullptr) {
    media::set_backend_for_tests(false);
    return mejoras::decodificar(src, raw, rate, ch, c);
  }

  static std::string dir_;
  static std::string ffmpeg_;
  // The test framework builds a new fixture object for each test, so raw files with the same name
  // in different tests don't meet.
  TempDir tmp_;
};
std::string Decodificar::dir_;
std::string Decodificar::ffmpeg_;

// Sums in double so that long float runs keep their precision; an empty vector gives 0 instead of
// dividing by zero. A sine of amplitude A over whole cycles gives A / sqrt(2).
double rms(const std::vector<float>& v) {
  double s = 0;
  for (float x : v) s += double(x) * x;
  return v.empty() ? 0 : std::sqrt(s / v.size());
}

}  // namespace

TEST_F(Decodificar, BothBackEndsAgree) {
  struct Caso {
    const char* src;
    int rate, ch;
    Decodificado esperado;  // frames: approximate, within 2 %; 0: some, fewer than the whole
  };
  // A rate or channel count of 0 keeps the source's own. Expected frames are seconds times output
  // rate: 3 s of estereo.mp4 give 144000 at 48000 Hz and 66150 at 22050 Hz.
  const Caso casos[] = {
      {"estereo.mp4", 0, 0, {48000, 2, 144000}},
      {"mono.wav", 0, 0, {44100, 1, 88200}},
      {"mono.wav", 48000, 2, {48000, 2, 96000}},
      {"estereo.mp4", 22050, 1, {22050, 1, 66150}},
      {"seis.flac", 0, 0, {48000, 6, 96000}},
      {"seis.flac", 0, 2, {48000, 2, 96000}},
      {"truncado.flac", 0, 0, {48000, 2, 0}},
  };
  for (const auto& c : casos) {
    SCOPED_TRACE(c.src + std::string(" ") + std::to_string(c.rate) + " " + std::to_string(c.ch));
    const std::string ra = tmp_ / "a.f32", rc = tmp_ / "c.f32";
    Decodificado a = av(f(c.src), ra, c.rate, c.ch);
    Decodificado b = cli(f(c.src), rc, c.rate, c.ch);
    EXPECT_EQ(a.rate, c.esperado.rate);
    EXPECT_EQ(a.canales, c.esperado.canales);
    EXPECT_EQ(b.rate, a.rate);
    EXPECT_EQ(b.canales, a.canales);
    EXPECT_NEAR(double(b.frames), double(a.frames), 1.0);
    if (c.esperado.frames > 0) {
      // For 144000 frames this allows 2880 either way, room for the padding of AAC, which codes in
      // blocks of 1024 samples.
      EXPECT_NEAR(double(a.frames), double(c.esperado.frames), 0.02 * c.esperado.frames);
    } else {
      EXPECT_GT(a.frames, 0);
      // 192000 frames is the whole of entero.flac, from which the truncated file was cut.
      EXPECT_LT(a.frames, 4 * 48000);
    }
    // The returned count is exactly what the file holds.
    EXPECT_EQ(tamano(ra), a.frames * a.canales * 4);
    // A frame is one 4-byte float per channel, and the division counts whole frames only.
    EXPECT_EQ(tamano(rc) / (4 * b.canales), b.frames);
    ::unlink(ra.c_str());
    ::unlink(rc.c_str());
  }
}

TEST_F(Decodificar, ChannelsKeepTheirOrderAndContent) {
  const std::string raw = tmp_ / "s.f32";
  auto d = av(f("seis.flac"), raw);
  // The range read below is 0.1 s to 1 s, which holds whole cycles of all six tones. Expected
  // values run from 0.071 for channel 0 to 0.424 for channel 5, in steps of 0.071, so the 0.01
  // tolerance still tells neighbours apart.
  mejoras::_Raw v(raw, d.canales);
  for (int k = 0; k < 6; ++k)
    EXPECT_NEAR(rms(v.leer({4800, 48000}, k)), (0.1 * (k + 1)) / std::sqrt(2.0), 0.01) << "canal " << k;
}

TEST_F(Decodificar, SameChannelCountIsNeverRemixed) {
  struct Caso {
    const char* src;
    int ch;
  };
  // Four and six channels map to "quad" and "5.1" by count alone, while these files are 4.0 and
  // 6.0. Converting between such layouts would blend tracks even though the count stays the same.
  for (const Caso c : {Caso{"cuatro.wav", 4}, Caso{"seis_0.wav", 6}}) {
    for (bool usar_av : {true, false}) {
      SCOPED_TRACE(std::string(c.src) + (usar_av ? " av" : " cli"));
      const std::string raw = tmp_ / (std::string(c.src) + ".f32");
      auto d = usar_av ? av(f(c.src), raw) : cli(f(c.src), raw);
      ASSERT_EQ(d.canales, c.ch);
      mejoras::_Raw v(raw, d.canales);
      for (int k = 0; k < c.ch; ++k) {
        auto s = v.leer({100, 1000}, k);
        EXPECT_NEAR(s[0], 0.1f * (k + 1), 1e-5) << "canal " << k;
        // The range 100 to 1000 excludes its end, so index 899 is the last of its 900 samples.
        EXPECT_NEAR(s[899], 0.1f * (k + 1), 1e-5) << "canal " << k;
      }
    }
  }
}

TEST_F(Decodificar, MoreThanEightTracksKeepTheFirstEight) {
  for (bool usar_av : {true, false}) {
    SCOPED_TRACE(usar_av ? "av" : "cli");
    const std::string raw = tmp_ / "doce.f32";
    auto d = usar_av ? av(f("doce.wav"), raw) : cli(f("doce.wav"), raw);
    ASSERT_EQ(d.canales, 8);
    EXPECT_NEAR(double(d.frames), 48000.0, 1.0);
    mejoras::_Raw v(raw, 8);
    for (int k = 0; k < 8; ++k) EXPECT_NEAR(v.leer({100, 101}, k)[0], 0.01f * (k + 1), 1e-5) << k;
    const std::string mono = tmp_ / "doce1.f32";
    // Mono is the mean of all twelve tracks, not of the eight kept above: 0.78 / 12 = 0.065,
    // whereas the first eight alone would give 0.36 / 8 = 0.045.
    auto m = usar_av ? av(f("doce.wav"), mono, 0, 1) : cli(f("doce.wav"), mono, 0, 1);
    ASSERT_EQ(m.canales, 1);
    EXPECT_NEAR(mejoras::_Raw(mono, 1).leer({100, 101}, 0)[0], 0.065f, 1e-5);
  }
}

TEST_F(Decodificar, VideoOnlyHasNoAudioAndLeavesNoFile) {
  for (bool usar_av : {true, false}) {
    const std::string raw = tmp_ / "v.f32";
    try {
      usar_av ? av(f("video.mp4"), raw) : cli(f("video.mp4"), raw);
      ADD_FAILURE() << "sin error";
    } catch (const std::invalid_argument& e) {
      EXPECT_STREQ(e.what(), "el archivo no tiene audio");
    }
    EXPECT_FALSE(existe(raw)) << (usar_av ? "av" : "cli");
  }
}

TEST_F(Decodificar, UnreadableInputAndZeroRate) {
  // Not media at all: the program back end's probe finds no record.
  mejoras_test::escribir_bytes(tmp_ / "basura.mp4", std::string(5000, 'x'));
  EXPECT_THROW(cli(tmp_ / "basura.mp4", tmp_ / "b.f32"), std::invalid_argument);
  // The same bytes surface from the library back end as media::AvError, its own error type.
  EXPECT_THROW(av(tmp_ / "basura.mp4", tmp_ / "b2.f32"), media::AvError);
  EXPECT_FALSE(existe(tmp_ / "b2.f32"));
  // rate 0 is the source's rate.
  EXPECT_EQ(av(f("mono.wav"), tmp_ / "m.f32", 0, 0).rate, 44100);
}

TEST_F(Decodificar, AlreadySetCancelStopsBeforeFirstPacket) {
  core::CancelToken t;
  t.cancel();
  EXPECT_THROW(av(f("estereo.mp4"), tmp_ / "c.f32", 0, 0, &t), mejoras::Cancelado);
  // Nothing decoded: the opening itself gives up, so the raw file is not even made.
  EXPECT_LE(tamano(tmp_ / "c.f32"), 0);
  EXPECT_THROW(cli(f("estereo.mp4"), tmp_ / "d.f32", 0, 0, &t), mejoras::Cancelado);
}

// A source whose reads stop answering in the middle (a hung share): the
// cancel still ends the decode, as a cancellation.
TEST_F(Decodificar, CancelEndsADecodeStuckOnARead) {
  const std::string src = tmp_ / "colgado.flac";
  gen({"-f", "lavfi", "-i", "sine=frequency=500:sample_rate=48000:duration=30", "-ac", "2", "-c:a", "flac", src});
  hung_reads::HungReads lecturas("colgado", 200000, 3600.0);  // only the cancel can end it
  core::CancelToken t;
  // The task captures by reference, and the future's destructor waits for it. Declared after t and
  // lecturas, r is destroyed before them, so the task can't outlive what it uses.
  auto r = std::async(std::launch::async, [&] {
    try {
      av(src, tmp_ / "colgado.f32", 0, 0, &t);
    } catch (const mejoras::Cancelado&) {
      // Caught ahead of std::exception so that a cancellation is never reported as an ordinary
      // error text.
      return std::string("cancelado");
    } catch (const std::exception& e) {
      return std::string(e.what());
    }
    return std::string("terminado");
  });
  // Cancelling only once a read is blocked proves that the cancel frees a stuck read, not merely
  // that it is noticed between reads.
  ASSERT_TRUE(lecturas.wait_entered());
  t.cancel();
  ASSERT_EQ(r.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_EQ(r.get(), "cancelado");
}

TEST_F(Decodificar, CancelDuringDecodeStopsIt) {
  // Twenty minutes of stereo silence: tiny as FLAC, 460 MB decoded, so the
  // decode is surely still running when the cancel comes.
  const std::string src = tmp_ / "largo.flac";
  gen({"-f", "lavfi", "-i", "anullsrc=r=48000:cl=stereo", "-t", "1200", "-c:a", "flac", "-compression_level",
       "0", src});
  // 1200 s * 48000 frames * 2 channels * 4 bytes = 460,800,000 bytes.
  const int64_t completo = int64_t(1200) * 48000 * 2 * 4;
  for (bool usar_av : {true, false}) {
    SCOPED_TRACE(usar_av ? "av" : "cli");
    const std::string raw = tmp_ / "largo.f32";
    core::CancelToken t;
    // Releases the watcher if the decode ends before the file reaches 1 MiB; otherwise the join
    // below would wait forever.
    std::atomic<bool> fin{false};
    std::chrono::steady_clock::time_point puesto{};
    // Cancel once the decode is visibly under way.
    std::thread vigia([&] {
      while (!fin && tamano(raw) < (1 << 20)) std::this_thread::sleep_for(std::chrono::milliseconds(2));
      // Taken before the cancel so that the measured delay includes all of it. The variable needs
      // no lock, because the main thread reads it only after the join.
      puesto = std::chrono::steady_clock::now();
      t.cancel();
    });
    bool cancelado = false;
    try {
      usar_av ? av(src, raw, 0, 0, &t) : cli(src, raw, 0, 0, &t);
    } catch (const mejoras::Cancelado&) {
      cancelado = true;
    }
    // Taken before the join, so the watcher's own sleep doesn't count towards the delay.
    const auto fin_t = std::chrono::steady_clock::now();
    fin = true;
    vigia.join();
    EXPECT_TRUE(cancelado);
    EXPECT_LT(tamano(raw), completo);
    const double s = std::chrono::duration<double>(fin_t - puesto).count();
    std::printf("[ cancel ] %s stopped %.3f s after the event\n", usar_av ? "av" : "cli", s);
    EXPECT_LT(s, 5.0);  // far above the expected ~0.05 s; only catches a decode that ran on
    ::unlink(raw.c_str());
  }
}

TEST(Layout, NamesByChannelCount) {
  // The index is the channel count. Counts outside 1 to 8, here 0 and 9, fall back to "stereo".
  const char* nombres[] = {"stereo", "mono", "stereo", "2.1", "quad", "5.0", "5.1", "6.1", "7.1", "stereo"};
  for (int n = 0; n < 10; ++n) EXPECT_STREQ(mejoras::_layout(n), nombres[n]) << n;
}

TEST(ComprobarEspacio, RefusesADecodeThatCannotFit) {
  TempDir d;
  // A hundred years of 8 channels at 192 kHz fits on no disk.
  try {
    // At 4 bytes a sample this is about 6.1 MB per second for 3.16 billion seconds, some 19
    // million GB.
    mejoras::_comprobar_espacio(d / "x.f32", 100 * 365.25 * 86400, 192000, 8);
    ADD_FAILURE() << "sin error";
  } catch (const std::invalid_argument& e) {
    // rfind with position 0 matches only at the start, so this checks the prefix and leaves the
    // figure after it free.
    EXPECT_EQ(std::string(e.what()).rfind("no hay espacio en el disco (hacen falta ", 0), 0u) << e.what();
    EXPECT_NE(std::string(e.what()).find(" GB libres)"), std::string::npos);
  }
  EXPECT_NO_THROW(mejoras::_comprobar_espacio(d / "x.f32", 1.0, 48000, 2));
  EXPECT_NO_THROW(mejoras::_comprobar_espacio(d / "x.f32", 0.0, 48000, 2));  // length unknown
}

TEST_F(Decodificar, LinkPlantedAtTheWorkFileIsNeverFollowed) {
  const std::string victima = tmp_ / "victima.txt";
  mejoras_test::escribir_bytes(victima, "intacto");
  for (bool libs : {true, false}) {
    SCOPED_TRACE(libs ? "libraries" : "program");
    // Each back end gets its own name, so symlink() doesn't fail on a link left by the previous
    // round.
    const std::string raw = tmp_ / (libs ? "a.f32" : "c.f32");
    ASSERT_EQ(::symlink(victima.c_str(), raw.c_str()), 0);
    EXPECT_THROW(libs ? av(f("mono.wav"), raw) : cli(f("mono.wav"), raw), std::system_error);
    // Opening the target through the link for writing could empty it even if the decode then
    // failed, so its content is checked as well as the exception.
    EXPECT_EQ(mejoras_test::leer_bytes(victima), "intacto");
  }
}

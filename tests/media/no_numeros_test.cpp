// Samples that are not numbers: made silence in decoded frames of every
// float layout and in raw files, counted by the whole seconds they fall in,
// and never reaching the analysis audio of either back end.
#include "media/no_numeros.h"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <limits>
#include <vector>

extern "C" {
#include <libavutil/channel_layout.h>
#include <libavutil/samplefmt.h>
}

#include "media/analysis_audio.h"
#include "media/constants.h"
#include "media/fixtures.h"
#include "media/tools.h"
#include "wav_float.h"

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

struct FrameFree {
  void operator()(AVFrame* f) const { av_frame_free(&f); }
};
using FramePtr = std::unique_ptr<AVFrame, FrameFree>;

// A frame of `fmt` with `n` samples per channel, sample (i, c) = v(i, c).
template <class T>
FramePtr marco(AVSampleFormat fmt, int canales, int n, int rate, const std::function<double(int, int)>& v) {
  FramePtr f(av_frame_alloc());
  f->format = fmt;
  f->nb_samples = n;
  f->sample_rate = rate;
  av_channel_layout_default(&f->ch_layout, canales);
  EXPECT_EQ(av_frame_get_buffer(f.get(), 0), 0);
  const bool planar = av_sample_fmt_is_planar(fmt);
  for (int i = 0; i < n; ++i)
    for (int c = 0; c < canales; ++c) {
      T* p = planar ? reinterpret_cast<T*>(f->extended_data[c]) + i
                    : reinterpret_cast<T*>(f->extended_data[0]) + i * canales + c;
      *p = static_cast<T>(v(i, c));
    }
  return f;
}

template <class T>
double muestra(const AVFrame* f, int i, int c) {
  const int canales = f->ch_layout.nb_channels;
  const bool planar = av_sample_fmt_is_planar(static_cast<AVSampleFormat>(f->format));
  return planar ? reinterpret_cast<const T*>(f->extended_data[c])[i]
                : reinterpret_cast<const T*>(f->extended_data[0])[i * canales + c];
}

// 2.5 s of 1000-Hz frames in pieces of 300: bad samples in channel 1 at
// 0.1 s and 0.2 s, in channel 0 at 2.4 s, at 1.0 s in both channels.
double valor(int i, int c) {
  if (i == 100 && c == 1) return kNaN;
  if (i == 200 && c == 1) return kInf;
  if (i == 1000) return -kInf;
  if (i == 2400 && c == 0) return kNaN;
  return 0.25 + 0.001 * i + c;
}

template <class T>
void probar_formato(AVSampleFormat fmt) {
  SCOPED_TRACE(av_get_sample_fmt_name(fmt));
  media::NoNumeros nn;
  for (int desde = 0; desde < 2500; desde += 300) {
    const int n = std::min(300, 2500 - desde);
    FramePtr f = marco<T>(fmt, 2, n, 1000, [&](int i, int c) { return valor(desde + i, c); });
    // Held by another reference too: that one keeps what it had.
    FramePtr otro(av_frame_clone(f.get()));
    nn.limpiar(f.get());
    for (int i = 0; i < n; ++i)
      for (int c = 0; c < 2; ++c) {
        const double v = valor(desde + i, c);
        EXPECT_EQ(muestra<T>(f.get(), i, c), std::isfinite(v) ? static_cast<T>(v) : T(0)) << desde + i;
        if (std::isfinite(v)) continue;
        EXPECT_FALSE(std::isfinite(muestra<T>(otro.get(), i, c)));
      }
  }
  EXPECT_EQ(nn.muestras(), 5);
  EXPECT_EQ(nn.segundos(), 3);  // seconds 0, 1 and 2
}

TEST(NoNumeros, EveryFloatLayoutIsCleanedAndCountedBySeconds) {
  probar_formato<float>(AV_SAMPLE_FMT_FLT);
  probar_formato<float>(AV_SAMPLE_FMT_FLTP);
  probar_formato<double>(AV_SAMPLE_FMT_DBL);
  probar_formato<double>(AV_SAMPLE_FMT_DBLP);
}

TEST(NoNumeros, IntegerFramesAndInterleavedFloatsAndRawFiles) {
  media::NoNumeros nn;
  FramePtr f = marco<int16_t>(AV_SAMPLE_FMT_S16, 1, 10, 1000, [](int i, int) { return i; });
  nn.limpiar(f.get());
  EXPECT_EQ(nn.segundos(), 0);

  std::vector<float> x(3000 * 2, 0.5f);
  x[2 * 10 + 1] = static_cast<float>(kNaN);
  x[2 * 2999] = static_cast<float>(-kInf);
  media::NoNumeros m;
  m.limpiar(x.data(), 3000, 2, 1000);
  EXPECT_EQ(x[21], 0.0f);
  EXPECT_EQ(x[2 * 2999], 0.0f);
  EXPECT_EQ(x[20], 0.5f);
  EXPECT_EQ(m.segundos(), 2);

  fixtures::TempDir tmp;
  const std::string raw = tmp.file("a.f32");
  std::vector<float> y(200000, 0.5f);
  y[5] = static_cast<float>(kNaN);
  y[150000] = static_cast<float>(kInf);
  std::ofstream(raw, std::ios::binary).write(reinterpret_cast<const char*>(y.data()), y.size() * 4);
  EXPECT_EQ(media::limpiar_archivo(raw, 1, 100000), 2);
  const std::vector<float> z = media::RawAudio(raw).to_vector();
  ASSERT_EQ(z.size(), y.size());
  EXPECT_EQ(z[5], 0.0f);
  EXPECT_EQ(z[150000], 0.0f);
  EXPECT_EQ(z[6], 0.5f);

  EXPECT_EQ(media::aviso_no_numeros(0), "");
  EXPECT_EQ(media::aviso_no_numeros(1),
            "En 1 segundo del sonido había muestras que no son números (un fallo del archivo): se han tomado como "
            "silencio.");
  EXPECT_NE(media::aviso_no_numeros(12).find("En 12 segundos del sonido"), std::string::npos);
}

class ExtractNoNumeros : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override { media::set_backend_for_tests(GetParam()); }
  void TearDown() override { media::reset_backend_for_tests(); }
};

// The analysis audio of a float WAV (resampled from 48 kHz, so a bad sample
// would spread over the resampler's taps) holds only numbers.
TEST_P(ExtractNoNumeros, TheAnalysisAudioHoldsOnlyNumbers) {
  fixtures::TempDir tmp;
  for (const auto& [nombre, malo] : kh_test::no_numeros()) {
    SCOPED_TRACE(nombre);
    const std::string src = tmp.file("tono.wav");
    kh_test::wav_float(src, 48000, 2, 3 * 48000, kh_test::tono_con_malos(48000, malo));
    const auto r = media::extract_audio(media::find_tool("ffmpeg"), src, tmp.file("out.f32"));
    ASSERT_TRUE(r);
    const std::vector<float> v = r->to_vector();
    EXPECT_NEAR(static_cast<double>(v.size()), 3.0 * media::SR, 0.01 * media::SR);
    double pico = 0.0;
    for (float x : v) {
      ASSERT_TRUE(std::isfinite(x));
      pico = std::max(pico, std::fabs(static_cast<double>(x)));
    }
    EXPECT_NEAR(pico, 0.5 * std::sqrt(2.0), 0.05);  // the tone, its two channels mixed
    EXPECT_EQ(r->no_numbers(), 3);
  }
}

INSTANTIATE_TEST_SUITE_P(Backends, ExtractNoNumeros, ::testing::Values(true, false),
                         [](const auto& i) { return i.param ? std::string("Libraries") : std::string("Program"); });

}  // namespace

// The media input layer gives up on reads that never return: after the stall
// limit, or at once when the job is cancelled.
#include "media/av_input.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <fstream>
#include <future>
#include <iterator>
#include <optional>
#include <string>
#include <thread>

#include "core/cancel.h"
#include "fixtures.h"
#include "hung_reads.h"
#include "media/analysis_audio.h"
#include "media/constants.h"
#include "media/media_info.h"

namespace media {
namespace {

using clock_type = std::chrono::steady_clock;
using hung_reads::HungReads;

double seconds_since(clock_type::time_point t) {
  return std::chrono::duration<double>(clock_type::now() - t).count();
}

// The AVERROR code open_input failed with; kCancelled when it left cancelled.
constexpr int kCancelled = 1;
int open_error(const std::string& path, const core::CancelToken* cancel = nullptr) {
  try {
    open_input(path, cancel);
  } catch (const AvError& e) {
    return e.code();
  } catch (const Cancelled&) {
    return kCancelled;
  }
  return 0;
}

TEST(AvInput, StalledOpenIsGivenUpAfterTheLimitAndOtherFilesReadOn) {
  fixtures::TempDir d;
  const std::string hung = fixtures::make_tone_wav(d.file("colgado.wav"), 1.0);
  const std::string good = fixtures::make_tone_wav(d.file("bueno.wav"), 1.0);
  EXPECT_EQ(av_stall_limit_s(), PROBE_TIMEOUT_S);
  HungReads reads("colgado", 0, 0.5);
  EXPECT_EQ(av_stall_limit_s(), 0.5);
  auto t0 = clock_type::now();
  EXPECT_EQ(open_error(hung), AVERROR(ETIMEDOUT));
  EXPECT_FALSE(_probe_av(hung).has_value());
  EXPECT_LT(seconds_since(t0), 30.0);
  EXPECT_EQ(reads.entered(), 2);
  auto info = _probe_av(good);
  ASSERT_TRUE(info.has_value());
  EXPECT_NEAR(info->duration, 1.0, 0.01);
}

TEST(AvInput, CancelEndsAStuckOpenAtOnce) {
  fixtures::TempDir d;
  const std::string hung = fixtures::make_tone_wav(d.file("colgado.wav"), 1.0);
  HungReads reads("colgado", 0, 3600.0);  // only the cancel can end it
  {
    core::CancelToken token;
    auto r = std::async(std::launch::async, [&] { return open_error(hung, &token); });
    ASSERT_TRUE(reads.wait_entered());
    token.cancel();
    ASSERT_EQ(r.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    EXPECT_EQ(r.get(), kCancelled);
  }
  {
    // The thread's stop condition (a job's cancellation) does the same.
    std::atomic<bool> stop{false};
    auto r = std::async(std::launch::async, [&] {
      AvStopScope scope([&] { return stop.load(); });
      return open_error(hung);
    });
    while (reads.entered() < 2) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    stop = true;
    ASSERT_EQ(r.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    EXPECT_EQ(r.get(), kCancelled);
  }
}

// A file read straight through is read ahead: the demuxer still gets the
// file's bytes, in order, however its reads and the reads ahead fall; a read
// ahead that fails is only a read not made ahead.
TEST(AvInput, ReadAheadGivesTheFileBytes) {
  fixtures::TempDir d;
  const std::string src = fixtures::make_tone_wav(d.file("largo.wav"), 20.0);  // 1.9 MB
  std::string file;
  {
    std::ifstream f(src, std::ios::binary);
    file.assign(std::istreambuf_iterator<char>(f), {});
  }
  const std::size_t data = file.find("data");
  ASSERT_NE(data, std::string::npos);
  const std::string expected = file.substr(data + 8);
  ASSERT_GT(expected.size(), std::size_t{1} << 20);
  for (bool failing : {false, true}) {
    SCOPED_TRACE(failing ? "with a failing read ahead" : "plain");
    // The first read from one megabyte on fails (a read ahead: by then the
    // reads have their largest size).
    std::atomic<int> failed{0};
    av_input_testing::set_read([&](const std::string&, int64_t pos, uint8_t*, int) -> std::optional<long> {
      if (failing && pos >= (1 << 20) && failed++ == 0) return -EIO;
      return std::nullopt;
    });
    struct Reset {
      ~Reset() { av_input_testing::set_read(nullptr); }
    } reset;
    AvInput in = open_input(src);
    AVPacket* pkt = av_packet_alloc();
    ASSERT_NE(pkt, nullptr);
    std::string got;
    int rc;
    while ((rc = av_read_frame(in.get(), pkt)) >= 0) {
      got.append(reinterpret_cast<const char*>(pkt->data), static_cast<std::size_t>(pkt->size));
      av_packet_unref(pkt);
    }
    av_packet_free(&pkt);
    EXPECT_EQ(rc, AVERROR_EOF);
    EXPECT_TRUE(got == expected) << got.size() << " bytes read of " << expected.size();
    if (failing) {
      EXPECT_GE(failed.load(), 1);
    }
  }
}

// A read that stalls in the middle of an extraction: the stall limit ends it,
// the audio read before it is kept and the stall counts as damage.
TEST(AvInput, ExtractionKeepsWhatWasReadBeforeAStalledRead) {
  fixtures::TempDir d;
  const std::string src = fixtures::make_tone_wav(d.file("colgado.wav"), 4.0);  // 96,000 bytes a second
  HungReads reads("colgado", 300000, 0.5);
  auto t0 = clock_type::now();
  auto raw = _extract_av(src, d.file("a.f32"));
  EXPECT_LT(seconds_since(t0), 30.0);
  EXPECT_EQ(reads.entered(), 1);
  ASSERT_TRUE(raw.has_value());
  EXPECT_GE(raw->damaged(), 1);
  EXPECT_GT(raw->n(), static_cast<std::size_t>(2 * SR));
  EXPECT_LT(raw->n(), static_cast<std::size_t>(4 * SR));
}

}  // namespace
}  // namespace media

// The job gives up on a read that never returns as soon as it is cancelled.
#include <gtest/gtest.h>

#include <chrono>
#include <exception>
#include <future>
#include <optional>
#include <string>

#include "media/fixtures.h"
#include "media/hung_reads.h"
#include "sync/engine/syncjob.h"

namespace engine {
namespace {

using hung_reads::HungReads;

// The job on a file whose read never returns: a cancel ends it within moments
// (the stall limit would take an hour here).
TEST(AvInput, CancelEndsASyncJobStuckReadingAFile) {
  fixtures::TempDir d;
  const std::string a = fixtures::make_tone_wav(d.file("a.wav"), 2.0);
  const std::string b = fixtures::make_tone_wav(d.file("colgado.wav"), 2.0);
  HungReads reads("colgado", 0, 3600.0);
  SyncJob job(std::nullopt, "auto", 2, nullptr, media::SourcesList{{std::nullopt, {a, b}}});
  auto run = std::async(std::launch::async, [&] {
    try {
      job.run(std::nullopt);
    } catch (const media::Cancelled&) {
      return std::string("cancelada");
    } catch (const std::exception& e) {
      return std::string(e.what());
    }
    return std::string("terminada");
  });
  ASSERT_TRUE(reads.wait_entered());
  job.cancel();
  ASSERT_EQ(run.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_EQ(run.get(), "cancelada");
}

}  // namespace
}  // namespace engine

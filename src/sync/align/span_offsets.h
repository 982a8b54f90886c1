#pragma once
// Where stretches (spans) of a camera clip fall inside a long recorder
// recording, to a fraction of a sample. The offsets of many spans along a clip
// show how the recorder's clock drifts against the camera's.
//
// Times are seconds; u is clip time from the clip's first sample and an offset
// places clip time u at recording time u + offset.
#include <cstddef>
#include <optional>
#include <vector>

#include "media/audio_reader.h"

namespace align {

// The offset measured for one span and how clearly its correlation peak
// stands out (a robust z-score; larger is more reliable).
struct SpanOffset {
  double offset = 0.0;
  double quality = 0.0;
};

// One reliable span: the clip time of its middle and its offset.
struct DriftPoint {
  double u = 0.0;
  double offset = 0.0;
};

// Offset of the clip span [u0, u1] near `guess`, searched within ±`search`
// seconds. The span is cut into blocks of `blk` seconds whose phase-only
// cross-spectra (150-1500 Hz) are summed, so faint shared sound still counts.
// nullopt when no block could be used (span shorter than a block, blocks past
// the clip's end, silent blocks, windows outside the recording). Read errors of
// the audio reach the caller.
std::optional<SpanOffset> seg_offset(const media::AudioReader& rec_raw, const media::AudioReader& clip_raw,
                                     double guess, double u0, double u1, double blk = 3.0,
                                     double search = 0.12);

// One span of a clip's walk in drift_points_seg: its start and middle in clip
// time and the offset predicted for its middle.
struct DriftSpan {
  double u0 = 0.0;
  double mid = 0.0;
  double guess = 0.0;
};

// The spans drift_points_seg measures for a clip of clip_samples against a
// recording of rec_samples, in order.
std::vector<DriftSpan> drift_spans(std::size_t rec_samples, std::size_t clip_samples, double off,
                                   double slope, double seg);

// One span measured as drift_points_seg measures it: its point, or none when
// the span is not reliable (no usable block, or quality below 8). Spans are
// independent of one another, so a caller may measure them on several threads.
std::optional<DriftPoint> drift_point(const media::AudioReader& rec_raw, const media::AudioReader& clip_raw,
                                      const DriftSpan& sp, double seg, double search);

// Walks the clip in spans of `seg` seconds over its overlap with the recording
// (less 0.2 s at each end), each measured near off + slope·(middle), and keeps
// the spans whose quality is at least 8, in ascending u.
std::vector<DriftPoint> drift_points_seg(const media::AudioReader& rec_raw, const media::AudioReader& clip_raw,
                                         double off, double slope = 0.0, double seg = 6.0,
                                         double search = 0.12);

}  // namespace align

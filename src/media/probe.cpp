// Media-info records, and probing through the FFmpeg libraries.
#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <exception>
#include <map>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/dict.h>
}

#include "core/paths.h"
#include "media/av_input.h"
#include "media/constants.h"
#include "media/media_info.h"
#include "media/rates.h"
#include "media/tools.h"

namespace media {

core::json to_json(const MediaInfo& m) {
  core::json j = core::json::object();
  j["duration"] = m.duration;
  if (m.video) {
    core::json v = core::json::object();
    v["width"] = m.video->width;
    v["height"] = m.video->height;
    v["fps"] = m.video->fps;
    v["codec"] = m.video->codec;
    j["video"] = v;
  } else {
    j["video"] = nullptr;
  }
  if (m.audio) {
    core::json a = core::json::object();
    a["channels"] = m.audio->channels;
    a["rate"] = m.audio->rate;
    a["codec"] = m.audio->codec;
    j["audio"] = a;
  } else {
    j["audio"] = nullptr;
  }
  j["created"] = m.created;
  j["make"] = m.make;
  j["fecha"] = m.fecha;
  return j;
}

std::string lower_ext(const std::string& path) {
  return core::lower_ascii(core::splitext(core::basename(path)).second);
}

// Works one sequence at a time: the lead byte sets the length, the bytes after it must be
// 10xxxxxx, and cp collects the code point for the range test. After a failure one byte goes and
// reading resumes at the next, so good text behind a broken sequence survives: E2 28 62 loses E2
// and keeps "(b".
std::string utf8_drop_invalid(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    std::size_t len = 0;
    uint32_t cp = 0;
    // C0, C1, F5 to FF and stray continuation bytes match no branch, so len stays 0 and the byte
    // is dropped.
    if (c < 0x80) len = 1, cp = c;
    else if (c >= 0xC2 && c <= 0xDF) len = 2, cp = c & 0x1F;
    else if (c >= 0xE0 && c <= 0xEF) len = 3, cp = c & 0x0F;
    else if (c >= 0xF0 && c <= 0xF4) len = 4, cp = c & 0x07;
    // The length is tested first because the loop below reads s[i + k] without a bounds check of
    // its own.
    bool ok = len > 0 && i + len <= s.size();
    for (std::size_t k = 1; ok && k < len; ++k) {
      unsigned char cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xC0) != 0x80) ok = false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    // Overlong forms, surrogates and values above U+10FFFF are not UTF-8.
    if (ok && ((len == 3 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) ||
               (len == 4 && (cp < 0x10000 || cp > 0x10FFFF))))
      ok = false;
    if (ok) {
      out.append(s.substr(i, len));
      i += len;
    } else {
      ++i;  // drop one byte and resynchronise
    }
  }
  return out;
}

namespace {

// A zero numerator counts as unknown just like a zero denominator, so info_of moves on to its next
// source of a rate.
std::optional<double> av_rate(AVRational r) {
  if (r.num == 0 || r.den == 0) return std::nullopt;
  return static_cast<double>(r.num) / static_cast<double>(r.den);
}

// Name of the decoder the libraries would choose, else the codec's own name.
std::string codec_name(const AVCodecParameters* par) {
  if (const AVCodec* dec = avcodec_find_decoder(par->codec_id)) return dec->name;
  if (par->codec_id == AV_CODEC_ID_NONE) return "";
  return avcodec_get_name(par->codec_id);
}

// duration × time base as an exact fraction, converted once.
double stream_seconds(int64_t dur, AVRational tb) {
  __int128 num = static_cast<__int128>(dur) * tb.num;
  __int128 den = tb.den;
  // A double holds every integer up to 2^53, so below that both conversions are exact and the
  // division alone rounds: 90090 ticks of 1/90000 give 90090 / 90000 = 1.001. Larger values take
  // the last line, which may round more than once.
  const __int128 lim = static_cast<__int128>(1) << 53;
  if (num > -lim && num < lim && den > -lim && den < lim)
    return static_cast<double>(static_cast<int64_t>(num)) /
           static_cast<double>(static_cast<int64_t>(den));
  return static_cast<double>(dur) * tb.num / tb.den;
}

}  // namespace

// Treats the whole file as raw samples, headers included, so the result is an upper limit:
// 1,764,000 bytes of 16-bit stereo at 44100 Hz give 1764000 * 8 / 16 / 2 / 44100 = 10 s.
std::optional<double> seconds_the_bytes_hold(const std::string& path, const AudioInfo& a) {
  if (a.channels <= 0 || a.rate <= 0) return std::nullopt;
  const AVCodec* c = avcodec_find_decoder_by_name(a.codec.c_str());
  // The libraries answer 0 for a codec without a fixed sample size, and an unknown decoder name
  // gets 0 as well; the file size then says nothing about the length.
  const int bits = c ? av_get_exact_bits_per_sample(c->id) : 0;
  struct stat st {};
  if (bits <= 0 || ::stat(path.c_str(), &st) != 0) return std::nullopt;
  return static_cast<double>(st.st_size) * 8.0 / bits / static_cast<double>(a.channels) /
         static_cast<double>(a.rate);
}

// Can shorten the duration but not extend it. It needs the streams and the duration filled in
// first, so both back ends call it as their last step.
void bound_duration_by_bytes(MediaInfo& m, const std::string& path) {
  if (m.video || !m.audio || !(m.duration > 0.0)) return;
  if (const auto cabe = seconds_the_bytes_hold(path, *m.audio)) m.duration = std::min(m.duration, *cabe);
}

// The libraries leave nb_frames at 0 when the count is unknown, so an image codec without a count
// is taken for a cover, as is any video stream in a file with an audio extension.
bool _es_caratula(const AVStream* st, const std::string& path) {
  if (st->disposition & AV_DISPOSITION_ATTACHED_PIC) return true;
  if (EXT_AUDIO.count(lower_ext(path))) return true;
  std::string codec = core::lower_ascii(codec_name(st->codecpar));
  return COD_IMAGEN.count(codec) && st->nb_frames <= 1;
}

namespace {

// The record of an open container.
MediaInfo info_of(AVFormatContext* ctx, const std::string& path) {
  MediaInfo m;
  // The container duration is in microseconds (AV_TIME_BASE). When it is missing, m.duration keeps
  // its initial value, and the loop below looks for one in the streams if that is 0.
  if (ctx->duration != AV_NOPTS_VALUE && ctx->duration != 0)
    m.duration = static_cast<double>(ctx->duration) / 1000000.0;

  for (unsigned i = 0; i < ctx->nb_streams; ++i) {
    AVStream* st = ctx->streams[i];
    const AVCodecParameters* par = st->codecpar;
    if (par->codec_type == AVMEDIA_TYPE_VIDEO && !m.video) {
      // Skipping leaves m.video empty, so a later stream can still be chosen, and keeps the
      // cover's own duration out of m.duration.
      if (_es_caratula(st, path)) continue;
      std::optional<double> fr = av_rate(st->avg_frame_rate);
      if (!fr) fr = av_rate(av_guess_frame_rate(ctx, st, nullptr));
      if (!fr) fr = av_rate(st->r_frame_rate);
      if (par->width <= 0) continue;
      VideoInfo v;
      v.width = par->width;
      v.height = par->height;
      auto snapped = snap_fps(fr);
      // 25 is recorded when none of the three sources above gives a rate.
      v.fps = (!snapped || *snapped == 0.0) ? 25.0 : *snapped;
      v.codec = codec_name(par);
      m.video = v;
    } else if (par->codec_type == AVMEDIA_TYPE_AUDIO && !m.audio) {
      AudioInfo a;
      a.channels = par->ch_layout.nb_channels > 0 ? par->ch_layout.nb_channels : 1;
      a.rate = par->sample_rate > 0 ? par->sample_rate : 48000;
      a.codec = codec_name(par);
      m.audio = a;
    }
    // Any stream not skipped above may supply the duration, whether or not it was chosen; the
    // first usable one wins, since m.duration is then no longer 0.
    if (m.duration == 0.0 && st->duration != AV_NOPTS_VALUE && st->duration != 0 &&
        st->time_base.num != 0 && st->time_base.den != 0)
      m.duration = stream_seconds(st->duration, st->time_base);
  }

  // Container tags only; keys compared without letter case, the later wins.
  std::map<std::string, std::string> tags;
  // An empty key with AV_DICT_IGNORE_SUFFIX matches every entry, and handing the previous entry
  // back moves on to the next.
  const AVDictionaryEntry* e = nullptr;
  while ((e = av_dict_get(ctx->metadata, "", e, AV_DICT_IGNORE_SUFFIX)))
    tags[core::lower_unicode(utf8_drop_invalid(e->key))] = utf8_drop_invalid(e->value);
  auto tag = [&](const char* k) {
    auto it = tags.find(k);
    return it == tags.end() ? std::string() : it->second;
  };
  m.created = tag("creation_time");
  // In order of preference: the first tag with a non-empty value ends the search.
  for (const char* k : {"com.apple.quicktime.make", "make", "com.android.manufacturer"}) {
    m.make = tag(k);
    if (!m.make.empty()) break;
  }
  m.fecha = tag("date");
  bound_duration_by_bytes(m, path);
  return m;
}

}  // namespace

std::optional<MediaInfo> _probe_av(const std::string& path) {
  const std::optional<AvInput> in = open_input_or_report(path, "probe");
  if (!in) return std::nullopt;
  try {
    return info_of(in->get(), path);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "probe: error al leer %s: %s\n", path.c_str(), e.what());
    return std::nullopt;
  }
}

MediaInfo probe_or_throw(const std::optional<std::string>& ffprobe, const std::string& path,
                         const core::CancelToken* cancel) {
  if (!HAVE_AV()) {
    if (auto m = _probe_cli(ffprobe, path)) return *m;
    throw_unreadable(path, cancel);  // the program does not say why
  }
  // The absolute path is what gets opened and named in errors; info_of gets the path as given,
  // which it needs just for the extension and the file size.
  const std::string abs = core::abspath(path);
  const AvInput in = open_input(abs, cancel);
  try {
    return info_of(in.get(), path);
  } catch (const std::exception& e) {
    throw AvError(abs + ": " + e.what(), AVERROR_INVALIDDATA, core::motivo_de_archivo(abs, core::MOTIVO_DANADO));
  }
}

// With the libraries at hand ffprobe is ignored, and a file they cannot read is not tried again
// with the program.
std::optional<MediaInfo> probe(const std::optional<std::string>& ffprobe,
                               const std::string& path) {
  return HAVE_AV() ? _probe_av(path) : _probe_cli(ffprobe, path);
}

}  // namespace media

// Probing through the ffprobe program.
#include <cmath>
#include <map>

#include "core/paths.h"
#include "core/subprocess.h"
#include "media/av_input.h"
#include "media/constants.h"
#include "media/media_info.h"
#include "media/rates.h"

namespace media {

namespace {

using core::json;

// Python truthiness: absent, null, false, 0, "", [] and {} are empty.
bool present(const json* v) {
  if (!v || v->is_null()) return false;
  if (v->is_boolean()) return v->get<bool>();
  if (v->is_number_integer()) return v->get<int64_t>() != 0;
  if (v->is_number_unsigned()) return v->get<uint64_t>() != 0;
  if (v->is_number_float()) return v->get<double>() != 0.0;
  // The text "0" is present although the number 0 is not, so callers that need a value still have
  // to convert it.
  if (v->is_string()) return !v->get_ref<const std::string&>().empty();
  if (v->is_array() || v->is_object()) return !v->empty();
  return true;
}

// Null stands for a missing key and for a parent that is no object, so the result can go straight
// to present(). The pointer refers into obj, which must outlive it.
const json* member(const json& obj, const char* key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  return it == obj.end() ? nullptr : &*it;
}

// A report of an unexpected shape makes the whole probe fail.
struct BadReport {};

// float(value): a number or a text holding one; none when it does not convert.
std::optional<double> to_float(const json& v) {
  if (v.is_boolean()) return v.get<bool>() ? 1.0 : 0.0;
  if (v.is_number()) return v.get<double>();
  if (v.is_string()) return parse_decimal(v.get_ref<const std::string&>());
  return std::nullopt;
}

// int(value) of an integer or a text holding one.
int64_t to_int(const json& v) {
  if (v.is_boolean()) return v.get<bool>() ? 1 : 0;
  if (v.is_number_integer()) return v.get<int64_t>();
  if (v.is_number_unsigned()) return static_cast<int64_t>(v.get<uint64_t>());
  if (v.is_string()) {
    std::string s = v.get<std::string>();
    // Blanks around the number are allowed; a text of nothing but blanks is a bad report.
    std::size_t a = s.find_first_not_of(" \t\n\r\f\v");
    std::size_t b = s.find_last_not_of(" \t\n\r\f\v");
    if (a == std::string::npos) throw BadReport{};
    s = s.substr(a, b - a + 1);
    std::size_t i = (s[0] == '+' || s[0] == '-') ? 1 : 0;
    // Every character after the sign is checked before std::stoll, which would stop quietly at the
    // first odd one and read "48000.5" as 48000. A sign alone is refused here.
    if (i == s.size()) throw BadReport{};
    for (std::size_t k = i; k < s.size(); ++k)
      if (s[k] < '0' || s[k] > '9') throw BadReport{};
    try {
      return std::stoll(s);
    } catch (...) {
      // With the digits already checked, what can fail here is a number too large for 64 bits.
      throw BadReport{};
    }
  }
  // Null, arrays, objects and numbers with a fraction part end here; unlike to_float, which gives
  // none, this fails the whole probe.
  throw BadReport{};
}

// A value that is not text is written as JSON, so the number 5 becomes "5"; an empty one in the
// sense of present() becomes "".
std::string to_text(const json* v) {
  if (!present(v)) return "";
  if (v->is_string()) return v->get<std::string>();
  return v->dump();
}

// str(value) for the frame count test.
std::string nb_frames_text(const json* v) {
  // A missing count reads as one frame, so an image codec without nb_frames is judged a cover, in
  // line with _es_caratula.
  if (!present(v)) return "1";
  if (v->is_string()) return v->get<std::string>();
  if (v->is_number_integer() || v->is_number_unsigned()) return v->dump();
  return v->dump();
}

// Fills a gap and does not overwrite: once the format section or an earlier stream gave a duration
// other than 0, later ones are ignored. A text that does not convert leaves it at 0.
void duration_from(const json& s, double& duration) {
  if (duration != 0.0) return;
  const json* d = member(s, "duration");
  if (!present(d)) return;
  if (auto f = to_float(*d)) duration = *f;
}

}  // namespace

// Runs the program, parses its JSON and fills the same record as info_of. A program that is not
// set, does not start, runs too long or exits with an error gives none, as does a report of the
// wrong shape.
std::optional<MediaInfo> _probe_cli(const std::optional<std::string>& ffprobe,
                                    const std::string& path) {
  if (!ffprobe || ffprobe->empty()) return std::nullopt;
  std::vector<std::string> argv = {*ffprobe, "-v", "error"};
  for (auto& o : program_input_options()) argv.push_back(o);
  for (const char* a : {"-print_format", "json", "-show_streams", "-show_format"})
    argv.emplace_back(a);
  argv.push_back(program_path_arg(path));
  core::ProcOptions opt;
  opt.timeout_s = PROBE_TIMEOUT_S;
  core::ProcResult r = core::run_process(argv, opt);
  if (r.start_failed || r.timed_out || r.cancelled || r.exit_code != 0) return std::nullopt;

  json report;
  try {
    // Tag bytes that are not UTF-8 are dropped, as the library back end does.
    std::string text = utf8_drop_invalid(r.out);
    // Blank output is taken as an empty report, since json::parse would throw on it; the record
    // then keeps its defaults.
    bool blank = text.find_first_not_of(" \t\r\n") == std::string::npos;
    report = blank ? json::object() : json::parse(text);
  } catch (const std::exception&) {
    return std::nullopt;
  }
  if (!report.is_object()) return std::nullopt;

  try {
    MediaInfo m;
    const json* fmt_p = member(report, "format");
    // An empty value of whatever type is replaced by an empty object, while a non-empty one of the
    // wrong type fails the probe on the next line. The streams below are handled the same way.
    const json fmt = present(fmt_p) ? *fmt_p : json::object();
    if (!fmt.is_object()) return std::nullopt;
    // A text such as "N/A" does not convert and leaves the duration unset, for duration_from to
    // fill in from a chosen stream.
    if (const json* d = member(fmt, "duration"); present(d))
      if (auto f = to_float(*d)) m.duration = *f;

    const json* streams_p = member(report, "streams");
    const json streams = present(streams_p) ? *streams_p : json::array();
    if (!streams.is_array()) return std::nullopt;
    const std::string ext = lower_ext(path);
    for (const json& s : streams) {
      if (!s.is_object()) return std::nullopt;
      const json* t = member(s, "codec_type");
      std::string type = (t && t->is_string()) ? t->get<std::string>() : "";
      if (type == "video" && !m.video) {
        const json* disp_p = member(s, "disposition");
        const json disp = present(disp_p) ? *disp_p : json::object();
        std::string codec = core::lower_ascii(to_text(member(s, "codec_name")));
        std::string frames = nb_frames_text(member(s, "nb_frames"));
        // The same three tests as _es_caratula, but on the report's text, where an unknown frame
        // count can appear as "N/A".
        bool cover = present(member(disp, "attached_pic")) || EXT_AUDIO.count(ext) > 0 ||
                     (COD_IMAGEN.count(codec) > 0 &&
                      (frames == "0" || frames == "1" || frames == "N/A"));
        if (!cover) {
          auto rate_text = [&](const char* k) -> std::optional<std::string> {
            const json* v = member(s, k);
            if (!v || !v->is_string()) return std::nullopt;
            return v->get<std::string>();
          };
          auto avg = rate_text("avg_frame_rate");
          std::optional<double> fr = avg ? parse_rate(*avg) : std::nullopt;
          // "0/0" gives none and "0/1" gives 0.0; both mean that the average rate is unknown, so
          // r_frame_rate is tried.
          if (!fr || *fr == 0.0) {
            auto rfr = rate_text("r_frame_rate");
            fr = rfr ? parse_rate(*rfr) : std::nullopt;
          }
          VideoInfo v;
          const json* w = member(s, "width");
          const json* h = member(s, "height");
          v.width = present(w) ? to_int(*w) : 0;
          v.height = present(h) ? to_int(*h) : 0;
          auto snapped = snap_fps(fr);
          v.fps = (!snapped || *snapped == 0.0) ? 25.0 : *snapped;
          v.codec = to_text(member(s, "codec_name"));
          m.video = v;
          // Just the chosen video and audio streams are asked for a duration, so a cover or a
          // subtitle stream cannot supply it.
          duration_from(s, m.duration);
          continue;
        }
      } else if (type == "audio" && !m.audio) {
        AudioInfo a;
        const json* ch = member(s, "channels");
        const json* sr = member(s, "sample_rate");
        // One channel and 48000 Hz stand in for missing values, as in info_of. A value that is
        // there but is no whole number makes to_int throw.
        a.channels = present(ch) ? to_int(*ch) : 1;
        a.rate = present(sr) ? to_int(*sr) : 48000;
        a.codec = to_text(member(s, "codec_name"));
        m.audio = a;
        duration_from(s, m.duration);
      }
    }

    const json* tags_p = member(fmt, "tags");
    const json tags_in = present(tags_p) ? *tags_p : json::object();
    // The map holds pointers into tags_in, so tags_in must stay alive and unchanged until the last
    // tag() call. Keys that differ only in case share one entry, and the one visited last wins.
    std::map<std::string, const json*> tags;
    if (tags_in.is_object())
      for (auto it = tags_in.begin(); it != tags_in.end(); ++it)
        tags[core::lower_unicode(it.key())] = &it.value();
    auto tag = [&](const char* k) -> const json* {
      auto it = tags.find(k);
      return it == tags.end() ? nullptr : it->second;
    };
    m.created = to_text(tag("creation_time"));
    m.fecha = to_text(tag("date"));
    // Same order of preference as in info_of; an empty tag is passed over.
    for (const char* k : {"com.apple.quicktime.make", "make", "com.android.manufacturer"}) {
      if (present(tag(k))) {
        m.make = to_text(tag(k));
        break;
      }
    }
    // Comes after the loop because it needs to know that there is no video and what the audio
    // stream holds.
    bound_duration_by_bytes(m, path);
    return m;
  } catch (const BadReport&) {
    // Thrown by to_int; one unreadable number discards the whole record, so no half-filled one is
    // returned.
    return std::nullopt;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

}  // namespace media

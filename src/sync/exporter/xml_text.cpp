#include "sync/exporter/xml_text.h"

namespace exporter {

namespace {

std::string escape(std::string_view s, bool attr) {
  std::string out;
  out.reserve(s.size());
  for (char ch : s) {
    switch (ch) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"':
        if (attr) {
          out += "&quot;";
        } else {
          out += ch;
        }
        break;
      default:
        // C0 controls other than tab, line feed and carriage return cannot
        // appear in an XML 1.0 document at all, escaped or not; one in a file
        // name would make editors refuse the whole timeline, so it is left out.
        if (static_cast<unsigned char>(ch) < 0x20 && ch != '\t' && ch != '\n' && ch != '\r') break;
        out += ch;
    }
  }
  return out;
}

void write_el(const pugi::xml_node& el, int depth, std::string& out) {
  out.append(static_cast<std::size_t>(depth) * 2, ' ');
  out += '<';
  out += el.name();
  for (const auto& a : el.attributes()) {
    out += ' ';
    out += a.name();
    out += "=\"";
    out += xml_escape_attr(a.value());
    out += '"';
  }
  std::string text;
  bool has_children = false;
  for (const auto& ch : el.children()) {
    if (ch.type() == pugi::node_element) {
      has_children = true;
    } else if (ch.type() == pugi::node_pcdata) {
      text += ch.value();
    }
  }
  if (has_children) {
    out += ">\n";
    for (const auto& ch : el.children(/*any*/)) {
      if (ch.type() != pugi::node_element) continue;
      write_el(ch, depth + 1, out);
      out += '\n';
    }
    out.append(static_cast<std::size_t>(depth) * 2, ' ');
    out += "</";
    out += el.name();
    out += '>';
  } else if (!text.empty()) {
    out += '>';
    out += xml_escape_text(text);
    out += "</";
    out += el.name();
    out += '>';
  } else {
    out += " />";
  }
}

}  // namespace

std::string xml_escape_text(std::string_view s) { return escape(s, false); }
std::string xml_escape_attr(std::string_view s) { return escape(s, true); }

std::string serialize_element(const pugi::xml_node& el) {
  std::string out;
  write_el(el, 0, out);
  return out;
}

std::string xml_document_text(const pugi::xml_node& root, std::string_view doctype) {
  std::string out = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<!DOCTYPE ";
  out += doctype;
  out += ">\n";
  out += serialize_element(root);
  out += '\n';
  return out;
}

pugi::xml_node add_el(pugi::xml_node parent, const char* name, std::string_view text) {
  pugi::xml_node el = parent.append_child(name);
  if (!text.empty()) el.append_child(pugi::node_pcdata).set_value(std::string(text).c_str());
  return el;
}

}  // namespace exporter

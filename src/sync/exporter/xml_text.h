#pragma once
// Text form of the timeline documents. Editors and our golden files expect one
// exact layout, which pugixml's own writer does not give (it leaves ">" bare in
// attributes, writes "<x></x>" for an empty text and escapes tabs and line
// feeds), so the tree built with pugixml is serialised here.
#include <string>
#include <string_view>

#include <pugixml.hpp>

namespace exporter {

// Text content: "&", "<" and ">" escaped.
std::string xml_escape_text(std::string_view s);
// Attribute value: "&", "<", ">" and the double quote escaped.
std::string xml_escape_attr(std::string_view s);

// The element and everything below it, two blanks of indentation per level,
// each element on a line of its own; an element without children keeps its
// text on its line; an element with neither text nor children is "<x />".
// No trailing line feed.
std::string serialize_element(const pugi::xml_node& el);

// A whole timeline file: the XML declaration, "<!DOCTYPE name>", the root
// element and one final line feed.
std::string xml_document_text(const pugi::xml_node& root, std::string_view doctype);

// Appends a child element, with text when `text` is not empty.
pugi::xml_node add_el(pugi::xml_node parent, const char* name, std::string_view text = {});

}  // namespace exporter

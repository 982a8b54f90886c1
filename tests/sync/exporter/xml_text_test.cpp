#include "sync/exporter/xml_text.h"

#include <gtest/gtest.h>

namespace exporter {
namespace {

TEST(XmlText, LayoutAndEscaping) {
  pugi::xml_document doc;
  pugi::xml_node root = add_el(doc, "root");
  root.append_attribute("a").set_value("x \"y\" <z> & 'w'");
  add_el(root, "t", "a < b > c & \"d\" 'e'");
  add_el(root, "empty");
  add_el(root, "empty_text", "");
  add_el(add_el(root, "n"), "m", "1");
  // Controls that XML 1.0 cannot carry are left out; tab and line feed stay.
  add_el(root, "ctl", "a\x01" "b\tc\nd");
  EXPECT_EQ(xml_document_text(root, "root"),
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
            "<!DOCTYPE root>\n"
            "<root a=\"x &quot;y&quot; &lt;z&gt; &amp; 'w'\">\n"
            "  <t>a &lt; b &gt; c &amp; \"d\" 'e'</t>\n"
            "  <empty />\n"
            "  <empty_text />\n"
            "  <n>\n"
            "    <m>1</m>\n"
            "  </n>\n"
            "  <ctl>ab\tc\nd</ctl>\n"
            "</root>\n");
}

}  // namespace
}  // namespace exporter

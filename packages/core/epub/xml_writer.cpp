#include "core/epub/xml_writer.h"

#include "format/json.h"

namespace quelp::core {

namespace {

std::string escape(std::string_view text, bool attribute) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&apos;"; break;
      case '\r': out += "&#13;"; break;
      case '\t':
        if (attribute) out += "&#9;";
        else out += c;
        break;
      case '\n':
        if (attribute) out += "&#10;";
        else out += c;
        break;
      default: out += c;
    }
  }
  return out;
}

}  // namespace

std::string escape_xml_text(std::string_view text) { return escape(text, false); }
std::string escape_xml_attribute(std::string_view value) { return escape(value, true); }

void write_new_element(std::string& out, const NewElement& element, std::string_view indentation) {
  out.append(indentation);
  out += '<';
  out += element.name;
  for (const auto& [name, value] : element.attributes) {
    out += ' ';
    out += name;
    out += "=\"";
    out += escape_xml_attribute(value);
    out += '"';
  }
  if (!element.text) {
    out += "/>";
    return;
  }
  out += '>';
  out += escape_xml_text(*element.text);
  out += "</";
  out += element.name;
  out += '>';
}

void add_attribute(NewElement& element, std::string name, std::string value) {
  element.attributes.emplace_back(std::move(name), std::move(value));
}

NewElement refinement_element(std::string_view id, std::string_view property, std::string text) {
  NewElement e{"meta", {}, std::move(text)};
  add_attribute(e, "refines", "#" + std::string(id));
  add_attribute(e, "property", std::string(property));
  return e;
}

NewElement meta_name_content_element(std::string_view name, std::string content) {
  NewElement e{"meta", {}, std::nullopt};
  add_attribute(e, "name", std::string(name));
  add_attribute(e, "content", std::move(content));
  return e;
}

std::string identifier_text(std::string_view scheme, std::string_view value) {
  if (scheme == "url") return std::string(value);
  std::string out;
  if (scheme == "isbn" || scheme == "uuid") out = "urn:";
  out.append(scheme);
  out += ':';
  out.append(value);
  return out;
}

std::string series_position_text(double position) { return format::display_f64_plain(position); }

}  // namespace quelp::core

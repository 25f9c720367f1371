#include "package.h"

#include <algorithm>
#include <map>
#include <set>

#include "markup.h"

namespace tresslin {

namespace {

constexpr std::uint64_t kXmlCap = 16 * 1024 * 1024;

// Font obfuscation only scrambles fonts; every other algorithm makes the
// entry unreadable without a key.
bool is_font_obfuscation(std::string_view algorithm) {
  return algorithm == "http://www.idpf.org/2008/embedding" || algorithm == "http://ns.adobe.com/pdf/enc#RC";
}

std::string percent_decode(std::string_view text) {
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() && hex(text[i + 1]) >= 0 && hex(text[i + 2]) >= 0) {
      out += static_cast<char>(hex(text[i + 1]) * 16 + hex(text[i + 2]));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

std::string trimmed(std::string_view text) {
  while (!text.empty() && markup::is_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && markup::is_space(text.back())) text.remove_suffix(1);
  return std::string(text);
}

// An XML part as text: UTF-8 with its byte-order mark dropped.
std::expected<std::string, std::string> read_xml_part(const quelp::zip::ZipArchive& archive, std::size_t index) {
  auto bytes = archive.read(index, kXmlCap);
  if (!bytes) return std::unexpected(bytes.error().message);
  if (bytes->starts_with("\xEF\xBB\xBF")) bytes->erase(0, 3);
  return std::move(*bytes);
}

std::string_view tag_text(std::string_view text, const markup::Token& token) {
  return text.substr(token.begin, token.end - token.begin);
}

struct Package {
  std::map<std::string, std::pair<std::string, std::string>> items;  // id -> href, media type
  std::vector<std::string> spine;                                    // idrefs
  std::string language;
};

std::expected<Package, std::string> parse_package(std::string_view text) {
  auto tokens = markup::tokenize(text);
  if (!tokens) return std::unexpected(tokens.error());
  Package package;
  bool in_language = false;
  bool language_done = false;
  std::string language;
  for (const markup::Token& token : *tokens) {
    if (token.kind == markup::Kind::Start) {
      const std::string_view tag = tag_text(text, token);
      if (token.name == "item") {
        auto id = markup::attribute_value(tag, "id");
        auto href = markup::attribute_value(tag, "href");
        if (id && href)
          package.items.emplace(*id, std::pair{*href, markup::attribute_value(tag, "media-type").value_or("")});
      } else if (token.name == "itemref") {
        if (auto idref = markup::attribute_value(tag, "idref")) package.spine.push_back(*idref);
      } else if (token.name == "language" && !language_done && !token.self_closing) {
        in_language = true;
      }
    } else if (token.kind == markup::Kind::End && token.name == "language" && in_language) {
      in_language = false;
      language_done = true;
      package.language = trimmed(markup::xml_unescape(language).value_or(language));
    } else if (token.kind == markup::Kind::Text && in_language) {
      language += tag_text(text, token);
    }
  }
  return package;
}

}  // namespace

std::string resolve_href(std::string_view base, std::string_view href) {
  if (auto hash = href.find('#'); hash != std::string_view::npos) href = href.substr(0, hash);
  std::vector<std::string> parts;
  const std::size_t slash = base.rfind('/');
  std::string path = slash == std::string_view::npos ? std::string() : std::string(base.substr(0, slash + 1));
  path += percent_decode(href);
  if (!href.empty() && href.front() == '/') path = percent_decode(href.substr(1));
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t next = path.find('/', start);
    if (next == std::string::npos) next = path.size();
    const std::string segment = path.substr(start, next - start);
    if (segment == "..") {
      if (parts.empty()) return "";
      parts.pop_back();
    } else if (!segment.empty() && segment != ".") {
      parts.push_back(segment);
    }
    start = next + 1;
  }
  std::string out;
  for (const std::string& part : parts) {
    if (!out.empty()) out += '/';
    out += part;
  }
  return out;
}

std::expected<BookParts, std::string> read_book_parts(const quelp::zip::ZipArchive& archive) {
  const auto container_index = archive.find("META-INF/container.xml");
  if (!container_index) return std::unexpected("it has no META-INF/container.xml");
  auto container = read_xml_part(archive, *container_index);
  if (!container) return std::unexpected("META-INF/container.xml: " + container.error());
  auto container_tokens = markup::tokenize(*container);
  if (!container_tokens) return std::unexpected("META-INF/container.xml: " + container_tokens.error());
  BookParts parts;
  for (const markup::Token& token : *container_tokens) {
    if (token.kind != markup::Kind::Start || token.name != "rootfile") continue;
    if (auto path = markup::attribute_value(tag_text(*container, token), "full-path"); path && !path->empty()) {
      parts.package_path = *path;
      break;
    }
  }
  if (parts.package_path.empty()) return std::unexpected("META-INF/container.xml names no package document");
  const std::string& opf = parts.package_path;
  const auto opf_index = archive.find(opf);
  if (!opf_index) return std::unexpected("its package document " + opf + " can't be read: it isn't in the archive");
  auto opf_text = read_xml_part(archive, *opf_index);
  if (!opf_text) return std::unexpected("its package document " + opf + " can't be read: " + opf_text.error());
  auto package = parse_package(*opf_text);
  if (!package) return std::unexpected("its package document " + opf + " can't be read: " + package.error());
  parts.language = package->language;

  std::set<std::size_t> documents;
  for (const std::string& idref : package->spine) {
    auto item = package->items.find(idref);
    if (item == package->items.end()) continue;
    const std::string& media_type = item->second.second;
    if (media_type != "application/xhtml+xml" && media_type != "text/html") continue;
    if (auto index = archive.find(resolve_href(opf, item->second.first))) documents.insert(*index);
  }
  documents.erase(*opf_index);
  parts.content_documents.assign(documents.begin(), documents.end());

  if (const auto encryption_index = archive.find("META-INF/encryption.xml")) {
    auto encryption = read_xml_part(archive, *encryption_index);
    if (!encryption) return std::unexpected("META-INF/encryption.xml: " + encryption.error());
    auto tokens = markup::tokenize(*encryption);
    if (!tokens) return std::unexpected("META-INF/encryption.xml: " + tokens.error());
    std::string algorithm;
    for (const markup::Token& token : *tokens) {
      if (token.kind == markup::Kind::Start && token.name == "encrypteddata") {
        algorithm.clear();
      } else if (token.kind == markup::Kind::Start && token.name == "encryptionmethod") {
        algorithm = markup::attribute_value(tag_text(*encryption, token), "Algorithm").value_or("");
      } else if (token.kind == markup::Kind::Start && token.name == "cipherreference") {
        const auto uri = markup::attribute_value(tag_text(*encryption, token), "URI").value_or("");
        const auto index = archive.find(resolve_href("", uri));
        if (index && documents.contains(*index) && !is_font_obfuscation(algorithm))
          return std::unexpected(archive.entry(*index).name + ": it is encrypted");
      }
    }
  }
  return parts;
}

}  // namespace tresslin

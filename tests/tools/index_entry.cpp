// Test-only program: prints the library index entry of one edition file (an
// EPUB, an audio file or a folder of tracks) in the index's JSON form.
//   index_entry PATH [FILE]
// FILE is the name the entry records (the path's last component by
// default); the hash is the SHA-256 of a file, empty for a folder.
#include <openssl/evp.h>
#include <sys/stat.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>

#include "core/library/read/edition_reader.h"
#include "core/library/disk/index_file.h"
#include "format/json.h"

namespace {

std::string sha256_hex(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
  char buffer[65536];
  while (in.read(buffer, sizeof buffer) || in.gcount() > 0) EVP_DigestUpdate(ctx, buffer, in.gcount());
  unsigned char digest[32];
  unsigned int length = 0;
  EVP_DigestFinal_ex(ctx, digest, &length);
  EVP_MD_CTX_free(ctx);
  std::string hex;
  for (unsigned int i = 0; i < length; ++i) {
    static const char* digits = "0123456789abcdef";
    hex += digits[digest[i] >> 4];
    hex += digits[digest[i] & 15];
  }
  return hex;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2 || argc > 3) {
    std::fprintf(stderr, "usage: index_entry PATH [FILE]\n");
    return 2;
  }
  std::string path = argv[1];
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  struct stat st;
  const bool folder = ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
  std::string file = argc == 3 ? argv[2] : path.substr(path.rfind('/') + 1) + (folder ? "/" : "");
  const std::string hash = folder ? std::string() : sha256_hex(path);
  auto entry = quelp::core::index_edition_file_traced(path, std::move(file), hash);
  if (!entry) {
    std::fprintf(stderr, "error: %s\n", quelp::format::display_format_error(entry.error()).c_str());
    return 1;
  }
  std::string out;
  quelp::format::JsonWriteOptions options;
  options.pretty = true;
  options.floats = quelp::format::JsonFloatLayout::NoPlusExponent;
  quelp::format::JsonWriter writer(out, options);
  quelp::core::serialize_indexed_edition(writer, *entry);
  out += '\n';
  std::fwrite(out.data(), 1, out.size(), stdout);
  return 0;
}

#include "core/kobo/device_key.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <sys/random.h>

#include <cerrno>
#include <cstring>

#include "core/kobo/device_state.h"
#include "core/kobo/drive_fs.h"
#include "core/kobo/kobo_journal.h"
#include "core/library/read/folder_logs.h"
#include "core/format_helpers.h"
#include "core/platform/clock.h"
#include "core/platform/file.h"
#include "core/platform/path.h"
#include "format/event.h"
#include "format/result.h"

namespace quelp::core {

namespace {

using format::FormatError;

constexpr unsigned char kPrefix[] = {0x30, 0x51, 0x02, 0x01, 0x01, 0x30, 0x05, 0x06,
                                     0x03, 0x2B, 0x65, 0x70, 0x04, 0x22, 0x04, 0x20};
constexpr unsigned char kPublicMarker[] = {0x81, 0x21, 0x00};
constexpr std::size_t kDocumentSize = sizeof(kPrefix) + 32 + sizeof(kPublicMarker) + 32;

struct PkeyFree {
  void operator()(EVP_PKEY *key) const { EVP_PKEY_free(key); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;

std::string openssl_reason() {
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return "unreadable key";
  const char *reason = ERR_reason_error_string(code);
  return reason != nullptr ? reason : "unreadable key";
}

std::expected<std::string, std::string> raw_public(EVP_PKEY *key) {
  unsigned char bytes[32];
  std::size_t size = sizeof bytes;
  if (EVP_PKEY_get_raw_public_key(key, bytes, &size) != 1 || size != 32) return std::unexpected(openssl_reason());
  return std::string(reinterpret_cast<char *>(bytes), size);
}

std::expected<std::string, std::string> public_of_seed(std::string_view seed) {
  Pkey key(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr,
                                        reinterpret_cast<const unsigned char *>(seed.data()), seed.size()));
  if (!key) return std::unexpected(openssl_reason());
  return raw_public(key.get());
}

std::string key_error(const std::string &path, int err) {
  return path + ": " + std::strerror(err);
}

}  // namespace

std::string base64url(std::string_view bytes) {
  static constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    unsigned n = (static_cast<unsigned char>(bytes[i]) << 16) | (static_cast<unsigned char>(bytes[i + 1]) << 8) |
                 static_cast<unsigned char>(bytes[i + 2]);
    out += alphabet[(n >> 18) & 63];
    out += alphabet[(n >> 12) & 63];
    out += alphabet[(n >> 6) & 63];
    out += alphabet[n & 63];
  }
  if (std::size_t rest = bytes.size() - i; rest > 0) {
    unsigned n = static_cast<unsigned char>(bytes[i]) << 16;
    if (rest == 2) n |= static_cast<unsigned char>(bytes[i + 1]) << 8;
    out += alphabet[(n >> 18) & 63];
    out += alphabet[(n >> 12) & 63];
    if (rest == 2) out += alphabet[(n >> 6) & 63];
  }
  return out;
}

std::string ed25519_key_document(std::string_view seed) {
  std::string document(reinterpret_cast<const char *>(kPrefix), sizeof kPrefix);
  document += seed;
  document.append(reinterpret_cast<const char *>(kPublicMarker), sizeof kPublicMarker);
  document += public_of_seed(seed).value_or(std::string(32, '\0'));
  return document;
}

std::expected<std::string, std::string> device_key_public_bytes(std::string_view document) {
  if (document.size() == kDocumentSize &&
      std::memcmp(document.data(), kPrefix, sizeof kPrefix) == 0) {
    std::string_view seed = document.substr(sizeof kPrefix, 32);
    std::string_view marker = document.substr(sizeof kPrefix + 32, sizeof kPublicMarker);
    std::string_view stored = document.substr(sizeof kPrefix + 32 + sizeof kPublicMarker);
    if (std::memcmp(marker.data(), kPublicMarker, sizeof kPublicMarker) != 0)
      return std::unexpected("it isn't an Ed25519 key");
    std::string derived = TRY(public_of_seed(seed));
    if (derived != stored) return std::unexpected("its public key doesn't match its private key");
    return derived;
  }
  const unsigned char *cursor = reinterpret_cast<const unsigned char *>(document.data());
  Pkey key(d2i_AutoPrivateKey(nullptr, &cursor, static_cast<long>(document.size())));
  if (!key) return std::unexpected(openssl_reason());
  if (EVP_PKEY_get_base_id(key.get()) != EVP_PKEY_ED25519) return std::unexpected("it isn't an Ed25519 key");
  return raw_public(key.get());
}

std::expected<bool, FormatError> register_kobo_device_key(const std::string &library_root, const std::string &drive,
                                                          const format::DeviceId &kobo_id, LibraryLock *held) {
  const std::string key_rel = std::string(kKoboAddonFolder) + "/key";
  const std::string key_path = drive_path(drive, key_rel);
  auto read = read_regular_file(key_path, 64 * 1024);
  std::string document;
  if (read) {
    document = std::move(*read);
  } else if (read.error().os_error == ENOENT) {
    unsigned char seed[32];
    std::size_t got = 0;
    while (got < sizeof seed) {
      ssize_t n = ::getrandom(seed + got, sizeof seed - got, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return std::unexpected(FormatError::message(key_error(key_path, errno)));
      got += static_cast<std::size_t>(n);
    }
    document = ed25519_key_document(std::string_view(reinterpret_cast<char *>(seed), sizeof seed));
    std::memset(seed, 0, sizeof seed);
    if (auto folder = open_drive_folder(drive, kKoboAddonFolder, true); !folder) {
      const auto *io = folder.error().get<FormatError::Io>();
      return std::unexpected(FormatError::message(
          key_error(drive_path(drive, kKoboAddonFolder), io != nullptr ? io->source.os_error : EIO)));
    }
    if (auto created = create_drive_file(drive, key_rel, document, 0600); !created) {
      const auto *io = created.error().get<FormatError::Io>();
      return std::unexpected(FormatError::message(key_error(key_path, io != nullptr ? io->source.os_error : EIO)));
    }
  } else {
    return std::unexpected(
        FormatError::message(key_path + ": " + format::display_io_error(read.error())));
  }
  auto public_key = device_key_public_bytes(document);
  std::fill(document.begin(), document.end(), '\0');
  if (!public_key) return std::unexpected(FormatError::message("not a device key: " + public_key.error()));
  const std::string key_text = base64url(*public_key);

  LibraryState state = fold_events_into_state(read_library_event_logs(library_root));
  auto device = state.registered_devices.find(kobo_id);
  if (device == state.registered_devices.end() || device->second.key == key_text) return false;

  BookLogWriter writer = TRY(kobo_log_writer(library_root, kobo_id, read_last_sequence(drive)));
  format::DeviceRegistered registered{device->second.name, device->second.platform, device->second.model, key_text};
  TRY(append_event_to_library(writer, format::make_event<format::EventKind::DeviceRegistered>(std::move(registered)),
                              now_epoch_millis(), nullptr, held));
  if (read_last_sequence(drive) < writer.highest_own_sequence)
    TRY_VOID(write_kobo_setting(drive, "lastSequence", format::JsonValue(writer.highest_own_sequence)));
  return true;
}

}  // namespace quelp::core

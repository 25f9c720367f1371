// The Kobo's device key: an Ed25519 key pair kept on the Kobo in
// `.adds/quelp/key` as a PKCS#8 document, made on the first sync, whose
// public half the library records as the Kobo device's `key`.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "core/library/disk/lock.h"
#include "format/format_error.h"
#include "format/id.h"

namespace quelp::core {

// The 83-byte PKCS#8 version 2 document of an Ed25519 seed: the seed and
// its public key.
std::string ed25519_key_document(std::string_view seed);

// The public key's bytes of a key document: the 83-byte layout read by hand
// (its public key must be the seed's), any other document through OpenSSL;
// Ed25519 only. The error text is the reason.
std::expected<std::string, std::string> device_key_public_bytes(std::string_view document);

// RFC 4648 base64url without padding.
std::string base64url(std::string_view bytes);

// Makes the key file when missing (0600, created exclusively, never through
// a link), reads it, and records its public key as the Kobo's `key` with a
// device.registered in the Kobo's name when the library knows the Kobo
// under another key or none. True when an event was appended.
std::expected<bool, format::FormatError> register_kobo_device_key(const std::string &library_root,
                                                                  const std::string &drive,
                                                                  const format::DeviceId &kobo_id,
                                                                  LibraryLock *held = nullptr);

}  // namespace quelp::core

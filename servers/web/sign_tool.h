#pragma once
// zarvelin-sign's work: the publisher's signing key and the signatures the
// client checks an update program against.
//
//   keygen KEYFILE    a fresh private key (64 hex digits and a line end,
//                     mode 0600, never over an existing file); the public
//                     key, 64 hex digits, is what system.ini [Update]
//                     PublisherKey names
//   sign KEYFILE FILE FILE + ".sig": 128 hex digits and a line end, the
//                     Ed25519 signature of FILE's bytes
//
// The private key stays with the publisher: the servers that host the
// update program and its .sig never need it.
//
// Thread: any (plain file work).
#include <filesystem>
#include <optional>
#include <string>

namespace zarvelin::web {

// Writes a new key file; the public key's hex in `publicKeyHex`. False and
// why when the file exists or cannot be written.
bool MakeSigningKey(const std::filesystem::path &keyFile, std::string *publicKeyHex,
                    std::string *error);

// Signs `file` with the key in `keyFile` into `file` + ".sig" (replaced as
// a whole). False and why when the key is unreadable, malformed or open to
// other users, or the file cannot be read.
bool SignWithKey(const std::filesystem::path &keyFile, const std::filesystem::path &file,
                 std::string *error);

// zarvelin-sign's command line; usage and errors on stderr.
int SignToolMain(int argc, char **argv);

} // namespace zarvelin::web

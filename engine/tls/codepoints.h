/*
 * Holds named constants for the TLS extension types, named groups, protocol versions, signature
 * schemes and handshake message types this client uses, plus is_grease and the declarations of the
 * checks defined in codepoints.cpp. The constants are inline constexpr, so every includer shares
 * one definition. is_grease needs the high and low byte to be equal and the low nibble to be 0xA:
 * 0x2A2A passes, while 0x2A3A fails the byte test.
 */
#pragma once
// TLS code points this client names, and the "recognised value" tables the
// ClientHello plan checks use.

#include <cstdint>

namespace qc::tls {

namespace ext {
// Extension types are written in decimal, versions and schemes in hex; either way they are the
// same 16-bit code points that go on the wire.
inline constexpr uint16_t server_name = 0;
inline constexpr uint16_t status_request = 5;
inline constexpr uint16_t supported_groups = 10;
inline constexpr uint16_t ec_point_formats = 11;
inline constexpr uint16_t signature_algorithms = 13;
inline constexpr uint16_t alpn = 16;
inline constexpr uint16_t signed_certificate_timestamp = 18;
inline constexpr uint16_t client_certificate_type = 19;
inline constexpr uint16_t server_certificate_type = 20;
inline constexpr uint16_t padding = 21;
inline constexpr uint16_t extended_master_secret = 23;
inline constexpr uint16_t compress_certificate = 27;
inline constexpr uint16_t session_ticket = 35;
inline constexpr uint16_t pre_shared_key = 41;
inline constexpr uint16_t early_data = 42;
inline constexpr uint16_t supported_versions = 43;
inline constexpr uint16_t cookie = 44;
inline constexpr uint16_t psk_key_exchange_modes = 45;
inline constexpr uint16_t certificate_authorities = 47;
inline constexpr uint16_t key_share = 51;
inline constexpr uint16_t quic_transport_parameters = 57;
inline constexpr uint16_t application_settings = 17613;
inline constexpr uint16_t ech_outer_extensions = 64768;
inline constexpr uint16_t encrypted_client_hello = 65037;
inline constexpr uint16_t renegotiation_info = 65281;
inline constexpr uint16_t quic_transport_parameters_draft = 65445;
}  // namespace ext

namespace group {
inline constexpr uint16_t secp256r1 = 23;
inline constexpr uint16_t secp384r1 = 24;
inline constexpr uint16_t x25519 = 29;
inline constexpr uint16_t x25519mlkem768 = 4588;
inline constexpr uint16_t x25519kyber768draft00 = 0x6399;
}  // namespace group

namespace version {
inline constexpr uint16_t tls12 = 0x0303;
inline constexpr uint16_t tls13 = 0x0304;
}  // namespace version

namespace scheme {
inline constexpr uint16_t rsa_pkcs1_sha256 = 0x0401;
inline constexpr uint16_t rsa_pkcs1_sha384 = 0x0501;
inline constexpr uint16_t rsa_pkcs1_sha512 = 0x0601;
inline constexpr uint16_t ecdsa_secp256r1_sha256 = 0x0403;
inline constexpr uint16_t ecdsa_secp384r1_sha384 = 0x0503;
inline constexpr uint16_t rsa_pss_rsae_sha256 = 0x0804;
inline constexpr uint16_t rsa_pss_rsae_sha384 = 0x0805;
inline constexpr uint16_t rsa_pss_rsae_sha512 = 0x0806;
inline constexpr uint16_t ed25519 = 0x0807;
}  // namespace scheme

namespace handshake_type {
// One byte each, because the handshake type is the first byte of a message's 4-byte header, as
// server_hello() in the handshake fuzzer writes it.
inline constexpr uint8_t client_hello = 1;
inline constexpr uint8_t server_hello = 2;
inline constexpr uint8_t new_session_ticket = 4;
inline constexpr uint8_t end_of_early_data = 5;
inline constexpr uint8_t encrypted_extensions = 8;
inline constexpr uint8_t certificate = 11;
inline constexpr uint8_t certificate_request = 13;
inline constexpr uint8_t certificate_verify = 15;
inline constexpr uint8_t finished = 20;
inline constexpr uint8_t key_update = 24;
inline constexpr uint8_t compressed_certificate = 25;
inline constexpr uint8_t message_hash = 254;
}  // namespace handshake_type

// RFC 8701: both bytes equal, low nibble 0xA.
constexpr bool is_grease(uint16_t v) { return (v >> 8) == (v & 0xFF) && (v & 0x0F) == 0x0A; }

// Each of these returns true only for values in its own table, so a number recognised by one check
// can be unknown to another.
bool is_known_cipher_suite(uint16_t v);
bool is_known_signature_scheme(uint16_t v);
bool is_known_named_group(uint16_t v);
bool is_known_protocol_version(uint16_t v);
bool is_known_compression_algorithm(uint16_t v);
bool is_known_extension_type(uint16_t v);

}  // namespace qc::tls

// Any bytes in any binary member of a passkey response: the attestation
// object, the assertion's authenticator data, the stored COSE key or the
// client data. Every input must end in an accepted result or a PasskeyError;
// anything else (another exception, a crash, a leak) is a finding. The first
// byte picks the member; the rest of the response is honest, so the fuzzer
// reaches the CBOR and COSE parsers rather than stopping at the client data.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "appliance/identity/passkey.h"
#include "base/crypto.h"
#include "base/digest.h"
#include "base/json.h"

namespace {

using varnholt::base64url_encode;
using varnholt::Json;
using varnholt::identity::PasskeyError;
using varnholt::identity::WebAuthnPasskeyAdapter;

const std::string kChallenge(32, '\x2a');

std::string client_data(const char* type) {
  return std::string("{\"type\":\"") + type + "\",\"challenge\":\"" + base64url_encode(kChallenge) +
         "\",\"origin\":\"https://localhost:8443\",\"crossOrigin\":false}";
}

Json response(const std::string& client, const char* name, const std::string& bytes) {
  Json inner = {{"clientDataJSON", base64url_encode(client)}, {name, base64url_encode(bytes)}};
  if (std::string(name) == "authenticatorData")
    inner["signature"] = base64url_encode("\x30\x06\x02\x01\x01\x02\x01\x01");
  return Json{{"id", "AAECAw"}, {"type", "public-key"}, {"response", inner}};
}

// A valid P-256 COSE key (the generator point) and the authenticator data of
// "localhost" with UP and UV set and counter 1.
std::string es256_key() {
  const unsigned char x[] = {0x6b, 0x17, 0xd1, 0xf2, 0xe1, 0x2c, 0x42, 0x47, 0xf8, 0xbc, 0xe6,
                             0xe5, 0x63, 0xa4, 0x40, 0xf2, 0x77, 0x03, 0x7d, 0x81, 0x2d, 0xeb,
                             0x33, 0xa0, 0xf4, 0xa1, 0x39, 0x45, 0xd8, 0x98, 0xc2, 0x96};
  const unsigned char y[] = {0x4f, 0xe3, 0x42, 0xe2, 0xfe, 0x1a, 0x7f, 0x9b, 0x8e, 0xe7, 0xeb,
                             0x4a, 0x7c, 0x0f, 0x9e, 0x16, 0x2b, 0xce, 0x33, 0x57, 0x6b, 0x31,
                             0x5e, 0xce, 0xcb, 0xb6, 0x40, 0x68, 0x37, 0xbf, 0x51, 0xf5};
  return std::string("\xa5\x01\x02\x03\x26\x20\x01\x21\x58\x20", 10) +
         std::string(reinterpret_cast<const char*>(x), 32) + std::string("\x22\x58\x20", 3) +
         std::string(reinterpret_cast<const char*>(y), 32);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const WebAuthnPasskeyAdapter adapter("localhost", "Varnholt Standalone",
                                              "https://localhost:8443");
  if (size == 0) return 0;
  const std::string bytes(reinterpret_cast<const char*>(data) + 1, size - 1);
  try {
    switch (data[0] % 4) {
      case 0:
        adapter.verify_registration(
            response(client_data("webauthn.create"), "attestationObject", bytes), kChallenge);
        break;
      case 1:
        adapter.verify_authentication(
            response(client_data("webauthn.get"), "authenticatorData", bytes), kChallenge,
            es256_key(), 0);
        break;
      case 2: {
        std::string auth_data =
            varnholt::sha256_bytes("localhost") + "\x05" + std::string("\0\0\0\x01", 4);
        adapter.verify_authentication(
            response(client_data("webauthn.get"), "authenticatorData", auth_data), kChallenge,
            bytes, 0);
        break;
      }
      case 3:
        adapter.verify_registration(response(bytes, "attestationObject", "\xa0"), kChallenge);
        break;
    }
  } catch (const PasskeyError&) {
  } catch (const std::exception& error) {
    std::fprintf(stderr, "unexpected exception: %s\n", error.what());
    std::abort();
  }
  return 0;
}
